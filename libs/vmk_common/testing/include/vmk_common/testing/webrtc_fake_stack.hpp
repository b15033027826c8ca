// An in-memory WebRTC stack for tests: a test fires any event, makes any operation fail, blocks writes
// and feeds inbound messages. Events fire on the calling thread, as a real stack fires them on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vmk_common/net/webrtc_stack.hpp"

namespace vmk_common::testing {

// Plays both the WebRTC library and the remote side in memory. FakeStack creates and keeps the
// peers, each FakePeer keeps the channels it creates, and a test reaches them by index to fire
// events or read what was recorded. Failures are set on the stack and looked up by the peers at
// each operation, while send failures are set on the channel itself. Completions and events run
// inside the call that triggers them, before it returns. Each class has its own mutex, and the
// channel holds its mutex while a handler runs.
class FakeChannel final : public RtcDataChannel {
 public:
  explicit FakeChannel(std::string label, bool ordered = true, std::optional<std::uint32_t> retransmits = {},
                       std::optional<std::uint32_t> lifetime = {})
      : label_(std::move(label)), ordered_(ordered), retransmits_(retransmits), lifetime_(lifetime) {}

  std::string label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<std::uint32_t> max_retransmits() const override { return retransmits_; }
  std::optional<std::uint32_t> max_packet_lifetime() const override { return lifetime_; }

  // Replays an open or close that happened before the handlers were installed, open first. The
  // lock is held throughout, so an event from another thread is either latched before this and
  // replayed here, or delivered afterwards by fire(). Handlers run under mutex_, which is not
  // recursive, so they must not call this channel's locking methods on the same thread.
  void set_events(Events events) override {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
    installed_ = true;
    if (opened_ && events_.on_open) events_.on_open();
    if (closed_ && events_.on_close) events_.on_close();
  }
  Result<void> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    // The limit counts all messages recorded since the channel was made, not since
    // fail_sends_after() was called. With a limit of 2, the first two sends are stored and the
    // third fails; with 0 the first one fails. A failed send is not recorded, so later ones keep
    // failing until the limit is changed.
    if (fail_sends_after_ >= 0 && static_cast<int>(sent_.size()) >= fail_sends_after_)
      return fail(ErrorKind::BrokenPipe, "injected send failure");
    sent_.emplace_back(message.begin(), message.end());
    return {};
  }
  std::uint64_t buffered_amount() const override { return blocked_ ? (2u << 20) : 0; }
  void set_buffered_amount_low_threshold(std::uint64_t) override {}
  // Only counts the call. on_close comes from remote_close(), so a test decides if and when the
  // close is reported.
  Result<void> close() override {
    std::lock_guard lock(mutex_);
    ++close_calls_;
    return {};
  }

  // --- test side
  void open() {
    fire(
        [](Events& e) {
          if (e.on_open) e.on_open();
        },
        &FakeChannel::opened_);
  }
  void remote_close() {
    fire(
        [](Events& e) {
          if (e.on_close) e.on_close();
        },
        &FakeChannel::closed_);
  }
  // Unlike open and close, a message is not latched: without an on_message handler it is dropped,
  // so install the handlers first.
  void receive(std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    if (events_.on_message) events_.on_message(std::move(message));
  }
  void receive_error(std::string error) {
    std::lock_guard lock(mutex_);
    if (events_.on_error) events_.on_error(std::move(error));
  }
  // A blocked channel reports 2 MiB queued and never drains.
  void block_writes(bool blocked) { blocked_ = blocked; }
  // Sends fail once this many fragments went out (-1: never).
  void fail_sends_after(int n) {
    std::lock_guard lock(mutex_);
    fail_sends_after_ = n;
  }
  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int close_calls() const {
    std::lock_guard lock(mutex_);
    return close_calls_;
  }
  bool installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
  }

 private:
  // Sets the latch before looking for handlers. If none are installed yet, the latch is what lets
  // set_events() deliver the event later; if they are, the event is delivered here.
  template <class F>
  void fire(F f, bool FakeChannel::*latch) {
    std::lock_guard lock(mutex_);
    this->*latch = true;
    if (installed_) f(events_);
  }

  mutable std::mutex mutex_;
  std::string label_;
  bool ordered_;
  std::optional<std::uint32_t> retransmits_;
  std::optional<std::uint32_t> lifetime_;
  Events events_;
  bool installed_ = false;
  bool opened_ = false;
  bool closed_ = false;
  // Atomic because buffered_amount() and block_writes() use it without taking mutex_.
  std::atomic<bool> blocked_{false};
  int fail_sends_after_ = -1;
  std::vector<std::vector<std::uint8_t>> sent_;
  int close_calls_ = 0;
};

// Operations a test can make fail.
enum class FakeOp { CreatePeer, CreateChannel, CreateOffer, CreateAnswer, SetLocal, SetRemote, Close };

// FakePeer refers to the stack, and the stack creates peers, so the peer methods that need the
// full FakeStack are defined below it.
class FakeStack;

class FakePeer final : public RtcPeerConnection {
 public:
  // Keeps a reference to the stack, which must therefore outlive the peer, including any shared
  // pointer to it held elsewhere.
  FakePeer(FakeStack& stack, RtcConfiguration config, Events events, int serial)
      : config(std::move(config)), stack_(stack), events_(std::move(events)), serial_(serial) {}

  Result<std::shared_ptr<RtcDataChannel>> create_data_channel(std::string label) override;
  void create_offer(Done<SessionDescription> done) override;
  void create_answer(Done<SessionDescription> done) override;
  void set_local_description(SessionDescription description, Done<void> done) override;
  void set_remote_description(SessionDescription description, Done<void> done) override;
  Result<void> add_ice_candidate(std::string candidate) override {
    std::lock_guard lock(mutex_);
    remote_candidates.push_back(std::move(candidate));
    return {};
  }
  Result<void> close() override;

  // --- test side
  void fire_state(RtcPeerState state) {
    if (events_.on_state) events_.on_state(state);
  }
  void fire_candidate(std::optional<std::string> candidate) {
    if (events_.on_ice_candidate) events_.on_ice_candidate(std::move(candidate));
  }
  void fire_data_channel(std::shared_ptr<RtcDataChannel> channel) {
    if (events_.on_data_channel) events_.on_data_channel(std::move(channel));
  }
  int close_calls() const { return close_calls_.load(); }
  // Channels are numbered in order of creation; an index past the end gives null.
  std::shared_ptr<FakeChannel> channel(std::size_t i = 0) {
    std::lock_guard lock(mutex_);
    return i < channels_.size() ? channels_[i] : nullptr;
  }
  // The offer SDP this peer makes: one application section with a fingerprint and a user fragment.
  std::string offer_sdp(std::string_view type) const {
    // The serial makes each peer's credentials distinct: peer 1 gets ufrag1 and secretpwd1, peer 2
    // gets ufrag2 and secretpwd2. An offer says actpass and leaves the DTLS role open, while any
    // other type says active.
    return fmt::format(
        "v=0\r\no=- {0} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:ufrag{0}\r\n"
        "a=ice-pwd:secretpwd{0}\r\na=fingerprint:sha-256 AA:BB:{1}\r\na=setup:{2}\r\na=mid:0\r\n"
        "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\na=end-of-candidates\r\n",
        serial_, fingerprint_, type == "offer" ? "actpass" : "active");
  }

  RtcConfiguration config;
  std::vector<std::string> remote_candidates;
  std::optional<SessionDescription> local_description;
  std::optional<SessionDescription> remote_description;

 private:
  friend class FakeStack;
  bool fails(FakeOp op) const;

  FakeStack& stack_;
  Events events_;
  int serial_;
  std::string fingerprint_ = "CC";
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  std::atomic<int> close_calls_{0};
};

class FakeStack final : public RtcStack {
 public:
  Result<std::shared_ptr<RtcPeerConnection>> create_peer_connection(
      RtcConfiguration config, RtcPeerConnection::Events events) override {
    std::lock_guard lock(mutex_);
    // Looks in failing_ directly, because fails() would lock mutex_ a second time. A refused
    // creation uses up no serial and adds no peer, so peer(0) is the first one that succeeded and
    // has serial 1.
    if (failing_.count(FakeOp::CreatePeer)) return fail(ErrorKind::Other, "injected failure");
    auto peer = std::make_shared<FakePeer>(*this, std::move(config), std::move(events), ++serial_);
    peers_.push_back(peer);
    return std::shared_ptr<RtcPeerConnection>(peer);
  }
  std::shared_ptr<RtcDataChannel> placeholder_channel() override {
    return std::make_shared<FakeChannel>("placeholder");
  }
  void set_sctp_congestion_control_off(bool off) override { congestion_off = off; }

  // The failure stays in force for every peer of this stack until clear_failures().
  void fail_op(FakeOp op) {
    std::lock_guard lock(mutex_);
    failing_.insert(op);
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failing_.clear();
  }
  // Completions of descriptions are held back (the stack "does not answer").
  void silence(bool on) { silent = on; }
  std::shared_ptr<FakePeer> peer(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < peers_.size() ? peers_[i] : nullptr;
  }
  std::size_t peer_count() {
    std::lock_guard lock(mutex_);
    return peers_.size();
  }
  bool fails(FakeOp op) {
    std::lock_guard lock(mutex_);
    return failing_.count(op) > 0;
  }

  std::atomic<bool> congestion_off{false};
  std::atomic<bool> silent{false};
  // A slow stack: close() takes this long.
  std::atomic<int> close_delay_ms{0};

 private:
  std::mutex mutex_;
  std::set<FakeOp> failing_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
  int serial_ = 0;
};

inline bool FakePeer::fails(FakeOp op) const {
  return stack_.fails(op);
}

inline Result<std::shared_ptr<RtcDataChannel>> FakePeer::create_data_channel(std::string label) {
  // Checked before the peer's own lock is taken, so the stack's mutex is never acquired while the
  // peer's is held.
  if (fails(FakeOp::CreateChannel)) return fail(ErrorKind::Other, "injected failure");
  // The channel starts unopened; a test fetches it with channel() and calls open() on it.
  auto channel = std::make_shared<FakeChannel>(std::move(label));
  std::lock_guard lock(mutex_);
  channels_.push_back(channel);
  return std::shared_ptr<RtcDataChannel>(channel);
}

inline void FakePeer::create_offer(Done<SessionDescription> done) {
  // Silence wins over an injected failure. The completion is discarded without being called, so
  // turning silence off later does not deliver it.
  if (stack_.silent) return;
  if (fails(FakeOp::CreateOffer)) return done(fail(ErrorKind::Other, "injected failure"));
  done(SessionDescription{SdpType::Offer, offer_sdp("offer")});
}

inline void FakePeer::create_answer(Done<SessionDescription> done) {
  if (stack_.silent) return;
  if (fails(FakeOp::CreateAnswer)) return done(fail(ErrorKind::Other, "injected failure"));
  done(SessionDescription{SdpType::Answer, offer_sdp("answer")});
}

inline void FakePeer::set_local_description(SessionDescription description, Done<void> done) {
  if (fails(FakeOp::SetLocal)) return done(fail(ErrorKind::Other, "injected failure"));
  // Stored before done runs, so a completion that reads local_description sees the new value. An
  // injected failure returns earlier and leaves the previous one in place.
  local_description = std::move(description);
  done(Result<void>{});
}

inline void FakePeer::set_remote_description(SessionDescription description, Done<void> done) {
  if (fails(FakeOp::SetRemote)) return done(fail(ErrorKind::Other, "injected failure"));
  // Follows the same order as the local description: store first, then complete.
  remote_description = std::move(description);
  done(Result<void>{});
}

inline Result<void> FakePeer::close() {
  // Counted first, so close_calls() includes closes that are still waiting or that fail.
  ++close_calls_;
  if (const int delay = stack_.close_delay_ms.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // A failed close fires no state event. A successful one reports Closed before it returns, and
  // does so again on each further call.
  if (fails(FakeOp::Close)) return fail(ErrorKind::Other, "injected close failure");
  fire_state(RtcPeerState::Closed);
  return {};
}

}  // namespace vmk_common::testing
