/*
 * Tests how a program learns its own public IPv6 address: a filter for global addresses, a local
 * probe of the source address and a query to STUN servers. Beyond the filter test, each test
 * builds a PublicIpv6Probe on loopback settings and runs its coroutines on an io_context, shared
 * with fake servers where it has them. It then reads the stored address, the request counts and
 * the log. Calling query_stun_ipv6 directly leaves out the rate limit and the local probe.
 */
#include "common/public_ipv6.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "asio_support.hpp"
#include "peers/fake_stun.hpp"
#include "vmk_common/log/log_sinks.hpp"

namespace korvane::common {
namespace {

namespace asio = boost::asio;
using testing::FakeStunServer;
using testing::stun_success;
using testing::StunAnswer;
using testing::StunId;
using vmk_common::UdpEndpoint;
using vmk_common::log::Level;
using vmk_common::log::LogCapture;

// The non-zero port makes it visible that a stored address has its port reset to 0.
const UdpEndpoint kDocumentation(asio::ip::make_address("2001:db8::1"), 4242);

PublicIpv6Settings loopback_settings(std::vector<std::string> ice_servers) {
  PublicIpv6Settings s;
  s.ice_servers = std::move(ice_servers);
  // A socket connected to ::1 gets ::1 as its source, which the filter refuses, so with these
  // settings a stored address comes from STUN.
  s.probe_destination = UdpEndpoint(asio::ip::address_v6::loopback(), 53);
  s.query_deadline = std::chrono::milliseconds(3000);
  s.stun_timing = {std::chrono::milliseconds(100), std::chrono::seconds(10)};
  return s;
}

void run_to_end(asio::io_context& io, asio::awaitable<void> task) {
  // The true only stands in for a result the task does not have.
  (void)testing::run(io, [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// One probe as its thread runs it: the rate-limit check and local probe, then the whole STUN query.
asio::awaitable<void> probe_to_end(PublicIpv6Probe& probe) {
  auto task = co_await probe.detect_public_ipv6();
  // No task comes back when the rate limit refused the probe, so there is nothing to wait for.
  if (task) co_await task->wait();
}

FakeStunServer::Script answering(UdpEndpoint mapped, bool from_other_socket = false) {
  // Captured by value, since the server calls the script after this function has returned.
  return [mapped, from_other_socket](int, const StunId& id) {
    return std::vector<StunAnswer>{{stun_success(id, mapped), from_other_socket}};
  };
}

FakeStunServer::Script silent() {
  return [](int, const StunId&) { return std::vector<StunAnswer>{}; };
}

TEST(PublicIpv6, OnlyGlobalUnicastCounts) {
  // What counts is 2000::/3, a first group from 2000 to 3fff: 3fff:ffff::1 passes, while 1fff::1
  // just below and 4000::1 just above do not. IPv4 is refused both plain and mapped into IPv6.
  const std::pair<const char*, bool> cases[] = {
      {"2001:db8::1", true}, {"2a00:1450::1", true}, {"3fff:ffff::1", true},  {"fe80::1", false},
      {"febf::1", false},    {"fc00::1", false},     {"fd12:3456::1", false}, {"::1", false},
      {"::", false},         {"ff02::1", false},     {"ff0e::1", false},      {"::ffff:8.8.8.8", false},
      {"4000::1", false},    {"1fff::1", false},     {"8.8.8.8", false},      {"127.0.0.1", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(is_public_ipv6(asio::ip::make_address(text)), expected) << text;
}

TEST(PublicIpv6, StunAnswerIsStoredWithPortZero) {
  LogCapture logs;
  asio::io_context io(1);
  FakeStunServer server(io, answering(kDocumentation));
  // Only "stun:" entries name servers.
  PublicIpv6Probe probe(loopback_settings({"turn:[::1]:1", "stun:" + server.address(), "stuns:[::1]:2"}));
  run_to_end(io, probe.query_stun_ipv6());
  ASSERT_TRUE(probe.address());
  EXPECT_EQ(*probe.address(), UdpEndpoint(kDocumentation.address(), 0));
  EXPECT_EQ(logs.count_exact(Level::Debug, "Found public IPv6 address via STUN server " + server.address() +
                                               ": [2001:db8::1]:0"),
            1u);
  // One request is enough: an answered query is not sent again.
  EXPECT_EQ(server.requests(), 1);
}

TEST(PublicIpv6, FirstSuccessWinsOverFailuresAndSilence) {
  struct Case {
    const char* name;
    std::vector<FakeStunServer::Script> scripts;
    // Index into `scripts`, and so into `servers`, which is filled in the same order.
    std::size_t winner;
  };
  const Case cases[] = {
      {"an IPv4 answer fails its server, the next one wins",
       {answering(UdpEndpoint(asio::ip::make_address("198.51.100.7"), 9)), answering(kDocumentation)},
       1},
      // Asked one after the other, the silent first server would use up the whole deadline.
      {"a silent first server does not hold up the second", {silent(), answering(kDocumentation)}, 1},
      {"answers at the same check: list order", {answering(kDocumentation), answering(kDocumentation)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    asio::io_context io(1);
    std::vector<std::unique_ptr<FakeStunServer>> servers;
    std::vector<std::string> list;
    for (const auto& script : c.scripts) {
      servers.push_back(std::make_unique<FakeStunServer>(io, script));
      list.push_back("stun:" + servers.back()->address());
    }
    PublicIpv6Probe probe(loopback_settings(list));
    run_to_end(io, probe.query_stun_ipv6());
    ASSERT_TRUE(probe.address());
    EXPECT_EQ(probe.address()->address(), kDocumentation.address());
    // The winning answers all carry the same address, so only the server named in the log tells
    // who won.
    EXPECT_TRUE(logs.contains("via STUN server " + servers[c.winner]->address() + ": "));
    // A failed or silent server leaves no error or warning behind once another one has answered.
    EXPECT_FALSE(logs.contains("Failed to get public IPv6 address"));
    EXPECT_FALSE(logs.contains("No STUN server answered"));
  }
}

TEST(PublicIpv6, WrongSourceIsIgnoredAndTheDeadlineWarns) {
  LogCapture logs;
  asio::io_context io(1);
  // The answer is a proper success with the right id; only its source differs, so the source alone
  // gets it ignored.
  FakeStunServer server(io, answering(kDocumentation, /*from_other_socket=*/true));
  auto settings = loopback_settings({"stun:" + server.address()});
  // Short enough to end the test soon, yet long enough for the second request expected below. The
  // value also appears in the warning.
  settings.query_deadline = std::chrono::milliseconds(400);
  PublicIpv6Probe probe(settings);
  run_to_end(io, probe.query_stun_ipv6());
  EXPECT_FALSE(probe.address());
  EXPECT_GE(server.requests(), 2);  // resent while the forged answers were ignored
  EXPECT_EQ(logs.count_exact(Level::Warn, "No STUN server answered for IPv6 within 400ms"), 1u);
}

TEST(PublicIpv6, AllFailingLogsTheLastError) {
  LogCapture logs;
  asio::io_context io(1);
  // Neither resolves to an IPv6 address; the second fails last.
  PublicIpv6Probe probe(loopback_settings({"stun:127.0.0.1:1", "stun:127.0.0.2:2"}));
  run_to_end(io, probe.query_stun_ipv6());
  EXPECT_FALSE(probe.address());
  // Every server failed before the deadline, so this error is logged instead of the deadline
  // warning, and it names only the last server.
  EXPECT_EQ(logs.count_exact(Level::Error,
                             "Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: "
                             "127.0.0.2:2"),
            1u);
}

TEST(PublicIpv6, RateLimitStopsASecondProbe) {
  auto now = std::chrono::steady_clock::now();
  asio::io_context io(1);
  FakeStunServer server(io, answering(kDocumentation));
  auto settings = loopback_settings({"stun:" + server.address()});
  // The probe's clock reads the local `now` by reference, so the test moves time without waiting,
  // and `now` must outlive the probe.
  settings.now = [&now] { return now; };
  PublicIpv6Probe probe(settings);
  const auto probe_once = [&]() -> asio::awaitable<bool> {
    auto task = co_await probe.detect_public_ipv6();
    if (task) co_await task->wait();
    co_return task.has_value();
  };
  EXPECT_TRUE(testing::run(io, probe_once()));
  EXPECT_EQ(server.requests(), 1);

  // Capturing starts after the first probe, so its messages do not count; a refused probe logs
  // nothing.
  LogCapture logs;
  now += std::chrono::seconds(59);
  EXPECT_FALSE(testing::run(io, probe_once()));
  now -= std::chrono::seconds(120);  // a clock behind the last probe
  EXPECT_FALSE(testing::run(io, probe_once()));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(logs.messages().empty());

  // With the first probe at T, the clock went to T+59, back to T-61, and is now at T+60, where a
  // probe is allowed again. The refusal at T+59 did not restart the minute, or this one would be
  // refused too.
  now += std::chrono::seconds(121);
  EXPECT_TRUE(testing::run(io, probe_once()));
  EXPECT_EQ(server.requests(), 2);
}

TEST(PublicIpv6, LocalProbeFailureOnlyWarns) {
  LogCapture logs;
  asio::io_context io(1);
  FakeStunServer server(io, answering(kDocumentation));
  auto settings = loopback_settings({"stun:" + server.address()});
  // A link-local destination without an interface cannot be connected to.
  settings.probe_destination = UdpEndpoint(asio::ip::make_address("fe80::1"), 53);
  PublicIpv6Probe probe(settings);
  run_to_end(io, probe_to_end(probe));
  EXPECT_EQ(logs.count("Failed to bind IPv6 socket: "), 1u);
  ASSERT_TRUE(probe.address());  // the STUN query ran all the same
}

// Needs a network namespace with 2001:db8::5 and fd00::5 on an interface: CTest runs it only through
// tests/ipv6_netns_run.sh (see tests/CMakeLists.txt); skipped elsewhere.
TEST(PublicIpv6, LocalProbeStoresOnlyAPublicSourceAddress) {
  asio::io_context io(1);
  {
    // Binding succeeds only if the address is configured here. The block closes the socket again
    // before the probe opens its own.
    asio::ip::udp::socket check(io, asio::ip::udp::v6());
    boost::system::error_code ec;
    check.bind(UdpEndpoint(asio::ip::make_address("2001:db8::5"), 0), ec);
    if (ec) GTEST_SKIP() << "2001:db8::5 is not a local address here (runs in its namespace wrapper)";
  }
  // The destination decides the source address: towards fd00::53 it is the private fd00::5, which
  // is not stored, and towards 2001:db8::53 it is 2001:db8::5, which is.
  for (const auto& [destination, stored] : {std::pair{"fd00::53", false}, std::pair{"2001:db8::53", true}}) {
    SCOPED_TRACE(destination);
    LogCapture logs;
    // With no STUN servers listed, a stored address can only come from the local probe.
    auto settings = loopback_settings({});
    settings.probe_destination = UdpEndpoint(asio::ip::make_address(destination), 53);
    PublicIpv6Probe probe(settings);
    run_to_end(io, probe_to_end(probe));
    EXPECT_EQ(probe.address().has_value(), stored);
    EXPECT_EQ(logs.count_exact(Level::Debug, "Found public IPv6 address locally: [2001:db8::5]:0"),
              stored ? 1u : 0u);
    if (stored) {
      EXPECT_EQ(*probe.address(), UdpEndpoint(asio::ip::make_address("2001:db8::5"), 0));
    }
  }
}

}  // namespace
}  // namespace korvane::common
