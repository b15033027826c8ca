// Test double of the file attributes: the paths that carry an access-control list are whatever the test
// sets; a copy does nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/file_attributes.hpp"

namespace korvane::platform {

class FakeFileAttributes final : public FileAttributes {
 public:
  void copy_extended_attributes(int, int) override {}
  bool has_access_control_list(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    return with_acl_.contains(path);
  }
  void set_access_control_list(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    with_acl_.insert(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> with_acl_;
};

}  // namespace korvane::platform
