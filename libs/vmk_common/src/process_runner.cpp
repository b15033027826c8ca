/*
 * Starts programs through posix_spawn in two ways. One run captures stdout and stderr through a
 * pair of pipes, reads both to their end, then waits for the child and reports its exit code or
 * signal. The detached start gives the child null standard streams, its own process group, reset
 * signals and an explicit environment, and returns its pid without waiting. A fake runner answers
 * from prepared results and records the calls it gets. Both real paths require an absolute program
 * path, so PATH is never searched.
 */
#include "vmk_common/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "vmk_common/unique_fd.hpp"

extern char** environ;

namespace vmk_common {
namespace {

// Owns both ends through UniqueFd, so an early return closes whatever was opened.
class Pipe {
 public:
  bool open() {
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps these descriptors out of programs started by other threads; a stray copy of
    // the write end would delay end of file for the reader.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    return true;
  }
  int read_end() const { return read_.get(); }
  int write_end() const { return write_.get(); }
  void close_write() { write_.reset(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// Reads both pipes until each reaches its end, so neither can fill up and stall the child.
void drain(Pipe& out_pipe, Pipe& err_pipe, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_pipe.read_end(), POLLIN, 0}, {err_pipe.read_end(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    // The timeout of -1 blocks until a pipe has data or is closed by its last writer.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hangup without POLLIN, because read is what reports
      // the end of the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe stays in the array without waking
        // the loop. The descriptor itself is still owned and closed by Pipe.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

Result<ProcessOutput> SpawnProcessRunner::run(const std::string& program,
                                              const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') {
    return fail(ErrorKind::InvalidInput, "program path is not absolute: " + program);
  }
  Pipe out_pipe, err_pipe;
  if (!out_pipe.open() || !err_pipe.open()) return std::unexpected(Error::last_os_error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), STDERR_FILENO);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants mutable, null-terminated pointers. They point into argv's strings, so argv
  // must stay unchanged until the spawn returns.
  std::vector<char*> c_args;
  for (auto& arg : argv)
    c_args.push_back(arg.data());
  c_args.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends before draining; otherwise the pipes would never reach
  // their end and drain would block forever.
  out_pipe.close_write();
  err_pipe.close_write();
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return std::unexpected(Error::from_errno(spawned));

  ProcessOutput output;
  // Draining comes before waitpid: a child that writes more than a pipe holds would block, and
  // waiting first would deadlock.
  drain(out_pipe, err_pipe, output.out, output.err);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(Error::last_os_error());
  // At most one of the two fields is set: exit 3 gives exit_code 3, while a child killed by
  // SIGKILL gives signal 9.
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
  return output;
}

// The returned pid is still a child of this process, and reaping it is left to the caller.
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  if (program.empty() || program.front() != '/') {
    return fail(ErrorKind::InvalidInput, "program path is not absolute: " + program);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Working from the root keeps the child from pinning the caller's directory or its mount.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // Descriptors opened without O_CLOEXEC by a library must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, flags);
  // Group 0 means the child's own pid, so it leads a new group and signals sent to the caller's
  // group do not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all;
#ifdef __APPLE__
  sigfillset(&all);
#else
  // Every bit, not sigfillset: glibc's leaves out its internal signals, which the child would then
  // start with ignored.
  std::memset(&all, 0xff, sizeof all);
#endif
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  // The mask is inherited across exec, so an empty one is set to stop signals blocked in the
  // calling thread from staying blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_args;
  for (auto& arg : argv)
    c_args.push_back(arg.data());
  c_args.push_back(nullptr);
  // A copy is needed because env is const and the pointers must be mutable. The child gets exactly
  // these entries, nothing from environ.
  std::vector<std::string> envp_storage = env;
  std::vector<char*> c_env;
  for (auto& entry : envp_storage)
    c_env.push_back(entry.data());
  c_env.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(Error::from_errno(spawned));
  return pid;
}

std::shared_ptr<ProcessRunner> system_process_runner() {
  static const auto runner = std::make_shared<SpawnProcessRunner>();
  return runner;
}

// The lookup key is the program followed by its arguments, so the whole command must match in
// order. The mutex covers both the call log and the results.
Result<ProcessOutput> FakeProcessRunner::run(const std::string& program,
                                             const std::vector<std::string>& args) {
  Command command{program};
  command.insert(command.end(), args.begin(), args.end());
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so unmatched commands, which fail with ENOENT as a missing program
  // would, appear in the log too.
  calls_.push_back(command);
  if (auto it = results_.find(command); it != results_.end()) return it->second;
  return std::unexpected(Error::from_errno(ENOENT));
}

}  // namespace vmk_common
