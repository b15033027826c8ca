#include "updater.hpp"

#include <pthread.h>

#include "updater/download.hpp"
#include "updater/session.hpp"
#include "updater/silent_root_update.hpp"
#include "updater/version_check.hpp"
#include "vmk_common/build_values.hpp"
#include "vmk_common/context.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane::updater {

bool is_custom_client() {
  return is_custom_client(vmk_common::Context::global().names.application_name());
}

RootUpdateDeps production_root_update_deps(const UpdaterPaths& paths) {
  auto& context = vmk_common::Context::global();
  RootUpdateDeps deps;
  deps.paths = paths;
  deps.app_name = [&context] { return context.names.application_name(); };
  deps.runner = vmk_common::system_process_runner();
  deps.verifier = platform_bundle_trust_verifier();
  deps.file_attributes = platform::platform_file_attributes();
  const auto session = SessionQueryDeps::production();
  deps.no_active_session = [session] { return no_active_session(session); };
  deps.gui_session_uids = [session] { return gui_session_uids(session); };
  deps.clock = vmk_common::platform::system_clock();
  deps.launch_script = launch_update_script;
  return deps;
}

SchedulerDeps production_scheduler_deps() {
  auto& context = vmk_common::Context::global();
  SchedulerDeps deps;
  deps.clock = vmk_common::platform::system_clock();
  deps.no_active_session = [session = SessionQueryDeps::production()] { return no_active_session(session); };
  deps.get_option = [&context](const std::string& key) { return context.config2.get_option(key); };
  deps.app_name = [&context] { return context.names.application_name(); };
  deps.check_software_update = [check = VersionCheckDeps::production()] {
    return check_software_update_blocking(check);
  };
  deps.pending_update_url = [] { return PendingUpdateUrl::global().get(); };
  deps.release_host = std::string(vmk_common::build::release_host);
  PackageFetchDeps fetch;
  fetch.clients = &http::HttpClientFactory::global();
  fetch.tls = &context.tls;
  fetch.runner = vmk_common::system_process_runner();
  fetch.paths = deps.paths;
  deps.fetch_package = [fetch](const std::string& url) { return fetch_update_package(fetch, url); };
  deps.silent_root_update = [installer = production_root_update_deps(deps.paths)](
                                const std::string& package, const std::string& version) {
    return silent_root_update(installer, package, version);
  };
  return deps;
}

void auto_update_thread_main() {
  // Linux limits thread names to 15 characters.
  (void)pthread_setname_np(pthread_self(), "korvane-auto-up");  // a name is only a debugging aid
  UpdateScheduler scheduler(production_scheduler_deps());
  scheduler.run_forever();
}

}  // namespace korvane::updater
