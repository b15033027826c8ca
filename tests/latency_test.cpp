// The rendezvous-server latency test with a scripted connector.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "asio_support.hpp"
#include "rendezvous_mediator.hpp"
#include "vmk_common/log/log_sinks.hpp"

namespace korvane {
namespace {

void run_test(LatencyTestEnvironment env) {
  // The environment is a parameter and not a capture because a coroutine keeps its parameters in
  // its own frame, while captures stay in the lambda object.
  auto body = [](LatencyTestEnvironment e) -> boost::asio::awaitable<bool> {
    co_await test_rendezvous_servers(std::move(e));
    co_return true;
  };
  EXPECT_TRUE(testing::run(body(std::move(env))));
}

// Plays the servers, the network and the configuration for one test. The callbacks from env() hold
// a pointer to this object, so it must stay in place until the run has ended.
struct Recorder {
  std::vector<std::string> servers;
  std::map<std::string, bool> reachable;  // by probed address
  std::vector<std::pair<std::string, std::int64_t>> updates;
  std::vector<std::string> probed;
  bool reset = false;
  LatencyTestEnvironment env() {
    LatencyTestEnvironment e;
    e.get_rendezvous_servers = [this] { return servers; };
    e.connect = [this](std::string address, std::uint64_t) -> boost::asio::awaitable<bool> {
      probed.push_back(address);
      // operator[] adds false for an unknown address, so a server the test does not list counts as
      // unreachable.
      co_return reachable[address];
    };
    e.update_rendezvous_server = [this](std::string s, std::int64_t l) {
      updates.emplace_back(std::move(s), l);
    };
    e.reset_server_latency = [this] { reset = true; };
    return e;
  }
};

TEST(LatencyTest, ProbesEveryServerOnlyWithTwoOrMore) {
  Recorder one;
  // With a single server there is nothing to choose between, so neither a probe nor a reset
  // happens.
  one.servers = {"a.example.org"};
  run_test(one.env());
  EXPECT_TRUE(one.probed.empty());
  EXPECT_TRUE(one.updates.empty());
  EXPECT_FALSE(one.reset);

  Recorder two;
  // A name without a port is probed on 21116, while one with a port is used as it stands. The
  // updates carry the configured name without the added port.
  two.servers = {"good.example.org", "refused.example.org:30000"};
  two.reachable["good.example.org:21116"] = true;
  run_test(two.env());
  EXPECT_EQ(two.probed, (std::vector<std::string>{"good.example.org:21116", "refused.example.org:30000"}));
  ASSERT_EQ(two.updates.size(), 2u);
  // Looks results up by name, so the order in which the probes finish does not matter. A refused
  // server is reported with -1.
  for (const auto& [server, latency] : two.updates) {
    if (server == "good.example.org")
      EXPECT_GE(latency, 0);
    else
      EXPECT_EQ(latency, -1) << server;
  }
  EXPECT_TRUE(two.reset);
}

TEST(LatencyTest, AProbeEndedByAnExceptionIsLoggedWithItsText) {
  vmk_common::log::LogCapture capture;
  Recorder r;
  r.servers = {"good.example.org", "broken.example.org"};
  r.reachable["good.example.org:21116"] = true;
  auto env = r.env();
  // Copied before env.connect is replaced; otherwise the wrapper would end up calling itself.
  auto reachable = env.connect;
  env.connect = [reachable](std::string address, std::uint64_t timeout) -> boost::asio::awaitable<bool> {
    if (address.starts_with("broken.")) throw std::runtime_error("resolver exploded");
    co_return co_await reachable(std::move(address), timeout);
  };
  run_test(std::move(env));
  EXPECT_EQ(
      capture.count_exact(vmk_common::log::Level::Error,
                          "latency probe of broken.example.org ended by an exception: resolver exploded"),
      1u);
  // The other probe still counts, and the test still ends.
  ASSERT_EQ(r.updates.size(), 1u);
  EXPECT_EQ(r.updates.front().first, "good.example.org");
  EXPECT_TRUE(r.reset);
}

}  // namespace
}  // namespace korvane
