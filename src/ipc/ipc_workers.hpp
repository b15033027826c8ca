// Threads beside the one-thread IPC runtime for the steps of a request that would hold it for long:
// decoding a large frame, encoding the configuration pair after a change, and storing a pushed pair.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>

namespace korvane::ipc {

// Outlives the runtime whose tasks wait on it, and is joined before that runtime is destroyed: the
// steps then have finished and their completions are only queued there, while the executors that the
// runtime's tasks still hold (a strand refers to its pool) stay valid until the tasks are gone.
class IpcWorkers {
 public:
  explicit IpcWorkers(std::size_t threads = 2);
  ~IpcWorkers();
  // Lets every step handed over finish; the threads end once none is left. Called again, it returns.
  void join();
  IpcWorkers(const IpcWorkers&) = delete;
  IpcWorkers& operator=(const IpcWorkers&) = delete;

  // Any of the threads.
  boost::asio::any_io_executor work() { return pool_.get_executor(); }
  // One step at a time, in the order they were handed over.
  boost::asio::any_io_executor stores() { return stores_; }

 private:
  boost::asio::thread_pool pool_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> stores_;
};

// Runs `f` on `where` and resumes the caller on its own executor with the result; with no executor,
// runs it at once on the caller's thread. `f` may refer to the caller's locals: the caller waits.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_elsewhere(boost::asio::any_io_executor where, F f) {
  using R = std::invoke_result_t<F&>;
  if (!where) co_return f();
  // The task is made first: a temporary argument inside the co_await expression is miscompiled.
  auto step = boost::asio::co_spawn(
      where, [&f]() -> boost::asio::awaitable<R> { co_return f(); }, boost::asio::use_awaitable);
  co_return co_await std::move(step);
}

}  // namespace korvane::ipc
