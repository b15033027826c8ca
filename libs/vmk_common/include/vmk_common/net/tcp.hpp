// The socket of every outgoing TCP connection of the transport layer. Included by network code only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vmk_common/error.hpp"

namespace vmk_common {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;
using TcpSocket = boost::asio::ip::tcp::socket;

// An unconnected, non-blocking, close-on-exec TCP socket bound to `address`, with SO_REUSEPORT and
// SO_REUSEADDR set so that several connections can leave from one fixed local address.
Result<TcpSocket> new_tcp_socket(const boost::asio::any_io_executor& executor, const TcpEndpoint& address);

// The unspecified address of `peer`'s family with port 0.
TcpEndpoint unspecified_address_for(const TcpEndpoint& peer);

// Linux has no SO_NOSIGPIPE: a write to a closed peer must not end the process. Sends use MSG_NOSIGNAL
// as well; this covers every other write. Called once at start-up.
void ignore_sigpipe();

}  // namespace vmk_common
