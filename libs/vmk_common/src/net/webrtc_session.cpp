// The state of one session as senders and receivers see it, and the closes of its peer connection.
#include "webrtc_session.hpp"

namespace vmk_common {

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

asio::awaitable<Wake> StrandSignal::wait(Clock::time_point deadline) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  waiters_.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::erase_if(waiters_, [&](const std::weak_ptr<asio::steady_timer>& w) {
    const auto t = w.lock();
    return !t || t == timer;
  });
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return Wake::Cancelled;
  co_return ec ? Wake::Notified : Wake::TimedOut;
}

void StrandSignal::notify() {
  for (auto& w : waiters_)
    if (auto t = w.lock()) t->cancel();
}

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

void SendLock::close(std::string reason) {
  if (!closed_) closed_ = std::move(reason);
  changed_.notify();
}

void publish_open(WebRtcSession& s) {
  if (s.gate != GateState::Pending) return;
  s.gate = GateState::Open;
  s.gate_changed.notify();
}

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
  if (s->gate != GateState::Closed) publish_closed(*s, "closed");
  if (permits > 0) s->send_lock.release(permits);
  s->send_lock.close("peer connection closed");
  co_return;
}

}  // namespace

void spawn_webrtc_close_holding_gate(const std::shared_ptr<WebRtcSession>& s, int permits) {
  if (s->core->spawn(s->strand, webrtc_close_task(s, permits), LogEscaped{"WebRTC close"})) return;
  // No runtime: the close is skipped.
  if (permits > 0) s->send_lock.release(permits);
}

void spawn_webrtc_close(const std::shared_ptr<WebRtcSession>& s) {
  spawn_webrtc_close_holding_gate(s, 0);
}

asio::awaitable<void> abandoned_peer_close(std::shared_ptr<WebRtcSession> s) {
  {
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

}  // namespace webrtc_detail
}  // namespace vmk_common
