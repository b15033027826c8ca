// The rendezvous mediator's restart request. The mediator runs in the user-side processes; the service
// raises the two flags it watches.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"

namespace korvane {

class RendezvousMediator {
 public:
  // Sets both restart flags, first then second, and logs "server restart".
  void restart_rendezvous_mediator();
  bool restart_flag(std::size_t i) const { return flags_[i].load(); }

 private:
  std::array<std::atomic<bool>, 2> flags_{};  // MEDIATOR_RESTART_FLAGS
};

// What the latency test uses: the server list, the probe's connect (true when it connected; the
// connection is closed at once) and the latency table.
struct LatencyTestEnvironment {
  std::function<std::vector<std::string>()> get_rendezvous_servers;
  std::function<boost::asio::awaitable<bool>(std::string address, std::uint64_t timeout_ms)> connect;
  std::function<void(std::string, std::int64_t)> update_rendezvous_server;
  std::function<void()> reset_server_latency;
};

// Probes every configured server at once (only when there are two or more), recording each connect
// time in microseconds or -1, then empties the latency table.
boost::asio::awaitable<void> test_rendezvous_servers(LatencyTestEnvironment env);

}  // namespace korvane
