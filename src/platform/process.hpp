// The facilities of the IPC host that macOS provides and Linux does differently: the process table and
// the console user. Implementations in linux/process.hpp, test doubles in fake/process.hpp; a connected
// peer's identity is in peer_identity.hpp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"

namespace korvane::platform {

struct ProcessEntry {
  pid_t pid = 0;
  std::optional<uid_t> uid;          // nothing when it cannot be read
  std::string name;                  // the kernel's short process name
  std::filesystem::path exe;         // empty when it cannot be read
  std::vector<std::string> cmdline;  // argument vector
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::vector<ProcessEntry> snapshot() = 0;
  // The short name of one process, or nothing when there is no such process.
  virtual std::optional<std::string> process_name(pid_t pid) = 0;
};

// The user who owns the console (the owner of "/dev/console").
class ConsoleUser {
 public:
  virtual ~ConsoleUser() = default;
  virtual vmk_common::Result<uid_t> console_uid() = 0;
};

}  // namespace korvane::platform
