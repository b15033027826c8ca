// The root auto-updater: the body of the "korvane-auto-update" thread. Log target "libkorvane::updater".
#pragma once

#include "updater/scheduler.hpp"
#include "updater/silent_root_update.hpp"

namespace korvane::updater {

// Body of the "korvane-auto-update" thread: the scheduler over `deps`, for ever.
[[noreturn]] void auto_update_thread_main(SchedulerDeps deps);

}  // namespace korvane::updater
