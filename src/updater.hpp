// The root auto-updater: the "korvane-auto-update" thread and the stock-build test.
// Log target "libkorvane::updater".
#pragma once

#include "updater/scheduler.hpp"
#include "updater/silent_root_update.hpp"

namespace korvane::updater {

// Body of the "korvane-auto-update" thread; never returns.
[[noreturn]] void auto_update_thread_main();

// True unless the process-wide application name is exactly the stock name "Korvane".
bool is_custom_client();

// The installer's collaborators in this process: the application name, this machine's tools, the
// platform's bundle trust check with the build's settings, the session query and the detached launch.
RootUpdateDeps production_root_update_deps(const UpdaterPaths& paths);

// The scheduler's collaborators in this process: this machine's paths, clock, session query, option
// store, version check, package download and installer.
SchedulerDeps production_scheduler_deps();

}  // namespace korvane::updater
