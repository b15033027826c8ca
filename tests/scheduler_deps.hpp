// What the update-cycle tests share of a scheduler's set-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "updater/download.hpp"
#include "updater/scheduler.hpp"
#include "updater/version_check.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane::testing {

// A cycle under `root`: its download directories in root/tmp and its lock in root/run, auto-update
// allowed, the stock client, no session ever active. A test replaces what it scripts.
inline updater::SchedulerDeps scheduler_deps_for_test(const std::filesystem::path& root,
                                                      std::shared_ptr<vmk_common::platform::Clock> clock) {
  updater::SchedulerDeps deps;
  deps.paths.tmp = root / "tmp";
  deps.paths.update_lock = root / "run" / "korvane-update.lock";
  deps.clock = std::move(clock);
  deps.no_active_session = [] { return true; };
  deps.get_option = [](const std::string& key) { return key == "allow-auto-update" ? "Y" : ""; };
  deps.app_name = [] { return std::string("Korvane"); };
  return deps;
}

// The real version check (version 1.5.0 asking api.korvane.test) and the real package download from
// github.test into deps.paths, through `clients`: what a cycle against a test update server runs. Set
// the paths first.
inline void check_and_fetch_through(updater::SchedulerDeps& deps, http::HttpClientFactory& clients,
                                    vmk_common::TlsFallbackMemory& tls, updater::PendingUpdateUrl& pending,
                                    const updater::EventStreamRegistry& events) {
  updater::VersionCheckDeps check;
  check.clients = &clients;
  check.tls = &tls;
  check.pending = &pending;
  check.events = &events;
  check.url = "https://api.korvane.test/version/latest";
  check.running_version = "1.5.0";
  check.fingerprint = [] { return std::vector<std::uint8_t>{1, 2}; };
  check.os_version = [] { return std::string("12"); };
  deps.check_software_update = [check] { return updater::check_software_update_blocking(check); };
  deps.pending_update_url = [&pending] { return pending.get(); };
  deps.release_host = "github.test";
  updater::PackageFetchDeps fetch;
  fetch.clients = &clients;
  fetch.tls = &tls;
  fetch.runner = vmk_common::system_process_runner();
  fetch.paths = deps.paths;
  deps.fetch_package = [fetch](const std::string& url) { return updater::fetch_update_package(fetch, url); };
}

}  // namespace korvane::testing
