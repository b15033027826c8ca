/*
 * Runs the endless update loop: a start delay, the wait after an earlier failure, then cycles with
 * a pause chosen from each outcome. run_cycle first looks for an active session, then locked_cycle
 * does the rest while holding a file lock: option and client checks, the stale sweep, the update
 * check, URL validation, download and installation. An error ends only its own cycle, being logged
 * and turned into an outcome. The failure marker and the lock file are state that outlives the
 * process.
 */
#include "updater/scheduler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "updater/download.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/remove_tree.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::updater {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::fail;
using vmk_common::Result;

// Call it straight after the failing call, before anything else can change errno.
std::unexpected<Error> os_error() {
  return std::unexpected(Error::last_os_error());
}

// Modification time of a stat result; none when the clock cannot hold it.
std::optional<system_clock::time_point> mtime_of(const struct stat& st) {
  using std::chrono::seconds;
  // duration_cast drops the fraction, and one more second is kept back at either end as room for
  // the nanoseconds added below.
  constexpr auto kMaxSeconds = std::chrono::duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  constexpr auto kMinSeconds = std::chrono::duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  if (st.st_mtim.tv_sec > kMaxSeconds || st.st_mtim.tv_sec < kMinSeconds) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// A failed removal is only logged, so it cannot replace the result of the cycle. A directory left
// here may still be taken by a later sweep once it is old enough.
void remove_download_dir(const std::string& dir) {
  if (auto removed = vmk_common::remove_tree_nofollow(dir); !removed) {
    VMK_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", dir, removed.error().text);
  }
}

}  // namespace

bool is_custom_client(std::string_view app_name) {
  return app_name != kStockAppName;
}

Result<UpdateLock> acquire_update_lock(const std::filesystem::path& path) {
  // No O_EXCL here: the lock file stays between runs and is opened again. What locks is flock, not
  // the file's existence, so a file left over after a crash blocks nothing.
  vmk_common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error();
  // A file someone else could have put there, or reach under another name, would let them hold the
  // lock and keep updates away for ever.
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::PermissionDenied,
                "[root-update] update lock is not a root-owned regular file: not a regular file");
  }
  if (st.st_uid != 0) {
    return fail(ErrorKind::PermissionDenied,
                fmt::format("[root-update] update lock is not a root-owned regular file: owned by uid {}",
                            st.st_uid));
  }
  if (st.st_nlink != 1) {
    return fail(ErrorKind::PermissionDenied,
                fmt::format("[root-update] update lock has {} links, not one", st.st_nlink));
  }
  // Any other mode (0666 from a creation under a lax umask, 0644 from an older install) is reset.
  int rc = 0;
  do {
    rc = ::fchmod(fd.get(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error();
  // LOCK_NB returns at once when another process holds the lock, which becomes WouldBlock rather
  // than a wait. The kernel drops the lock when the descriptor is closed, so the returned
  // UpdateLock must live as long as the update.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(ErrorKind::WouldBlock, "[root-update] another update is already running");
    }
    return os_error();
  }
  return UpdateLock(std::move(fd));
}

// Returns nothing without a marker, zero once the backoff has passed, and otherwise the rest of
// it. For a marker 10 minutes old the rest is kFailureBackoff minus 10 minutes, as long as that is
// positive.
std::optional<nanoseconds> failure_marker_remaining(const std::filesystem::path& marker,
                                                    system_clock::time_point now) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  if (::stat(marker.c_str(), &st) != 0) return kFailureBackoff;
  const auto modified = mtime_of(st);
  // A time in the future would make elapsed negative and the wait longer than the backoff, so the
  // full backoff is used instead.
  if (!modified || *modified > now) return kFailureBackoff;
  const auto elapsed = now - *modified;
  if (elapsed >= kFailureBackoff) return nanoseconds::zero();
  return std::chrono::duration_cast<nanoseconds>(kFailureBackoff - elapsed);
}

void wait_out_failure_marker(const std::filesystem::path& marker, vmk_common::platform::Clock& clock) {
  const auto remaining = failure_marker_remaining(marker, clock.system_now());
  if (!remaining) return;
  if (*remaining != nanoseconds::zero()) {
    VMK_INFO(kLogTarget, "[root-update] Previous update failed; retrying in {} seconds.",
             std::chrono::duration_cast<std::chrono::seconds>(*remaining).count());
    clock.sleep_for(*remaining);
  }
  // Cleared only after the sleep: if the process stops while waiting, the next start finds the
  // marker and waits just the remainder. A marker that is already gone is no error.
  if (::unlink(marker.c_str()) == 0) {
    VMK_INFO(kLogTarget, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    VMK_WARN(kLogTarget, "[root-update] Failed to clear failure marker: {}", std::strerror(errno));
  }
}

void sweep_stale_temp_dirs(const std::filesystem::path& tmp, system_clock::time_point now) {
  vmk_common::UniqueFd dir_fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return;
  dir_fd.release();  // the directory stream owns it now
  // Names are gathered before anything is deleted, because removing entries while readdir walks
  // the directory can disturb the walk. The raw bytes are kept, since the lossy copy may not name
  // the real entry.
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const std::string name = vmk_common::utf8_lossy(raw);
    if (name.starts_with(kUpdateDirPrefix) || name.starts_with(kDownloadDirPrefix)) candidates.push_back(raw);
  }
  for (const auto& raw : candidates) {
    struct stat st {};
    // Looked at and removed through the listed directory's descriptor, never through a link.
    if (::fstatat(::dirfd(dir), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto modified = mtime_of(st);
    // Only a directory with exactly the type, owner and mode that create_private_temp_dir leaves
    // is removed. A future time or an age below kStaleDirAge keeps it; an age equal to the limit
    // does not.
    if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != 0 || !modified || *modified > now ||
        now - *modified < kStaleDirAge) {
      continue;
    }
    if (auto removed = vmk_common::remove_entry_at(::dirfd(dir), raw, true); !removed) {
      VMK_WARN(kLogTarget, "[root-update] Failed to remove stale temp dir {}: {}",
               (tmp / vmk_common::utf8_lossy(raw)).native(), std::strerror(removed.error().err));
    }
  }
  ::closedir(dir);
}

std::chrono::seconds wait_after(UpdateCycleOutcome outcome) {
  switch (outcome) {
    case UpdateCycleOutcome::ActiveSession:
      return kActiveSessionWait;
    case UpdateCycleOutcome::Disabled:
    case UpdateCycleOutcome::CustomClient:
    case UpdateCycleOutcome::NoUpdate:
      return kIdleWait;
    case UpdateCycleOutcome::HandedOff:
    case UpdateCycleOutcome::Error:
      return kErrorWait;
  }
  return kErrorWait;
}

void UpdateScheduler::start() {
  VMK_INFO(kLogTarget, "[root-update] Auto-update scheduler thread started.");
  deps_.clock->sleep_for(kStartDelay);
  wait_out_failure_marker(deps_.paths.failure_marker, *deps_.clock);
}

UpdateCycleOutcome UpdateScheduler::run_cycle() {
  VMK_INFO(kLogTarget, "[root-update] Running scheduled update check...");
  // Tested before the lock is taken, so a busy machine does no further work in this cycle.
  if (!deps_.no_active_session()) {
    VMK_INFO(kLogTarget, "[root-update] Active session in progress, retrying in 10 min.");
    return UpdateCycleOutcome::ActiveSession;
  }
  auto outcome = locked_cycle();
  if (!outcome) {
    VMK_ERROR(kLogTarget, "[root-update] Update check failed: {}", outcome.error().text);
    return UpdateCycleOutcome::Error;
  }
  return *outcome;
}

Result<UpdateCycleOutcome> UpdateScheduler::locked_cycle() {
  // The lock is a local, so it is held through every return below, installation included.
  auto lock = acquire_update_lock(deps_.paths.update_lock);
  if (!lock) return std::unexpected(lock.error());

  if (deps_.get_option("allow-auto-update") != "Y") {
    VMK_INFO(kLogTarget, "[root-update] Auto update is disabled, skipping.");
    return UpdateCycleOutcome::Disabled;
  }
  if (is_custom_client(deps_.app_name())) {
    VMK_INFO(kLogTarget, "[root-update] Custom client detected, skipping stock update.");
    return UpdateCycleOutcome::CustomClient;
  }
  // Swept under the lock, so no other updater that takes the same lock is using one of these
  // directories.
  sweep_stale_temp_dirs(deps_.paths.tmp, deps_.clock->system_now());

  if (auto checked = deps_.check_software_update(); !checked) {
    return fail(checked.error().kind,
                "[root-update] Failed to check for software update: " + checked.error().text);
  }
  const std::string release_page = deps_.pending_update_url();
  if (release_page.empty()) {
    VMK_INFO(kLogTarget, "[root-update] No update available.");
    return UpdateCycleOutcome::NoUpdate;
  }
  const auto [package_url, version] = build_download_url(release_page);
  VMK_INFO(kLogTarget, "[root-update] New version: {}, downloading from {}", version, package_url);
  if (!validate_download_url(package_url, deps_.release_host)) {
    return fail(ErrorKind::InvalidInput, "[root-update] URL failed allowlist check: " + package_url);
  }
  auto package = deps_.fetch_package(package_url);
  if (!package) return std::unexpected(package.error());
  VMK_INFO(kLogTarget, "[root-update] Downloaded to {}", package->path);

  // Asked again because a session may have begun during the download, which by default may take up
  // to 30 minutes.
  if (!deps_.no_active_session()) {
    remove_download_dir(package->dir);
    return fail(ErrorKind::Other, "[root-update] Active session started during download, deferring update.");
  }
  auto installed = deps_.silent_root_update(package->path, version);
  // Runs whatever the installation returned, so silent_root_update must be done with the package
  // file by the time it returns.
  remove_download_dir(package->dir);
  if (!installed) return std::unexpected(installed.error());
  return UpdateCycleOutcome::HandedOff;
}

void UpdateScheduler::run_forever() {
  start();
  while (true) {
    deps_.clock->sleep_for(wait_after(run_cycle()));
  }
}

}  // namespace korvane::updater
