/*
 * Looks for the machine's public IPv6 address in two ways: by the source address the system picks
 * for a route, and by what STUN servers report. detect_public_ipv6 applies the rate limit, does
 * the local lookup at once, then spawns the STUN query and hands back a StunTask to wait on. Both
 * ways store into address_ under mutex_, so a STUN answer replaces a local one. The state shared
 * between coroutines and completion handlers has no lock; it relies on the executor running one
 * handler at a time, as the single-threaded runtime of ipv6_probe_runtime does.
 */
#include "common/public_ipv6.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/deadline.hpp"
#include "vmk_common/net/webrtc.hpp"

namespace korvane::common {
namespace {

namespace asio = boost::asio;
using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::Result;
using vmk_common::UdpEndpoint;

constexpr std::string_view kTarget = "libkorvane::common";

// "host:port" or "[v6]:port" into host and port; nothing when there is no usable port.
std::optional<std::pair<std::string, std::string>> split_server(const std::string& text) {
  std::string host, port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. In
  // "[::1]:3478" the "]:" is at index 4, so the host is the three characters from index 1, "::1",
  // and the port starts at index 6.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The length and digit checks must come before std::stoul, which throws on text it cannot
  // convert. Five digits can still spell 99999, hence the last comparison.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return std::nullopt;
  }
  return std::pair{host, port};
}

// The port belonged to a socket that lives only for the probe, so just the address is worth
// keeping.
UdpEndpoint with_port_zero(UdpEndpoint endpoint) {
  endpoint.port(0);
  return endpoint;
}

}  // namespace

bool is_public_ipv6(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  // The mask keeps the top three bits, which must be 001, so first bytes 0x20 to 0x3f pass.
  // Link-local fe80:: gives 0xe0 and a v4-mapped address gives 0x00, and both are refused.
  return (address.to_v6().to_bytes()[0] & 0xe0) == 0x20;
}

std::string socket_address_text(const UdpEndpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

PublicIpv6Settings PublicIpv6Settings::production() {
  PublicIpv6Settings settings;
  settings.ice_servers = vmk_common::default_ice_servers();
  settings.probe_destination = UdpEndpoint(asio::ip::make_address("2001:4860:4860::8888"), 53);
  return settings;
}

// Owned jointly by the StunTask and the query's completion handler, so either may go first. The
// done flag carries the outcome; the timer only wakes a waiter.
struct StunTask::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool done = false;
};

asio::awaitable<void> StunTask::wait() {
  // Cancelling the timer wakes only a wait already in progress. Testing done first covers a query
  // that ended before wait() was called, which would otherwise sleep for good.
  while (!state_->done) {
    state_->timer.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    // A cancelled wait completes with an error, and redirect_error puts it into ec; without that
    // the normal wake-up would throw.
    co_await state_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::optional<UdpEndpoint> PublicIpv6Probe::address() {
  std::lock_guard lock(mutex_);
  return address_;
}

void PublicIpv6Probe::store(UdpEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  address_ = endpoint;
}

void PublicIpv6Probe::ipv6_probe_runtime() {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    VMK_ERROR(kTarget, "Failed building the Runtime");
    return;
  }
  asio::co_spawn(
      *runtime,
      [this]() -> asio::awaitable<void> {
        auto task = co_await detect_public_ipv6();
        // The query's own outcome is logged by the query.
        if (task) co_await task->wait();
      },
      [](std::exception_ptr e) {
        if (e) VMK_ERROR(kTarget, "IPv6 probe failed: {}", vmk_common::exception_text(e));
      });
  // Blocks the calling thread until the probe coroutine and the STUN query it spawned have ended.
  // Both use this object, which must live until then.
  runtime->run();
}

void PublicIpv6Probe::probe_locally(const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  asio::ip::udp::socket socket(executor);
  // Each step runs only if the ones before it succeeded, so the first failure stays in ec and is
  // reported once below.
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) socket.bind(UdpEndpoint(asio::ip::address_v6::any(), 0), ec);
  // A UDP connect only picks the route and the source address.
  if (!ec) socket.connect(settings_.probe_destination, ec);
  UdpEndpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) {
    VMK_WARN(kTarget, "Failed to bind IPv6 socket: {}", vmk_common::error_from_asio(ec).text);
    return;
  }
  // An address outside the public range is dropped quietly, and whatever was stored earlier stays.
  if (!is_public_ipv6(local.address())) return;
  local = with_port_zero(local);
  store(local);
  VMK_DEBUG(kTarget, "Found public IPv6 address locally: {}", socket_address_text(local));
}

asio::awaitable<std::optional<StunTask>> PublicIpv6Probe::detect_public_ipv6() {
  {
    // The lock has a block of its own because probe_locally calls store(), which takes the same
    // non-recursive mutex, and because no lock should be held while the coroutine is suspended.
    std::lock_guard lock(mutex_);
    const auto now = settings_.now();
    // A clock reading earlier than the last probe also counts as too soon, which keeps the
    // subtraction from going negative. With a 60-second limit, a probe at second 100 blocks one at
    // 159 and allows one at 160.
    if (last_probe_ && (now < *last_probe_ || now - *last_probe_ < settings_.rate_limit))
      co_return std::nullopt;
    // Stamped before any work is done, so a probe that fails uses up its interval too.
    last_probe_ = now;
  }
  const auto executor = co_await asio::this_coro::executor;
  probe_locally(executor);
  auto state = std::make_shared<StunTask::State>(executor);
  // The handler holds its own reference to the state, so the query can finish even if the caller
  // drops the StunTask. It sets done whether or not the query threw, or wait() would never return.
  asio::co_spawn(executor, query_stun_ipv6(), [state](std::exception_ptr e) {
    if (e) VMK_ERROR(kTarget, "STUN query failed: {}", vmk_common::exception_text(e));
    state->done = true;
    state->timer.cancel();
  });
  co_return StunTask(state);
}

asio::awaitable<Result<std::pair<std::string, UdpEndpoint>>> PublicIpv6Probe::stun_binding_ipv6(
    std::string server) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::ip::udp::socket socket(executor);
  // Opening and binding an IPv6 socket before the lookup lets a machine without IPv6 fail here,
  // with no name resolution spent.
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) socket.bind(UdpEndpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return std::unexpected(vmk_common::error_from_asio(ec));

  const auto parts = split_server(server);
  if (!parts) co_return vmk_common::fail(ErrorKind::InvalidInput, "invalid socket address: " + server);
  asio::ip::udp::resolver resolver(executor);
  const auto results =
      co_await resolver.async_resolve(parts->first, parts->second, asio::ip::resolver_base::numeric_service,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(vmk_common::error_from_asio(ec));
  // A name may resolve to both families; the first IPv6 entry is taken, and a name with IPv4
  // entries alone ends in NotFound.
  std::optional<UdpEndpoint> target;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v6()) {
      target = entry.endpoint();
      break;
    }
  }
  if (!target) {
    co_return vmk_common::fail(ErrorKind::NotFound, "Failed to resolve STUN ipv6 server address: " + server);
  }

  auto binding =
      vmk_common::stun_binding(std::move(socket), *target, settings_.software, settings_.stun_timing);
  auto mapped = co_await std::move(binding);
  if (!mapped) co_return std::unexpected(mapped.error());
  if (!mapped->address().is_v6()) {
    co_return vmk_common::fail(ErrorKind::InvalidData,
                               "STUN server returned non-IPv6 address: " + socket_address_text(*mapped));
  }
  co_return std::pair{std::move(server), *mapped};
}

// Asks all the configured STUN servers at once and keeps the first success it sees. It returns
// only after each request has reported back.
asio::awaitable<void> PublicIpv6Probe::query_stun_ipv6() {
  std::vector<std::string> servers;
  for (const auto& entry : settings_.ice_servers) {
    // The prefix is five characters long, so "stun:host:3478" becomes "host:3478". Entries with
    // another scheme are ignored.
    if (entry.starts_with("stun:")) servers.push_back(entry.substr(5));
  }
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + settings_.query_deadline;

  // Shared with the requests, whose completions may come after this coroutine has decided.
  struct Query {
    // Both vectors get their final size here and must not be resized later: each request's handler
    // is bound to a slot inside cancels and writes to its own index in results.
    explicit Query(const asio::any_io_executor& ex, std::size_t n) : wake(ex), results(n), cancels(n) {}
    asio::steady_timer wake;
    std::vector<std::optional<Result<std::pair<std::string, UdpEndpoint>>>> results;
    std::vector<asio::cancellation_signal> cancels;
    std::size_t running = 0;
    std::optional<Error> last_error;
  };
  auto query = std::make_shared<Query>(executor, servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ++query->running;
    asio::co_spawn(executor, stun_binding_ipv6(servers[i]),
                   asio::bind_cancellation_slot(
                       query->cancels[i].slot(),
                       [query, i](std::exception_ptr e, Result<std::pair<std::string, UdpEndpoint>> result) {
                         // An exception becomes a failed result, so every request fills its place
                         // and lowers the running count in the same way.
                         if (e) result = vmk_common::fail(ErrorKind::Other, vmk_common::exception_text(e));
                         if (!result) query->last_error = result.error();
                         query->results[i] = std::move(result);
                         --query->running;
                         // Wakes the query loop after each completion, so that it can look at the
                         // results again.
                         query->wake.cancel();
                       }));
  }

  std::optional<std::pair<std::string, UdpEndpoint>> found;
  while (true) {
    // Searched in server order, so if several answers are in by the time the loop wakes, the
    // earliest server in the settings wins.
    for (const auto& result : query->results) {
      if (result && *result) {
        found = **result;
        break;
      }
    }
    if (found) {
      const auto address = with_port_zero(found->second);
      store(address);
      VMK_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", found->first,
                socket_address_text(address));
      break;
    }
    // Tested after the search for a success, so a last request that succeeds is still used. With
    // no servers the count is 0 from the start and the loop ends without waiting.
    if (query->running == 0) {
      const std::string text = query->last_error ? query->last_error->text : "no STUN server";
      VMK_ERROR(kTarget, "Failed to get public IPv6 address: {}", text);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      VMK_WARN(kTarget, "No STUN server answered for IPv6 within {}ms", settings_.query_deadline.count());
      break;
    }
    // The wait ends at the deadline or when a handler cancels it. The code is ignored, because the
    // next pass tells the two apart from the results and the clock.
    query->wake.expires_at(deadline);
    boost::system::error_code ec;
    co_await query->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Abandon the others and let them finish, so nothing outlives the probe.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // A filled result means that request is over; only those still open are cancelled.
    if (!query->results[i]) query->cancels[i].emit(asio::cancellation_type::all);
  }
  // This wait has no deadline, since cancelled requests still run their handlers and those bring
  // the count to 0. An address that arrives during it is not stored.
  while (query->running > 0) {
    query->wake.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await query->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace korvane::common
