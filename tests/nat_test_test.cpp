#include "common/nat_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vmk_common/log_sinks.hpp"

namespace korvane::common {
namespace {

namespace asio = boost::asio;
using vmk_common::Result;
using vmk_common::log::Level;
using vmk_common::log::LogCapture;

// Hooks whose attempts follow a script and whose sleeps are recorded, not slept.
struct Scripted {
  std::mutex mutex;
  std::vector<std::function<Result<bool>()>> attempts;  // the last one repeats
  std::size_t attempts_made = 0;
  std::vector<std::chrono::seconds> sleeps;
  std::int32_t nat_type = 0;
  std::vector<std::int32_t> nat_types_set;
  bool direct = true;
  int refreshes = 0;

  NatTestHooks hooks() {
    NatTestHooks h;
    h.direct_udp_possible = [this] {
      std::lock_guard lock(mutex);
      return direct;
    };
    h.refresh_proxy_settings = [this]() -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      ++refreshes;
      co_return;
    };
    h.get_nat_type = [this] {
      std::lock_guard lock(mutex);
      return nat_type;
    };
    h.set_nat_type = [this](std::int32_t t) {
      std::lock_guard lock(mutex);
      nat_type = t;
      nat_types_set.push_back(t);
    };
    h.attempt = [this]() -> asio::awaitable<Result<bool>> {
      std::function<Result<bool>()> next;
      {
        std::lock_guard lock(mutex);
        next = attempts[std::min(attempts_made, attempts.size() - 1)];
        ++attempts_made;
      }
      co_return next();
    };
    h.sleep = [this](std::chrono::seconds s) {
      std::lock_guard lock(mutex);
      sleeps.push_back(s);
    };
    h.ipv6_probe = [] {};
    return h;
  }
};

Result<bool> no_answer() {
  return false;
}
Result<bool> failed() {
  return vmk_common::fail(vmk_common::ErrorKind::ConnectionRefused, "Connection refused");
}

TEST(NatTest, DurationText) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {seconds(2) + milliseconds(500), "2.5s"},
      {milliseconds(850) + microseconds(123), "850.123ms"},
      {microseconds(15), "15µs"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(1000), "1µs"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {milliseconds(1) + nanoseconds(10), "1.00001ms"},
      {seconds(61), "61s"},
  };
  for (const auto& [d, text] : cases)
    EXPECT_EQ(duration_text(d), text) << d.count();
  EXPECT_EQ(std::string(duration_text(microseconds(15))), "15\xC2\xB5s");  // U+00B5
}

TEST(NatTest, RetriesWithGrowingDelayUntilATypeIsStored) {
  LogCapture logs;
  Scripted s;
  // Eleven attempts without a result (the first an error), then one that stores a type.
  s.attempts = {failed};
  for (int i = 0; i < 10; ++i)
    s.attempts.push_back(no_answer);
  s.attempts.push_back([] { return Result<bool>(true); });
  NatTest test(s.hooks());
  test.nat_test_thread_body();
  using std::chrono::seconds;
  const std::vector<seconds> expected = {seconds(1),   seconds(3),   seconds(7),   seconds(15),
                                         seconds(31),  seconds(63),  seconds(127), seconds(255),
                                         seconds(300), seconds(300), seconds(300)};
  EXPECT_EQ(s.sleeps, expected);
  EXPECT_EQ(s.attempts_made, 12u);
  EXPECT_EQ(s.refreshes, 1);
  EXPECT_EQ(logs.count_exact(Level::Error, "test nat: Connection refused"), 1u);
  EXPECT_FALSE(test.running());
}

TEST(NatTest, StopsWhenATypeIsAlreadyKnown) {
  for (const auto& attempt : {failed, no_answer}) {
    Scripted s;
    s.nat_type = 1;
    s.attempts = {attempt};
    NatTest test(s.hooks());
    test.nat_test_thread_body();
    EXPECT_EQ(s.attempts_made, 1u);
    EXPECT_TRUE(s.sleeps.empty());
    EXPECT_TRUE(s.nat_types_set.empty());
    EXPECT_FALSE(test.running());
  }
}

TEST(NatTest, NoDirectConnectionsMeansSymmetricWithoutATest) {
  Scripted s;
  s.direct = false;
  s.attempts = {[]() -> Result<bool> { throw std::logic_error("no attempt may run"); }};
  NatTest test(s.hooks());
  test.nat_test_thread_body();
  EXPECT_EQ(s.nat_types_set, std::vector<std::int32_t>{2});
  EXPECT_EQ(s.attempts_made, 0u);
  EXPECT_EQ(s.refreshes, 1);  // the settings are refreshed before they are read
  EXPECT_FALSE(test.running());
}

TEST(NatTest, OneBodyAtATimeAndTheFlagIsClearedOnEveryExit) {
  LogCapture logs;
  Scripted s;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  s.attempts = {[&]() -> Result<bool> {
                  entered.set_value();
                  released.wait();
                  throw std::runtime_error("attempt blew up");
                },
                [] { return Result<bool>(true); }};
  NatTest test(s.hooks());
  std::thread first([&] { test.nat_test_thread_body(); });
  entered.get_future().wait();
  EXPECT_TRUE(test.running());
  test.nat_test_thread_body();  // returns at once: one is running
  EXPECT_EQ(s.refreshes, 1);
  release.set_value();
  first.join();
  // The exception ended that attempt as an error; the loop went on and the next attempt succeeded.
  EXPECT_EQ(logs.count_exact(Level::Error, "test nat: attempt blew up"), 1u);
  EXPECT_EQ(s.attempts_made, 2u);
  EXPECT_FALSE(test.running());
  test.nat_test_thread_body();
  EXPECT_EQ(s.refreshes, 2);

  // An exception from a hook outside the attempt leaves the body, and still clears the flag.
  Scripted t;
  t.attempts = {no_answer};
  auto hooks = t.hooks();
  hooks.sleep = [](std::chrono::seconds) { throw std::runtime_error("sleep failed"); };
  NatTest throwing(std::move(hooks));
  EXPECT_THROW(throwing.nat_test_thread_body(), std::runtime_error);
  EXPECT_FALSE(throwing.running());
}

TEST(NatTest, RetestStartsOnlyOnAChangedCondition) {
  Scripted s;
  std::promise<void> attempted, probed;
  s.attempts = {[&] {
    attempted.set_value();
    return Result<bool>(true);
  }};
  auto hooks = s.hooks();
  std::atomic<int> probes{0};
  hooks.ipv6_probe = [&] {
    if (++probes == 1) probed.set_value();
  };
  // Never destroyed: the started threads may still be leaving when the test ends.
  auto* test = new NatTest(std::move(hooks));
  test->retest_nat_on_direct_change(true);  // still direct: nothing
  test->retest_nat_on_direct_change(true);
  EXPECT_EQ(probes.load(), 0);
  {
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.refreshes, 0);
  }
  test->retest_nat_on_direct_change(false);  // now direct: the probe and the test start
  probed.get_future().wait();
  attempted.get_future().wait();
  EXPECT_EQ(probes.load(), 1);
}

}  // namespace
}  // namespace korvane::common
