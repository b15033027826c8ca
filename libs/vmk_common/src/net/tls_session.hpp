// The TLS session inside a byte stream made by tls_client_handshake, for code that speaks its own
// protocol over it (the WebSocket client).
#pragma once

#include <boost/asio/ssl/stream.hpp>

#include "vmk_common/net/byte_stream.hpp"

namespace vmk_common {

// Nothing when `stream` is no TLS session.
boost::asio::ssl::stream<TcpSocket>* tls_session_of(ByteStream& stream);

}  // namespace vmk_common
