// The facilities of the IPC host that macOS provides and Linux does differently: the process table and
// the console user. A connected peer's identity is in peer_identity.hpp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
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
};

// Reads /proc.
class LinuxProcessTable final : public ProcessTable {
 public:
  explicit LinuxProcessTable(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
  std::vector<ProcessEntry> snapshot() override;
  std::optional<ProcessEntry> entry(pid_t pid) const;

 private:
  std::filesystem::path proc_;
};

class FakeProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> snapshot() override {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void set(std::vector<ProcessEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }

 private:
  std::mutex mutex_;
  std::vector<ProcessEntry> entries_;
};

// The user who owns the console (the owner of "/dev/console").
class ConsoleUser {
 public:
  virtual ~ConsoleUser() = default;
  virtual vmk_common::Result<uid_t> console_uid() = 0;
};

class DeviceConsoleUser final : public ConsoleUser {
 public:
  explicit DeviceConsoleUser(std::filesystem::path device = "/dev/console") : device_(std::move(device)) {}
  vmk_common::Result<uid_t> console_uid() override;

 private:
  std::filesystem::path device_;
};

class FakeConsoleUser final : public ConsoleUser {
 public:
  vmk_common::Result<uid_t> uid = uid_t{501};
  vmk_common::Result<uid_t> console_uid() override { return uid; }
};

}  // namespace korvane::platform
