// The update scheduler of the "korvane-auto-update" thread: the back-off after a failed installation,
// then forever one update cycle and the wait its outcome chooses. Log target "libkorvane::updater".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "updater/paths.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/platform/platform.hpp"
#include "vmk_common/unique_fd.hpp"

namespace korvane::updater {

inline constexpr std::string_view kLogTarget = "libkorvane::updater";
inline constexpr std::string_view kStockAppName = "Korvane";

inline constexpr std::chrono::seconds kStartDelay{30};
inline constexpr std::chrono::seconds kFailureBackoff{1800};
inline constexpr std::chrono::seconds kActiveSessionWait{600};
inline constexpr std::chrono::seconds kErrorWait{1800};
inline constexpr std::chrono::seconds kIdleWait{86400};
inline constexpr std::chrono::seconds kStaleDirAge{1800};

// True unless `app_name` is exactly the stock name; an empty name counts as custom.
bool is_custom_client(std::string_view app_name);

// The exclusive advisory lock on the update lock file, released when this is dropped.
class UpdateLock {
 public:
  explicit UpdateLock(vmk_common::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  vmk_common::UniqueFd fd_;
};

// Opens (creating it 0600, never through a link), resets to mode 0600 and locks the update lock file.
// A file that is not regular, not owned by root or has more than one link is refused with a
// "[root-update] update lock ..." text naming which; a lock held elsewhere gives
// "[root-update] another update is already running".
vmk_common::Result<UpdateLock> acquire_update_lock(const std::filesystem::path& path);

// How long the back-off after a failed installation still lasts at `now`; none without a marker.
std::optional<std::chrono::nanoseconds> failure_marker_remaining(const std::filesystem::path& marker,
                                                                 std::chrono::system_clock::time_point now);
// Sleeps out the back-off of a marker left by a rolled-back installation, then deletes the marker.
void wait_out_failure_marker(const std::filesystem::path& marker, vmk_common::platform::Clock& clock);

// Removes root's own 0700 download and staging directories in `tmp` untouched for at least 1800 s.
void sweep_stale_temp_dirs(const std::filesystem::path& tmp, std::chrono::system_clock::time_point now);

enum class UpdateCycleOutcome { ActiveSession, Disabled, CustomClient, NoUpdate, HandedOff, Error };

// The wait that follows a cycle with this outcome.
std::chrono::seconds wait_after(UpdateCycleOutcome outcome);

struct DownloadedPackage {
  std::string dir;   // the private download directory
  std::string path;  // the package file inside it
};

// What a cycle calls; production wiring in updater.cpp, tests give their own.
struct SchedulerDeps {
  UpdaterPaths paths;
  std::shared_ptr<vmk_common::platform::Clock> clock;
  std::function<bool()> no_active_session;
  std::function<std::string(const std::string&)> get_option;
  std::function<std::string()> app_name;
  // Runs the version check to completion; leaves its answer in the pending update URL.
  std::function<vmk_common::Result<void>()> check_software_update;
  std::function<std::string()> pending_update_url;
  std::string release_host;
  // The strict client, the private download directory and the download, for a validated URL.
  std::function<vmk_common::Result<DownloadedPackage>(const std::string& package_url)> fetch_package;
  std::function<vmk_common::Result<void>(const std::string& package, const std::string& version)>
      silent_root_update;
};

class UpdateScheduler {
 public:
  explicit UpdateScheduler(SchedulerDeps deps) : deps_(std::move(deps)) {}

  // The start delay and the marker back-off.
  void start();
  UpdateCycleOutcome run_cycle();
  // start(), then cycles and waits forever.
  [[noreturn]] void run_forever();

 private:
  // The cycle from the lock on; errors carry the text logged after "Update check failed: ".
  vmk_common::Result<UpdateCycleOutcome> locked_cycle();

  SchedulerDeps deps_;
};

}  // namespace korvane::updater
