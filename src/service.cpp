/*
 * Starts the update scheduler and then serves IPC on the calling thread, in that order because the
 * server call blocks.
 */
#include "service.hpp"

#include "ipc/ipc_auth.hpp"
#include "ipc/server.hpp"
#include "vmk_common/log/log.hpp"

namespace korvane {
namespace {

constexpr std::string_view kTarget = "libkorvane::platform::macos";

}  // namespace

void start_service(ServiceComponents& root) {
  VMK_INFO(kTarget, "Username: {}", ipc::get_username());
  // A failed start is logged and goes no further, so IPC is still served without the scheduler.
  if (auto started = root.start_auto_update_thread(); !started) {
    VMK_ERROR("libkorvane::updater", "[root-update] Failed to start scheduler thread: {}",
              started.error().text);
  }
  if (auto served = ipc::start_ipc_server_blocking("_service", root.ipc); !served) {
    VMK_ERROR(kTarget, "Failed to start ipc_service: {}", served.error().text);
  }
}

}  // namespace korvane
