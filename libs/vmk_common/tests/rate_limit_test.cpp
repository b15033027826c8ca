/*
 * Checks when a rate-limited call reports and what count it carries, using a fake clock that moves
 * only when a test advances it, so no real waiting is needed. In the first test the steps build on
 * one another: clock time and the state of the static counter carry over from line to line, so
 * their order matters. The threaded test shares one counter between callers, and the last one
 * covers the message text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vmk_common/log/rate_limit.hpp"
#include "vmk_common/platform/fake.hpp"

namespace vmk_common {
namespace {

using namespace std::chrono_literals;

// A static with a constant initial value, as the callers hold them.
constinit RateLimitedCounter static_counter{5s};

TEST(RateLimitedCounter, ReportsFirstThenSumsUpAfterTheInterval) {
  platform::FakeClock clock;
  EXPECT_EQ(rate_limited_counter(static_counter, clock), (RateLimitedReport{true, 1}));
  clock.advance(300ms);
  EXPECT_EQ(rate_limited_counter(static_counter, clock), (RateLimitedReport{false, 0}));
  clock.advance(300ms);
  EXPECT_EQ(rate_limited_counter(static_counter, clock), (RateLimitedReport{false, 0}));
  // The clock now stands 6.6s after the first report, past the 5s interval. The two calls held
  // back at 300ms and 600ms plus this one give 3.
  clock.advance(6s);
  EXPECT_EQ(rate_limited_counter(static_counter, clock), (RateLimitedReport{true, 3}));
  // Exactly one interval later counts as passed.
  clock.advance(5s);
  EXPECT_EQ(rate_limited_counter(static_counter, clock), (RateLimitedReport{true, 1}));
  // A clock running backwards measures no time.
  clock.advance(-1h);
  EXPECT_EQ(rate_limited_counter(static_counter, clock), (RateLimitedReport{false, 0}));

  RateLimitedCounter long_interval{std::chrono::hours(24 * 365)};
  EXPECT_EQ(rate_limited_counter(long_interval, clock), (RateLimitedReport{true, 1}));
  EXPECT_EQ(rate_limited_counter(long_interval, clock), (RateLimitedReport{false, 0}));
  // With a zero interval the time has passed even on a clock that stands still, so nothing is held
  // back.
  RateLimitedCounter every_time{0s};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rate_limited_counter(every_time, clock), (RateLimitedReport{true, 1}));
}

TEST(RateLimitedCounter, ConcurrentCallersLoseNoCount) {
  platform::FakeClock clock;
  RateLimitedCounter counter{600s};
  std::atomic<int> reports{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        reports += rate_limited_counter(counter, clock).report ? 1 : 0;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(reports.load(), 1);
  clock.advance(600s);
  // One of the 8 * 1000 calls was reported, with a count of 1. The other 7999 are still pending,
  // and this call makes 8000.
  EXPECT_EQ(rate_limited_counter(counter, clock), (RateLimitedReport{true, 8000}));
}

TEST(RateLimitedCounter, Message) {
  EXPECT_EQ(rate_limited_message("Failed", 1), "Failed");
  EXPECT_EQ(rate_limited_message("Failed", 2), "Failed (x2)");
  EXPECT_EQ(rate_limited_message("Failed", 12345), "Failed (x12345)");
}

}  // namespace
}  // namespace vmk_common
