// The NAT-type test: two TCP connections from one local address and port, to the rendezvous server's
// port and the port below it, each asking which port the server sees. Equal ports mean ASYMMETRIC,
// different ones SYMMETRIC. Runs on a thread of its own and retries with a growing delay until a type
// is known; each start also starts the public-IPv6 probe. Log target: "libkorvane::common".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "vmk_common/error.hpp"

namespace vmk_common {
class Context;
}

namespace korvane::common {

// "2.5s", "850.123ms", "15µs", "0ns": the largest unit the value reaches, with the remainder's digits.
std::string duration_text(std::chrono::nanoseconds d);

// 1, 3, 7, ... while below 300, then 300.
std::chrono::seconds next_nat_test_delay(std::chrono::seconds delay);

struct NatTestHooks {
  // No proxy and no WebSocket-only connectivity.
  std::function<bool()> direct_udp_possible;
  // Refreshes the proxy settings and "allow-websocket" from the user-side process.
  std::function<boost::asio::awaitable<void>()> refresh_proxy_settings;
  std::function<std::int32_t()> get_nat_type;
  std::function<void(std::int32_t)> set_nat_type;
  // One attempt: true when a type was determined and stored.
  std::function<boost::asio::awaitable<vmk_common::Result<bool>>()> attempt;
  std::function<void(std::chrono::seconds)> sleep;
  // Runs one public-IPv6 probe on the calling thread.
  std::function<void()> ipv6_probe;
};

class NatTest {
 public:
  explicit NatTest(NatTestHooks hooks) : hooks_(std::move(hooks)) {}
  NatTest(const NatTest&) = delete;
  NatTest& operator=(const NatTest&) = delete;

  // Wired to the process-wide configuration, transport and IPv6 probe; never destroyed.
  static NatTest& global();

  // Starts the test when the direct-UDP condition differs from `previous`.
  void retest_nat_on_direct_change(bool previous);
  // Starts the IPv6 probe thread, then the test thread; returns at once.
  void start_nat_type_test();
  void nat_test_thread_body();

  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  NatTestHooks hooks_;
  std::atomic<bool> running_{false};  // NAT_TEST_RUNNING
};

}  // namespace korvane::common
