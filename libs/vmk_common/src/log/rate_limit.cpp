/*
 * Limits how often a repeated event is reported and counts the occurrences in between, with the
 * counter's mutex guarding both count and time.
 */
#include "vmk_common/log/rate_limit.hpp"

#include <fmt/format.h>

namespace vmk_common {

RateLimitedReport rate_limited_counter(RateLimitedCounter& counter, platform::Clock& clock) {
  std::lock_guard lock(counter.mutex);
  ++counter.count;
  const auto now = clock.steady_now();
  bool due = !counter.last_report.has_value();
  if (!due) {
    // A clock that seems to run backwards measures nothing.
    const auto elapsed =
        now > *counter.last_report ? now - *counter.last_report : std::chrono::steady_clock::duration::zero();
    due = elapsed >= counter.interval;
  }
  if (!due) return RateLimitedReport{false, 0};
  counter.last_report = now;
  // The count includes this call. With a 60 s interval and calls at 0, 10, 20 and 60 s, the first
  // reports 1 and the last reports 3.
  const std::uint64_t count = counter.count;
  counter.count = 0;
  return RateLimitedReport{true, count};
}

RateLimitedReport rate_limited_counter(RateLimitedCounter& counter) {
  return rate_limited_counter(counter, *platform::system_clock());
}

std::string rate_limited_message(std::string_view message, std::uint64_t count) {
  std::string out(message);
  if (count >= 2) out += fmt::format(" (x{})", count);
  return out;
}

}  // namespace vmk_common
