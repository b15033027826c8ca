/*
 * Deletes a file, link or whole directory tree without following symbolic links below the parent
 * directory. The entry point opens the parent and hands over the last path component; from there
 * each step works by name relative to an open directory descriptor. Removing an entry and emptying
 * a directory call each other, so children go before the directory that holds them. An entry that
 * is already gone counts as removed, and the first failure stops the walk, leaving the rest in
 * place.
 */
#include "vmk_common/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vmk_common/unique_fd.hpp"

namespace vmk_common {
namespace {

// Empties the directory `name` of `dir_fd`, which fstatat described as `expected`.
Expected<void, RemoveEntryFailure> empty_directory(int dir_fd, const std::string& name,
                                                   const struct stat& expected) {
  using Step = RemoveEntryFailure::Step;
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the name has become a link or a plain file
  // since the fstatat.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(RemoveEntryFailure{Step::Remove, errno});
  struct stat st {};
  const bool described = ::fstat(fd.get(), &st) == 0;
  // Device and inode together identify a directory, so a different one moved to this name is
  // detected.
  if (!described || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
    // Replaced between the look and the open: leave whatever is there now.
    return std::unexpected(RemoveEntryFailure{Step::Remove, described ? ENOTDIR : errno});
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::unexpected(RemoveEntryFailure{Step::Remove, errno});
  fd.release();  // the directory stream owns it now
  // Names first, removals after: removing while reading may skip entries.
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
    errno = 0;
  }
  const int read_err = errno;
  Expected<void, RemoveEntryFailure> result;
  if (read_err != 0) result = std::unexpected(RemoveEntryFailure{Step::Remove, read_err});
  for (const auto& child : names) {
    if (!result) break;
    // Each level keeps its directory stream open while it descends, so a tree nested 50 deep holds
    // about 50 descriptors.
    result = remove_entry_at(::dirfd(dir), child, true);
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Expected<void, RemoveEntryFailure> remove_entry_at(int dir_fd, const std::string& name, bool recursive) {
  using Step = RemoveEntryFailure::Step;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Already absent is success, which makes repeated removal harmless.
    if (errno == ENOENT) return {};
    return std::unexpected(RemoveEntryFailure{Step::Stat, errno});
  }
  const bool directory = S_ISDIR(st.st_mode);
  if (directory && recursive) {
    if (auto emptied = empty_directory(dir_fd, name, st); !emptied) return emptied;
  }
  // A directory needs AT_REMOVEDIR. Without recursive, a non-empty one fails here and keeps its
  // contents.
  if (::unlinkat(dir_fd, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return std::unexpected(RemoveEntryFailure{Step::Remove, errno});
  }
  return {};
}

Result<void> remove_tree_nofollow(const std::filesystem::path& path) {
  // A trailing slash leaves an empty filename, so "a/b/" is refused while "a/b" is accepted.
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(ErrorKind::InvalidInput, "cannot remove " + path.native());
  }
  // A bare name has no parent path and is resolved against the working directory. Links in the
  // parent path are followed.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const UniqueFd dir_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return std::unexpected(Error::last_os_error());
  auto removed = remove_entry_at(dir_fd.get(), name.native(), true);
  if (!removed) return std::unexpected(Error::from_errno(removed.error().err));
  return {};
}

}  // namespace vmk_common
