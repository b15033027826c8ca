// Extended attributes through the Linux xattr calls.
#pragma once

#include "platform/file_attributes.hpp"

namespace korvane::platform {

class LinuxFileAttributes final : public FileAttributes {
 public:
  void copy_extended_attributes(int from, int to) override;
  // Linux has no extended access-control lists; POSIX ones are not what the installer refuses.
  bool has_access_control_list(const std::filesystem::path& path) override;
};

}  // namespace korvane::platform
