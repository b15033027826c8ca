// The process table from /proc and the console user from the owner of the console device.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/process.hpp"

namespace korvane::platform {

// Reads /proc.
class LinuxProcessTable final : public ProcessTable {
 public:
  explicit LinuxProcessTable(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
  std::vector<ProcessEntry> snapshot() override;
  std::optional<std::string> process_name(pid_t pid) override;
  std::optional<ProcessEntry> entry(pid_t pid) const;

 private:
  std::filesystem::path proc_;
};

class DeviceConsoleUser final : public ConsoleUser {
 public:
  explicit DeviceConsoleUser(std::filesystem::path device = "/dev/console") : device_(std::move(device)) {}
  vmk_common::Result<uid_t> console_uid() override;

 private:
  std::filesystem::path device_;
};

}  // namespace korvane::platform
