// The owning handles of a session and what they do on its strand.
#include "vmk_common/net/deadline.hpp"
#include "webrtc_session.hpp"

namespace vmk_common {

using namespace webrtc_detail;

WebRtcTransport::WebRtcTransport(std::shared_ptr<WebRtcSession> session) : session_(std::move(session)) {
  // Counts handles, not shared_ptr owners: running coroutines hold the session too, so use_count
  // could not tell when the last user handle is gone.
  session_->handle_count.fetch_add(1, std::memory_order_acq_rel);
  session_key_ = session_->session_key;
}

WebRtcTransport::WebRtcTransport(const WebRtcTransport& other)
    : session_(other.session_), session_key_(other.session_key_) {
  // Copying a moved-from handle gives another empty one, with nothing to count.
  if (session_) session_->handle_count.fetch_add(1, std::memory_order_acq_rel);
}

// The count stays as it is, because the reference changes hands and the source is left with a null
// session that release() ignores.
WebRtcTransport::WebRtcTransport(WebRtcTransport&& other) noexcept
    : session_(std::move(other.session_)), session_key_(std::move(other.session_key_)) {}

WebRtcTransport& WebRtcTransport::operator=(const WebRtcTransport& other) {
  if (this != &other) {
    // The copy raises the new session's count before the move assignment releases the old one. If
    // both handles share a session, its count cannot touch zero in between and start a close.
    WebRtcTransport copy(other);
    *this = std::move(copy);
  }
  return *this;
}

WebRtcTransport& WebRtcTransport::operator=(WebRtcTransport&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    session_key_ = std::move(other.session_key_);
  }
  return *this;
}

WebRtcTransport::~WebRtcTransport() {
  release();
}

void WebRtcTransport::release() {
  if (!session_) return;
  // Empties the handle first, so a second release() does nothing, while the local pointer keeps
  // the session alive for the spawn below.
  auto session = std::move(session_);
  const auto before = session->handle_count.fetch_sub(1, std::memory_order_acq_rel);
  // fetch_sub returns the value before the subtraction, so 1 means this was the last handle. With
  // two handles the first release sees 2 and leaves the session open. A retained session is not
  // closed from here.
  if (before == 1 && !session->retained.load(std::memory_order_acquire)) {
    // Once the runtime stopped, its owner has closed what it held and this close is skipped.
    (void)session->core->spawn(session->strand, abandoned_peer_close(session),
                               LogEscaped{"WebRTC abandoned-peer close"});
  }
}

const std::string& WebRtcTransport::local_endpoint() const {
  // This and the accessors below dereference the session unchecked, so they must not be called on
  // a moved-from handle.
  return session_->local_endpoint;
}
WebRtcRole WebRtcTransport::role() const {
  return session_->role;
}
bool WebRtcTransport::relay_only() const {
  return session_->relay_only;
}
std::uint64_t WebRtcTransport::send_timeout_ms() const {
  return session_->send_timeout_ms;
}
std::uint64_t WebRtcTransport::received_bytes() const {
  // Relaxed is enough for a plain counter: no other data is read on the strength of its value.
  return session_->received_bytes.load(std::memory_order_relaxed);
}
void WebRtcTransport::set_key_exchange_done() {
  // Pairs with the acquire load below: a thread that sees true also sees what was written before
  // this store.
  session_->key_exchange_done.store(true, std::memory_order_release);
}
bool WebRtcTransport::key_exchange_done() const {
  return session_->key_exchange_done.load(std::memory_order_acquire);
}

asio::awaitable<Result<void>> WebRtcTransport::send(std::vector<std::uint8_t> message) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(message));
  // The local copy keeps the session alive across the suspension, even if this handle is released
  // meanwhile.
  auto s = session_;
  auto task = send_on_strand(s, std::move(shared));
  Result<void> stopped = std::unexpected(runtime_unavailable());
  co_return co_await on_strand(s, std::move(task), std::move(stopped));
}

asio::awaitable<Result<std::optional<BytesMut>>> WebRtcTransport::next() {
  auto s = session_;
  auto task = recv_on_strand(s, no_deadline);
  Result<std::optional<BytesMut>> stopped = std::unexpected(runtime_unavailable());
  co_return co_await on_strand(s, std::move(task), std::move(stopped));
}

asio::awaitable<Result<std::optional<BytesMut>>> WebRtcTransport::next_timeout(std::uint64_t timeout_ms) {
  auto s = session_;
  // Fixed before moving to the strand, so time spent waiting for the strand counts against the
  // timeout.
  const auto deadline = deadline_after(timeout_ms);
  auto task = recv_on_strand(s, deadline);
  Result<std::optional<BytesMut>> stopped = std::unexpected(runtime_unavailable());
  co_return co_await on_strand(s, std::move(task), std::move(stopped));
}

asio::awaitable<Result<void>> WebRtcTransport::wait_connected() {
  auto s = session_;
  // The session is a parameter, not a capture: parameters live in the coroutine's own frame,
  // captures in the lambda object.
  auto body = [](std::shared_ptr<WebRtcSession> session) -> asio::awaitable<Result<void>> {
    const auto open = co_await wait_open(*session, no_deadline);
    if (!open) co_return std::unexpected(open.error());
    if (*open != Wake::Notified) co_return fail(ErrorKind::Interrupted, "WebRTC wait cancelled");
    co_return Result<void>{};
  };
  auto task = body(s);
  Result<void> stopped = std::unexpected(runtime_unavailable());
  co_return co_await on_strand(s, std::move(task), std::move(stopped));
}

asio::awaitable<std::optional<std::string>> WebRtcTransport::next_local_candidate() {
  auto s = session_;
  auto body = [](std::shared_ptr<WebRtcSession> session) -> asio::awaitable<std::optional<std::string>> {
    // Checked again after each wake, since another waiter may have taken the candidate. Queued
    // candidates are still handed out after the end was signalled; nullopt comes once the queue is
    // empty.
    while (session->local_candidates.empty() && !session->candidates_ended) {
      if (co_await session->candidates_changed.wait(no_deadline) != Wake::Notified) co_return std::nullopt;
    }
    if (session->local_candidates.empty()) co_return std::nullopt;
    std::string text = std::move(session->local_candidates.front());
    session->local_candidates.pop_front();
    co_return text;
  };
  auto task = body(s);
  std::optional<std::string> stopped;
  co_return co_await on_strand(s, std::move(task), std::move(stopped));
}

std::optional<WebRtcTransport> WebRtcHandoff::claim() {
  if (!transport_) return std::nullopt;
  std::optional<WebRtcTransport> out = std::move(transport_);
  // Moving from an optional leaves it engaged with an empty handle, so without the reset a second
  // claim would return that one instead of nullopt.
  transport_.reset();
  // Once an answerer is claimed, dropping its last handle no longer starts the abandoned-peer
  // close in release(). Unclaimed ones and offerers keep that behaviour.
  if (out->role() == WebRtcRole::Answerer) out->session()->retained.store(true, std::memory_order_release);
  return out;
}

}  // namespace vmk_common
