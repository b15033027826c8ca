/*
 * Turns a timeout in milliseconds into a steady-clock deadline and maps timeouts and asio error
 * codes to `Error`, for the network coroutines to share.
 */
#include "vmk_common/net/deadline.hpp"

#include <boost/asio/error.hpp>

namespace vmk_common {

std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  // `room` is what the clock can still represent; a larger `ms` would overflow the addition below.
  if (ms > static_cast<std::uint64_t>(room.count())) return now + std::chrono::seconds(946'080'000);
  return now + std::chrono::milliseconds(ms);
}

Error elapsed_error() {
  return Error{ErrorKind::TimedOut, "deadline has elapsed"};
}

Error error_from_asio(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return Error{ErrorKind::UnexpectedEof, ec.message()};
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error{ErrorKind::Other, ec.message()};
}

}  // namespace vmk_common
