/*
 * Moves `deps` into a scheduler that runs on this thread forever.
 */
#include "updater.hpp"

namespace korvane::updater {

void auto_update_thread_main(SchedulerDeps deps) {
  UpdateScheduler scheduler(std::move(deps));
  scheduler.run_forever();
}

}  // namespace korvane::updater
