/*
 * Starts detached threads and logs, under the thread's name, any exception that escapes a body.
 * Detached threads cannot be joined, so the tracked starter wraps another starter and counts
 * running bodies under one mutex, which lets wait_all() wait for the count to reach zero. The
 * count goes up before the inner start and comes down when the body ends or when the start fails.
 */
#include "vmk_common/threads.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"

namespace vmk_common {
namespace {

constexpr std::string_view kTarget = "vmk_common::threads";

struct ThreadBody {
  std::string name;
  std::function<void()> body;
};

void run_logging_escapes(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    VMK_ERROR(kTarget, "Thread {} ended by an exception: {}", name, exception_text(std::current_exception()));
  }
}

void* run_thread_body(void* raw) {
  const std::unique_ptr<ThreadBody> thread(static_cast<ThreadBody*>(raw));
  // Named before the body runs; a name that cannot be set leaves the thread unnamed, nothing more.
  (void)pthread_setname_np(pthread_self(), thread->name.substr(0, 15).c_str());
  run_logging_escapes(thread->name, thread->body);
  return nullptr;
}

class SystemThreads final : public ThreadStarter {
 public:
  Result<void> start(std::string name, std::function<void()> body, ThreadOptions options) override {
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(Error::from_errno(rc, name));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (options.stack_size != 0) {
      if (const int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(Error::from_errno(rc, name));
      }
    }
    // The name is copied, not moved, because the failure message below still needs it.
    auto owned = std::make_unique<ThreadBody>(ThreadBody{name, std::move(body)});
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_thread_body, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(Error::from_errno(rc, "Failed to start thread " + name));
    (void)owned.release();  // the thread owns it now
    return {};
  }
};

}  // namespace

ThreadStarter& system_threads() {
  static SystemThreads threads;
  return threads;
}

Result<void> TrackedThreads::start(std::string name, std::function<void()> body, ThreadOptions options) {
  {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    // Counted before the start, since the new thread may finish and count down before start()
    // returns.
    ++running_;
  }
  auto started = inner_.start(
      name,
      [this, name, body = std::move(body)] {
        struct Done {
          TrackedThreads& threads;
          ~Done() {
            std::lock_guard lock(threads.mutex_);
            // Notifying under the lock keeps a waiter from returning, and perhaps destroying this
            // object, while done_ is still in use.
            if (--threads.running_ == 0) threads.done_.notify_all();
          }
        } done{*this};
        run_logging_escapes(name, body);  // logged before the thread counts as done
      },
      options);
  if (!started) {
    std::lock_guard lock(mutex_);
    // A failed start takes back its count, but the name stays in names_.
    if (--running_ == 0) done_.notify_all();
  }
  return started;
}

std::vector<std::string> TrackedThreads::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

void TrackedThreads::wait_all() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace vmk_common
