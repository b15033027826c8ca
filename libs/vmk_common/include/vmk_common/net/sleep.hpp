// Asynchronous sleep for a number of seconds given as a 32-bit float. Kept apart from the other modules so
// that only the code that awaits it pulls in Boost.Asio.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "vmk_common/error.hpp"

namespace vmk_common {

// The exact value of `secs`, rounded to the nearest nanosecond (ties to even). Negative, infinite, NaN
// and too-large values are refused with InvalidInput.
Result<std::chrono::nanoseconds> duration_from_secs_f32(float secs);

// Awaits a timer of the running executor for `secs`; a refused value ends the wait at once with the
// conversion's error.
boost::asio::awaitable<Result<void>> sleep_secs_f32(float secs);

}  // namespace vmk_common
