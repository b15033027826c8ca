// Starting a coroutine that nobody awaits, without losing what ends it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

namespace vmk_common {

// The completion handler of a spawned task: an exception that escapes the task is logged under
// `target`, with the task's name, instead of vanishing as it would with `detached`.
class LogEscapedException {
 public:
  LogEscapedException(std::string target, std::string task)
      : target_(std::move(target)), task_(std::move(task)) {}

  void operator()(std::exception_ptr thrown) const;
  // A task's own result is not wanted by anyone.
  template <class T>
  void operator()(std::exception_ptr thrown, T&&) const {
    (*this)(std::move(thrown));
  }

 private:
  std::string target_;
  std::string task_;
};

// Runs `task` on its own on `where` (an executor or an execution context); see LogEscapedException.
template <class Where, class T>
void spawn_task(Where&& where, boost::asio::awaitable<T> task, std::string target, std::string name) {
  boost::asio::co_spawn(std::forward<Where>(where), std::move(task),
                        LogEscapedException(std::move(target), std::move(name)));
}

}  // namespace vmk_common
