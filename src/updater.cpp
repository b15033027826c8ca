#include "updater.hpp"

#include <pthread.h>

#include "updater/download.hpp"
#include "updater/session.hpp"
#include "updater/version_check.hpp"
#include "vmk_common/build_values.hpp"
#include "vmk_common/context.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane::updater {

bool is_custom_client() {
  return is_custom_client(vmk_common::Context::global().names.application_name());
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
  // The installer of staged bundles is not part of this build: a downloaded package is never run.
  deps.silent_root_update = [](const std::string&, const std::string&) -> vmk_common::Result<void> {
    return vmk_common::fail(vmk_common::ErrorKind::Unsupported,
                            "[root-update] silent root update is not available in this build");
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
