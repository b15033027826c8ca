// Sending a message as fragments and receiving whole messages on the session's strand, and the owning
// handles of a session through which callers do so.
#include <algorithm>

#include "vmk_common/net/deadline.hpp"
#include "webrtc_session.hpp"

namespace vmk_common {
namespace webrtc_detail {

namespace {

// Largest channel message recv_locked accepts: 65536 bytes pass, 65537 end the session.
constexpr std::size_t read_chunk = 65'536;
constexpr std::size_t read_buffer_size = 262'144;

Error connection_closed(const WebRtcSession& s) {
  return Error{ErrorKind::Other, "WebRTC connection closed: " + s.gate_reason};
}

}  // namespace

// Loops because a notify says only that the gate changed. The state is looked at before the
// deadline, so an open gate succeeds even when the deadline has passed.
asio::awaitable<Result<Wake>> wait_open(WebRtcSession& s, Clock::time_point deadline) {
  while (true) {
    if (s.gate == GateState::Open) co_return Wake::Notified;
    if (s.gate == GateState::Closed) co_return std::unexpected(connection_closed(s));
    const Wake w = co_await s.gate_changed.wait(deadline);
    if (w != Wake::Notified) co_return w;
  }
}

namespace {

// The first successful call fixes the channel for sends and receives alike; later calls return the
// same one whatever data_channel holds by then.
Result<std::shared_ptr<RtcDataChannel>> detached_channel(WebRtcSession& s) {
  if (s.detached_channel) return s.detached_channel;
  if (!s.data_channel) return fail(ErrorKind::NotConnected, "WebRTC data channel is not available");
  s.detached_channel = s.data_channel;
  return s.detached_channel;
}

// wake is to be read first: when it is not Notified, result is still at its default and says
// nothing about the send.
struct FragmentsOutcome {
  Result<void> result;
  bool wrote = false;  // at least one fragment went out
  Wake wake = Wake::Notified;
};

// Runs with the send lock's permit held but neither releases it nor closes the session;
// send_on_strand does that from the outcome.
asio::awaitable<FragmentsOutcome> webrtc_send_fragments(
    std::shared_ptr<WebRtcSession> s, std::shared_ptr<const std::vector<std::uint8_t>> message,
    Clock::time_point deadline) {
  FragmentsOutcome out;
  if (message->size() > s->max_frame_size) {
    out.result = fail(ErrorKind::InvalidInput, "Overflow");
    co_return out;
  }
  const auto open = co_await wait_open(*s, deadline);
  if (!open) {
    out.result = std::unexpected(open.error());
    co_return out;
  }
  if (*open != Wake::Notified) {
    out.wake = *open;
    co_return out;
  }
  const auto channel = detached_channel(*s);
  if (!channel) {
    out.result = std::unexpected(channel.error());
    co_return out;
  }
  const std::size_t count = webrtc_fragment_count(message->size());
  for (std::size_t i = 0; i < count; ++i) {
    // Bounded memory: wait for the channel to drain instead of queueing without end.
    while ((*channel)->buffered_amount() > buffered_high) {
      // Each wait is capped at 50 ms and the amount is then read anew, so progress does not hang
      // on the low-mark event alone. Sending resumes once the amount is at or below 1 MiB, even if
      // it is still above the 256 KiB low mark.
      const Wake w =
          co_await s->buffered_drained.wait(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
      // TimedOut may mean just the 50 ms slice, so the clock decides. With 120 ms left and no
      // notify, the waits end near 50, 100 and 120 ms, and only the last gives up.
      if (w == Wake::Cancelled || Clock::now() >= deadline) {
        out.wake = w == Wake::Cancelled ? w : Wake::TimedOut;
        co_return out;
      }
    }
    // While the channel drains fast enough the inner loop is not entered, so a long message needs
    // this check to keep to its deadline.
    if (Clock::now() >= deadline) {
      out.wake = Wake::TimedOut;
      co_return out;
    }
    const auto fragment = webrtc_fragment(*message, i);
    const auto sent = (*channel)->send(fragment);
    if (!sent) {
      out.result = std::unexpected(sent.error());
      co_return out;
    }
    out.wrote = true;
  }
  co_return out;
}

}  // namespace

// Opening, waiting for the lock and writing each get the full timeout: with 5000 ms a send may
// take about 15 s in all. A timeout of 0 means no deadline, and the opening is then awaited inside
// webrtc_send_fragments with the permit held.
asio::awaitable<Result<void>> send_on_strand(std::shared_ptr<WebRtcSession> s,
                                             std::shared_ptr<const std::vector<std::uint8_t>> message) {
  const std::uint64_t t = s->send_timeout_ms;
  Clock::time_point deadline = no_deadline;
  if (t != 0) {
    const auto open = co_await wait_open(*s, deadline_after(t));
    if (!open) co_return std::unexpected(open.error());
    if (*open == Wake::TimedOut) co_return fail(ErrorKind::TimedOut, "WebRTC connect timeout");
    if (*open == Wake::Cancelled) co_return fail(ErrorKind::Interrupted, "WebRTC send cancelled");
    deadline = deadline_after(t);
  }
  // Once the permit is taken, each return below must give it back or hand it to a closing task, or
  // later sends would wait in vain.
  const auto acquired = co_await s->send_lock.acquire(deadline);
  if (acquired.closed) co_return fail(ErrorKind::BrokenPipe, "WebRTC send gate closed: " + *acquired.closed);
  if (acquired.wake == Wake::TimedOut) co_return fail(ErrorKind::TimedOut, "WebRTC send gate timeout");
  if (acquired.wake == Wake::Cancelled) co_return fail(ErrorKind::Interrupted, "WebRTC send cancelled");
  if (t != 0) deadline = deadline_after(t);

  auto out = co_await webrtc_send_fragments(s, std::move(message), deadline);
  // Closes the session even when nothing was written. The closing task returns the permit;
  // releasing it here too would raise the permits above one.
  if (out.wake == Wake::TimedOut) {
    spawn_webrtc_close_holding_gate(s, 1);
    co_return fail(ErrorKind::TimedOut, "WebRTC send timeout");
  }
  if (out.wake == Wake::Cancelled) {
    // If nothing was written, the session stays usable. After a partial message the next one's
    // fragments would follow an unfinished one, so the session is closed instead.
    if (out.wrote) {
      spawn_webrtc_close_holding_gate(s, 1);
    } else {
      s->send_lock.release();
    }
    co_return fail(ErrorKind::Interrupted, "WebRTC send cancelled");
  }
  // A failure before the first fragment, such as an oversized message, falls through to the plain
  // release and leaves the session open.
  if (!out.result && out.wrote) {
    spawn_webrtc_close_holding_gate(s, 1);
    co_return out.result;
  }
  s->send_lock.release();
  co_return out.result;
}

namespace {

void reset_receive(const std::shared_ptr<WebRtcSession>& s) {
  s->assembly = BytesMut();
  spawn_webrtc_close(s);
}

// Call with receive_busy set. An empty optional stands for timeout, cancellation and end of
// channel alike. On timeout or cancellation the assembly stays, so if two of three fragments came
// in time, the next call needs only the third.
asio::awaitable<Result<std::optional<BytesMut>>> recv_locked(std::shared_ptr<WebRtcSession> s,
                                                             Clock::time_point deadline) {
  while (true) {
    // Makes room for a full chunk before waiting: with a capacity of 262144 and 200000 bytes held,
    // 62144 are free, less than 65536, so more is reserved.
    if (s->read_buffer.capacity() - s->read_buffer.size() < read_chunk)
      s->read_buffer.reserve(read_buffer_size);
    // Queued items come before inbound_ended, so a receive already in progress still takes what
    // arrived ahead of the close.
    while (s->inbound.empty() && !s->inbound_ended) {
      const Wake w = co_await s->inbound_changed.wait(deadline);
      if (w != Wake::Notified) co_return std::optional<BytesMut>{};
    }
    if (s->inbound.empty()) {
      VMK_DEBUG(webrtc_log_target, "WebRTC data channel ended (reset or empty message)");
      reset_receive(s);
      co_return std::optional<BytesMut>{};
    }
    Inbound item = std::move(s->inbound.front());
    s->inbound.pop_front();
    if (item.error) {
      reset_receive(s);
      co_return fail(ErrorKind::Other, "data channel read error: " + *item.error);
    }
    const std::size_t n = item.bytes.size();
    if (n > read_chunk) {
      reset_receive(s);
      co_return fail(ErrorKind::Other, fmt::format("data channel read error: message of {} bytes exceeds the "
                                                   "{}-byte read buffer",
                                                   n, read_chunk));
    }
    // An empty message counts as the end of the stream and closes the session.
    if (n == 0) {
      VMK_DEBUG(webrtc_log_target, "WebRTC data channel ended (reset or empty message)");
      reset_receive(s);
      co_return std::optional<BytesMut>{};
    }
    s->read_buffer.extend(item.bytes);
    // Counts bytes as they came off the channel, so a fragment that then fails to join is
    // included.
    s->received_bytes.fetch_add(n, std::memory_order_relaxed);
    auto joined = webrtc_join_fragment(s->assembly, s->read_buffer, n, s->max_frame_size);
    if (!joined) {
      reset_receive(s);
      co_return std::unexpected(std::move(joined.error()));
    }
    // An empty optional means the message still lacks fragments; the loop takes the next item.
    if (*joined) co_return std::move(*joined);
  }
}

}  // namespace

// The gate is checked once, before waiting for a turn. A receive that then queues behind another
// learns of a close through inbound_ended, which publish_closed sets.
asio::awaitable<Result<std::optional<BytesMut>>> recv_on_strand(std::shared_ptr<WebRtcSession> s,
                                                                Clock::time_point deadline) {
  const auto open = co_await wait_open(*s, deadline);
  if (!open) {
    spawn_webrtc_close(s);
    co_return fail(ErrorKind::Other, open.error().text);
  }
  if (*open != Wake::Notified) co_return std::optional<BytesMut>{};
  const auto channel = detached_channel(*s);
  if (!channel) {
    spawn_webrtc_close(s);
    co_return fail(ErrorKind::Other, channel.error().text);
  }
  // A notify wakes every waiting receive; the first to resume takes the flag and the others wait
  // again. Nothing may suspend between this check and setting the flag, or two receives could
  // share one assembly.
  while (s->receive_busy) {
    const Wake w = co_await s->receive_free.wait(deadline);
    if (w != Wake::Notified) co_return std::optional<BytesMut>{};
  }
  s->receive_busy = true;
  auto result = co_await recv_locked(s, deadline);
  s->receive_busy = false;
  s->receive_free.notify();
  co_return result;
}

}  // namespace webrtc_detail

// --- Handles

using namespace webrtc_detail;

// Needs a non-null session. Each handle that has a session counts once in handle_count, and
// release() takes that count back.
WebRtcTransport::WebRtcTransport(std::shared_ptr<WebRtcSession> session) : session_(std::move(session)) {
  session_->handle_count.fetch_add(1, std::memory_order_acq_rel);
  session_key_ = session_->session_key;
}

WebRtcTransport::WebRtcTransport(const WebRtcTransport& other)
    : session_(other.session_), session_key_(other.session_key_) {
  if (session_) session_->handle_count.fetch_add(1, std::memory_order_acq_rel);
}

// The count moves along with the pointer; the source is left without a session, so its release()
// does nothing.
WebRtcTransport::WebRtcTransport(WebRtcTransport&& other) noexcept
    : session_(std::move(other.session_)), session_key_(std::move(other.session_key_)) {}

// The copy raises the count before the old session is dropped. Between two handles of one session
// it goes from 2 to 3 and back to 2, so the last-handle close is not triggered.
WebRtcTransport& WebRtcTransport::operator=(const WebRtcTransport& other) {
  if (this != &other) {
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

// Taking session_ out makes a second call do nothing. fetch_sub gives the value before the
// subtraction, so 1 marks the last handle. The spawned close checks the count again, as a new
// handle may appear meanwhile.
void WebRtcTransport::release() {
  if (!session_) return;
  auto session = std::move(session_);
  const auto before = session->handle_count.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1 && !session->retained.load(std::memory_order_acquire)) {
    // Once the runtime stopped, its owner has closed what it held and this close is skipped.
    (void)session->core->spawn(session->strand, abandoned_peer_close(session),
                               LogEscaped{"WebRTC abandoned-peer close"});
  }
}

const std::string& WebRtcTransport::local_endpoint() const {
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
  return session_->received_bytes.load(std::memory_order_relaxed);
}
// Pairs with the acquire in key_exchange_done(): a thread that reads true also sees what was
// written before this call.
void WebRtcTransport::set_key_exchange_done() {
  session_->key_exchange_done.store(true, std::memory_order_release);
}
bool WebRtcTransport::key_exchange_done() const {
  return session_->key_exchange_done.load(std::memory_order_acquire);
}

// The body starts only when awaited, so the handle must live until then; from there the local s
// keeps the session alive.
asio::awaitable<Result<void>> WebRtcTransport::send(std::vector<std::uint8_t> message) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(message));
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

// The deadline is fixed before the hop to the strand, so time spent queueing for the strand counts
// against it.
asio::awaitable<Result<std::optional<BytesMut>>> WebRtcTransport::next_timeout(std::uint64_t timeout_ms) {
  auto s = session_;
  const auto deadline = deadline_after(timeout_ms);
  auto task = recv_on_strand(s, deadline);
  Result<std::optional<BytesMut>> stopped = std::unexpected(runtime_unavailable());
  co_return co_await on_strand(s, std::move(task), std::move(stopped));
}

asio::awaitable<Result<void>> WebRtcTransport::wait_connected() {
  auto s = session_;
  // The session is a parameter, not a capture: a coroutine keeps its parameters in its own frame
  // but reaches captures through the lambda object.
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

// Each queued candidate is given out once, oldest first, even after candidates_ended. An empty
// result means the end, a cancelled wait or a stopped runtime.
asio::awaitable<std::optional<std::string>> WebRtcTransport::next_local_candidate() {
  auto s = session_;
  auto body = [](std::shared_ptr<WebRtcSession> session) -> asio::awaitable<std::optional<std::string>> {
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

// Later calls return nothing. The reset is needed because a moved-from optional still holds a
// value, here a handle without a session.
std::optional<WebRtcTransport> WebRtcHandoff::claim() {
  if (!transport_) return std::nullopt;
  std::optional<WebRtcTransport> out = std::move(transport_);
  transport_.reset();
  // From here on, dropping the last handle of an answerer does not start the abandoned-peer close;
  // an offerer's session still gets it.
  if (out->role() == WebRtcRole::Answerer) out->session()->retained.store(true, std::memory_order_release);
  return out;
}

}  // namespace vmk_common
