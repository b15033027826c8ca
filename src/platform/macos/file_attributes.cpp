/*
 * Copies extended attributes between two open files and looks for an extended access-control list
 * on a path, in code built for Apple systems only.
 */
#ifdef __APPLE__

#include "platform/macos/file_attributes.hpp"

#include <sys/acl.h>
#include <sys/xattr.h>

#include <string>

namespace korvane::platform {

void MacFileAttributes::copy_extended_attributes(int from, int to) {
  const ssize_t size = ::flistxattr(from, nullptr, 0, 0);
  if (size <= 0) return;
  std::string names(static_cast<std::size_t>(size), '\0');
  // The list may have changed since its size was asked. A shorter one is cut to what was read; one
  // that no longer fits makes the call fail, and nothing is copied.
  const ssize_t listed = ::flistxattr(from, names.data(), names.size(), 0);
  if (listed <= 0) return;
  names.resize(static_cast<std::size_t>(listed));
  for (std::size_t at = 0; at < names.size();) {
    // Names are packed with a NUL after each: for "a\0bc\0" the loop starts at 0 and 2 and ends at
    // 5.
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    const ssize_t value_size = ::fgetxattr(from, name.c_str(), nullptr, 0, 0, 0);
    if (value_size < 0) continue;
    std::string value(static_cast<std::size_t>(value_size), '\0');
    const ssize_t got = ::fgetxattr(from, name.c_str(), value.data(), value.size(), 0, 0);
    // Best effort: an attribute the target's file system refuses is skipped.
    if (got >= 0) (void)::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0, 0);
  }
}

bool MacFileAttributes::has_access_control_list(const std::filesystem::path& path) {
  acl_t acl = ::acl_get_link_np(path.c_str(), ACL_TYPE_EXTENDED);
  if (acl == nullptr) return false;
  ::acl_free(acl);
  return true;
}

std::shared_ptr<FileAttributes> platform_file_attributes() {
  static const auto instance = std::make_shared<MacFileAttributes>();
  return instance;
}

}  // namespace korvane::platform

#endif
