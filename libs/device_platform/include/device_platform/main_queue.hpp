// The process's main serial work queue: items run one at a time, in the order they were queued (timed
// items once due). Never wait on it (`sync`) while holding a lock that queued work may take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace device_platform {

class MainQueue {
 public:
  using Work = std::move_only_function<void()>;

  virtual ~MainQueue() = default;
  // Queues the item and returns at once.
  virtual void async(Work work) = 0;
  // Runs the item on the queue after everything queued before it, and waits for it. Called from an
  // item of this queue it runs at once, in place, as waiting would never end.
  virtual void sync(Work work) = 0;
  // Queues the item to run once `delay` has passed.
  virtual void after(std::chrono::milliseconds delay, Work work) = 0;
  // True on the thread that is running this queue's items.
  virtual bool on_queue() const = 0;
};

// A queue that runs only when the test says so, on virtual time that only `advance` moves.
class ManualMainQueue final : public MainQueue {
 public:
  void async(Work work) override;
  // Runs the due items queued before it, then the item, all on the calling thread.
  void sync(Work work) override;
  void after(std::chrono::milliseconds delay, Work work) override;
  bool on_queue() const override;

  // Runs the items that are due now, including ones they queue; returns how many ran.
  std::size_t run_pending();
  // Moves virtual time forward, running each timed item when its time comes.
  std::size_t advance(std::chrono::milliseconds by);
  // Items waiting, due or not.
  std::size_t pending() const;
  std::chrono::milliseconds now() const;

 private:
  // Takes the first item due at or before `limit`, moving virtual time up to its due time.
  bool take_due(std::chrono::milliseconds limit, Work& out);
  std::size_t run_due(std::chrono::milliseconds limit);

  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<std::chrono::milliseconds, std::uint64_t>, Work> items_;
  std::thread::id runner_;
  int depth_ = 0;
};

// A queue served by a thread of its own, started by the constructor; the destructor runs what is due,
// drops timed items not yet due, and joins the thread.
class ThreadMainQueue final : public MainQueue {
 public:
  explicit ThreadMainQueue(const char* thread_name = "main-queue");
  ~ThreadMainQueue() override;
  ThreadMainQueue(const ThreadMainQueue&) = delete;
  ThreadMainQueue& operator=(const ThreadMainQueue&) = delete;

  void async(Work work) override;
  void sync(Work work) override;
  void after(std::chrono::milliseconds delay, Work work) override;
  bool on_queue() const override;

 private:
  void serve();
  void push(std::chrono::steady_clock::time_point due, Work work);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, Work> items_;
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace device_platform
