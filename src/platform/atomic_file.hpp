// One-step replacement of a file the service writes for launchd.
#pragma once

#include <filesystem>
#include <string_view>

#include "vmk_common/error.hpp"

namespace korvane::platform::macos {

// Replaces the file at `path` by `data` in one step: the data go to path + ".tmp." + process id, created
// exclusively, given mode 0644, synced, then renamed over `path`. On failure the temporary name is
// removed (a leftover of an earlier run included, so the next attempt succeeds) and `path` is unchanged.
vmk_common::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data);

}  // namespace korvane::platform::macos
