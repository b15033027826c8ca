#include "service.hpp"

#include <pthread.h>

#include <cstring>

#include "ipc/ipc_auth.hpp"
#include "ipc/server.hpp"
#include "updater.hpp"
#include "vmk_common/log/log.hpp"

namespace korvane {
namespace {

constexpr std::string_view kTarget = "libkorvane::platform::macos";
constexpr std::size_t kSchedulerStack = 2 * 1024 * 1024;

void* scheduler_thread(void*) {
  updater::auto_update_thread_main();
  return nullptr;
}

// A detached thread with a 2 MiB stack; Linux limits thread names to 15 characters.
int start_scheduler_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSchedulerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, scheduler_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_setname_np(thread, std::string("korvane-auto-update").substr(0, 15).c_str());
  return rc;
}

}  // namespace

void start_service(ipc::IpcEnvironment& env) {
  VMK_INFO(kTarget, "Username: {}", ipc::get_username());
  if (const int rc = start_scheduler_thread(); rc != 0) {
    VMK_ERROR("libkorvane::updater", "[root-update] Failed to start scheduler thread: {}", std::strerror(rc));
  }
  if (auto served = ipc::start_ipc_server_blocking("_service", env); !served) {
    VMK_ERROR(kTarget, "Failed to start ipc_service: {}", served.error().text);
  }
}

}  // namespace korvane
