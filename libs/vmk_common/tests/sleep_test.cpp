/*
 * Checks the conversion of float seconds to whole nanoseconds and the coroutine that sleeps for
 * such a time. The conversion is tested on its own with tables of accepted and refused values. The
 * sleep tests then run the coroutine on a private io_context and check that it waits long enough,
 * or passes on the conversion's error as a value.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "vmk_common/net/sleep.hpp"

namespace vmk_common {
namespace {

constexpr const char* negative = "cannot convert float seconds to Duration: value is negative";
constexpr const char* too_big = "cannot convert float seconds to Duration: value is either too big or NaN";

TEST(SecsF32, ConvertsExactlyToTheNearestNanosecond) {
  struct Case {
    float secs;
    std::int64_t nanos;
  } cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {0.3f, 300'000'012},  // 0.300000011920928955078125
      {1.5f, 1'500'000'000},
      {0.1f, 100'000'001},
      {1e-9f, 1},                  // 0.99999997 ns
      {1e-10f, 0},                 // 0.1 ns
      {6e-10f, 1},                 // 0.6 ns
      {0.0009765625f, 976'562},    // 2^-10 s = 976562.5 ns: a tie goes to even
      {0.0029296875f, 2'929'688},  // 3 * 2^-10 s = 2929687.5 ns
      {std::numeric_limits<float>::denorm_min(), 0},
      {9223371776.0f, 9'223'371'776'000'000'000},  // the largest float that fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    const auto got = duration_from_secs_f32(c.secs);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->count(), c.nanos);
  }
}

// The sign decides first: negative infinity is reported as negative, not as too big. The smallest
// negative float is refused although it would round to 0 ns, while -0.0f passes in the table
// above.
TEST(SecsF32, RefusesNegativeNonFiniteAndTooLarge) {
  struct Case {
    float secs;
    const char* text;
  } cases[] = {
      {-1.0f, negative},
      {-std::numeric_limits<float>::denorm_min(), negative},
      {-std::numeric_limits<float>::infinity(), negative},
      {std::numeric_limits<float>::infinity(), too_big},
      {std::numeric_limits<float>::quiet_NaN(), too_big},
      {9223372800.0f, too_big},  // the next float after the largest that fits
      {std::numeric_limits<float>::max(), too_big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    const auto got = duration_from_secs_f32(c.secs);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Error(ErrorKind::InvalidInput, c.text));
  }
}

// The result stays empty if the coroutine never finishes, so callers check the outer optional
// before the Result inside it.
std::optional<Result<void>> run_sleep(float secs) {
  boost::asio::io_context io;
  std::optional<Result<void>> out;
  // co_spawn keeps the lambda alive while its coroutine runs, and the captured locals outlive
  // io.run(). An exception is rethrown out of run() and fails the test.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await sleep_secs_f32(secs); },
      [](std::exception_ptr thrown) {
        if (thrown) std::rethrow_exception(thrown);
      });
  io.run();
  return out;
}

TEST(SleepSecsF32, WaitsOnTheRuntimeTimer) {
  const auto start = std::chrono::steady_clock::now();
  // 0.02f lies just below 0.02, at 19'999'999.55 ns, and rounds to 20'000'000, so the full 20 ms
  // can be demanded below.
  const auto out = run_sleep(0.02f);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->has_value());
  // A timer never fires early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(SleepSecsF32, RefusalEndsTheWaitWithTheError) {
  for (const auto& [secs, text] :
       {std::pair{-0.5f, negative}, std::pair{std::numeric_limits<float>::quiet_NaN(), too_big}}) {
    const auto out = run_sleep(secs);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error().text, text);
  }
}

}  // namespace
}  // namespace vmk_common
