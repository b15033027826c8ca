#include "updater.hpp"

namespace korvane::updater {

void auto_update_thread_main() {}

}  // namespace korvane::updater
