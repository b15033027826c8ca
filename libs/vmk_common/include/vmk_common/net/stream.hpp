// TransportStream: one connected stream to a server over framed TCP (direct or through the configured
// proxy), WebSocket or a WebRTC data channel, and the operations that open it and move whole frames.
//
// Stream operations take the stream by reference: the caller owns it and awaits the call at once, and
// a non-const reference cannot bind to a temporary. A stream is driven by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/byte_stream.hpp"
#include "vmk_common/net/tcp.hpp"
#include "vmk_common/net/transport_environment.hpp"
#include "vmk_common/net/webrtc_transport.hpp"
#include "vmk_common/net/websocket.hpp"
#include "vmk_common/wire/bytes_codec.hpp"
#include "vmk_common/wire/bytes_mut.hpp"
#include "vmk_common/wire/frame_crypto.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"

namespace vmk_common {

// Frames of the length-prefixed codec over one TCP connection or proxy tunnel.
class TcpFramedStream {
 public:
  TcpFramedStream(std::unique_ptr<ByteStream> transport, TcpEndpoint local_addr);
  TcpFramedStream(TcpFramedStream&&) noexcept;
  TcpFramedStream& operator=(TcpFramedStream&&) noexcept;
  ~TcpFramedStream();  // closes the connection (and a proxy session)

  const TcpEndpoint& local_addr() const { return local_addr_; }
  BytesCodec codec;                           // no frame-length limit, length-prefixed
  std::optional<EncryptionState> encryption;  // installed by the key exchange
  std::uint64_t send_timeout_ms = 0;          // 0: sends have no deadline

  // Seals (once a key is installed), frames and writes one message. A send that runs out of time
  // ("deadline has elapsed") keeps its bytes going: they leave before the next send's.
  boost::asio::awaitable<Result<void>> send(std::vector<std::uint8_t> bytes);
  // The next frame, opened when a key is installed; nothing at the end of the stream or once
  // `deadline` passed. A read still running at the deadline is taken up by the next receive.
  boost::asio::awaitable<Result<std::optional<BytesMut>>> recv_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  void close();
  struct Io;
  std::unique_ptr<Io> io_;
  TcpEndpoint local_addr_;
  BytesMut read_buf_;
  BytesMut write_buf_;
  bool eof_seen_ = false;
  bool error_flag_ = false;
  bool ended_ = false;  // the connection closed inside a frame: every receive answers the end
};

class TransportStream {
 public:
  using Variant = std::variant<TcpFramedStream, WebSocketTransport, WebRtcTransport>;
  explicit TransportStream(TcpFramedStream s) : v(std::move(s)) {}
  explicit TransportStream(WebSocketTransport s) : v(std::move(s)) {}
  explicit TransportStream(WebRtcTransport s) : v(std::move(s)) {}

  TcpFramedStream* tcp() { return std::get_if<TcpFramedStream>(&v); }
  WebSocketTransport* websocket() { return std::get_if<WebSocketTransport>(&v); }
  WebRtcTransport* webrtc() { return std::get_if<WebRtcTransport>(&v); }
  // TCP: the local end (of the connection to the proxy, when proxied); none for the other variants.
  std::optional<TcpEndpoint> local_addr() const;

  Variant v;
};

// "host:port" from a host and a default port: text with a port stays, a bare IPv6 address gets
// brackets ("[::1]:21116").
std::string with_default_port(std::string_view host, std::int32_t port);

// "webrtc://..." opens WebRTC, a WebSocket URL (or a target "allow-websocket" turns into one) opens
// WebSocket, anything else TCP.
boost::asio::awaitable<Result<TransportStream>> connect_transport(TransportEnvironment env,
                                                                  std::string target,
                                                                  std::uint64_t timeout_ms);

// TCP through the configured proxy, else direct. `local` is the address to bind to.
boost::asio::awaitable<Result<TransportStream>> connect_tcp(TransportEnvironment env, std::string target,
                                                            std::optional<TcpEndpoint> local,
                                                            std::uint64_t timeout_ms);

// The direct connection: each resolved address in turn, each under a fresh deadline of `timeout_ms`.
using TcpTarget = std::variant<std::string, TcpEndpoint>;
boost::asio::awaitable<Result<TransportStream>> tcp_connect_timeout(TransportEnvironment env,
                                                                    TcpTarget target,
                                                                    std::optional<TcpEndpoint> local,
                                                                    std::uint64_t timeout_ms);

boost::asio::awaitable<Result<void>> tcp_send(TcpFramedStream& stream, std::vector<std::uint8_t> bytes);
// The next frame without a deadline; nothing at a clean end of stream.
boost::asio::awaitable<Result<std::optional<BytesMut>>> tcp_recv(TcpFramedStream& stream);

// Serialises the message and sends it as one frame.
boost::asio::awaitable<Result<void>> stream_send(TransportStream& stream, protos::RendezvousMessage message);
// The next frame; nothing at the end of the stream.
boost::asio::awaitable<Result<std::optional<BytesMut>>> stream_next(TransportStream& stream);
// As stream_next; nothing as well when `timeout_ms` passes first. Nothing received is lost by a timeout.
boost::asio::awaitable<Result<std::optional<BytesMut>>> stream_next_timeout(TransportStream& stream,
                                                                            std::uint64_t timeout_ms);

// Installs session encryption as the exchange's version says: 0 one key both ways, 1 two derived
// direction keys. `role` 1 is the client. The key is wiped on every path.
Result<void> set_stream_key(TransportStream& stream, SecretBytes key, std::int32_t role,
                            const KeyExchangeTranscript& transcript);

}  // namespace vmk_common
