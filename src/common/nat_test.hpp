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
#include <optional>
#include <span>
#include <string>

#include "vmk_common/error.hpp"
#include "vmk_common/net/stream.hpp"
#include "vmk_common/net/transport_environment.hpp"
#include "vmk_common/threads.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"

namespace vmk_common {
namespace config {
class SecondaryConfig;
class RendezvousServers;
}  // namespace config
}  // namespace vmk_common

namespace korvane::common {

// "2.5s", "850.123ms", "15µs", "0ns": the largest unit the value reaches, with the remainder's digits.
std::string duration_text(std::chrono::nanoseconds d);

// 1, 3, 7, ... while below 300, then 300.
std::chrono::seconds next_nat_test_delay(std::chrono::seconds delay);

// "UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC".
std::string_view nat_type_name(std::int32_t nat_type);

// What the reply reader makes of one received frame: a message to hand over, a key exchange to pass
// over (once), or a frame that does not decode, which ends the reading.
struct ReplyFrame {
  enum class Kind { Message, KeyExchange, Undecodable };
  Kind kind = Kind::Undecodable;
  std::optional<vmk_common::protos::RendezvousMessage> message;  // with Kind::Message
};
ReplyFrame read_reply_frame(std::span<const std::uint8_t> frame);

// One connection's answer: the port the server reports (0: none) and the server-list update it carries.
// Only a NatTestResponse answers; any other member gives port 0 and no update.
struct NatAnswer {
  std::int32_t port = 0;
  std::optional<vmk_common::protos::ServerListUpdate> server_list;
};
NatAnswer nat_answer(const vmk_common::protos::RendezvousMessage& reply);

// The "rendezvous-servers" option text of a server-list update: its servers joined with ",".
std::string joined_server_list(const vmk_common::protos::ServerListUpdate& update);

// 1 (ASYMMETRIC) for one port seen from both destinations, 2 (SYMMETRIC) for two; nothing unless both
// reported ports are above 0.
std::optional<std::int32_t> nat_type_from_ports(std::int32_t first, std::int32_t second);

// What one attempt reads and writes; the configuration objects outlive the attempt.
struct NatAttemptEnvironment {
  vmk_common::TransportEnvironment transport;
  vmk_common::config::SecondaryConfig* options = nullptr;       // "local-ip-addr", "rendezvous-servers"
  vmk_common::config::RendezvousServers* rendezvous = nullptr;  // the server, the serial, the NAT type
  std::uint64_t timeout_ms = 18000;                             // each connection set-up and each read
};

// One attempt: true when both connections were answered and the type is stored; false when an answer
// is missing; an error when a connection or a send failed.
boost::asio::awaitable<vmk_common::Result<bool>> test_nat_type_once(NatAttemptEnvironment env);

// The next message that is not a key exchange (one is skipped); nothing on a time-out (18000 ms when
// none is given, for each of the at most two reads), the end of the stream, a read error or a frame that
// does not decode.
boost::asio::awaitable<std::optional<vmk_common::protos::RendezvousMessage>> next_non_key_exchange_message(
    vmk_common::TransportStream& stream, std::optional<std::uint64_t> timeout_ms);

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
  // The probe and test threads start through `threads`, which outlives this object.
  NatTest(NatTestHooks hooks, vmk_common::ThreadStarter& threads)
      : hooks_(std::move(hooks)), threads_(threads) {}
  NatTest(const NatTest&) = delete;
  NatTest& operator=(const NatTest&) = delete;

  // Starts the test when the direct-UDP condition differs from `previous`.
  void retest_nat_on_direct_change(bool previous);
  // Starts the IPv6 probe thread, then the test thread; returns at once.
  void start_nat_type_test();
  void nat_test_thread_body();

  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  NatTestHooks hooks_;
  vmk_common::ThreadStarter& threads_;
  std::atomic<bool> running_{false};  // NAT_TEST_RUNNING
};

}  // namespace korvane::common
