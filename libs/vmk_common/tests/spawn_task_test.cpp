/*
 * Checks what happens to exceptions that leave a spawned coroutine or a tracked thread: they end
 * up as one error record that names the task or thread, and do not reach the caller. The tests
 * capture the log, run the work to its end and then count the records. A table covers the helpers
 * that turn an exception_ptr into text.
 */
#include "vmk_common/spawn_task.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>

#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/threads.hpp"

namespace vmk_common {
namespace {

// The body starts only when the coroutine is resumed, so the throw happens inside the spawned task
// and not at the call.
boost::asio::awaitable<int> fails(bool really) {
  if (really) throw std::runtime_error("the handler broke");
  co_return 1;
}

TEST(SpawnTask, AnEscapedExceptionIsLoggedWithTheTaskName) {
  log::LogCapture capture;
  boost::asio::io_context io(1);
  spawn_task(io, fails(true), "libkorvane::ipc", "ipc_service connection");
  spawn_task(io, fails(false), "libkorvane::ipc", "quiet task");
  io.run();
  EXPECT_EQ(capture.count_exact(log::Level::Error,
                                "Task ipc_service connection ended by an exception: the handler broke"),
            1u);
  // One record in total shows that the task that ended normally logged nothing.
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records().front().target, "libkorvane::ipc");
}

// The unreachable co_return is what makes this function a coroutine. Without it the throw would
// leave the call itself, before spawn_task had anything to run.
boost::asio::awaitable<void> throws_a_number() {
  throw 7;
  co_return;
}

TEST(SpawnTask, AnExceptionOfUnknownTypeIsLoggedAsSuch) {
  log::LogCapture capture;
  boost::asio::io_context io(1);
  spawn_task(io, throws_a_number(), "libkorvane::ipc", "odd task");
  io.run();
  EXPECT_EQ(capture.count_exact(log::Level::Error, "Task odd task ended by an exception of unknown type"),
            1u);
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(ExceptionText, StandardUnknownAndNone) {
  // The optional keeps two cases apart that look the same as plain text: a standard exception with
  // an empty message gives "", while no exception or a foreign type gives nullopt.
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::string text;
    std::optional<std::string> standard;
  } cases[] = {
      {"none", nullptr, "", std::nullopt},
      {"standard", std::make_exception_ptr(std::runtime_error("disk full")), "disk full", "disk full"},
      {"empty what", std::make_exception_ptr(std::runtime_error("")), "", ""},
      {"not standard", std::make_exception_ptr(7), "unknown exception", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exception_text(c.thrown), c.text) << c.name;
    EXPECT_EQ(standard_exception_text(c.thrown), c.standard) << c.name;
  }
}

TEST(Threads, StartedThreadsAreNamedListedAndWaitedFor) {
  log::LogCapture capture;
  std::atomic<int> finished = 0;
  std::string seen_name;
  {
    TrackedThreads threads;
    ASSERT_TRUE(threads.start(
        "korvane-auto-update",
        [&] {
          // 16 bytes hold the 15 characters of a Linux thread name and the terminating zero.
          char name[16] = {};
          (void)pthread_getname_np(pthread_self(), name, sizeof name);  // read only to compare below
          seen_name = name;
          ++finished;
        },
        ThreadOptions{.stack_size = 2 * 1024 * 1024}));
    ASSERT_TRUE(threads.start("failing", [&] {
      ++finished;
      throw std::runtime_error("the body broke");
    }));
    // seen_name is a plain string written by the other thread, so it may be read only after this
    // wait. The wait also keeps the captured locals alive for as long as the bodies use them.
    threads.wait_all();
    EXPECT_EQ(finished.load(), 2);
    // The full 19-character name is kept here, and threads that have ended are still listed.
    EXPECT_EQ(threads.names(), (std::vector<std::string>{"korvane-auto-update", "failing"}));
  }
  EXPECT_EQ(seen_name, "korvane-auto-up");  // Linux keeps 15 characters
  EXPECT_EQ(capture.count_exact(log::Level::Error, "Thread failing ended by an exception: the body broke"),
            1u);
}

}  // namespace
}  // namespace vmk_common
