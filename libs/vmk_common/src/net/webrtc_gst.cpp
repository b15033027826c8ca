/*
 * Runs WebRTC peer connections and data channels on GStreamer's webrtcbin element, one pipeline
 * per peer. Signals from GStreamer enter through free functions, which find a mutex-guarded hub in
 * their closure data and pass the event to the callbacks stored there. The closures share
 * ownership of the hub with the wrapper objects, so a signal that comes late still has valid state
 * to work on. Requests travel the other way as action signals, and promises carry the results of
 * descriptions back to the caller's done function. A peer has to close its channels before its
 * pipeline stops.
 */
#include "vmk_common/net/webrtc_gst.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "vmk_common/log/log.hpp"
#include "vmk_common/log/log_setup.hpp"

namespace vmk_common {
namespace {

constexpr std::string_view gst_target = log_targets::webrtc;

// Can be called before each peer is built: call_once lets one caller run gst_init and makes
// concurrent callers wait until it has finished.
void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Takes ownership of the error: the message is copied out first, then the error is freed. The
// caller must not use the pointer afterwards. A null error or message gives "unknown error".
std::string take_gerror(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Unreserved characters stay, everything else of the user information is percent-encoded.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The character has to be unsigned: a byte of 0x80 or more held in a signed char would be
  // negative and make c >> 4 index before the hex table.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low half: '@' is 0x40 and becomes %40, ':' is 0x3A and becomes %3A.
      // This keeps a user name from being split at the separators of the URL.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A shared_ptr handed to a GObject signal closure; the closure's destroy notify releases it, so the
// target outlives every emission.
template <class T>
gpointer closure_ref(const std::shared_ptr<T>& target) {
  // The closure data is one plain pointer, so a counted reference needs a shared_ptr of its own on
  // the heap. Each call must be matched by one closure_unref with the same T.
  return new std::shared_ptr<T>(target);
}
template <class T>
void closure_unref(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(data);
}
template <class T>
T& closure_target(gpointer data) {
  // Two dereferences: the first reaches the heap-held shared_ptr, the second its target. T must be
  // the type given to closure_ref, since the void pointer carries no type to check.
  return **static_cast<std::shared_ptr<T>*>(data);
}

// --- Data channels

// Events of one channel, connected when the channel first appears: an open, close or message that
// comes before the transport installs its handlers is kept and delivered then.
struct ChannelHub {
  // Held while callbacks run, so live signals cannot interleave with the replay in set_events. It
  // is not recursive: a callback must not call set_events on its own channel.
  std::mutex mutex;
  RtcDataChannel::Events events;
  // Set once by set_events and not cleared again. Until then messages and errors are queued;
  // afterwards they go straight to the callbacks, or are dropped if that callback is empty.
  bool installed = false;
  bool opened = false;
  bool closed = false;
  // Messages in order of arrival, both binary and text ones, since text is turned into bytes
  // before it gets here.
  std::vector<std::vector<std::uint8_t>> pending;
  std::vector<std::string> pending_errors;
};

void hub_open(GstWebRTCDataChannel*, gpointer data) {
  auto& hub = closure_target<ChannelHub>(data);
  std::lock_guard lock(hub.mutex);
  // The constructor may already have recorded the open state, and this signal can still follow.
  // The flag keeps on_open from being called twice.
  if (hub.opened) return;
  hub.opened = true;
  if (hub.installed && hub.events.on_open) hub.events.on_open();
}

void hub_close(GstWebRTCDataChannel*, gpointer data) {
  auto& hub = closure_target<ChannelHub>(data);
  std::lock_guard lock(hub.mutex);
  if (hub.closed) return;
  hub.closed = true;
  if (hub.installed && hub.events.on_close) hub.events.on_close();
}

void hub_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  auto& hub = closure_target<ChannelHub>(data);
  // The signal's error belongs to the emitter, so the text is copied here and the error is not
  // freed, unlike in take_gerror.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  std::lock_guard lock(hub.mutex);
  if (!hub.installed) {
    hub.pending_errors.push_back(std::move(text));
  } else if (hub.events.on_error) {
    hub.events.on_error(std::move(text));
  }
}

void hub_message(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto& hub = closure_target<ChannelHub>(data);
  gsize size = 0;
  const auto* ptr =
      static_cast<const std::uint8_t*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
  // With null bytes the pointer is null and size stays 0, which yields a valid empty message. The
  // copy is made before the lock is taken, so a large message does not lengthen the locked
  // section.
  std::vector<std::uint8_t> message(ptr, ptr + size);
  std::lock_guard lock(hub.mutex);
  if (!hub.installed) {
    hub.pending.push_back(std::move(message));
  } else if (hub.events.on_message) {
    hub.events.on_message(std::move(message));
  }
}

// Wraps the text in bytes and reuses hub_message, so receivers cannot tell text from binary
// messages. The terminating zero is not counted, and null text arrives as an empty message.
void hub_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
  GBytes* bytes = g_bytes_new(text, text != nullptr ? std::strlen(text) : 0);
  hub_message(channel, bytes, data);
  g_bytes_unref(bytes);
}

void hub_low(GstWebRTCDataChannel*, gpointer data) {
  auto& hub = closure_target<ChannelHub>(data);
  std::lock_guard lock(hub.mutex);
  // Not remembered when no handlers are installed, unlike open, close, messages and errors: a
  // sender that starts later can read buffered_amount itself.
  if (hub.installed && hub.events.on_buffered_amount_low) hub.events.on_buffered_amount_low();
}

class GstChannel final : public RtcDataChannel {
 public:
  // Connects the signals at once; call it inside the callback that announced the channel.
  explicit GstChannel(GstWebRTCDataChannel* channel)
      : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), hub_(std::make_shared<ChannelHub>()) {
    // The signals are connected before the ready state is read below. In the opposite order, a
    // channel that opened between the two steps would be missed by both.
    connect("on-open", G_CALLBACK(hub_open));
    connect("on-close", G_CALLBACK(hub_close));
    connect("on-error", G_CALLBACK(hub_error));
    connect("on-message-data", G_CALLBACK(hub_message));
    connect("on-message-string", G_CALLBACK(hub_message_string));
    connect("on-buffered-amount-low", G_CALLBACK(hub_low));
    // Already open when it arrived.
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      std::lock_guard lock(hub_->mutex);
      // Only the flag is set: no handlers can be installed during construction, so set_events
      // reports the open later.
      hub_->opened = true;
    }
  }
  // The hub stays with the signal closures, so a late emission finds it alive.
  ~GstChannel() override { gst_object_unref(channel_); }

  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    std::string out = label != nullptr ? label : "";
    // g_object_get returned a newly allocated copy of the string, which is ours to free; g_free
    // accepts null.
    g_free(label);
    return out;
  }
  bool ordered() const override {
    gboolean ordered = TRUE;
    g_object_get(channel_, "ordered", &ordered, nullptr);
    return ordered != FALSE;
  }
  std::optional<std::uint32_t> max_retransmits() const override { return int_property("max-retransmits"); }
  std::optional<std::uint32_t> max_packet_lifetime() const override {
    return int_property("max-packet-lifetime");
  }

  // Installs the handlers and replays what came earlier, all under one lock: open first, then
  // messages, then errors, then close. A channel that opened, received two messages and closed
  // beforehand thus still delivers them in a sensible order, and a new message has to wait until
  // the queue is drained.
  void set_events(Events events) override {
    std::lock_guard lock(hub_->mutex);
    hub_->events = std::move(events);
    hub_->installed = true;
    if (hub_->opened && hub_->events.on_open) hub_->events.on_open();
    for (auto& m : hub_->pending)
      if (hub_->events.on_message) hub_->events.on_message(std::move(m));
    hub_->pending.clear();
    for (auto& e : hub_->pending_errors)
      if (hub_->events.on_error) hub_->events.on_error(std::move(e));
    hub_->pending_errors.clear();
    if (hub_->closed && hub_->events.on_close) hub_->events.on_close();
  }

  Result<void> send(std::span<const std::uint8_t> message) override {
    // g_bytes_new copies the data, so the caller's span need not outlive this call.
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
    // A refused send is reported as BrokenPipe with GStreamer's own text; take_gerror frees the
    // error.
    if (!ok) return fail(ErrorKind::BrokenPipe, take_gerror(error));
    return {};
  }
  std::uint64_t buffered_amount() const override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override {
    g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
  }
  // Starts the close and returns without waiting for it. Calling it again while the channel is
  // closing or closed does nothing, and GstPeer::close waits for the final state itself.
  Result<void> close() override {
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING)
      return {};
    gst_webrtc_data_channel_close(channel_);
    return {};
  }

  GstWebRTCDataChannel* raw() const { return channel_; }

 private:
  void connect(const char* signal, GCallback callback) {
    // Every connection gets its own reference to the hub, so six signals mean six references, each
    // released by closure_unref when its closure goes away.
    g_signal_connect_data(channel_, signal, callback, closure_ref(hub_), closure_unref<ChannelHub>,
                          GConnectFlags{});
  }
  std::optional<std::uint32_t> int_property(const char* name) const {
    // A negative value means the limit is not set and becomes nullopt. Zero is a real limit, for
    // example no retransmissions at all, and is returned as 0.
    gint value = -1;
    g_object_get(channel_, name, &value, nullptr);
    if (value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }

  // Holds one reference, taken in the constructor and given back in the destructor.
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<ChannelHub> hub_;
};

// The answerer's slot before a remote channel arrives: never opens.
class PlaceholderChannel final : public RtcDataChannel {
 public:
  std::string label() const override { return {}; }
  bool ordered() const override { return true; }
  std::optional<std::uint32_t> max_retransmits() const override { return std::nullopt; }
  std::optional<std::uint32_t> max_packet_lifetime() const override { return std::nullopt; }
  void set_events(Events) override {}
  Result<void> send(std::span<const std::uint8_t>) override {
    // Sending fails rather than queueing, because nothing would ever move a queued message to the
    // real channel.
    return fail(ErrorKind::NotConnected, "data channel is not open");
  }
  std::uint64_t buffered_amount() const override { return 0; }
  void set_buffered_amount_low_threshold(std::uint64_t) override {}
  Result<void> close() override { return {}; }
};

// --- Peer connections

struct PeerHub {
  // Guards everything below and is held while the signal handlers run callbacks. Those callbacks
  // must not directly call close() or create_data_channel() on the same peer, since both lock it
  // again.
  std::mutex mutex;
  RtcPeerConnection::Events events;
  // Makes the end-of-candidates report happen once and stops any candidate from being passed on
  // after it.
  bool gathering_done = false;
  bool closed = false;  // after close(): the stack's own state reports are no longer passed on
  // Local and remote channels alike, kept so that close() can shut each one down. close() empties
  // the list at the end.
  std::vector<std::shared_ptr<GstChannel>> channels;
};

RtcPeerState map_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return RtcPeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return RtcPeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return RtcPeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return RtcPeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return RtcPeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return RtcPeerState::Closed;
  }
  // No default case above, so the compiler can warn about a new enumerator; a value outside the
  // list ends up here.
  return RtcPeerState::Unspecified;
}

void peer_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto& hub = closure_target<PeerHub>(data);
  std::lock_guard lock(hub.mutex);
  // The end marker is sent as nullopt, so a null candidate is dropped here rather than mistaken
  // for it, and nothing may follow once gathering is done.
  if (hub.gathering_done || hub.closed || candidate == nullptr) return;
  if (hub.events.on_ice_candidate) hub.events.on_ice_candidate(std::string(candidate));
}

// A property notification carries no value, so the state is read back from the element. It does so
// before taking the hub lock, which keeps the property read out of the locked section.
void peer_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& hub = closure_target<PeerHub>(data);
  GstWebRTCICEGatheringState state{};
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  // No empty candidate marks the end: the complete state does.
  std::lock_guard lock(hub.mutex);
  if (hub.gathering_done) return;
  hub.gathering_done = true;
  if (!hub.closed && hub.events.on_ice_candidate) hub.events.on_ice_candidate(std::nullopt);
}

void peer_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& hub = closure_target<PeerHub>(data);
  GstWebRTCPeerConnectionState state{};
  g_object_get(webrtc, "connection-state", &state, nullptr);
  std::lock_guard lock(hub.mutex);
  // close() reports Closed itself after the pipeline has stopped. Without this check the listener
  // could also see states from the shutdown.
  if (hub.closed) return;
  if (hub.events.on_state) hub.events.on_state(map_state(state));
}

void peer_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& hub = closure_target<PeerHub>(data);
  // Connected here, synchronously, so no open or message of the channel is missed.
  auto wrapped = std::make_shared<GstChannel>(channel);
  std::lock_guard lock(hub.mutex);
  // Stored even when no on_data_channel callback is set, so that the hub still owns the wrapper
  // and close() can reach the channel.
  hub.channels.push_back(wrapped);
  if (hub.events.on_data_channel) hub.events.on_data_channel(wrapped);
}

// Runs in the thread that posts the message, so errors are logged without a main loop to read the
// bus.
GstBusSyncReply bus_sync(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    VMK_ERROR(gst_target, "webrtcbin error: {}", take_gerror(error));
    g_free(debug);
  }
  // Dropping each message keeps the bus queue from growing, as nothing takes messages off it. With
  // a drop reply the handler has to release the message.
  return GST_BUS_DROP;
}

GstWebRTCSDPType sdp_type(SdpType type) {
  switch (type) {
    case SdpType::Offer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Pranswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    case SdpType::Unspecified:
      break;
  }
  // Unspecified is treated as an offer.
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

// Travels with the promise as its user data. The promise's destroy notify deletes it, so
// description_reply must not.
struct DescriptionReply {
  const char* field;
  SdpType type;
  RtcPeerConnection::Done<SessionDescription> done;
};

// Promise replies arrive on webrtcbin's thread; they only hand the result on.
void description_reply(GstPromise* promise, gpointer data) {
  auto* reply = static_cast<DescriptionReply*>(data);
  const GstStructure* s = gst_promise_get_reply(promise);
  // A promise that was interrupted or expired has no reply structure. Each path through this
  // function calls done exactly once, so the caller is not left waiting.
  if (s == nullptr) {
    reply->done(fail(ErrorKind::Other, "WebRTC stack gave no description"));
    return;
  }
  if (gst_structure_has_field(s, "error")) {
    GError* error = nullptr;
    // gst_structure_get hands out a copy of the error, so take_gerror may free it while the
    // promise keeps its own.
    gst_structure_get(s, "error", G_TYPE_ERROR, &error, nullptr);
    reply->done(fail(ErrorKind::Other, take_gerror(error)));
    return;
  }
  GstWebRTCSessionDescription* description = nullptr;
  gst_structure_get(s, reply->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  if (description == nullptr) {
    reply->done(fail(ErrorKind::Other, "WebRTC stack gave no description"));
    return;
  }
  gchar* text = gst_sdp_message_as_text(description->sdp);
  SessionDescription out{reply->type, text != nullptr ? text : ""};
  g_free(text);
  // The description obtained from the structure is also a copy. Its SDP has been turned into text
  // by now and can be freed with it.
  gst_webrtc_session_description_free(description);
  reply->done(std::move(out));
}

void void_reply(GstPromise* promise, gpointer data) {
  auto& done = *static_cast<RtcPeerConnection::Done<void>*>(data);
  const GstStructure* s = gst_promise_get_reply(promise);
  // Unlike a description, setting one has no value to return: a reply without an error field, or
  // no reply structure at all, counts as success.
  if (s != nullptr && gst_structure_has_field(s, "error")) {
    GError* error = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &error, nullptr);
    done(fail(ErrorKind::Other, take_gerror(error)));
    return;
  }
  done(Result<void>{});
}

class GstPeer final : public RtcPeerConnection {
 public:
  // Takes over the caller's pipeline reference. The webrtc pointer is only borrowed: the pipeline
  // owns the element, so it stays valid as long as pipeline_ does.
  GstPeer(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<PeerHub> hub)
      : pipeline_(pipeline), webrtc_(webrtc), hub_(std::move(hub)) {}
  ~GstPeer() override {
    (void)close();  // a failure here has no one left to tell
    // Must follow close(): an element has to be in the NULL state before its last reference is
    // dropped.
    gst_object_unref(pipeline_);
  }

  Result<std::shared_ptr<RtcDataChannel>> create_data_channel(std::string label) override {
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
    if (channel == nullptr) return fail(ErrorKind::Other, "webrtcbin could not create data channel " + label);
    auto wrapped = std::make_shared<GstChannel>(channel);
    // The emission returned a reference of its own and GstChannel took another, so the first one
    // is released here.
    gst_object_unref(channel);
    std::lock_guard lock(hub_->mutex);
    hub_->channels.push_back(wrapped);
    return std::shared_ptr<RtcDataChannel>(wrapped);
  }

  void create_offer(Done<SessionDescription> done) override {
    describe("create-offer", "offer", SdpType::Offer, std::move(done));
  }
  void create_answer(Done<SessionDescription> done) override {
    describe("create-answer", "answer", SdpType::Answer, std::move(done));
  }
  void set_local_description(SessionDescription description, Done<void> done) override {
    apply("set-local-description", description, std::move(done));
  }
  void set_remote_description(SessionDescription description, Done<void> done) override {
    apply("set-remote-description", description, std::move(done));
  }

  Result<void> add_ice_candidate(std::string candidate) override {
    // Index 0 is the media line the candidate belongs to. The signal returns nothing, so success
    // here only means that the candidate was handed over.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
    return {};
  }

  Result<void> close() override {
    std::vector<std::shared_ptr<GstChannel>> channels;
    {
      std::lock_guard lock(hub_->mutex);
      // Makes close() safe to repeat: the destructor calls it again after an explicit close, and
      // Closed is still reported once.
      if (hub_->closed) return {};
      hub_->closed = true;
      // Worked on as a copy, so the lock is free during the wait and the pipeline stop, when
      // signal handlers may need it.
      channels = hub_->channels;
    }
    // The NULL state neither tells the remote nor reports "closed": close the channels first, give
    // their close a moment to leave, then stop, then report closed once.
    for (const auto& channel : channels)
      (void)channel->close();  // closing never fails here
    // One deadline shared by all channels, not 500 ms for each. If the first uses 400 ms, the rest
    // have 100 ms between them, and after that the pipeline stops whatever their state.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (const auto& channel : channels) {
      while (std::chrono::steady_clock::now() < until) {
        GstWebRTCDataChannelState state{};
        g_object_get(channel->raw(), "ready-state", &state, nullptr);
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    const GstStateChangeReturn ret = gst_element_set_state(pipeline_, GST_STATE_NULL);
    RtcPeerConnection::Events events;
    {
      std::lock_guard lock(hub_->mutex);
      // Copied so that the Closed report below runs without the lock; that callback may then call
      // back into this peer.
      events = hub_->events;
      hub_->channels.clear();
    }
    if (events.on_state) events.on_state(RtcPeerState::Closed);
    // Checked only after the report, so the listener learns of the close even when stopping
    // failed.
    if (ret == GST_STATE_CHANGE_FAILURE) return fail(ErrorKind::Other, "webrtcbin pipeline did not stop");
    return {};
  }

 private:
  // Shared path of offer and answer: action names the signal to emit, field the entry of the reply
  // that holds the result. The two must match, as "create-offer" answers in "offer".
  void describe(const char* action, const char* field, SdpType type, Done<SessionDescription> done) {
    auto* reply = new DescriptionReply{field, type, std::move(done)};
    GstPromise* promise = gst_promise_new_with_change_func(
        description_reply, reply, [](gpointer data) { delete static_cast<DescriptionReply*>(data); });
    g_signal_emit_by_name(webrtc_, action, nullptr, promise);
    // Drops only our own reference. webrtcbin keeps one until it has replied, and the last release
    // deletes the reply object.
    gst_promise_unref(promise);
  }

  void apply(const char* action, const SessionDescription& description, Done<void> done) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(description.sdp.data()),
                                     static_cast<guint>(description.sdp.size()), sdp) != GST_SDP_OK) {
      gst_sdp_message_free(sdp);
      // done is called directly on the caller's thread here, before apply returns. On the normal
      // path it is called from void_reply.
      done(fail(ErrorKind::InvalidData, "SDP could not be parsed"));
      return;
    }
    // The new description takes over sdp, so freeing desc below frees both. Only the parse failure
    // above has to free sdp by itself.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(sdp_type(description.type), sdp);
    auto* callback = new Done<void>(std::move(done));
    GstPromise* promise = gst_promise_new_with_change_func(
        void_reply, callback, [](gpointer data) { delete static_cast<Done<void>*>(data); });
    g_signal_emit_by_name(webrtc_, action, desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
  }

  GstElement* pipeline_;
  GstElement* webrtc_;
  std::shared_ptr<PeerHub> hub_;
};

class GstStack final : public RtcStack {
 public:
  Result<std::shared_ptr<RtcPeerConnection>> create_peer_connection(
      RtcConfiguration config, RtcPeerConnection::Events events) override {
    ensure_gst();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtc == nullptr) {
      // Either one may have been created without the other, for instance when the plugin holding
      // webrtcbin is not installed, so each is released on its own.
      if (pipeline != nullptr) gst_object_unref(pipeline);
      if (webrtc != nullptr) gst_object_unref(webrtc);
      return fail(ErrorKind::Other, "webrtcbin is not available");
    }
    // The bin takes ownership of webrtc, so from here on releasing the pipeline is enough.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, bus_sync, nullptr, nullptr);
    gst_object_unref(bus);

    // webrtcbin takes one STUN server: the first "stun:" URL ("stuns:" it cannot use).
    bool have_stun = false;
    for (const auto& server : config.ice_servers) {
      for (const auto& url : server.urls) {
        if (!have_stun && url.starts_with("stun:")) {
          const std::string stun = "stun://" + url.substr(5);
          g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
          have_stun = true;
        } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
          const auto colon = url.find(':');
          const std::string turn = url.substr(0, colon) + "://" + percent_encode(server.username) + ":" +
                                   percent_encode(server.credential) + "@" + url.substr(colon + 1);
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
          if (!added) VMK_WARN(webrtc_log_target, "TURN server {} was not accepted", url);
        }
      }
    }
    if (config.relay_only)
      g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

    // Any local address given turns the agent's own discovery off, so each allowed one is named.
    if (!config.local_addresses.empty()) {
      // g_object_get returns a new reference to the agent, which is released after the loop.
      GstWebRTCICE* ice = nullptr;
      g_object_get(webrtc, "ice-agent", &ice, nullptr);
      if (ice != nullptr) {
        for (const auto& address : config.local_addresses) {
          gboolean added = FALSE;
          g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
          if (!added) VMK_DEBUG(webrtc_log_target, "local address {} was not accepted", address);
        }
        gst_object_unref(ice);
      }
    }

    auto hub = std::make_shared<PeerHub>();
    // The callbacks have to be in place before the signals are connected, as the handlers read
    // them from the hub.
    hub->events = std::move(events);
    const auto connect = [&](const char* signal, GCallback callback) {
      g_signal_connect_data(webrtc, signal, callback, closure_ref(hub), closure_unref<PeerHub>,
                            GConnectFlags{});
    };
    // All four are connected before the pipeline starts, so no early candidate or state change is
    // lost.
    connect("on-ice-candidate", G_CALLBACK(peer_ice_candidate));
    connect("notify::ice-gathering-state", G_CALLBACK(peer_gathering_state));
    connect("notify::connection-state", G_CALLBACK(peer_connection_state));
    connect("on-data-channel", G_CALLBACK(peer_data_channel));

    // Built before the start so that a failed start cleans up by itself: leaving the function
    // destroys peer, whose destructor stops and releases the pipeline. The listener then gets a
    // Closed report as well.
    auto peer = std::make_shared<GstPeer>(pipeline, webrtc, hub);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return fail(ErrorKind::Other, "webrtcbin pipeline did not start");
    return std::shared_ptr<RtcPeerConnection>(peer);
  }

  std::shared_ptr<RtcDataChannel> placeholder_channel() override {
    return std::make_shared<PlaceholderChannel>();
  }

  void set_sctp_congestion_control_off(bool off) override {
    // The sctp plugin bundles its own usrsctp without this switch.
    VMK_DEBUG(webrtc_log_target, "SCTP congestion control switch: {} (no effect on webrtcbin)",
              off ? "off" : "on");
  }
};

}  // namespace

std::shared_ptr<RtcStack> gst_webrtc_stack() {
  // One stack shared by the whole process, created on first use; initialization of a static local
  // is thread-safe. The stack has no state, so sharing costs nothing.
  static const auto stack = std::make_shared<GstStack>();
  return stack;
}

}  // namespace vmk_common
