/*
 * Checks the order in which two main queues run their items: a manual one, whose clock the test
 * moves, and one served by its own thread. Both keep queueing order, hold timed items back and run
 * a nested sync in place. In the threaded tests sync is also the barrier after which results may
 * be read.
 */
#include "device_platform/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vmk_common/log/log_sinks.hpp"

namespace device_platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueue, RunsDueItemsInOrderAndTimedOnesOnlyWhenTheirTimeComes) {
  ManualMainQueue q;
  std::vector<std::string> ran;
  q.after(100ms, [&] { ran.push_back("t100"); });
  q.async([&] { ran.push_back("a1"); });
  q.async([&] {
    ran.push_back("a2");
    // Queued by an item: runs in the same pass, after what was already due.
    q.async([&] { ran.push_back("nested"); });
    EXPECT_TRUE(q.on_queue());
  });
  q.after(50ms, [&] { ran.push_back("t50"); });
  EXPECT_FALSE(q.on_queue());

  // Three items: a1, a2 and the one a2 queued. The timed ones stay, as the clock is still at 0.
  EXPECT_EQ(q.run_pending(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "nested"}));
  // At 99 ms only t50 is due. One more millisecond reaches exactly 100 ms, which shows that an
  // item is due at its very time and not just after it.
  EXPECT_EQ(q.advance(99ms), 1u);
  EXPECT_EQ(ran.back(), "t50");
  EXPECT_EQ(q.pending(), 1u);
  EXPECT_EQ(q.advance(1ms), 1u);
  EXPECT_EQ(ran.back(), "t100");
  EXPECT_EQ(q.now(), 100ms);
  EXPECT_EQ(q.pending(), 0u);
}

TEST(ManualMainQueue, SyncRunsEarlierItemsFirstAndNestsInPlace) {
  ManualMainQueue q;
  std::vector<int> ran;
  q.async([&] { ran.push_back(1); });
  q.after(10ms, [&] { ran.push_back(99); });
  // Item 1 was queued earlier and runs first. The inner sync finishes before the outer item
  // returns, and the timed item stays pending because sync does not move the clock.
  q.sync([&] {
    ran.push_back(2);
    EXPECT_TRUE(q.on_queue());
    q.sync([&] { ran.push_back(3); });
  });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.pending(), 1u);
}

TEST(ThreadMainQueue, ServesItemsInOrderOnItsOwnThread) {
  ThreadMainQueue q("test-queue");
  std::vector<int> ran;
  std::thread::id item_thread;
  for (int i = 0; i < 100; ++i) {
    q.async([&, i] {
      ran.push_back(i);
      item_thread = std::this_thread::get_id();
    });
  }
  // sync waits for everything before it, so `ran` is complete and safely visible afterwards.
  bool on_queue = false;
  q.sync([&] { on_queue = q.on_queue(); });
  EXPECT_TRUE(on_queue);
  EXPECT_FALSE(q.on_queue());
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(ran[i], i);
  EXPECT_NE(item_thread, std::this_thread::get_id());
}

TEST(ThreadMainQueue, SyncFromAnItemRunsInPlaceAndTimedItemsRunLater) {
  ThreadMainQueue q;
  std::atomic<int> step{0};
  q.sync([&] {
    q.sync([&] { step = 1; });  // would never return if it waited on its own queue
  });
  EXPECT_EQ(step.load(), 1);

  std::vector<int> ran;
  std::atomic<bool> timed{false};
  q.after(20ms, [&] {
    ran.push_back(2);
    timed = true;
  });
  q.async([&] { ran.push_back(1); });
  while (!timed.load())
    std::this_thread::sleep_for(1ms);
  // The flag is set inside the timed item, so this waits until that item has fully returned before
  // ran is read.
  q.sync([] {});
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ThreadMainQueue, AFailingItemIsLoggedAndTheQueueGoesOn) {
  // Must be in place before the first item throws, or the log line would be missed.
  vmk_common::log::LogCapture capture;
  ThreadMainQueue q;
  q.async([] { throw std::runtime_error("boom"); });
  // An async item has no caller to receive its exception, so it is logged, while sync hands its
  // own back to the caller. The next sync proves that the queue survived both.
  EXPECT_THROW(q.sync([] { throw std::runtime_error("sync boom"); }), std::runtime_error);
  int after = 0;
  q.sync([&] { after = 1; });
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(capture.contains("main queue item failed: boom"));
}

}  // namespace
}  // namespace device_platform
