// Removal of directory entries that never follows a symbolic link: each level is opened relative to its
// parent's descriptor with O_NOFOLLOW, so a link planted inside a tree removes the link, not its target.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "vmk_common/error.hpp"

namespace vmk_common {

struct RemoveEntryFailure {
  enum class Step { Stat, Remove } step;
  int err;  // errno
};

// Removes `name` from the directory open as `dir_fd`. A directory is removed with its contents when
// `recursive`, else only when empty. A missing entry counts as removed.
Expected<void, RemoveEntryFailure> remove_entry_at(int dir_fd, const std::string& name, bool recursive);

// Removes `path` and, for a directory, everything in it. The parent directories may be links (as "/tmp"
// is on macOS); the last component and everything below it are never followed.
Result<void> remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace vmk_common
