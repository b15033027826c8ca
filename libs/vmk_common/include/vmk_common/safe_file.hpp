// The one way the service writes a file: readers see either the old file or the complete new one, and
// nothing half-written is left behind.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vmk_common/error.hpp"

namespace vmk_common {

enum class WriteStage { OpenDirectory, CreateTemporary, SetMode, Write, Sync, Rename, SyncDirectory };

struct WriteError {
  WriteStage stage;
  Error error;
};

// What to do when the temporary name is taken already.
enum class ExistingTemporary {
  TryNextName,    // ask `temporary_name` for the next attempt
  RemoveAndFail,  // remove it as the leftover of an earlier run and fail with "File exists"
};

struct SafeWriteOptions {
  mode_t mode = 0600;
  // Name of the temporary file in the target's directory for the given attempt (0, 1, ...). Defaults to
  // the target's name + ".tmp-" + process, thread and clock.
  std::function<std::string(unsigned attempt)> temporary_name;
  ExistingTemporary existing_temporary = ExistingTemporary::TryNextName;
  // Tests make a stage fail by returning true for it.
  std::function<bool(WriteStage)> inject_failure;
  // When set, receives the status of the new file, taken from its descriptor before the rename (which
  // keeps its device, inode, size and modification time), so it describes this write and no later one.
  // Stays empty when the status cannot be taken.
  std::optional<struct stat>* written_status = nullptr;
};

// Opens the directory without following a symbolic link, creates the temporary file exclusively with the
// final mode (set explicitly, whatever the umask), writes everything, syncs, renames it onto `path` and
// syncs the directory. On failure the temporary file is removed and `path` is untouched.
Expected<void, WriteError> safe_write(const std::filesystem::path& path, std::string_view data,
                                      const SafeWriteOptions& options = {});

// A text that differs between threads of one process.
std::string current_thread_tag();

}  // namespace vmk_common
