// One complete NAT-type attempt (two connections from one local address, request, answer, decision)
// against a fake rendezvous server on loopback, each on a fresh runtime as the test thread runs it.
// Prints the median and the 99th percentile over 200 attempts.
//
// Run: cmake --preset release -DKORVANE_BUILD_BENCH=ON && cmake --build --preset release &&
//      build/release/bench/nat_bench
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/nat_test.hpp"
#include "peers/fake_rendezvous.hpp"
#include "vmk_common/testing/test_context.hpp"

int main() {
  constexpr int kRuns = 200;
  vmk_common::testing::TestContext t;
  korvane::testing::FakeRendezvous server;
  server.start({korvane::testing::nat_response(40000)}, {korvane::testing::nat_response(40001)});
  t->config2.set_option("custom-rendezvous-server", server.address());
  const korvane::common::NatAttemptEnvironment env{vmk_common::transport_environment(t.context()),
                                                   &t->config2, &t->rendezvous};

  std::vector<double> micros;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::io_context runtime(1);
    std::optional<vmk_common::Result<bool>> out;
    boost::asio::co_spawn(runtime, korvane::common::test_nat_type_once(env),
                          [&out](std::exception_ptr, vmk_common::Result<bool> r) { out = std::move(r); });
    runtime.run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!out || !*out || !**out) {
      std::fprintf(stderr, "attempt %d did not determine a type\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("test_nat_type_once over loopback, %d attempts: median %.1f us, p99 %.1f us, max %.1f us\n",
              kRuns, at(0.5), at(0.99), micros.back());
  return 0;
}
