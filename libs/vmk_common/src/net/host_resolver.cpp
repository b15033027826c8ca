/*
 * Resolves "host:port" text to TCP endpoints, through the caller's resolver when one is given and
 * the system resolver otherwise. Failures come back as `Error` values, so callers need no
 * exception handling for a failed lookup.
 */
#include "vmk_common/net/host_resolver.hpp"

#include "vmk_common/net/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vmk_common {
namespace asio = boost::asio;

asio::awaitable<Result<std::vector<TcpEndpoint>>> resolve_host(HostResolver resolver, std::string target) {
  if (resolver) {
    auto lookup = resolver(std::move(target));
    co_return co_await std::move(lookup);
  }
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:443"
  // gives "[::1]" and "443", then "::1" without brackets.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) co_return fail(ErrorKind::InvalidInput, "invalid socket address");
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::tcp::resolver system(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const auto results =
      co_await system.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(error_from_asio(ec));
  std::vector<TcpEndpoint> out;
  for (const auto& entry : results)
    out.push_back(entry.endpoint());
  co_return out;
}

}  // namespace vmk_common
