// The WebRTC transport: one ordered, reliable data channel of a peer connection used as a message
// stream. Messages are cut into fragments of at most 60 000 bytes behind a one-byte header and joined
// again on receipt.
//
// One WebRtcTransports object owns what the transports of a process share: the "webrtc-io" runtime
// (2 threads, started on the first set-up) that runs every set-up, event and close, the session registry
// `webrtc_sessions` under `webrtc_peer_lock`, which also serialises the hand-over of sessions with the
// close of abandoned ones, and the environment the set-ups read. Each session runs its events on one
// strand of that runtime.
//
// Lifetime: WebRtcTransport values are the owning handles of a session (copies count, moves do not).
// When the last handle goes and the session is not retained, its peer connection is closed. An answerer
// that a caller claimed is retained: it stays for the same remote offer to be answered again, and ends
// when its peer connection fails or closes, when it is replaced, or when its channel closes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/webrtc.hpp"
#include "vmk_common/wire/bytes_mut.hpp"

namespace vmk_common {

class RtcStack;
class ThreadStarter;
class WebRtcCore;
struct WebRtcSession;

// What a set-up uses from the rest of the process.
struct WebRtcEnvironment {
  std::shared_ptr<RtcStack> stack;
  std::function<std::string(std::string_view)> get_option;
  // The local addresses candidates may use, already passed through webrtc_address_filter.
  std::function<std::vector<std::string>()> local_addresses;
};

// The interface addresses of this machine that pass webrtc_address_filter, as text.
std::vector<std::string> webrtc_local_addresses();

enum class WebRtcRole : std::uint8_t { Offerer, Answerer };

class WebRtcTransport {
 public:
  explicit WebRtcTransport(std::shared_ptr<WebRtcSession> session);
  WebRtcTransport(const WebRtcTransport& other);
  WebRtcTransport(WebRtcTransport&& other) noexcept;
  WebRtcTransport& operator=(const WebRtcTransport& other);
  WebRtcTransport& operator=(WebRtcTransport&& other) noexcept;
  ~WebRtcTransport();

  // Sends one message. The transport's time limit T (ms, 0 = none) bounds the wait for the channel to
  // open, the wait for the send lock and the writing of the fragments, each on its own.
  boost::asio::awaitable<Result<void>> send(std::vector<std::uint8_t> message);
  // The next whole message; nothing when the channel ended.
  boost::asio::awaitable<Result<std::optional<BytesMut>>> next();
  // As next(), giving nothing when `timeout_ms` passes first; a partly received message is kept for
  // the next call.
  boost::asio::awaitable<Result<std::optional<BytesMut>>> next_timeout(std::uint64_t timeout_ms);
  // Until the data channel is open; "WebRTC connection closed: " + reason once the connection ended.
  boost::asio::awaitable<Result<void>> wait_connected();
  // The next local ICE candidate as JSON text; nothing once gathering completed or the connection ended.
  boost::asio::awaitable<std::optional<std::string>> next_local_candidate();

  // The "webrtc://" text of the local description, for the peer.
  const std::string& local_endpoint() const;
  const std::string& session_key() const { return session_key_; }
  WebRtcRole role() const;
  bool relay_only() const;
  std::uint64_t send_timeout_ms() const;
  std::uint64_t received_bytes() const;
  // Set by the key exchange: WebRTC frames are not sealed, the stream is only marked secured.
  void set_key_exchange_done();
  bool key_exchange_done() const;
  bool same_session(const WebRtcTransport& other) const { return session_ == other.session_; }

  const std::shared_ptr<WebRtcSession>& session() const { return session_; }

 private:
  void release();

  std::shared_ptr<WebRtcSession> session_;
  std::string session_key_;
};

// What a set-up hands over: one owning handle, or none.
class WebRtcHandoff {
 public:
  WebRtcHandoff() = default;
  explicit WebRtcHandoff(WebRtcTransport transport) : transport_(std::move(transport)) {}
  // Takes the handle; an answerer's claim retains its session.
  std::optional<WebRtcTransport> claim();

 private:
  std::optional<WebRtcTransport> transport_;
};

// The runtime, the session registry and the environment of a process's WebRTC transports. The service
// builds one and keeps it for the run; tests build one per test.
class WebRtcTransports {
 public:
  // `threads` starts the two "webrtc-io" threads on the first set-up and outlives this object.
  WebRtcTransports(WebRtcEnvironment environment, ThreadStarter& threads);
  // Stops the runtime and waits for its threads, then closes the peers of the sessions the registry
  // holds. Handles kept elsewhere stay safe to use and drop; their operations then fail. Never called
  // on the runtime's own threads.
  ~WebRtcTransports();
  WebRtcTransports(const WebRtcTransports&) = delete;
  WebRtcTransports& operator=(const WebRtcTransports&) = delete;

  // Opens the WebRTC stream of a "webrtc://" target: "webrtc://" alone makes the local offer, a remote
  // offer is answered. Returns once the local description is set; `timeout_ms` becomes the send limit.
  boost::asio::awaitable<Result<WebRtcTransport>> connect_webrtc(std::string target, std::uint64_t timeout_ms,
                                                                 bool relay_only);
  // The set-up itself; runs only on the "webrtc-io" runtime.
  boost::asio::awaitable<Result<WebRtcHandoff>> webrtc_setup(std::string target, std::uint64_t timeout_ms,
                                                             bool relay_only);

  // The SCTP congestion-control switch as the last set-up wrote it (true: congestion control off).
  bool webrtc_sctp_congestion_control_off() const;

  // --- Used only by tests: look into the registry.
  std::vector<std::string> webrtc_registry_keys() const;
  bool webrtc_registry_holds(const WebRtcTransport& transport) const;

 private:
  std::shared_ptr<WebRtcCore> core_;  // shared with the sessions, which may outlive this object
};

// The service's WebRTC transports: webrtcbin, the option lookup `get_option` and the machine's
// interfaces, with `threads` starting the runtime.
std::unique_ptr<WebRtcTransports> make_production_webrtc(
    ThreadStarter& threads, std::function<std::string(std::string_view)> get_option);

// --- Used only by tests: apply the peer's answer and candidates, and wait for a session's queued
// events.
boost::asio::awaitable<Result<void>> webrtc_set_remote_description(WebRtcTransport transport,
                                                                   std::string endpoint);
boost::asio::awaitable<Result<void>> webrtc_add_remote_candidate(WebRtcTransport transport,
                                                                 std::string candidate_json);
// Runs after every event queued on the session so far.
boost::asio::awaitable<void> webrtc_flush_events(WebRtcTransport transport);
bool webrtc_session_abandoned(const std::shared_ptr<WebRtcSession>& session);
std::uint64_t webrtc_handle_count(const WebRtcTransport& transport);
// Set before the first receive.
void webrtc_set_max_frame_size(const WebRtcTransport& transport, std::size_t size);

}  // namespace vmk_common
