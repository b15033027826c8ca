/*
 * Checks the NAT type test at three levels. Scripted hooks drive the retry loop of NatTest with no
 * network and no real waiting, a local fake server answers single attempts of test_nat_type_once,
 * and the service's own hooks are then run against that same server. The loop refreshes the proxy
 * settings, asks whether direct UDP is possible, and only then makes attempts, sleeping between
 * those that gave no type. An attempt compares the ports reported by two servers, P and P - 1, and
 * stores type 1 when they are equal and 2 when they differ.
 */
#include "common/nat_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "asio_support.hpp"
#include "peers/fake_rendezvous.hpp"
#include "service_components.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/context.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::common {
namespace {

namespace asio = boost::asio;
using vmk_common::Result;
using vmk_common::log::Level;
using vmk_common::log::LogCapture;

// Hooks whose attempts follow a script and whose sleeps are recorded, not slept.
struct Scripted {
  // Guards the fields below, because the hooks may run on a thread that NatTest started while the
  // test body reads them. Tests that join that thread, or run the body themselves, read the fields
  // without it.
  std::mutex mutex;
  // Must hold at least one entry before the first attempt: with an empty script, size() - 1 wraps
  // around and the lookup reads past the end.
  std::vector<std::function<Result<bool>()>> attempts;  // the last one repeats
  std::size_t attempts_made = 0;
  std::vector<std::chrono::seconds> sleeps;
  std::int32_t nat_type = 0;
  std::vector<std::int32_t> nat_types_set;
  bool direct = true;
  int refreshes = 0;

  // Each hook that keeps state captures this, so the object must stay in place and outlive every
  // NatTest built from its hooks.
  NatTestHooks hooks() {
    NatTestHooks h;
    h.direct_udp_possible = [this] {
      std::lock_guard lock(mutex);
      return direct;
    };
    // A coroutine that never suspends, so the lock is taken and released within one resumption on
    // the same thread.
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
        // The index stops at the last entry. With two entries, attempts 0, 1 and 2 use entries 0,
        // 1 and 1.
        next = attempts[std::min(attempts_made, attempts.size() - 1)];
        ++attempts_made;
      }
      // Runs after the lock is released: a scripted attempt may block for as long as the test
      // wants, and the other hooks and the test need the mutex meanwhile.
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

// An attempt that completed without finding a type, which is a value of false and not an error.
// The loop retries after both, but only an error is logged.
Result<bool> no_answer() {
  return false;
}
Result<bool> failed() {
  return vmk_common::fail(vmk_common::ErrorKind::ConnectionRefused, "Connection refused");
}

TEST(NatTest, DurationText) {
  using namespace std::chrono;
  // The text uses the largest of s, ms, µs and ns that gives at least 1, and drops trailing zeros
  // from the fraction. 850123000 ns is below one second, so it becomes 850.123ms. Seconds are the
  // largest unit, hence 61s and no minutes, and zero falls through to ns.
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
  // Spells out the UTF-8 bytes, so the expected micro sign does not depend on how this source file
  // is encoded or which look-alike character was typed above.
  EXPECT_EQ(std::string(duration_text(microseconds(15))), "15\xC2\xB5s");  // U+00B5
}

TEST(NatTest, RetriesWithGrowingDelayUntilATypeIsStored) {
  LogCapture logs;
  Scripted s;
  // Eleven attempts without a result (the first an error), then one that stores a type.
  s.attempts = {failed};
  for (int i = 0; i < 10; ++i)
    s.attempts.push_back(no_answer);
  // True alone ends the loop: this script never sets nat_type, which is still 0 here.
  s.attempts.push_back([] { return Result<bool>(true); });
  NatTest test(s.hooks(), vmk_common::system_threads());
  test.nat_test_thread_body();
  using std::chrono::seconds;
  // Each delay is twice the previous one plus one second, capped at 300: 2 * 127 + 1 = 255, then 2
  // * 255 + 1 = 511 is cut to 300. Twelve attempts have eleven sleeps between them, with none
  // after the last.
  const std::vector<seconds> expected = {seconds(1),   seconds(3),   seconds(7),   seconds(15),
                                         seconds(31),  seconds(63),  seconds(127), seconds(255),
                                         seconds(300), seconds(300), seconds(300)};
  EXPECT_EQ(s.sleeps, expected);
  EXPECT_EQ(s.attempts_made, 12u);
  // The refresh belongs to the body and not to the attempt, so twelve attempts still need just
  // one.
  EXPECT_EQ(s.refreshes, 1);
  EXPECT_EQ(logs.count_exact(Level::Error, "test nat: Connection refused"), 1u);
  EXPECT_FALSE(test.running());
}

TEST(NatTest, StopsWhenATypeIsAlreadyKnown) {
  for (const auto& attempt : {failed, no_answer}) {
    Scripted s;
    // A type stored beforehand ends the loop after the first attempt, whether that attempt failed
    // or had no answer. There is no sleep, and the known type is not written again.
    s.nat_type = 1;
    s.attempts = {attempt};
    NatTest test(s.hooks(), vmk_common::system_threads());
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
  // The throw alone would not fail the test, since the loop turns an exception from an attempt
  // into a logged error; the zero in attempts_made is what shows that none ran.
  s.attempts = {[]() -> Result<bool> { throw std::logic_error("no attempt may run"); }};
  NatTest test(s.hooks(), vmk_common::system_threads());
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
  // The first attempt reports that it has started, then holds the body inside the loop until
  // released, and finally throws. The second entry succeeds and also serves any later body.
  s.attempts = {[&]() -> Result<bool> {
                  entered.set_value();
                  released.wait();
                  throw std::runtime_error("attempt blew up");
                },
                [] { return Result<bool>(true); }};
  NatTest test(s.hooks(), vmk_common::system_threads());
  std::thread first([&] { test.nat_test_thread_body(); });
  // Once the attempt has been entered the flag is certainly set and the refresh is done, so the
  // checks below do not race with the first thread.
  entered.get_future().wait();
  EXPECT_TRUE(test.running());
  test.nat_test_thread_body();  // returns at once: one is running
  // Still 1, so the second call returned before it reached the refresh.
  EXPECT_EQ(s.refreshes, 1);
  release.set_value();
  first.join();
  // The exception ended that attempt as an error; the loop went on and the next attempt succeeded.
  EXPECT_EQ(logs.count_exact(Level::Error, "test nat: attempt blew up"), 1u);
  EXPECT_EQ(s.attempts_made, 2u);
  EXPECT_FALSE(test.running());
  // A fresh run must get past the flag again. Its attempt is the third, which repeats the last
  // entry and succeeds, so the body ends without a sleep.
  test.nat_test_thread_body();
  EXPECT_EQ(s.refreshes, 2);

  // An exception from a hook outside the attempt leaves the body, and still clears the flag.
  Scripted t;
  // Without an answer the loop has to sleep, and that is where the replaced hook throws.
  t.attempts = {no_answer};
  auto hooks = t.hooks();
  hooks.sleep = [](std::chrono::seconds) { throw std::runtime_error("sleep failed"); };
  NatTest throwing(std::move(hooks), vmk_common::system_threads());
  EXPECT_THROW(throwing.nat_test_thread_body(), std::runtime_error);
  EXPECT_FALSE(throwing.running());
}

TEST(NatTest, RetestStartsOnlyOnAChangedCondition) {
  // Everything the started threads touch stays alive (and reachable) after the test: they may still be
  // leaving when it ends.
  struct Shared {
    Scripted s;
    // A promise may be set only once, and a second set_value() throws. The scripted attempt
    // returns true, which ends the loop after one call; the probe hook checks its counter instead.
    std::promise<void> attempted, probed;
    std::atomic<int> probes{0};
    std::unique_ptr<NatTest> test;
  };
  static auto* const kept = new std::vector<std::unique_ptr<Shared>>;  // never destroyed
  auto* shared = kept->emplace_back(std::make_unique<Shared>()).get();
  shared->s.attempts = {[shared] {
    shared->attempted.set_value();
    return Result<bool>(true);
  }};
  auto hooks = shared->s.hooks();
  hooks.ipv6_probe = [shared] {
    if (++shared->probes == 1) shared->probed.set_value();
  };
  shared->test = std::make_unique<NatTest>(std::move(hooks), vmk_common::system_threads());
  auto* test = shared->test.get();
  // The argument is the earlier state, compared with what direct_udp_possible reports now. The
  // script says true throughout, so true means no change and false means a change to direct.
  test->retest_nat_on_direct_change(true);  // still direct: nothing
  test->retest_nat_on_direct_change(true);
  EXPECT_EQ(shared->probes.load(), 0);
  {
    std::lock_guard lock(shared->s.mutex);
    EXPECT_EQ(shared->s.refreshes, 0);
  }
  test->retest_nat_on_direct_change(false);  // now direct: the probe and the test start
  // Both futures are awaited because the probe and the test run in the background, and the count
  // below is meaningful only once the probe has run.
  shared->probed.get_future().wait();
  shared->attempted.get_future().wait();
  EXPECT_EQ(shared->probes.load(), 1);
}

// One attempt against the fake server, with the server list pointing at it and the serial at 5.
struct Attempt {
  vmk_common::testing::TestContext t;
  testing::FakeRendezvous server;

  Attempt() {
    // Points the attempt at the fake server through the ordinary option, so the choice of server
    // is covered too. A test can overwrite it before run().
    t->config2.set_option("custom-rendezvous-server", server.address());
    t->rendezvous.set_serial(5);
  }
  // The result holds pointers into t, so it must not outlive this object.
  NatAttemptEnvironment env(std::uint64_t timeout_ms = 10000) {
    return NatAttemptEnvironment{vmk_common::transport_environment(t.context()), &t->config2, &t->rendezvous,
                                 timeout_ms};
  }
  Result<bool> run() { return testing::run(test_nat_type_once(env())); }
};

TEST(NatTestOnce, ComparesThePortsSeenFromOneLocalAddress) {
  struct Case {
    std::int32_t p1, p2, type;
    const char* name;
  } cases[] = {{40000, 40000, 1, "ASYMMETRIC"}, {40000, 40001, 2, "SYMMETRIC"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Attempt a;
    a.server.start({testing::nat_response(c.p1)}, {testing::nat_response(c.p2)});
    const auto result = a.run();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(*result);
    EXPECT_EQ(a.t->rendezvous.get_nat_type(), c.type);
    a.server.stop();
    const auto upper = a.server.upper_seen(), lower = a.server.lower_seen();
    ASSERT_EQ(upper.peers.size(), 1u);
    ASSERT_EQ(lower.peers.size(), 1u);
    // Comparing the two ports says something about the NAT only if both connections leave from one
    // local endpoint.
    EXPECT_EQ(lower.peers[0], upper.peers[0]);  // the same local address and port
    EXPECT_EQ(a.t->config2.get_option("local-ip-addr"), "127.0.0.1");
    // One request, built once: the same serial on both connections.
    ASSERT_EQ(upper.requests.size(), 1u);
    ASSERT_EQ(lower.requests.size(), 1u);
    EXPECT_EQ(upper.requests[0], lower.requests[0]);
    const auto* request = std::get_if<vmk_common::protos::NatTestRequest>(&upper.requests[0].payload);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->serial, 5);
    EXPECT_EQ(logs.count_exact(Level::Info, "Testing nat ..."), 1u);
    EXPECT_EQ(logs.count_exact(Level::Debug, "Got nat response from " + a.server.address() +
                                                 ": port=" + std::to_string(c.p1)),
              1u);
    EXPECT_EQ(logs.count(std::string("Tested nat type: ") + c.name + " in "), 1u);
  }
}

TEST(NatTestOnce, MissingAnswersGiveNoResult) {
  using testing::key_exchange;
  using testing::nat_response;
  struct Case {
    const char* name;
    std::vector<vmk_common::protos::RendezvousMessage> upper;
    bool answer_upper;
    std::vector<vmk_common::protos::RendezvousMessage> lower;
    bool result;
    // Tells apart two kinds of false result: giving up on P, with 0 connections here, and reaching
    // P - 1 without getting two usable ports, with 1.
    std::size_t lower_connections;
  } cases[] = {
      {"one key exchange before the answer is skipped",
       {key_exchange(), nat_response(7)},
       true,
       {key_exchange(), nat_response(7)},
       true,
       1},
      {"two key exchanges are not",
       {key_exchange(), key_exchange(), nat_response(7)},
       true,
       {nat_response(7)},
       false,
       0},
      {"no answer on P: P - 1 is never contacted", {}, false, {nat_response(7)}, false, 0},
      {"another member than the answer: that port stays 0",
       {testing::key_exchange()},
       true,
       {nat_response(7)},
       false,
       1},
      {"port 0 on P - 1", {nat_response(7)}, true, {nat_response(0)}, false, 1},
  };
  // "another member": a lone key exchange followed by silence would wait for the read time-out; send a
  // server-list update instead.
  vmk_common::protos::RendezvousMessage update;
  update.payload = vmk_common::protos::ServerListUpdate{1, {"x"}, {}};
  // The index refers to the "another member" row by position, so it must follow that row if rows
  // are added or moved before it.
  cases[3].upper = {update};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a;
    a.server.start(c.upper, c.lower, c.answer_upper);
    const auto result = a.run();
    // A missing answer is still a successful Result that holds false; errors are kept for failures
    // such as a refused connection.
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(a.t->rendezvous.get_nat_type(), c.result ? 1 : 0);
    a.server.stop();
    EXPECT_EQ(a.server.lower_seen().peers.size(), c.lower_connections);
    EXPECT_EQ(a.t->config2.get_option("rendezvous-servers"),
              "");  // an update outside the answer is not taken
  }
}

TEST(NatTestOnce, ServerListOfTheAnswerIsTakenOver) {
  const struct {
    std::vector<std::string> servers;
    std::string option;
  } cases[] = {
      {{"a.test:21116", "b.test"}, "a.test:21116,b.test"},
      {{}, ""},
      // Every server keeps its place, an empty one too.
      {{"", "b.test"}, ",b.test"},
      {{"", ""}, ","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Attempt a;
    // An old value makes the empty list visible: it must clear the option, not leave it alone.
    a.t->config2.set_option("rendezvous-servers", "old.test");
    auto answer = testing::nat_response(9);
    std::get<vmk_common::protos::NatTestResponse>(answer.payload).server_list =
        vmk_common::protos::ServerListUpdate{42, c.servers, {}};
    // The list is put only into the answer from P, and the serial must move from the initial 5 to
    // 42 with it.
    a.server.start({answer}, {testing::nat_response(9)});
    ASSERT_TRUE(a.run());
    EXPECT_EQ(a.t->config2.get_option("rendezvous-servers"), c.option);
    EXPECT_EQ(a.t->rendezvous.get_serial(), 42);
  }
}

TEST(NatTestOnce, ConnectionFailureIsAnError) {
  Attempt a;
  // Replaces the fake server's address set by the constructor. The refused connection must give an
  // error and leave both the type and the local address unset.
  a.t->config2.set_option("custom-rendezvous-server", "127.0.0.1:1");  // nothing listens there
  const auto result = a.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(a.t->rendezvous.get_nat_type(), 0);
  EXPECT_EQ(a.t->config2.get_option("local-ip-addr"), "");
}

// The service's wiring: with a proxy or "allow-websocket" at exactly "Y" the type is SYMMETRIC and no
// connection is made; anything else runs the test against the server.
TEST(NatTestThread, DirectConditionDecidesBeforeAnyConnection) {
  struct Case {
    const char* name;
    const char* proxy;
    const char* websocket;
    std::int32_t type;
    std::size_t connections;
  } cases[] = {
      {"proxy", "socks5://127.0.0.1:1", "", 2, 0},
      {"websocket Y", "", "Y", 2, 0},
      {"websocket y", "", "y", 1, 1},
      {"websocket yes", "", "yes", 1, 1},
      {"neither", "", "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a;
    a.server.start({testing::nat_response(5)}, {testing::nat_response(5)});
    if (*c.proxy)
      vmk_common::config::set_socks(a.t->config2, a.t->settings,
                                    vmk_common::config::Socks5Server{c.proxy, "", ""});
    a.t->config2.set_option("allow-websocket", c.websocket);
    ipc::IpcEnvironment ipc;
    PublicIpv6Probe probe(PublicIpv6Settings{});
    auto hooks = nat_test_hooks(a.t.context(), vmk_common::transport_environment(a.t.context()), ipc, probe);
    // The refresh does nothing here, so the body decides on the proxy and websocket options set
    // above.
    hooks.refresh_proxy_settings = []() -> asio::awaitable<void> { co_return; };
    std::vector<std::chrono::seconds> sleeps;
    // A retry would leave the body as an exception and fail the test at once, where the real hook
    // would wait.
    hooks.sleep = [&](std::chrono::seconds s) {
      sleeps.push_back(s);
      throw std::runtime_error("no retry expected");
    };
    NatTest test(std::move(hooks), vmk_common::system_threads());
    test.nat_test_thread_body();
    // Type 1 comes from the two equal ports of 5, while type 2 is set without asking the server,
    // which the connection counts below confirm.
    EXPECT_EQ(a.t->rendezvous.get_nat_type(), c.type);
    EXPECT_TRUE(sleeps.empty());
    a.server.stop();
    EXPECT_EQ(a.server.upper_seen().peers.size(), c.connections);
    EXPECT_EQ(a.server.lower_seen().peers.size(), c.connections);
  }
}

}  // namespace
}  // namespace korvane::common
