// A clock whose monotonic time the test sets, forwards or backwards.
#pragma once

#include <chrono>
#include <mutex>

#include "vmk_common/platform/platform.hpp"

namespace korvane::testing {

class SteadyTestClock final : public vmk_common::platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override {
    // Wall-clock time stays at the epoch; advance() moves only the steady clock.
    return std::chrono::system_clock::time_point{};
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Returns at once: the sleep is just added to the steady time.
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  std::mutex mutex_;
  // Starts 100 hours past the epoch, which leaves room to step backwards before the time turns
  // negative.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(100)};
};

}  // namespace korvane::testing
