// What a file carries besides its contents and mode bits: extended attributes and access-control lists.
// The root installer copies the first with the plists it backs up and refuses the second in a staged
// bundle. Implementations in linux/file_attributes.hpp and macos/file_attributes.hpp, a test double in
// fake/file_attributes.hpp.
#pragma once

#include <filesystem>
#include <memory>

namespace korvane::platform {

class FileAttributes {
 public:
  virtual ~FileAttributes() = default;
  // Copies the extended attributes of the open file `from` to the open file `to`. An attribute that
  // cannot be read or written is skipped: contents and mode are what a copy must keep.
  virtual void copy_extended_attributes(int from, int to) = 0;
  // True when `path` itself (a link is not followed) carries an extended access-control list.
  virtual bool has_access_control_list(const std::filesystem::path& path) = 0;
};

// This platform's implementation; one stateless instance for the whole process.
std::shared_ptr<FileAttributes> platform_file_attributes();

}  // namespace korvane::platform
