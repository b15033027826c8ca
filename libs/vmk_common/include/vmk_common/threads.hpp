// Where every thread of the service starts. Each has a name (Linux keeps its first 15 characters) and
// logs an exception that escapes its body instead of ending the process. Production code starts them
// through `system_threads()`; a test gives the component a `TrackedThreads` to see and wait for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"

namespace vmk_common {

struct ThreadOptions {
  std::size_t stack_size = 0;  // 0: the system's default
};

class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Runs `body` on a new detached thread called `name`; fails when the system gives no thread.
  virtual Result<void> start(std::string name, std::function<void()> body, ThreadOptions options = {}) = 0;
};

// Real threads, started with pthreads.
ThreadStarter& system_threads();

// Real threads that a test can list and wait for.
class TrackedThreads final : public ThreadStarter {
 public:
  explicit TrackedThreads(ThreadStarter& inner = system_threads()) : inner_(inner) {}
  // Waits for every thread started so far, so nothing outlives the test that started it.
  ~TrackedThreads() override { wait_all(); }

  Result<void> start(std::string name, std::function<void()> body, ThreadOptions options = {}) override;
  std::vector<std::string> names() const;
  void wait_all();

 private:
  ThreadStarter& inner_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> names_;
  std::size_t running_ = 0;
};

}  // namespace vmk_common
