// The one way the service runs another program: by absolute path with an argument vector, never through
// a shell; standard input from the null device, standard output and error captured, waited for.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vmk_common/error.hpp"

namespace vmk_common {

struct ProcessOutput {
  // The exit status when the program exited; none when a signal ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::string err;

  bool success() const { return exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Fails when the program cannot be started (a relative path included) or waited for.
  virtual Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// posix_spawn with the caller's environment; descriptors are not inherited (everything is close-on-exec).
class SpawnProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;
};

// The runner of this process.
std::shared_ptr<ProcessRunner> system_process_runner();

// Starts `program` with `args` and does not wait for it. The child gets a process group of its own,
// its standard streams on the null device and no other descriptor, default signal dispositions, an empty
// signal mask, "/" as working directory and exactly `env` ("NAME=value" entries) as its environment, so
// nothing of this process's state reaches it. Returns the child's pid.
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env);

// Replays canned results keyed by the whole command line; an unknown command fails to start with
// "No such file or directory". Records every command it was asked to run.
class FakeProcessRunner final : public ProcessRunner {
 public:
  using Command = std::vector<std::string>;  // program, then its arguments

  void on(Command command, Result<ProcessOutput> result) {
    std::lock_guard lock(mutex_);
    results_[std::move(command)] = std::move(result);
  }
  void on_output(Command command, std::string out, int exit_code = 0) {
    on(std::move(command), ProcessOutput{exit_code, std::nullopt, std::move(out), {}});
  }
  std::vector<Command> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  mutable std::mutex mutex_;
  std::map<Command, Result<ProcessOutput>> results_;
  std::vector<Command> calls_;
};

}  // namespace vmk_common
