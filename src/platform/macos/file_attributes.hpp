// Extended attributes and extended access-control lists through the macOS calls.
#pragma once

#include "platform/file_attributes.hpp"

namespace korvane::platform {

class MacFileAttributes final : public FileAttributes {
 public:
  void copy_extended_attributes(int from, int to) override;
  bool has_access_control_list(const std::filesystem::path& path) override;
};

}  // namespace korvane::platform
