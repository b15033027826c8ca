/*
 * Converts a float number of seconds to whole nanoseconds in integer arithmetic, and suspends a
 * coroutine for that long. The sleep converts first, so a value that is NaN, negative or too large
 * returns an error before a timer exists.
 */
#include "vmk_common/net/sleep.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vmk_common {
namespace {

constexpr const char* negative_text = "cannot convert float seconds to Duration: value is negative";
constexpr const char* too_big_text =
    "cannot convert float seconds to Duration: value is either too big or NaN";

}  // namespace

Result<std::chrono::nanoseconds> duration_from_secs_f32(float secs) {
  if (std::isnan(secs)) return fail(ErrorKind::InvalidInput, too_big_text);
  // Negative infinity stops here too, while -0.0f is not below zero and goes on to the zero case.
  if (secs < 0.0f) return fail(ErrorKind::InvalidInput, negative_text);
  if (std::isinf(secs)) return fail(ErrorKind::InvalidInput, too_big_text);
  if (secs == 0.0f) return std::chrono::nanoseconds(0);

  // secs = mantissa * 2^exponent exactly, with a mantissa of at most 24 bits; then the nanoseconds are
  // mantissa * 10^9 * 2^exponent, computed without any rounding but the final one.
  int exp = 0;
  const float fraction = std::frexp(secs, &exp);
  // For 1.5 s, fraction is 0.75 and exp 1, so mantissa is 12582912 and exponent -23.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 24));
  const int exponent = exp - 24;
  unsigned __int128 nanos = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;  // < 2^54
  if (exponent >= 0) {
    // Shifts below 64 keep the product under 2^117, so no bits are lost before the range check.
    if (exponent >= 64) return fail(ErrorKind::InvalidInput, too_big_text);
    nanos <<= exponent;
  } else {
    const int shift = -exponent;
    // Tiny floats give shifts up to 172, and shifting 128 bits by 128 or more is undefined.
    if (shift >= 127) {
      nanos = 0;  // far below half a nanosecond
    } else {
      const unsigned __int128 one = 1;
      const unsigned __int128 rest = nanos & ((one << shift) - 1);
      const unsigned __int128 half = one << (shift - 1);
      nanos >>= shift;
      // Ties go to the even neighbour: 2^-10 s is 976562.5 ns and gives 976562.
      if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
    }
  }
  if (nanos > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
    return fail(ErrorKind::InvalidInput, too_big_text);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

boost::asio::awaitable<Result<void>> sleep_secs_f32(float secs) {
  const auto duration = duration_from_secs_f32(secs);
  if (!duration) co_return std::unexpected(duration.error());
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *duration);
  boost::system::error_code ec;
  // A failed wait lands in ec instead of throwing, so cancellation returns Interrupted.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::Interrupted, ec.message());
  co_return Result<void>{};
}

}  // namespace vmk_common
