// The small interface through which the WebRTC transport drives a WebRTC stack: peer connections, data
// channels and their events. Implementations: webrtcbin (webrtc_gst.hpp) and an in-memory fake for
// tests. No stack headers appear here.
//
// Every event and completion may be called on any of the stack's own threads; the transport only posts
// them onward and never calls back into the stack from inside one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/webrtc.hpp"

namespace vmk_common {

enum class RtcPeerState : std::uint8_t {
  Unspecified,
  New,
  Connecting,
  Connected,
  Disconnected,
  Failed,
  Closed
};

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_state_text(RtcPeerState state);

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  // When not empty, candidates are gathered on exactly these IP addresses (text form).
  std::vector<std::string> local_addresses;
};

class RtcDataChannel {
 public:
  struct Events {
    std::function<void()> on_open;
    std::function<void()> on_close;
    std::function<void(std::string)> on_error;
    std::function<void(std::vector<std::uint8_t>)> on_message;
    std::function<void()> on_buffered_amount_low;
  };

  virtual ~RtcDataChannel() = default;

  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<std::uint32_t> max_retransmits() const = 0;
  virtual std::optional<std::uint32_t> max_packet_lifetime() const = 0;

  // Installs the event handlers. An open or close that happened before, and messages that arrived
  // before, are delivered at once from inside this call.
  virtual void set_events(Events events) = 0;
  // Sends one message; fails when the channel is not open or the stack refuses it.
  virtual Result<void> send(std::span<const std::uint8_t> message) = 0;
  // Bytes queued by send and not yet handed to the network.
  virtual std::uint64_t buffered_amount() const = 0;
  // Sets the level below which on_buffered_amount_low fires.
  virtual void set_buffered_amount_low_threshold(std::uint64_t bytes) = 0;
  // Starts closing; the remote gets its close event. Closing a closed channel does nothing.
  virtual Result<void> close() = 0;
};

class RtcPeerConnection {
 public:
  struct Events {
    std::function<void(RtcPeerState)> on_state;
    // A local candidate in SDP attribute form, or nullopt once gathering is complete.
    std::function<void(std::optional<std::string>)> on_ice_candidate;
    // A channel that the remote side opened.
    std::function<void(std::shared_ptr<RtcDataChannel>)> on_data_channel;
  };
  template <class T>
  using Done = std::function<void(Result<T>)>;

  virtual ~RtcPeerConnection() = default;

  // Ordered, fully reliable, negotiated in-band.
  virtual Result<std::shared_ptr<RtcDataChannel>> create_data_channel(std::string label) = 0;
  virtual void create_offer(Done<SessionDescription> done) = 0;
  virtual void create_answer(Done<SessionDescription> done) = 0;
  virtual void set_local_description(SessionDescription description, Done<void> done) = 0;
  virtual void set_remote_description(SessionDescription description, Done<void> done) = 0;
  // A remote candidate in SDP attribute form ("candidate:...").
  virtual Result<void> add_ice_candidate(std::string candidate) = 0;
  // Closes the channels (the remote sees them close), then the connection; on_state(Closed) follows
  // once. Blocks until done; never call it from inside an event.
  virtual Result<void> close() = 0;
};

class RtcStack {
 public:
  virtual ~RtcStack() = default;
  // `events` are installed before anything can fire.
  virtual Result<std::shared_ptr<RtcPeerConnection>> create_peer_connection(
      RtcConfiguration config, RtcPeerConnection::Events events) = 0;
  // A channel in the stack's default state that never opens: the answerer's slot before a remote
  // channel arrives.
  virtual std::shared_ptr<RtcDataChannel> placeholder_channel() = 0;
  // Applies the SCTP congestion-control switch, where the stack can.
  virtual void set_sctp_congestion_control_off(bool off) = 0;
};

}  // namespace vmk_common
