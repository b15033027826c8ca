/*
 * Raises the mediator's restart flags and measures how long each rendezvous server takes to accept
 * a connection. The test starts one probe coroutine per server, and each probe reports its own
 * result through the environment. A shared countdown and a timer used as a signal hold the test
 * back until the last probe has ended.
 */
#include "rendezvous_mediator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/stream.hpp"

namespace korvane {

void RendezvousMediator::restart_rendezvous_mediator() {
  flags_[0].store(true);
  flags_[1].store(true);
  VMK_INFO("libkorvane::rendezvous_mediator", "server restart");
}

namespace {

constexpr std::uint64_t kProbeTimeoutMs = 18'000;

boost::asio::awaitable<void> probe_rendezvous_server(LatencyTestEnvironment env, std::string server) {
  const auto start = std::chrono::steady_clock::now();
  const std::string address = vmk_common::with_default_port(server, 21116);
  const bool connected = co_await env.connect(address, kProbeTimeoutMs);
  if (!connected) {
    env.update_rendezvous_server(std::move(server), -1);
    co_return;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // A success is never negative, which keeps it apart from the -1 of a failed connect: 2.5 ms is
  // recorded as 2500, and anything under a microsecond as 0.
  env.update_rendezvous_server(std::move(server), us > 0 ? us : 0);
}

}  // namespace

boost::asio::awaitable<void> test_rendezvous_servers(LatencyTestEnvironment env) {
  const auto servers = env.get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  struct Join {
    explicit Join(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::size_t left = 0;
  };
  auto join = std::make_shared<Join>(executor);
  // Set to the full count before any probe starts, so an early finisher cannot bring it to zero
  // while others are still to be spawned. It is a plain integer, so the executor must not run
  // these handlers in parallel.
  join->left = servers.size();
  for (const auto& server : servers) {
    boost::asio::co_spawn(
        executor, probe_rendezvous_server(env, server), [join, server](std::exception_ptr e) {
          // A probe that ended abnormally only loses its entry.
          if (e) {
            VMK_ERROR("libkorvane::rendezvous_mediator", "latency probe of {} ended by an exception: {}",
                      server, vmk_common::exception_text(e));
          }
          if (--join->left == 0) join->timer.cancel();
        });
  }
  // The timer never expires by itself; the last probe's cancel ends the wait, and the resulting
  // error lands in `ec` instead of being thrown. Checking the count first covers probes that have
  // all ended before the wait begins.
  while (join->left > 0) {
    join->timer.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await join->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  env.reset_server_latency();
}

}  // namespace korvane
