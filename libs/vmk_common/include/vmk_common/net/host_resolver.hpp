// Host name lookups of the transport layer, behind one seam: production uses the system resolver,
// tests answer with loopback addresses of their own and never reach the machine's resolver.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/tcp.hpp"

namespace vmk_common {

// "host:port" (also "[v6]:port") to addresses, in the resolver's order.
using HostResolver = std::function<boost::asio::awaitable<Result<std::vector<TcpEndpoint>>>(std::string)>;

// `target` through `resolver`, or through the system resolver when `resolver` is empty.
boost::asio::awaitable<Result<std::vector<TcpEndpoint>>> resolve_host(HostResolver resolver,
                                                                      std::string target);

}  // namespace vmk_common
