// One background operation of a stream whose result waits for its taker. A receive or send that runs
// out of time leaves its operation running instead of cancelling it, so no byte of a half-read frame or
// a half-written message is lost: the next call takes the same operation's result.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "vmk_common/error.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"

namespace vmk_common::detail {

// `T` is a Result<...>. Used from one strand at a time.
template <class T>
class Outstanding {
  struct State : std::enable_shared_from_this<State> {
    explicit State(const boost::asio::any_io_executor& ex) : signal(ex) {}
    boost::asio::steady_timer signal;  // a waiter with a deadline sleeps on it; cancelled at the result
    // A waiter without a deadline, resumed straight from the operation's completion: no timer to arm.
    std::optional<boost::asio::any_completion_handler<void()>> waiter;
    boost::asio::cancellation_slot waiter_slot;
    std::optional<T> result;
    bool running = false;

    // Takes the operation's result. Done by the operation itself, not by co_spawn's completion handler,
    // which may run later: after a next operation started, or after a waiter began to wait again.
    void finish(T r) {
      result.emplace(std::move(r));
      running = false;
      notify();
    }
    // On the waiter's executor: the waiter resumes at once. Its cancellation handler is not running, so
    // it can go.
    void notify() {
      signal.cancel();
      if (!waiter) return;
      if (waiter_slot.is_connected()) waiter_slot.clear();
      take_waiter()();
    }
    // From the waiter's cancellation handler, which must not be destroyed while it runs: the waiter
    // resumes later, and its next operation replaces that handler.
    void cancel_waiter() {
      if (!waiter) return;
      boost::asio::post(signal.get_executor(), [handler = take_waiter()]() mutable { std::move(handler)(); });
    }
    boost::asio::any_completion_handler<void()> take_waiter() {
      auto handler = std::move(*waiter);
      waiter.reset();
      waiter_slot = {};
      return handler;
    }
  };

 public:
  bool running() const { return state_ && state_->running; }
  bool ready() const { return state_ && state_->result.has_value(); }
  bool busy() const { return running() || ready(); }

  // `what` names the operation in the log line of an escaped exception.
  void start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op, const char* what) {
    if (!state_) state_ = std::make_shared<State>(ex);
    state_->running = true;
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<State> s, boost::asio::awaitable<T> body) -> boost::asio::awaitable<void> {
          T r = co_await std::move(body);
          s->finish(std::move(r));
        }(state_, std::move(op)),
        [s = state_, what](std::exception_ptr error) {
          if (!error) return;
          std::string text = vmk_common::exception_text(error);
          VMK_ERROR("vmk_common", "{} ended by an exception: {}", what, text);
          s->finish(std::unexpected(Error{ErrorKind::Other, std::move(text)}));
        });
  }

  // True once the result is there; false when `deadline` passes first or the caller is cancelled.
  // time_point::max() is no deadline.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) co_return co_await wait();
    while (!state_->result) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      const auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
      state_->signal.expires_at(deadline);
      boost::system::error_code ec;
      co_await state_->signal.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return true;
  }

  T take() {
    T r = std::move(*state_->result);
    state_->result.reset();
    return r;
  }

 private:
  boost::asio::awaitable<bool> wait() {
    while (!state_->result) {
      const auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
      // The initiation captures a plain pointer: g++ 12 destroys a temporary inside a co_await
      // expression twice, which a captured shared_ptr does not survive. It runs before this suspends.
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [state = state_.get()](auto handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            state->waiter.emplace(std::move(handler));
            if (slot.is_connected()) {
              state->waiter_slot = slot;
              slot.assign(
                  [s = state->shared_from_this()](boost::asio::cancellation_type) { s->cancel_waiter(); });
            }
          },
          boost::asio::use_awaitable);
    }
    co_return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace vmk_common::detail
