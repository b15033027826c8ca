// Throttling of repeated failure messages: one line per interval, with the number of events it sums up.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vmk_common/platform/platform.hpp"

namespace vmk_common {

// Throttles one repeated message. Meant as a static: constant-initialised, with its own lock.
struct RateLimitedCounter {
  constexpr explicit RateLimitedCounter(std::chrono::steady_clock::duration every) : interval(every) {}
  RateLimitedCounter(const RateLimitedCounter&) = delete;
  RateLimitedCounter& operator=(const RateLimitedCounter&) = delete;

  std::mutex mutex;
  std::uint64_t count = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report;
  std::chrono::steady_clock::duration interval;
};

struct RateLimitedReport {
  bool report;
  std::uint64_t count;  // events summed up by this report; 0 when not reporting
  bool operator==(const RateLimitedReport&) const = default;
};

// Counts one event; reports it (with the events held back since the last report) when the counter has
// never reported or at least its interval has passed since.
RateLimitedReport rate_limited_counter(RateLimitedCounter& counter, platform::Clock& clock);
RateLimitedReport rate_limited_counter(RateLimitedCounter& counter);

// The message of a report: alone for one event, with " (xN)" appended for N > 1.
std::string rate_limited_message(std::string_view message, std::uint64_t count);

}  // namespace vmk_common
