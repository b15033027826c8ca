// The system log (NSLog on macOS): one finished line per call.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace device_platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void log(std::string line) = 0;
};

// Writes each line to the service's log at info level under `target`.
class ServiceLogSystemLog final : public SystemLog {
 public:
  explicit ServiceLogSystemLog(std::string target) : target_(std::move(target)) {}
  void log(std::string line) override;

 private:
  std::string target_;
};

// Keeps the lines for tests.
class CapturedSystemLog final : public SystemLog {
 public:
  void log(std::string line) override;
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view line) const;
  // Lines that contain `needle`.
  std::size_t count_containing(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace device_platform
