// The state of one session as senders and receivers see it, the closes of its peer connection, and the
// handlers of the stack's events. The stack fires events on its own threads; they only post onward to
// the session's strand, where the handlers run.
#include "webrtc_session.hpp"

namespace vmk_common {

// For Failed and Closed the text also becomes the gate's reason, so callers see "WebRTC connection
// closed: failed".
std::string_view peer_state_text(RtcPeerState state) {
  switch (state) {
    case RtcPeerState::New:
      return "new";
    case RtcPeerState::Connecting:
      return "connecting";
    case RtcPeerState::Connected:
      return "connected";
    case RtcPeerState::Disconnected:
      return "disconnected";
    case RtcPeerState::Failed:
      return "failed";
    case RtcPeerState::Closed:
      return "closed";
    case RtcPeerState::Unspecified:
      break;
  }
  return "Unspecified";
}

namespace webrtc_detail {

// Uses a timer as a condition variable: notify cancels it, expiry means timeout. A notify with no
// waiter is not remembered, so callers check their condition first and again after each wake. The
// list holds weak pointers, so a destroyed waiter leaves only an expired entry.
asio::awaitable<Wake> StrandSignal::wait(Clock::time_point deadline) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  waiters_.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Removes this waiter and also the entries of waiters that were destroyed before they could do
  // so.
  std::erase_if(waiters_, [&](const std::weak_ptr<asio::steady_timer>& w) {
    const auto t = w.lock();
    return !t || t == timer;
  });
  const auto cs = co_await asio::this_coro::cancellation_state;
  // Tested before ec, because a cancelled wait also ends with an error and would pass for a
  // notify.
  if (cs.cancelled() != asio::cancellation_type::none) co_return Wake::Cancelled;
  co_return ec ? Wake::Notified : Wake::TimedOut;
}

// Cancelling only queues the waiters' completions; they resume later on the strand, so waiters_
// does not change during this loop.
void StrandSignal::notify() {
  for (auto& w : waiters_)
    if (auto t = w.lock()) t->cancel();
}

// Closed is tested before the permits, so a closed lock refuses even when a permit is free. A
// release wakes all waiters: of three, one takes the permit and two wait again.
asio::awaitable<SendLock::Acquired> SendLock::acquire(Clock::time_point deadline) {
  while (true) {
    if (closed_) co_return Acquired{Wake::Notified, *closed_};
    if (permits_ > 0) {
      --permits_;
      co_return Acquired{Wake::Notified, std::nullopt};
    }
    const Wake w = co_await changed_.wait(deadline);
    if (w != Wake::Notified) co_return Acquired{w, std::nullopt};
  }
}

void SendLock::release(int n) {
  permits_ += n;
  changed_.notify();
}

// The first reason stays. Permits are left alone, so a send that already holds one goes on and may
// still release it.
void SendLock::close(std::string reason) {
  if (!closed_) closed_ = std::move(reason);
  changed_.notify();
}

// Only Pending can open, so an open event that arrives after the close does not revive the
// session.
void publish_open(WebRtcSession& s) {
  if (s.gate != GateState::Pending) return;
  s.gate = GateState::Open;
  s.gate_changed.notify();
}

// The reason is stored before the waiters wake, because wait_open puts it in its error. Ending the
// inbound and candidate queues here also wakes receivers and candidate readers, which do not watch
// the gate while they wait.
void publish_closed(WebRtcSession& s, std::string reason) {
  s.gate = GateState::Closed;
  s.gate_reason = std::move(reason);
  s.gate_closed.store(true, std::memory_order_release);
  s.gate_changed.notify();
  // A closed connection delivers nothing more.
  s.inbound_ended = true;
  s.inbound_changed.notify();
  s.candidates_ended = true;
  s.candidates_changed.notify();
}

namespace {

// Closes the peer connection on the session's strand. With `permits` the send lock's permit is given
// back afterwards, so nothing else goes out on a channel whose last message went out in part.
asio::awaitable<void> webrtc_close_task(std::shared_ptr<WebRtcSession> s, int permits) {
  if (s->peer) {
    const auto closed = s->peer->close();
    if (!closed) VMK_DEBUG(webrtc_log_target, "WebRTC close failed: {}", closed.error().text);
  }
  // Skipped when the gate is already closed, which keeps an earlier reason such as "failed".
  if (s->gate != GateState::Closed) publish_closed(*s, "closed");
  // Waiters woken by this release cannot run before the close below, as both run on the strand
  // with no wait between them. They then find the lock closed and send nothing.
  if (permits > 0) s->send_lock.release(permits);
  s->send_lock.close("peer connection closed");
  co_return;
}

}  // namespace

// Takes over the caller's permits: the closing task returns them, or this function does when the
// task cannot be spawned. The caller must not release them itself.
void spawn_webrtc_close_holding_gate(const std::shared_ptr<WebRtcSession>& s, int permits) {
  if (s->core->spawn(s->strand, webrtc_close_task(s, permits), LogEscaped{"WebRTC close"})) return;
  // No runtime: the close is skipped.
  if (permits > 0) s->send_lock.release(permits);
}

void spawn_webrtc_close(const std::shared_ptr<WebRtcSession>& s) {
  spawn_webrtc_close_holding_gate(s, 0);
}

// Started when the last handle went, but a new handle or a claim may have come since, so both
// conditions are tested again.
asio::awaitable<void> abandoned_peer_close(std::shared_ptr<WebRtcSession> s) {
  {
    // The test, the abandoned mark and the removal from the registry form one step under this
    // lock, so a lookup under it finds either a session still in use or no entry. The lock is
    // dropped before the peer is closed.
    std::lock_guard lock(s->core->webrtc_peer_lock);
    if (s->handle_count.load(std::memory_order_acquire) != 0 || s->retained.load(std::memory_order_acquire))
      co_return;
    s->abandoned.store(true, std::memory_order_release);
    std::erase_if(s->core->webrtc_sessions, [&](const auto& entry) { return entry.second == s; });
  }
  if (s->peer) {
    const auto closed = s->peer->close();
    if (!closed)
      VMK_DEBUG(webrtc_log_target, "WebRTC close of an abandoned peer failed: {}", closed.error().text);
  }
  if (s->gate != GateState::Closed) publish_closed(*s, "closed");
  s->send_lock.close("peer connection closed");
}

// --- Event handlers, run on the session's strand.

namespace {

// Disconnected only sets a flag, which a later Connected clears; the gate and the channel are left
// alone. Connected does not open the gate either, since that waits for the channel's own open
// event. Failed and Closed end the session.
void on_peer_connection_state(const std::shared_ptr<WebRtcSession>& s, RtcPeerState state) {
  const std::string_view text = peer_state_text(state);
  VMK_DEBUG(webrtc_log_target, "WebRTC session peer connection state: {}", text);
  if (state == RtcPeerState::Disconnected) s->disconnected.store(true, std::memory_order_release);
  if (state == RtcPeerState::Connected) s->disconnected.store(false, std::memory_order_release);
  if (state != RtcPeerState::Failed && state != RtcPeerState::Closed) return;
  publish_closed(*s, std::string(text));
  VMK_DEBUG(webrtc_log_target, "WebRTC session closing due to {}", text);
  if (const auto channel = s->data_channel) (void)channel->close();  // its result does not matter here
  VMK_DEBUG(webrtc_log_target, "WebRTC session stream closed");
  // Removes the entries by identity, so the session goes even if it is registered under several
  // keys.
  for (const auto& key : s->core->remove_registry_entries(s.get()))
    VMK_DEBUG(webrtc_log_target, "WebRTC session removed key: {}", key);
}

void close_rejected_data_channel(const std::shared_ptr<RtcDataChannel>& channel) {
  const auto closed = channel->close();
  if (!closed) VMK_DEBUG(webrtc_log_target, "failed to close rejected data channel: {}", closed.error().text);
}

// The session keeps the channel alive until its open event, which is when it gets closed. The
// event holds the channel weakly, because a strong pointer stored in the channel's own events
// would keep it alive for good.
void install_rejected_events(const std::shared_ptr<WebRtcSession>& s,
                             const std::shared_ptr<RtcDataChannel>& channel) {
  s->rejected_channels.push_back(channel);
  const SessionRef ref(s);
  const std::weak_ptr<RtcDataChannel> weak_channel = channel;
  RtcDataChannel::Events events;
  events.on_open = [ref, weak_channel] {
    ref.post([weak_channel](const std::shared_ptr<WebRtcSession>&) {
      if (auto ch = weak_channel.lock()) close_rejected_data_channel(ch);
    });
  };
  channel->set_events(std::move(events));
}

void on_data_channel(const std::shared_ptr<WebRtcSession>& s,
                     const std::shared_ptr<RtcDataChannel>& channel) {
  const std::string label = channel->label();
  // Messages are rebuilt from fragments in order of arrival, so a channel that may drop or reorder
  // them cannot carry the stream.
  if (channel->ordered() && !channel->max_retransmits() && !channel->max_packet_lifetime()) {
    // The first suitable channel wins for the life of the session. An unsuitable one does not set
    // accepted, so a proper channel that comes after it is still taken.
    if (!s->accepted) {
      s->accepted = true;
      VMK_DEBUG(webrtc_log_target, "Remote data channel {} ready", label);
      s->data_channel = channel;
      install_stream_events(s, channel, false);
    } else {
      VMK_WARN(webrtc_log_target, "Ignoring extra WebRTC data channel {}", label);
      install_rejected_events(s, channel);
    }
  } else {
    VMK_WARN(webrtc_log_target, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
    install_rejected_events(s, channel);
  }
}

// No candidate marks the end of gathering. Candidates that arrive after that, or after
// publish_closed, are dropped.
void on_ice_candidate(const std::shared_ptr<WebRtcSession>& s, std::optional<std::string> candidate) {
  if (s->candidates_ended) return;
  if (!candidate) {
    s->candidates_ended = true;
  } else {
    s->local_candidates.push_back(ice_candidate_json(*candidate));
  }
  s->candidates_changed.notify();
}

}  // namespace

// The events of the channel that carries the stream (bootstrap, or the accepted remote channel).
void install_stream_events(const std::shared_ptr<WebRtcSession>& s,
                           const std::shared_ptr<RtcDataChannel>& channel, bool bootstrap) {
  // The events hold the session only weakly: the session owns the channel, so a strong pointer
  // here would form a cycle.
  const SessionRef ref(s);
  RtcDataChannel::Events events;
  events.on_open = [ref, bootstrap] {
    ref.post([bootstrap](const std::shared_ptr<WebRtcSession>& session) {
      if (bootstrap) VMK_DEBUG(webrtc_log_target, "Local data channel bootstrap open.");
      publish_open(*session);
    });
  };
  events.on_message = [ref](std::vector<std::uint8_t> bytes) {
    ref.post([bytes = std::move(bytes)](const std::shared_ptr<WebRtcSession>& session) mutable {
      session->inbound.push_back(Inbound{std::move(bytes), std::nullopt});
      session->inbound_changed.notify();
    });
  };
  // The error is queued behind the messages that came before it, so a receiver takes those first.
  events.on_error = [ref](std::string error) {
    ref.post([error = std::move(error)](const std::shared_ptr<WebRtcSession>& session) mutable {
      session->inbound.push_back(Inbound{{}, std::move(error)});
      session->inbound_changed.notify();
    });
  };
  // The channel that carries the stream closed: the session is of no further use.
  events.on_close = [ref] {
    ref.post([](const std::shared_ptr<WebRtcSession>& session) {
      session->inbound_ended = true;
      session->inbound_changed.notify();
      // When the gate is already closed, as after a failed peer state, no second close is started.
      if (session->gate != GateState::Closed) spawn_webrtc_close(session);
    });
  };
  events.on_buffered_amount_low = [ref] {
    ref.post([](const std::shared_ptr<WebRtcSession>& session) { session->buffered_drained.notify(); });
  };
  // Wakes a paused sender at 262144 bytes; senders pause above 1048576, so the gap keeps them from
  // stopping and starting at one mark.
  channel->set_buffered_amount_low_threshold(buffered_low);
  channel->set_events(std::move(events));
}

// The role is read here, once, to choose the data channel handler, so it must be set on the
// session before this call.
RtcPeerConnection::Events peer_events(const std::shared_ptr<WebRtcSession>& s) {
  const SessionRef ref(s);
  RtcPeerConnection::Events events;
  events.on_state = [ref](RtcPeerState state) {
    ref.post(
        [state](const std::shared_ptr<WebRtcSession>& session) { on_peer_connection_state(session, state); });
  };
  events.on_ice_candidate = [ref](std::optional<std::string> candidate) {
    ref.post([candidate = std::move(candidate)](const std::shared_ptr<WebRtcSession>& session) mutable {
      on_ice_candidate(session, std::move(candidate));
    });
  };
  if (s->role == WebRtcRole::Answerer) {
    events.on_data_channel = [ref](std::shared_ptr<RtcDataChannel> channel) {
      ref.post([channel = std::move(channel)](const std::shared_ptr<WebRtcSession>& session) {
        on_data_channel(session, channel);
      });
    };
  } else {
    // An offerer uses its own channel only.
    events.on_data_channel = [ref](std::shared_ptr<RtcDataChannel> channel) {
      ref.post([channel = std::move(channel)](const std::shared_ptr<WebRtcSession>& session) {
        VMK_WARN(webrtc_log_target, "Ignoring extra WebRTC data channel {}", channel->label());
        install_rejected_events(session, channel);
      });
    };
  }
  return events;
}

}  // namespace webrtc_detail
}  // namespace vmk_common
