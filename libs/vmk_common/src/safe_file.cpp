/*
 * Replaces a file so that readers see either the old or the new content. Data goes to a temporary
 * file in the same directory, which gets its mode, is synced and closed, and is then renamed over
 * the target; the directory is synced last. Every step is relative to one open directory
 * descriptor, and each failure carries the stage it happened in. Failures up to the rename delete
 * the temporary file and leave the target as it was.
 */
#include "vmk_common/safe_file.hpp"
#include "vmk_common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vmk_common {
namespace {

std::unexpected<WriteError> failure(WriteStage stage, int err, std::string_view what) {
  return std::unexpected(WriteError{stage, Error::from_errno(err, what)});
}

// Process, thread and time together keep concurrent writers apart; the attempt number stands in
// only if the clock is not past the epoch.
std::string default_temporary_name(const std::string& file_name, unsigned attempt) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return file_name + ".tmp-" + std::to_string(::getpid()) + "_" + current_thread_tag() + "_" +
         std::to_string(nanos > 0 ? static_cast<unsigned long long>(nanos) : attempt);
}

}  // namespace

std::string current_thread_tag() {
  return std::to_string(static_cast<long>(::syscall(SYS_gettid)));
}

Expected<void, WriteError> safe_write(const std::filesystem::path& path, std::string_view data,
                                      const SafeWriteOptions& options) {
  // Lets a caller force a failure at a chosen stage. Forced failures report EIO.
  const auto injected = [&](WriteStage stage) {
    return options.inject_failure && options.inject_failure(stage);
  };
  const std::string file_name = path.filename().native();
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // O_NOFOLLOW rejects a link only in the last component of the directory path. Later steps use
  // this descriptor, so renaming the directory midway does not redirect them.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0 || injected(WriteStage::OpenDirectory)) {
    return failure(WriteStage::OpenDirectory, dir_fd.get() < 0 ? errno : EIO, dir.native());
  }

  std::string temp;
  UniqueFd file;
  // A name collision moves on to the next attempt. Attempts 0 to 1000 are tried, 1001 in all; any
  // other error ends the loop at once.
  for (unsigned attempt = 0;; ++attempt) {
    temp =
        options.temporary_name ? options.temporary_name(attempt) : default_temporary_name(file_name, attempt);
    const int fd = injected(WriteStage::CreateTemporary)
                       ? (errno = EIO, -1)
                       : ::openat(dir_fd.get(), temp.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd >= 0) {
      file.reset(fd);
      break;
    }
    const int err = errno;
    // In this mode the leftover is deleted but the call still fails, so a later call can find the
    // name free.
    if (err == EEXIST && options.existing_temporary == ExistingTemporary::RemoveAndFail) {
      ::unlinkat(dir_fd.get(), temp.c_str(), 0);
      return failure(WriteStage::CreateTemporary, err, temp);
    }
    if (err != EEXIST || attempt >= 1000) return failure(WriteStage::CreateTemporary, err, temp);
  }

  // err is passed by value, so the close and unlink here cannot overwrite the errno being
  // reported.
  const auto abandon = [&](WriteStage stage, int err, std::string_view what) {
    file.reset();
    ::unlinkat(dir_fd.get(), temp.c_str(), 0);
    return failure(stage, err, what);
  };

  // The umask may have taken bits away at creation.
  if (injected(WriteStage::SetMode) || ::fchmod(file.get(), options.mode) != 0) {
    return abandon(WriteStage::SetMode, injected(WriteStage::SetMode) ? EIO : errno, temp);
  }
  if (injected(WriteStage::Write)) return abandon(WriteStage::Write, EIO, temp);
  // write may accept only part: of 10000 bytes, a first return of 4096 leaves 5904 for the next
  // pass. Empty data skips the loop and produces an empty file.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(WriteStage::Write, errno, temp);
    }
    done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the final name on content that never
  // reached the disk.
  if (injected(WriteStage::Sync) || ::fsync(file.get()) != 0) {
    return abandon(WriteStage::Sync, injected(WriteStage::Sync) ? EIO : errno, temp);
  }
  // Taken from the open descriptor, so it describes the file written here even if the name is
  // replaced later. A failed fstat clears the value without failing the write.
  if (options.written_status != nullptr) {
    struct stat st {};
    if (::fstat(file.get(), &st) == 0) {
      *options.written_status = st;
    } else {
      options.written_status->reset();
    }
  }
  // Close can report a delayed write error, so it is checked while the old target is still intact.
  if (file.reset() != 0) return abandon(WriteStage::Write, errno, temp);
  if (injected(WriteStage::Rename) ||
      ::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), file_name.c_str()) != 0) {
    return abandon(WriteStage::Rename, injected(WriteStage::Rename) ? EIO : errno, file_name);
  }
  // The new name is in place; a failed directory sync cannot undo that, so it is reported but the
  // file stays.
  if (injected(WriteStage::SyncDirectory) || ::fsync(dir_fd.get()) != 0) {
    return failure(WriteStage::SyncDirectory, injected(WriteStage::SyncDirectory) ? EIO : errno,
                   dir.native());
  }
  return {};
}

}  // namespace vmk_common
