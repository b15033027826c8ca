// Runs a program with an argument vector (no shell) and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace korvane::testing {

// If the spawn fails, `err` holds the system's error text; if a pipe cannot be made, it stays
// empty.
struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally or could not start
  std::string out;
  std::string err;
};

// The current environment with `set` applied; a value of none removes the variable.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    // Old entries are dropped before the new ones are added, so the child never sees two values
    // for a key in `set`.
    if (!set.contains(key)) env.push_back(entry);
  }
  for (const auto& [key, value] : set) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// `argv` must not be empty, and its first entry is used as a path, without a PATH search. A given
// `env` replaces the whole environment. The call blocks without a time limit.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::optional<std::vector<std::string>>& env = std::nullopt) {
  ProcessResult result;
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child; the dup2 copies made below do not carry
  // the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> args = argv;
  // These pointers refer into `args`, which must not change before the spawn.
  std::vector<char*> c_args;
  for (auto& a : args)
    c_args.push_back(a.data());
  c_args.push_back(nullptr);
  std::vector<std::string> envs = env ? *env : environment_with({});
  std::vector<char*> c_env;
  for (auto& e : envs)
    c_env.push_back(e.data());
  c_env.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, c_args.data(), c_env.data());
  // The parent's write ends are closed next: while one is open, the reads below never see end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.err = std::strerror(spawned);
    return result;
  }

  // Both pipes are drained together, since a child blocked on one full pipe would never finish the
  // other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Finds something to close only when poll failed and ended the loop early.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace korvane::testing
