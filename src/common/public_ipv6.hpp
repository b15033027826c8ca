// Whether this machine has a public IPv6 address: asked of the system (the source address it would use
// toward a public destination) and of the STUN servers (the address they see). The last address found
// is kept; nothing in the service acts on it. A probe runs at most once a minute.
// Log target: "libkorvane::common".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/stun.hpp"

namespace korvane::common {

// 2000::/3. Never IPv4, loopback, unspecified, multicast, link-local, unique-local or v4-mapped.
bool is_public_ipv6(const boost::asio::ip::address& address);

// "[address]:port" for IPv6, "address:port" for IPv4.
std::string socket_address_text(const vmk_common::UdpEndpoint& endpoint);

struct PublicIpv6Settings {
  // Every entry that begins with "stun:" names one server (host:port).
  std::vector<std::string> ice_servers;
  // Only the route toward it is looked up: no datagram is sent.
  vmk_common::UdpEndpoint probe_destination;
  std::chrono::milliseconds query_deadline{5000};
  std::chrono::seconds rate_limit{60};
  vmk_common::StunTiming stun_timing;
  std::string software = "Korvane";
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

  // The built-in STUN servers of the WebRTC transport and a well-known public DNS resolver.
  static PublicIpv6Settings production();
};

// The running STUN query of a probe, to be awaited on the runtime that started it.
class StunTask {
 public:
  struct State;
  explicit StunTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<State> state_;
};

class PublicIpv6Probe {
 public:
  explicit PublicIpv6Probe(PublicIpv6Settings settings) : settings_(std::move(settings)) {}
  PublicIpv6Probe(const PublicIpv6Probe&) = delete;
  PublicIpv6Probe& operator=(const PublicIpv6Probe&) = delete;

  // One probe on a runtime of its own, on the calling thread.
  void ipv6_probe_runtime();
  // Nothing when the rate limit stops the probe; otherwise the local probe has run and the STUN query
  // has started.
  boost::asio::awaitable<std::optional<StunTask>> detect_public_ipv6();
  boost::asio::awaitable<void> query_stun_ipv6();
  // (server, the address the server sees).
  boost::asio::awaitable<vmk_common::Result<std::pair<std::string, vmk_common::UdpEndpoint>>>
  stun_binding_ipv6(std::string server);

  // The last address found, port 0.
  std::optional<vmk_common::UdpEndpoint> address();

 private:
  void probe_locally(const boost::asio::any_io_executor& executor);
  void store(vmk_common::UdpEndpoint endpoint);

  const PublicIpv6Settings settings_;
  std::mutex mutex_;  // PUBLIC_IPV6_STATE
  std::optional<std::chrono::steady_clock::time_point> last_probe_;
  std::optional<vmk_common::UdpEndpoint> address_;
};

}  // namespace korvane::common
