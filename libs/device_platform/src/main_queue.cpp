/*
 * Runs queued work items one at a time in order of due time, in two ways. ManualMainQueue has a
 * clock that moves only when a caller drives it, and the calling thread plays the queue;
 * ThreadMainQueue has its own thread, which sleeps until the next item is due by the steady clock.
 * Both key items by due time and a sequence number, run them with the mutex released so that an
 * item may queue more work, and log what a queued item throws. In both, sync runs the work
 * directly when already on the queue and lets its exception reach the caller.
 */
#include "device_platform/main_queue.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"

namespace device_platform {
namespace {

constexpr std::string_view kTarget = "device_platform::main_queue";

// A queued item that throws must not take the queue down with it.
void run_logged(MainQueue::Work& work) {
  try {
    work();
  } catch (...) {
    VMK_ERROR(kTarget, "main queue item failed: {}", vmk_common::exception_text(std::current_exception()));
  }
}

}  // namespace

void ManualMainQueue::async(Work work) {
  after(std::chrono::milliseconds(0), std::move(work));
}

void ManualMainQueue::after(std::chrono::milliseconds delay, Work work) {
  std::lock_guard lock(mutex_);
  // The sequence number breaks ties, so items due at the same time run in the order they were
  // queued. A negative delay counts as zero.
  items_.emplace(std::pair(now_ + std::max(delay, std::chrono::milliseconds(0)), seq_++), std::move(work));
}

bool ManualMainQueue::on_queue() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && runner_ == std::this_thread::get_id();
}

// Moves the clock up to the item's due time, so the item sees that time as now; an overdue item
// leaves the clock where it is.
bool ManualMainQueue::take_due(std::chrono::milliseconds limit, Work& out) {
  std::lock_guard lock(mutex_);
  if (items_.empty() || items_.begin()->first.first > limit) return false;
  auto node = items_.extract(items_.begin());
  now_ = std::max(now_, node.key().first);
  out = std::move(node.mapped());
  return true;
}

// Items queued by a running item also run in this call if they fall within the limit. With the
// clock at 0, an item due at 10 and advance(20), that item may queue another with a delay of 5: it
// is due at 15 and still runs.
std::size_t ManualMainQueue::run_due(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    runner_ = std::this_thread::get_id();
    ++depth_;
  }
  std::size_t ran = 0;
  // Clearing the work destroys its captures before take_due locks the mutex again; a capture whose
  // destructor calls the queue would otherwise deadlock.
  for (Work work; take_due(limit, work); work = nullptr) {
    run_logged(work);
    ++ran;
  }
  std::lock_guard lock(mutex_);
  --depth_;
  return ran;
}

std::size_t ManualMainQueue::run_pending() {
  return run_due(now());
}

std::size_t ManualMainQueue::advance(std::chrono::milliseconds by) {
  const auto target = now() + by;
  const std::size_t ran = run_due(target);
  std::lock_guard lock(mutex_);
  now_ = target;
  return ran;
}

void ManualMainQueue::sync(Work work) {
  if (on_queue()) {
    work();
    return;
  }
  // The calling thread plays the queue: what was due before runs first.
  (void)run_due(now());  // how many ran matters only to a test that plays the queue
  {
    std::lock_guard lock(mutex_);
    runner_ = std::this_thread::get_id();
    ++depth_;
  }
  // Leaves the queue even when the work throws, since sync does not catch.
  struct Leave {
    ManualMainQueue* q;
    ~Leave() {
      std::lock_guard lock(q->mutex_);
      --q->depth_;
    }
  } leave{this};
  work();
}

std::size_t ManualMainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::chrono::milliseconds ManualMainQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

ThreadMainQueue::ThreadMainQueue(const char* thread_name) {
  std::string name(thread_name);
  // Linux limits a thread name to 15 characters plus the terminator; a longer one would be
  // refused.
  thread_ = std::thread([this, name = name.substr(0, 15)] {
    pthread_setname_np(pthread_self(), name.c_str());
    serve();
  });
}

ThreadMainQueue::~ThreadMainQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ThreadMainQueue::push(std::chrono::steady_clock::time_point due, Work work) {
  {
    std::lock_guard lock(mutex_);
    items_.emplace(std::pair(due, seq_++), std::move(work));
  }
  // The new item may be due before the one the thread is sleeping for, so the thread must look
  // again.
  wake_.notify_all();
}

void ThreadMainQueue::async(Work work) {
  push(std::chrono::steady_clock::now(), std::move(work));
}

void ThreadMainQueue::after(std::chrono::milliseconds delay, Work work) {
  push(std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0)), std::move(work));
}

bool ThreadMainQueue::on_queue() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void ThreadMainQueue::sync(Work work) {
  // Waiting here from the queue's own thread would never end, as that thread would have to run the
  // item.
  if (on_queue()) {
    work();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr failure;
  async([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Notifying under the lock keeps the waiter from returning and destroying the condition
    // variable, which lives on its stack, while notify_all still uses it.
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

void ThreadMainQueue::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!items_.empty() && items_.begin()->first.first <= now) {
      auto node = items_.extract(items_.begin());
      lock.unlock();
      run_logged(node.mapped());
      node = {};  // the item's captures are released outside the lock as well
      lock.lock();
      continue;
    }
    // Checked only when nothing is due: items already due still run at shutdown, while those due
    // later are dropped.
    if (stopping_) return;
    if (items_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, items_.begin()->first.first);
    }
  }
}

}  // namespace device_platform
