// Deadlines of network steps: a timer raced against the operation, which is cancelled when the timer
// wins. Included by network code only (it pulls in Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "vmk_common/error.hpp"

namespace vmk_common {

// now + `ms` on the monotonic clock; 30 years ahead when the sum would overflow the clock.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

// "deadline has elapsed", kind TimedOut.
Error elapsed_error();

// An Asio error as ours: errno-based kinds for system errors, the library's message otherwise.
Error error_from_asio(const boost::system::error_code& ec);

namespace detail {
template <class T>
struct TimeoutRace {
  explicit TimeoutRace(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal cancel;
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
};
}  // namespace detail

// Runs `operation` until it completes or `ms` milliseconds pass. On expiry the operation is cancelled
// and awaited, so nothing it uses is touched afterwards, and the result is elapsed_error(). The
// operation runs on the caller's executor: a multi-threaded runtime must call this from a strand. `R`
// is a Result or another std::expected whose error type takes an Error.
template <class R>
requires std::constructible_from<typename R::error_type, Error> boost::asio::awaitable<R> with_timeout(
    std::uint64_t ms, boost::asio::awaitable<R> operation) {
  using E = typename R::error_type;
  namespace asio = boost::asio;
  // Being cancelled ourselves (an outer deadline) must still cancel and await the operation.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<detail::TimeoutRace<R>>(executor);
  race->timer.expires_at(deadline_after(ms));
  asio::co_spawn(
      executor,
      [](std::shared_ptr<detail::TimeoutRace<R>> state, asio::awaitable<R> op) -> asio::awaitable<void> {
        state->result.emplace(co_await std::move(op));
      }(race, std::move(operation)),
      asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr error) {
        race->error = error;
        race->done = true;
        race->timer.cancel();
      }));
  boost::system::error_code ec;
  co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!race->done) {
    race->cancel.emit(asio::cancellation_type::all);
    while (!race->done) {
      race->timer.expires_at(std::chrono::steady_clock::time_point::max());
      co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::unexpected(E(elapsed_error()));
  }
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(*race->result);
}

}  // namespace vmk_common
