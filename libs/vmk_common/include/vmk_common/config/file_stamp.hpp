// What tells one version of a record file from another without reading it: a writer that replaces the
// file brings a new inode, one that rewrites it in place a new size or modification time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vmk_common::config {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const struct stat& status);
// The stamp of the file at `path` now; nothing when it cannot be had (a missing file included).
std::optional<FileStamp> current_file_stamp(const std::filesystem::path& path);

}  // namespace vmk_common::config
