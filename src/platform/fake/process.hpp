// Test doubles of the process table and the console user: whatever the test sets.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace korvane::platform {

// Answers process queries from a list that set() replaces as a whole. The mutex covers each call,
// and results are copies, so a snapshot stays as it was after a later set().
class FakeProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> snapshot() override {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::optional<std::string> process_name(pid_t pid) override {
    std::lock_guard lock(mutex_);
    // If a pid is listed twice, the first entry wins.
    for (const auto& e : entries_) {
      if (e.pid == pid) return e.name;
    }
    return std::nullopt;
  }
  void set(std::vector<ProcessEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }

 private:
  std::mutex mutex_;
  std::vector<ProcessEntry> entries_;
};

class FakeConsoleUser final : public ConsoleUser {
 public:
  // Read without a lock, so assign it before other threads ask.
  vmk_common::Result<uid_t> uid = uid_t{501};
  vmk_common::Result<uid_t> console_uid() override { return uid; }
};

}  // namespace korvane::platform
