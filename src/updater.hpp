// The root auto-updater.
#pragma once

namespace korvane::updater {

// Body of the "korvane-auto-update" thread. The scheduler is not part of this build yet, so the body
// returns at once.
void auto_update_thread_main();

}  // namespace korvane::updater
