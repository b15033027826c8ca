/*
 * Starts child processes with posix_spawn and follows them by pid through waitpid and kill. The
 * launcher stores nothing about its children, so the caller keeps the pid and must collect the
 * status through try_wait or wait, or an ended child stays a zombie. System failures come back as
 * error results.
 */
#include "device_platform/process_launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace device_platform {
namespace {

// Without WUNTRACED or WCONTINUED, waitpid reports only ended children, so whatever did not exit
// was ended by a signal.
ChildStatus from_wait_status(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

}  // namespace

std::string ChildStatus::words() const {
  if (exited) return "exit status: " + std::to_string(code);
  // Gives the name without its prefix, "KILL" for 9, and null for a number it does not know; then
  // only the number is shown.
  const char* abbrev = ::sigabbrev_np(code);
  std::string out = "signal: " + std::to_string(code);
  if (abbrev != nullptr) out += std::string(" (SIG") + abbrev + ")";
  return out;
}

vmk_common::Result<pid_t> PosixProcessLauncher::spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args) {
  if (!program.is_absolute()) {
    return vmk_common::fail(vmk_common::ErrorKind::InvalidInput, "program path is not absolute");
  }
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.native());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once all strings are in place, because growing the vector could move
  // them.
  for (auto& a : owned)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(vmk_common::Error::from_errno(rc, program.native()));
  return pid;
}

vmk_common::Result<std::optional<ChildStatus>> PosixProcessLauncher::try_wait(pid_t child) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return std::optional<ChildStatus>(from_wait_status(status));
    if (got == 0) return std::optional<ChildStatus>();
    // A signal handler can interrupt the call without any change in the child, so it is tried
    // again.
    if (errno != EINTR) return std::unexpected(vmk_common::Error::last_os_error("waitpid"));
  }
}

vmk_common::Result<ChildStatus> PosixProcessLauncher::wait(pid_t child) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(child, &status, 0);
    if (got == child) return from_wait_status(status);
    if (errno != EINTR) return std::unexpected(vmk_common::Error::last_os_error("waitpid"));
  }
}

vmk_common::Result<void> PosixProcessLauncher::kill(pid_t child, int signal) {
  // For kill, 0 and negative pids mean process groups or every process that may be signalled, not
  // one child.
  if (child <= 0) return vmk_common::fail(vmk_common::ErrorKind::InvalidInput, "no such child");
  if (::kill(child, signal) != 0) return std::unexpected(vmk_common::Error::last_os_error("kill"));
  return {};
}

}  // namespace device_platform
