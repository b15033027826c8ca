/*
 * Sends system log lines either to the service log or into a list in memory that can be searched
 * and cleared, with a mutex around each access to the list.
 */
#include "device_platform/system_log.hpp"

#include <algorithm>

#include "vmk_common/log/log.hpp"

namespace device_platform {

void ServiceLogSystemLog::log(std::string line) {
  // Passed as an argument and not as the format, so braces in the line print as they are.
  VMK_INFO(target_, "{}", line);
}

void CapturedSystemLog::log(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> CapturedSystemLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t CapturedSystemLog::count(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count(lines_, line));
}

std::size_t CapturedSystemLog::count_containing(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(
      lines_, [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

void CapturedSystemLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace device_platform
