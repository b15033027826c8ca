// Who may talk on a protected IPC channel: root or the console user, running the service's own
// executable (or, on "_service", its sibling named after the application).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/peer_identity.hpp"
#include "platform/process.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/log/rate_limit.hpp"

namespace korvane::ipc {

struct PeerFacts {
  std::optional<pid_t> peer_pid;
  std::optional<uid_t> peer_uid;
  std::optional<uid_t> console_uid;
  bool admitted = false;
};

// Reads the peer's pid and uid of a connected socket and the console owner; admits root and the
// console owner.
PeerFacts check_peer_uid(int fd, platform::ConsoleUser& console, platform::PeerIdentity& peers);

// "Some(v)" or "None", as log lines show optional values.
std::string optional_text(const std::optional<std::uint32_t>& value);
template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? optional_text(std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)))
               : optional_text(std::optional<std::uint32_t>());
}

// The window of the two rejection limiters.
inline constexpr std::chrono::seconds kRejectionLogWindow{5};

// Logs a uid rejection at most once per `limiter`'s window (kRejectionLogWindow in the service), with the
// number of rejections since the last line.
void log_uid_rejection(vmk_common::RateLimitedCounter& limiter, vmk_common::platform::Clock& clock,
                       std::string_view postfix, const PeerFacts& facts);
// The same for an executable mismatch, with a counter of its own; unthrottled without one.
void log_executable_rejection(vmk_common::RateLimitedCounter* limiter, vmk_common::platform::Clock& clock,
                              std::string_view postfix, std::optional<pid_t> peer_pid,
                              std::string_view error);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
vmk_common::Result<std::filesystem::path> get_peer_exe_path(pid_t pid, platform::PeerIdentity& peers);

// `own_exe` is the running executable as the system reports it; `app_name` the application name.
vmk_common::Result<void> check_peer_executable(std::string_view postfix, std::optional<pid_t> peer_pid,
                                               const vmk_common::Result<std::filesystem::path>& own_exe,
                                               std::string_view app_name, platform::PeerIdentity& peers);

// The effective user's name, or "Unknown".
std::string get_username();

}  // namespace korvane::ipc
