// The rendezvous protocol over WebSocket: one binary message carries one frame, sealed once a session
// key is installed. Connections go straight to the server (no proxy), over plain TCP or one of the two
// TLS flavours, walking the TLS fallback chain and remembering what worked. Log target:
// "vmk_common::websocket". Beast stays inside websocket.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/tcp.hpp"
#include "vmk_common/net/tls.hpp"
#include "vmk_common/net/transport_environment.hpp"
#include "vmk_common/wire/bytes_mut.hpp"
#include "vmk_common/wire/frame_crypto.hpp"

namespace vmk_common {

// Largest incoming message.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024 * 1024;

// An open client WebSocket after its opening handshake.
class WebSocketConnection;

class WebSocketTransport {
 public:
  WebSocketTransport(std::shared_ptr<WebSocketConnection> connection, TcpEndpoint peer_addr,
                     std::uint64_t send_timeout_ms);
  WebSocketTransport(WebSocketTransport&&) noexcept;
  WebSocketTransport& operator=(WebSocketTransport&&) noexcept;
  ~WebSocketTransport();  // closes the connection

  const TcpEndpoint& peer_addr() const { return peer_addr_; }
  std::optional<EncryptionState> encryption;
  std::uint64_t send_timeout_ms = 0;  // 0: no deadline

  // Both take the transport exclusively; a send or receive that ran out of time left its operation
  // running, and the next call of the same kind waits for it first.
  boost::asio::awaitable<Result<void>> send(std::vector<std::uint8_t> bytes);
  // A frame, or nothing once the connection ended or `deadline` passed.
  boost::asio::awaitable<Result<std::optional<BytesMut>>> recv_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  struct Pending;
  std::shared_ptr<WebSocketConnection> connection_;
  std::unique_ptr<Pending> pending_;
  TcpEndpoint peer_addr_;
  bool ended_ = false;
};

// The payload of the one binary message that carries `bytes`: sealed with the next send counter once
// encryption is on, else `bytes` themselves.
std::vector<std::uint8_t> websocket_outgoing_frame(std::vector<std::uint8_t> bytes,
                                                   std::optional<EncryptionState>& encryption);
// The frame of one received data message (`text` for a text message). Once encryption is on, text is
// refused (InvalidData) and a binary payload is opened in place ("decryption error" when it does not open).
Result<BytesMut> websocket_message_frame(BytesMut payload, bool text,
                                         std::optional<EncryptionState>& encryption);

// "host:port" or "[v6]:port" with a port above 0.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text);

// The WebSocket URL of a rendezvous or relay target when "allow-websocket" is "Y", else the target.
std::string websocket_url(std::string_view target, const TransportEnvironment& env);

// One connect attempt and, on failure, the next step of the TLS fallback chain. `memory` outlives the call.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> connect_websocket_attempt(
    std::string url, std::uint64_t deadline_ms, TlsType flavour, std::optional<bool> accept_invalid,
    std::optional<bool> initial_accept_invalid, bool from_memory, TlsFallbackMemory* memory);

// Starts the chain from the fallback memory and wraps the connection.
boost::asio::awaitable<Result<WebSocketTransport>> connect_websocket(std::string url,
                                                                     std::uint64_t timeout_ms,
                                                                     TlsFallbackMemory* memory);

boost::asio::awaitable<Result<void>> websocket_send(WebSocketTransport& transport,
                                                    std::vector<std::uint8_t> bytes);
// The next frame; nothing once the connection ended.
boost::asio::awaitable<Result<std::optional<BytesMut>>> websocket_recv(WebSocketTransport& transport);

}  // namespace vmk_common
