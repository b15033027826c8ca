// Child processes that are started and then watched: start by absolute path with an argument vector
// (no shell), poll without blocking, wait, and signal. The standard streams and the environment are
// inherited.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"

namespace device_platform {

struct ChildStatus {
  bool exited = false;  // true: ended with `code`; false: ended by signal `code`
  int code = 0;

  bool operator==(const ChildStatus&) const = default;
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string words() const;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // `args` follow the program path as argv[1...]; argv[0] is the program path.
  virtual vmk_common::Result<pid_t> spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& args) = 0;
  // Nothing while the child runs. Once a status has been returned the child is gone.
  virtual vmk_common::Result<std::optional<ChildStatus>> try_wait(pid_t child) = 0;
  virtual vmk_common::Result<ChildStatus> wait(pid_t child) = 0;
  virtual vmk_common::Result<void> kill(pid_t child, int signal) = 0;
};

// posix_spawn, waitpid and kill.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  vmk_common::Result<pid_t> spawn(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) override;
  vmk_common::Result<std::optional<ChildStatus>> try_wait(pid_t child) override;
  vmk_common::Result<ChildStatus> wait(pid_t child) override;
  vmk_common::Result<void> kill(pid_t child, int signal) override;
};

}  // namespace device_platform
