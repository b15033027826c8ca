/*
 * Decides whether the process at the other end of an IPC connection may use it, in two independent
 * steps, and words the log lines for refusals. The uid step gathers the peer's pid and uid and the
 * console owner into PeerFacts. The executable step takes a pid, turns it into a canonical path
 * and compares that with the service's own executable. Failures come back as error values whose
 * text can go into the executable rejection line. The only state kept here is the resolved own
 * path, guarded by a mutex because connections may ask from several threads.
 */
#include "ipc/ipc_auth.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "vmk_common/log/log.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::ipc {
namespace {

using vmk_common::ErrorKind;
using vmk_common::fail;

constexpr std::string_view kAuthTarget = "libkorvane::ipc::ipc_auth";

// Folds only A to Z, whatever the locale: 'S' (83) becomes 83 - 65 + 97 = 115, 's'. Bytes outside
// ASCII have to match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// realpath(); the result, or nothing with errno set.
std::optional<std::string> resolve_path(const std::string& path) {
  // realpath() needs a caller's buffer of at least PATH_MAX bytes.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// realpath() of the service's own executable as the system reports it, resolved once per reported path:
// glibc's realpath asks readlink about every component, and this runs for every connection.
std::optional<std::string> resolve_own_path(const std::string& path) {
  // Holds one pair only: a different reported path replaces it. An empty `reported` means nothing
  // has been resolved yet.
  static std::mutex mutex;
  static std::string reported, resolved;
  {
    std::lock_guard lock(mutex);
    if (!reported.empty() && reported == path) return resolved;
  }
  // Resolved without the lock, so a slow file system does not hold up other callers. Two threads
  // may both do the work, and the later one's result stays. A failure is not stored, so the next
  // connection tries again.
  auto fresh = resolve_path(path);
  if (!fresh) return std::nullopt;
  std::lock_guard lock(mutex);
  reported = path;
  resolved = *fresh;
  return fresh;
}

bool is_service_name(const std::filesystem::path& path, std::string_view app_name) {
  // A path that ends in a slash has no file name and never matches.
  if (!path.has_filename()) return false;
  const std::string name = vmk_common::utf8_lossy(path.filename().native());
  return ascii_iequals(name, app_name) || ascii_iequals(name, "service");
}

}  // namespace

PeerFacts check_peer_uid(int fd, platform::ConsoleUser& console, platform::PeerIdentity& peers) {
  PeerFacts facts;
  if (auto peer = peers.peer_credentials(fd)) {
    // Without a positive pid `peer_pid` stays empty, and check_peer_executable() then refuses the
    // peer.
    if (peer->pid > 0) facts.peer_pid = peer->pid;
    facts.peer_uid = peer->uid;
  }
  if (auto owner = console.console_uid()) facts.console_uid = *owner;
  // The peer's uid must be known before the comparison: two empty optionals compare equal, so an
  // unknown peer with no console user would otherwise be admitted. With no console owner only uid
  // 0 passes.
  facts.admitted = facts.peer_uid && (*facts.peer_uid == 0 || facts.peer_uid == facts.console_uid);
  return facts;
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

void log_uid_rejection(vmk_common::RateLimitedCounter& limiter, vmk_common::platform::Clock& clock,
                       std::string_view postfix, const PeerFacts& facts) {
  // Asked before any text is built, so a suppressed rejection costs no formatting but still goes
  // through the counter.
  const auto report = vmk_common::rate_limited_counter(limiter, clock);
  if (!report.report) return;
  VMK_WARN(kAuthTarget, "{}",
           vmk_common::rate_limited_message(
               "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=" +
                   std::string(postfix) + ", peer_uid=" + optional_text(facts.peer_uid) +
                   ", active_uid=" + optional_text(facts.console_uid),
               report.count));
}

void log_executable_rejection(vmk_common::RateLimitedCounter* limiter, vmk_common::platform::Clock& clock,
                              std::string_view postfix, std::optional<pid_t> peer_pid,
                              std::string_view error) {
  // Without a limiter each call reports itself, with a count of 1.
  const auto report =
      limiter ? vmk_common::rate_limited_counter(*limiter, clock) : vmk_common::RateLimitedReport{true, 1};
  if (!report.report) return;
  VMK_WARN(
      kAuthTarget, "{}",
      vmk_common::rate_limited_message(
          "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
          "mismatch: postfix=" +
              std::string(postfix) + ", peer_pid=" + optional_text(peer_pid) + ", err=" + std::string(error),
          report.count));
}

// Equal text is enough and touches no file. Otherwise both paths must exist and lead to the same
// device and inode, so links, hard ones included, count as the same file. If either stat() fails,
// the answer is false.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

vmk_common::Result<std::filesystem::path> get_peer_exe_path(pid_t pid, platform::PeerIdentity& peers) {
  auto exe = peers.process_executable(pid);
  // A failed query and an empty path end alike, in an error that names the pid.
  if (!exe || exe->empty())
    return fail(ErrorKind::Other, "Failed to query peer process path from pid " + std::to_string(pid));
  const std::string path = vmk_common::utf8_lossy(exe->native());
  // A path the kernel reports has no links, "." or ".." in it: it only has to exist still.
  struct stat st {};
  // Both realpath() and stat() set errno when they fail, and the error below is built from it.
  const auto resolved = !peers.reports_canonical_paths() ? resolve_path(path)
                        : ::stat(path.c_str(), &st) == 0 ? std::optional<std::string>(path)
                                                         : std::nullopt;
  if (!resolved) {
    return fail(vmk_common::error_kind_from_errno(errno),
                "Failed to canonicalize peer executable path '" + path + "': " + std::strerror(errno));
  }
  return std::filesystem::path(*resolved);
}

// Passes when the peer runs the same file as this process, or on "_service" when it is the
// accepted sibling. Whatever cannot be determined, such as a missing pid or an unresolvable path
// on either side, is an error and so a refusal. The peer is looked up first, so its error is the
// one returned when both sides fail.
vmk_common::Result<void> check_peer_executable(std::string_view postfix, std::optional<pid_t> peer_pid,
                                               const vmk_common::Result<std::filesystem::path>& own_exe,
                                               std::string_view app_name, platform::PeerIdentity& peers) {
  if (!peer_pid) {
    return fail(ErrorKind::Other, "Failed to resolve peer pid on ipc channel '" + std::string(postfix) + "'");
  }
  auto peer = get_peer_exe_path(*peer_pid, peers);
  if (!peer) return std::unexpected(peer.error());
  if (!own_exe) {
    return fail(own_exe.error().kind, "Failed to resolve current executable path: " + own_exe.error().text);
  }
  const auto resolved = resolve_own_path(own_exe->native());
  if (!resolved) {
    return fail(vmk_common::error_kind_from_errno(errno), "Failed to canonicalize current executable path '" +
                                                              own_exe->native() +
                                                              "': " + std::strerror(errno));
  }
  const std::filesystem::path own(*resolved);
  if (same_path(*peer, own)) return {};
  // The sibling case needs all of it: this exact postfix, the same directory, and an accepted name
  // on both sides. With `app_name` "demo", a peer /opt/d/Demo passes for a service running as
  // /opt/d/service, but /opt/e/demo does not.
  if (postfix == "_service" && peer->has_parent_path() && own.has_parent_path() &&
      same_path(peer->parent_path(), own.parent_path()) && is_service_name(*peer, app_name) &&
      is_service_name(own, app_name)) {
    return {};
  }
  return fail(ErrorKind::PermissionDenied, "Peer executable path mismatch on ipc channel '" +
                                               std::string(postfix) +
                                               "': peer_pid=" + std::to_string(*peer_pid) + ", peer_exe='" +
                                               peer->native() + "', current_exe='" + own.native() + "'");
}

std::string get_username() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system sets no limit, and 16384 bytes is then the starting size.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles: 16384, then 32768. Any other
  // outcome ends the loop, and an error or an unknown uid leaves `result` null.
  while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == ERANGE)
    buf.resize(buf.size() * 2);
  if (result == nullptr || pw.pw_name == nullptr) return "Unknown";
  // `pw.pw_name` points into `buf`, so the name is copied out before that goes away.
  std::string name = pw.pw_name;
  while (!name.empty() && name.back() == '\0')
    name.pop_back();
  if (name.empty() || !vmk_common::is_valid_utf8(name)) return "Unknown";
  return name;
}

}  // namespace korvane::ipc
