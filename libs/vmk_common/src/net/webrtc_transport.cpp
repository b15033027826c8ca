#include "vmk_common/net/webrtc_transport.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "vmk_common/context.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/deadline.hpp"
#include "vmk_common/net/webrtc_gst.hpp"
#include "vmk_common/net/webrtc_stack.hpp"

namespace vmk_common {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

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

namespace {

constexpr std::size_t read_chunk = 65'536;
constexpr std::size_t read_buffer_size = 262'144;
constexpr std::size_t endpoint_budget = 1024;
// Sends wait while more than this is queued in the channel, until it drains below the low mark.
constexpr std::uint64_t buffered_high = 1u << 20;
constexpr std::uint64_t buffered_low = 256u << 10;
constexpr auto stack_answer_limit = std::chrono::seconds(30);

const Clock::time_point no_deadline = Clock::time_point::max();

// --- The "webrtc-io" runtime: built once, never torn down.
struct WebRtcRuntime {
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

WebRtcRuntime* build_webrtc_runtime() {
  try {
    auto* runtime = new WebRtcRuntime();
    for (int i = 0; i < 2; ++i) {
      runtime->threads.emplace_back([runtime] {
        ::pthread_setname_np(::pthread_self(), "webrtc-io");
        runtime->io.run();
      });
    }
    for (auto& t : runtime->threads)
      t.detach();
    return runtime;
  } catch (const std::exception& e) {
    VMK_ERROR(webrtc_log_target, "failed to build the WebRTC I/O runtime: {}", e.what());
    return nullptr;
  }
}

WebRtcRuntime* webrtc_runtime() {
  static WebRtcRuntime* const runtime = build_webrtc_runtime();
  return runtime;
}

// Logs what escapes a spawned task.
struct LogEscaped {
  const char* what;
  void operator()(const std::exception_ptr& e) const {
    if (e) VMK_ERROR(webrtc_log_target, "{} task failed: {}", what, exception_text(e));
  }
};

enum class Wake { Notified, TimedOut, Cancelled };

// Waiters of one condition, all on one strand: a notify wakes every current waiter.
class StrandSignal {
 public:
  asio::awaitable<Wake> wait(Clock::time_point deadline) {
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
  void notify() {
    for (auto& w : waiters_)
      if (auto t = w.lock()) t->cancel();
  }

 private:
  std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
};

// The 1-permit closable semaphore that lets one whole message at a time onto the channel (strand-only).
class SendLock {
 public:
  struct Acquired {
    Wake wake;
    std::optional<std::string> closed;
  };
  asio::awaitable<Acquired> acquire(Clock::time_point deadline) {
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
  void release(int n = 1) {
    permits_ += n;
    changed_.notify();
  }
  void close(std::string reason) {
    if (!closed_) closed_ = std::move(reason);
    changed_.notify();
  }

 private:
  int permits_ = 1;
  std::optional<std::string> closed_;
  StrandSignal changed_;
};

enum class GateState : std::uint8_t { Pending, Open, Closed };

struct Inbound {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> error;  // a read error instead of a message
};

}  // namespace

// Everything the handles and handlers of one peer connection share. Members marked strand-only are
// touched only on `strand`; the atomics are read from anywhere.
struct WebRtcSession {
  explicit WebRtcSession(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::shared_ptr<RtcStack> stack;
  std::shared_ptr<RtcPeerConnection> peer;
  std::string session_key;
  std::string registry_key;
  std::string ice_ufrag;
  WebRtcRole role = WebRtcRole::Offerer;
  std::string local_endpoint;
  std::uint64_t send_timeout_ms = 0;
  bool relay_only = false;
  std::size_t max_frame_size = webrtc_max_frame_size;

  // SendGate: the connection state as senders see it (strand-only, mirrored in `gate_closed`). Open
  // comes only from the channel-open handlers, Closed only from failed/closed, and Closed is final.
  GateState gate = GateState::Pending;
  std::string gate_reason;
  StrandSignal gate_changed;

  // strand-only
  std::shared_ptr<RtcDataChannel> data_channel;      // the slot
  std::shared_ptr<RtcDataChannel> detached_channel;  // the channel once the stream has used it
  std::vector<std::shared_ptr<RtcDataChannel>> rejected_channels;
  bool accepted = false;
  SendLock send_lock;
  StrandSignal buffered_drained;
  // receive_state: one receive at a time keeps a partial message between receives.
  bool receive_busy = false;
  StrandSignal receive_free;
  BytesMut assembly;
  BytesMut read_buffer;
  std::deque<Inbound> inbound;
  bool inbound_ended = false;
  StrandSignal inbound_changed;
  std::deque<std::string> local_candidates;
  bool candidates_ended = false;
  StrandSignal candidates_changed;

  std::atomic<bool> gate_closed{false};
  std::atomic<bool> key_exchange_done{false};
  std::atomic<bool> disconnected{false};
  std::atomic<std::uint64_t> received_bytes{0};
  // peer_liveness
  std::atomic<std::uint64_t> handle_count{0};
  std::atomic<bool> retained{false};
  std::atomic<bool> abandoned{false};
};

namespace {

// --- Registry: registry key -> session. Entries do not own a handle.
std::mutex& webrtc_peer_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::map<std::string, std::shared_ptr<WebRtcSession>>& webrtc_sessions() {
  static auto* sessions = new std::map<std::string, std::shared_ptr<WebRtcSession>>();
  return *sessions;
}

std::atomic<bool> sctp_switch{true};

std::mutex& environment_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::optional<WebRtcEnvironment>& environment_slot() {
  static auto* slot = new std::optional<WebRtcEnvironment>();
  return *slot;
}

// Posts `f(session)` onto the session's strand, if the session still exists then.
template <class F>
void post_to(const Strand& strand, const std::weak_ptr<WebRtcSession>& weak, F f) {
  asio::post(strand, [weak, f = std::move(f)]() mutable {
    if (auto session = weak.lock()) f(session);
  });
}

template <class T>
using StackStart = std::function<void(RtcPeerConnection::Done<T>)>;

// Awaits a stack operation's completion on the strand, for at most 30 s. Callers name the start
// function first: a temporary with a destructor inside a co_await expression is miscompiled by g++ 12.
template <class T>
asio::awaitable<Result<T>> await_stack(StackStart<T> start) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex, Clock::now() + stack_answer_limit) {}
    asio::steady_timer timer;
    std::optional<Result<T>> result;
  };
  const auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  start([state, ex](Result<T> r) {
    asio::post(ex, [state, r = std::move(r)]() mutable {
      if (state->result) return;
      state->result = std::move(r);
      state->timer.cancel();
    });
  });
  boost::system::error_code ec;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (state->result) co_return std::move(*state->result);
  co_return fail(ErrorKind::TimedOut, "WebRTC stack did not answer");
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

// Removes every registry entry of `s` (by identity); returns the removed keys.
std::vector<std::string> remove_registry_entries(const WebRtcSession* s) {
  std::vector<std::string> removed;
  std::lock_guard lock(webrtc_peer_lock());
  auto& sessions = webrtc_sessions();
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.get() == s) {
      removed.push_back(it->first);
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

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

void spawn_webrtc_close_holding_gate(const std::shared_ptr<WebRtcSession>& s, int permits) {
  if (!webrtc_runtime()) {
    if (permits > 0) s->send_lock.release(permits);
    return;
  }
  asio::co_spawn(s->strand, webrtc_close_task(s, permits), LogEscaped{"WebRTC close"});
}

void spawn_webrtc_close(const std::shared_ptr<WebRtcSession>& s) {
  spawn_webrtc_close_holding_gate(s, 0);
}

asio::awaitable<void> abandoned_peer_close(std::shared_ptr<WebRtcSession> s) {
  {
    std::lock_guard lock(webrtc_peer_lock());
    if (s->handle_count.load(std::memory_order_acquire) != 0 || s->retained.load(std::memory_order_acquire))
      co_return;
    s->abandoned.store(true, std::memory_order_release);
    auto& sessions = webrtc_sessions();
    std::erase_if(sessions, [&](const auto& entry) { return entry.second == s; });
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
  for (const auto& key : remove_registry_entries(s.get()))
    VMK_DEBUG(webrtc_log_target, "WebRTC session removed key: {}", key);
}

void close_rejected_data_channel(const std::shared_ptr<RtcDataChannel>& channel) {
  const auto closed = channel->close();
  if (!closed) VMK_DEBUG(webrtc_log_target, "failed to close rejected data channel: {}", closed.error().text);
}

// The events of the channel that carries the stream (bootstrap, or the accepted remote channel).
void install_stream_events(const std::shared_ptr<WebRtcSession>& s,
                           const std::shared_ptr<RtcDataChannel>& channel, bool bootstrap) {
  const std::weak_ptr<WebRtcSession> weak = s;
  const Strand strand = s->strand;
  RtcDataChannel::Events events;
  events.on_open = [strand, weak, bootstrap] {
    post_to(strand, weak, [bootstrap](const std::shared_ptr<WebRtcSession>& session) {
      if (bootstrap) VMK_DEBUG(webrtc_log_target, "Local data channel bootstrap open.");
      publish_open(*session);
    });
  };
  events.on_message = [strand, weak](std::vector<std::uint8_t> bytes) {
    post_to(strand, weak, [bytes = std::move(bytes)](const std::shared_ptr<WebRtcSession>& session) mutable {
      session->inbound.push_back(Inbound{std::move(bytes), std::nullopt});
      session->inbound_changed.notify();
    });
  };
  events.on_error = [strand, weak](std::string error) {
    post_to(strand, weak, [error = std::move(error)](const std::shared_ptr<WebRtcSession>& session) mutable {
      session->inbound.push_back(Inbound{{}, std::move(error)});
      session->inbound_changed.notify();
    });
  };
  // The channel that carries the stream closed: the session is of no further use.
  events.on_close = [strand, weak] {
    post_to(strand, weak, [](const std::shared_ptr<WebRtcSession>& session) {
      session->inbound_ended = true;
      session->inbound_changed.notify();
      if (session->gate != GateState::Closed) spawn_webrtc_close(session);
    });
  };
  events.on_buffered_amount_low = [strand, weak] {
    post_to(strand, weak,
            [](const std::shared_ptr<WebRtcSession>& session) { session->buffered_drained.notify(); });
  };
  channel->set_buffered_amount_low_threshold(buffered_low);
  channel->set_events(std::move(events));
}

void install_rejected_events(const std::shared_ptr<WebRtcSession>& s,
                             const std::shared_ptr<RtcDataChannel>& channel) {
  s->rejected_channels.push_back(channel);
  const std::weak_ptr<WebRtcSession> weak = s;
  const std::weak_ptr<RtcDataChannel> weak_channel = channel;
  const Strand strand = s->strand;
  RtcDataChannel::Events events;
  events.on_open = [strand, weak, weak_channel] {
    post_to(strand, weak, [weak_channel](const std::shared_ptr<WebRtcSession>&) {
      if (auto ch = weak_channel.lock()) close_rejected_data_channel(ch);
    });
  };
  channel->set_events(std::move(events));
}

void on_data_channel(const std::shared_ptr<WebRtcSession>& s,
                     const std::shared_ptr<RtcDataChannel>& channel) {
  const std::string label = channel->label();
  if (channel->ordered() && !channel->max_retransmits() && !channel->max_packet_lifetime()) {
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

void on_ice_candidate(const std::shared_ptr<WebRtcSession>& s, std::optional<std::string> candidate) {
  if (s->candidates_ended) return;
  if (!candidate) {
    s->candidates_ended = true;
  } else {
    s->local_candidates.push_back(ice_candidate_json(*candidate));
  }
  s->candidates_changed.notify();
}

RtcPeerConnection::Events peer_events(const std::shared_ptr<WebRtcSession>& s) {
  const std::weak_ptr<WebRtcSession> weak = s;
  const Strand strand = s->strand;
  RtcPeerConnection::Events events;
  events.on_state = [strand, weak](RtcPeerState state) {
    post_to(strand, weak, [state](const std::shared_ptr<WebRtcSession>& session) {
      on_peer_connection_state(session, state);
    });
  };
  events.on_ice_candidate = [strand, weak](std::optional<std::string> candidate) {
    post_to(strand, weak,
            [candidate = std::move(candidate)](const std::shared_ptr<WebRtcSession>& session) mutable {
              on_ice_candidate(session, std::move(candidate));
            });
  };
  if (s->role == WebRtcRole::Answerer) {
    events.on_data_channel = [strand, weak](std::shared_ptr<RtcDataChannel> channel) {
      post_to(strand, weak, [channel = std::move(channel)](const std::shared_ptr<WebRtcSession>& session) {
        on_data_channel(session, channel);
      });
    };
  } else {
    // An offerer uses its own channel only.
    events.on_data_channel = [strand, weak](std::shared_ptr<RtcDataChannel> channel) {
      post_to(strand, weak, [channel = std::move(channel)](const std::shared_ptr<WebRtcSession>& session) {
        VMK_WARN(webrtc_log_target, "Ignoring extra WebRTC data channel {}", channel->label());
        install_rejected_events(session, channel);
      });
    };
  }
  return events;
}

// --- Send and receive, on the session's strand.

Error connection_closed(const WebRtcSession& s) {
  return Error{ErrorKind::Other, "WebRTC connection closed: " + s.gate_reason};
}

// Notified: open; TimedOut / Cancelled: gave up; an error: closed.
asio::awaitable<Result<Wake>> wait_open(WebRtcSession& s, Clock::time_point deadline) {
  while (true) {
    if (s.gate == GateState::Open) co_return Wake::Notified;
    if (s.gate == GateState::Closed) co_return std::unexpected(connection_closed(s));
    const Wake w = co_await s.gate_changed.wait(deadline);
    if (w != Wake::Notified) co_return w;
  }
}

Result<std::shared_ptr<RtcDataChannel>> detached_channel(WebRtcSession& s) {
  if (s.detached_channel) return s.detached_channel;
  if (!s.data_channel) return fail(ErrorKind::NotConnected, "WebRTC data channel is not available");
  s.detached_channel = s.data_channel;
  return s.detached_channel;
}

struct FragmentsOutcome {
  Result<void> result;
  bool wrote = false;  // at least one fragment went out
  Wake wake = Wake::Notified;
};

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
      const Wake w =
          co_await s->buffered_drained.wait(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
      if (w == Wake::Cancelled || Clock::now() >= deadline) {
        out.wake = w == Wake::Cancelled ? w : Wake::TimedOut;
        co_return out;
      }
    }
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
  const auto acquired = co_await s->send_lock.acquire(deadline);
  if (acquired.closed) co_return fail(ErrorKind::BrokenPipe, "WebRTC send gate closed: " + *acquired.closed);
  if (acquired.wake == Wake::TimedOut) co_return fail(ErrorKind::TimedOut, "WebRTC send gate timeout");
  if (acquired.wake == Wake::Cancelled) co_return fail(ErrorKind::Interrupted, "WebRTC send cancelled");
  if (t != 0) deadline = deadline_after(t);

  auto out = co_await webrtc_send_fragments(s, std::move(message), deadline);
  if (out.wake == Wake::TimedOut) {
    spawn_webrtc_close_holding_gate(s, 1);
    co_return fail(ErrorKind::TimedOut, "WebRTC send timeout");
  }
  if (out.wake == Wake::Cancelled) {
    if (out.wrote) {
      spawn_webrtc_close_holding_gate(s, 1);
    } else {
      s->send_lock.release();
    }
    co_return fail(ErrorKind::Interrupted, "WebRTC send cancelled");
  }
  if (!out.result && out.wrote) {
    spawn_webrtc_close_holding_gate(s, 1);
    co_return out.result;
  }
  s->send_lock.release();
  co_return out.result;
}

void reset_receive(const std::shared_ptr<WebRtcSession>& s) {
  s->assembly = BytesMut();
  spawn_webrtc_close(s);
}

asio::awaitable<Result<std::optional<BytesMut>>> recv_locked(std::shared_ptr<WebRtcSession> s,
                                                             Clock::time_point deadline) {
  while (true) {
    if (s->read_buffer.capacity() - s->read_buffer.size() < read_chunk)
      s->read_buffer.reserve(read_buffer_size);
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
    if (n == 0) {
      VMK_DEBUG(webrtc_log_target, "WebRTC data channel ended (reset or empty message)");
      reset_receive(s);
      co_return std::optional<BytesMut>{};
    }
    s->read_buffer.extend(item.bytes);
    s->received_bytes.fetch_add(n, std::memory_order_relaxed);
    auto joined = webrtc_join_fragment(s->assembly, s->read_buffer, n, s->max_frame_size);
    if (!joined) {
      reset_receive(s);
      co_return std::unexpected(std::move(joined.error()));
    }
    if (*joined) co_return std::move(*joined);
  }
}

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

}  // namespace

// --- Environment

std::vector<std::string> webrtc_local_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      if (!webrtc_address_filter(std::span(bytes, 4))) continue;
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      if (!webrtc_address_filter(std::span(bytes, 16))) continue;
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const WebRtcEnvironment& webrtc_environment() {
  std::lock_guard lock(environment_lock());
  auto& slot = environment_slot();
  if (!slot) {
    slot = WebRtcEnvironment{
        gst_webrtc_stack(),
        [](std::string_view key) { return Context::global().config2.get_option(key); },
        webrtc_local_addresses,
    };
  }
  return *slot;
}

void set_webrtc_environment(WebRtcEnvironment environment) {
  std::lock_guard lock(environment_lock());
  environment_slot() = std::move(environment);
}

bool webrtc_sctp_congestion_control_off() {
  return sctp_switch.load(std::memory_order_relaxed);
}

// --- Handles

WebRtcTransport::WebRtcTransport(std::shared_ptr<WebRtcSession> session) : session_(std::move(session)) {
  session_->handle_count.fetch_add(1, std::memory_order_acq_rel);
  session_key_ = session_->session_key;
}

WebRtcTransport::WebRtcTransport(const WebRtcTransport& other)
    : session_(other.session_), session_key_(other.session_key_) {
  if (session_) session_->handle_count.fetch_add(1, std::memory_order_acq_rel);
}

WebRtcTransport::WebRtcTransport(WebRtcTransport&& other) noexcept
    : session_(std::move(other.session_)), session_key_(std::move(other.session_key_)) {}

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

void WebRtcTransport::release() {
  if (!session_) return;
  auto session = std::move(session_);
  const auto before = session->handle_count.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1 && !session->retained.load(std::memory_order_acquire)) {
    if (webrtc_runtime())
      asio::co_spawn(session->strand, abandoned_peer_close(session),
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
void WebRtcTransport::set_key_exchange_done() {
  session_->key_exchange_done.store(true, std::memory_order_release);
}
bool WebRtcTransport::key_exchange_done() const {
  return session_->key_exchange_done.load(std::memory_order_acquire);
}

asio::awaitable<Result<void>> WebRtcTransport::send(std::vector<std::uint8_t> message) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(message));
  auto s = session_;
  auto task = send_on_strand(s, std::move(shared));
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<Result<std::optional<BytesMut>>> WebRtcTransport::next() {
  auto s = session_;
  auto task = recv_on_strand(s, no_deadline);
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<Result<std::optional<BytesMut>>> WebRtcTransport::next_timeout(std::uint64_t timeout_ms) {
  auto s = session_;
  const auto deadline = deadline_after(timeout_ms);
  auto task = recv_on_strand(s, deadline);
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<Result<void>> WebRtcTransport::wait_connected() {
  auto s = session_;
  auto body = [](std::shared_ptr<WebRtcSession> session) -> asio::awaitable<Result<void>> {
    const auto open = co_await wait_open(*session, no_deadline);
    if (!open) co_return std::unexpected(open.error());
    if (*open != Wake::Notified) co_return fail(ErrorKind::Interrupted, "WebRTC wait cancelled");
    co_return Result<void>{};
  };
  auto task = body(s);
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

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
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

std::optional<WebRtcTransport> WebRtcHandoff::claim() {
  if (!transport_) return std::nullopt;
  std::optional<WebRtcTransport> out = std::move(transport_);
  transport_.reset();
  if (out->role() == WebRtcRole::Answerer) out->session()->retained.store(true, std::memory_order_release);
  return out;
}

// --- Set-up

namespace {

std::string role_word(WebRtcRole role) {
  return role == WebRtcRole::Offerer ? "offer" : "answer";
}

// A set-up that fails after the peer connection exists closes it before it reports the error.
std::unexpected<Error> fail_closing(const std::shared_ptr<WebRtcSession>& s, Error error) {
  const auto closed = s->peer->close();
  if (!closed) VMK_DEBUG(webrtc_log_target, "WebRTC close failed: {}", closed.error().text);
  return std::unexpected(std::move(error));
}

asio::awaitable<Result<WebRtcHandoff>> setup_on_strand(Strand strand, std::string target,
                                                       std::uint64_t timeout_ms, bool relay_only) {
  VMK_DEBUG(webrtc_log_target, "New webrtc stream (remote endpoint: {} bytes)", target.size());
  const WebRtcEnvironment env = webrtc_environment();

  std::optional<SessionDescription> remote_offer;
  std::string session_key;
  std::string ice_ufrag;
  if (!target.empty()) {
    auto decoded = decode_webrtc_endpoint(target);
    if (!decoded) co_return std::unexpected(decoded.error());
    if (!decoded->empty()) {
      auto description = parse_session_description(*decoded);
      if (!description) co_return std::unexpected(description.error());
      auto fingerprint = sdp_fingerprint(description->sdp);
      if (!fingerprint) co_return std::unexpected(fingerprint.error());
      auto ufrag = sdp_ice_ufrag(description->sdp);
      if (!ufrag) co_return std::unexpected(ufrag.error());
      session_key = std::move(*fingerprint);
      ice_ufrag = std::move(*ufrag);
      remote_offer = std::move(*description);
    }
  }
  const WebRtcRole role = remote_offer ? WebRtcRole::Answerer : WebRtcRole::Offerer;

  // One certificate serves every peer connection of a process, so the remote's fingerprint alone does
  // not tell two remotes of one process apart: the offer's ICE user fragment joins the key.
  if (role == WebRtcRole::Answerer) {
    const std::string key = session_key + ":" + ice_ufrag + ":" + role_word(role);
    std::lock_guard lock(webrtc_peer_lock());
    auto& sessions = webrtc_sessions();
    if (const auto it = sessions.find(key); it != sessions.end()) {
      const auto& cached = it->second;
      if (cached->relay_only == relay_only && !cached->abandoned.load(std::memory_order_acquire) &&
          !cached->disconnected.load(std::memory_order_acquire) &&
          !cached->gate_closed.load(std::memory_order_acquire)) {
        WebRtcHandoff handoff{WebRtcTransport(cached)};
        VMK_DEBUG(webrtc_log_target, "Start webrtc with cached peer");
        co_return handoff;
      }
      VMK_DEBUG(webrtc_log_target, "Ignoring cached webrtc peer (relay_only {}, wanted {})",
                cached->relay_only, relay_only);
    }
  }

  // The stack has no equivalent of the congestion-control switch; it is kept for what it reports.
  const bool congestion_off =
      sctp_congestion_control_switch(env.get_option("allow-webrtc-congestion-control"));
  sctp_switch.store(congestion_off, std::memory_order_relaxed);
  env.stack->set_sctp_congestion_control_off(congestion_off);

  RtcConfiguration config;
  config.ice_servers = parse_ice_servers(env.get_option("ice-servers"));
  config.relay_only = relay_only;
  config.local_addresses = env.local_addresses();

  auto s = std::make_shared<WebRtcSession>(strand);
  s->stack = env.stack;
  s->role = role;
  s->relay_only = relay_only;
  s->send_timeout_ms = timeout_ms;
  s->session_key = session_key;
  s->ice_ufrag = ice_ufrag;

  auto peer = env.stack->create_peer_connection(std::move(config), peer_events(s));
  if (!peer) co_return std::unexpected(peer.error());
  s->peer = std::move(*peer);

  if (role == WebRtcRole::Offerer) {
    auto bootstrap = s->peer->create_data_channel("bootstrap");
    if (!bootstrap) co_return fail_closing(s, bootstrap.error());
    s->data_channel = *bootstrap;
    install_stream_events(s, s->data_channel, true);
  } else {
    s->data_channel = env.stack->placeholder_channel();
  }

  auto peer_ptr = s->peer;
  std::string endpoint;
  if (role == WebRtcRole::Offerer) {
    StackStart<SessionDescription> create = [peer_ptr](RtcPeerConnection::Done<SessionDescription> done) {
      peer_ptr->create_offer(std::move(done));
    };
    auto offer = co_await await_stack<SessionDescription>(std::move(create));
    if (!offer) co_return fail_closing(s, offer.error());
    auto encoded = encode_webrtc_endpoint(*offer, relay_only);
    if (!encoded) co_return fail_closing(s, encoded.error());
    endpoint = std::move(*encoded);
    auto fingerprint = sdp_fingerprint(offer->sdp);
    if (!fingerprint) co_return fail_closing(s, fingerprint.error());
    auto ufrag = sdp_ice_ufrag(offer->sdp);
    if (!ufrag) co_return fail_closing(s, ufrag.error());
    const std::size_t sdp_size = offer->sdp.size();
    StackStart<void> apply = [peer_ptr, local = *offer](RtcPeerConnection::Done<void> done) {
      peer_ptr->set_local_description(local, std::move(done));
    };
    auto set = co_await await_stack<void>(std::move(apply));
    if (!set) co_return fail_closing(s, set.error());
    VMK_DEBUG(webrtc_log_target, "local offer SDP built ({} bytes, endpoint {} bytes)", sdp_size,
              endpoint.size());
    s->session_key = std::move(*fingerprint);
    s->ice_ufrag = std::move(*ufrag);
    VMK_DEBUG(webrtc_log_target, "Start webrtc with local key: {}", s->session_key);
  } else {
    StackStart<void> apply_remote = [peer_ptr, remote = *remote_offer](RtcPeerConnection::Done<void> done) {
      peer_ptr->set_remote_description(remote, std::move(done));
    };
    auto applied = co_await await_stack<void>(std::move(apply_remote));
    if (!applied) co_return fail_closing(s, applied.error());
    StackStart<SessionDescription> create = [peer_ptr](RtcPeerConnection::Done<SessionDescription> done) {
      peer_ptr->create_answer(std::move(done));
    };
    auto answer = co_await await_stack<SessionDescription>(std::move(create));
    if (!answer) co_return fail_closing(s, answer.error());
    auto encoded = encode_webrtc_endpoint(*answer, relay_only);
    if (!encoded) co_return fail_closing(s, encoded.error());
    endpoint = std::move(*encoded);
    StackStart<void> apply = [peer_ptr, local = *answer](RtcPeerConnection::Done<void> done) {
      peer_ptr->set_local_description(local, std::move(done));
    };
    auto set = co_await await_stack<void>(std::move(apply));
    if (!set) co_return fail_closing(s, set.error());
    VMK_DEBUG(webrtc_log_target, "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
              remote_offer->sdp.size(), endpoint.size());
    VMK_DEBUG(webrtc_log_target, "Start webrtc with remote key: {}", s->session_key);
  }

  if (endpoint.size() > endpoint_budget)
    VMK_WARN(webrtc_log_target,
             "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never "
             "receive it",
             endpoint.size(), endpoint_budget);
  s->local_endpoint = std::move(endpoint);
  s->registry_key = s->session_key + ":" + s->ice_ufrag + ":" + role_word(role);

  WebRtcHandoff handoff{WebRtcTransport(s)};
  std::shared_ptr<WebRtcSession> replaced;
  {
    std::lock_guard lock(webrtc_peer_lock());
    auto& slot = webrtc_sessions()[s->registry_key];
    if (slot && slot != s) replaced = std::move(slot);
    slot = s;
  }
  if (replaced) spawn_webrtc_close(replaced);
  co_return handoff;
}

}  // namespace

asio::awaitable<Result<WebRtcHandoff>> webrtc_setup(std::string target, std::uint64_t timeout_ms,
                                                    bool relay_only) {
  auto* runtime = webrtc_runtime();
  if (runtime == nullptr) co_return fail(ErrorKind::Other, "WebRTC I/O runtime unavailable");
  Strand strand = asio::make_strand(runtime->io);
  auto task = setup_on_strand(strand, std::move(target), timeout_ms, relay_only);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<Result<WebRtcTransport>> connect_webrtc(std::string target, std::uint64_t timeout_ms,
                                                        bool relay_only) {
  auto* runtime = webrtc_runtime();
  if (runtime == nullptr) co_return fail(ErrorKind::Other, "WebRTC I/O runtime unavailable");
  Result<WebRtcHandoff> handoff;
  try {
    // The set-up runs to its end even when this wait is given up; an unclaimed hand-off then closes.
    auto task = webrtc_setup(std::move(target), timeout_ms, relay_only);
    handoff =
        co_await asio::co_spawn(runtime->io, std::move(task),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Other, std::string("WebRTC setup task failed: ") + e.what());
  }
  if (!handoff) co_return std::unexpected(handoff.error());
  auto transport = handoff->claim();
  if (!transport) co_return fail(ErrorKind::Other, "WebRTC setup handoff was empty");
  co_return std::move(*transport);
}

// --- Test hooks

asio::awaitable<Result<void>> webrtc_set_remote_description(WebRtcTransport transport, std::string endpoint) {
  auto decoded = decode_webrtc_endpoint(endpoint);
  if (!decoded) co_return std::unexpected(decoded.error());
  auto description = parse_session_description(*decoded);
  if (!description) co_return std::unexpected(description.error());
  auto s = transport.session();
  auto body = [](std::shared_ptr<WebRtcSession> session,
                 SessionDescription remote) -> asio::awaitable<Result<void>> {
    auto peer = session->peer;
    StackStart<void> apply = [peer, remote](RtcPeerConnection::Done<void> done) {
      peer->set_remote_description(remote, std::move(done));
    };
    co_return co_await await_stack<void>(std::move(apply));
  };
  auto task = body(s, std::move(*description));
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<Result<void>> webrtc_add_remote_candidate(WebRtcTransport transport,
                                                          std::string candidate_json) {
  auto candidate = ice_candidate_from_json(candidate_json);
  if (!candidate) co_return std::unexpected(candidate.error());
  auto s = transport.session();
  auto body = [](std::shared_ptr<WebRtcSession> session, std::string text) -> asio::awaitable<Result<void>> {
    co_return session->peer->add_ice_candidate(std::move(text));
  };
  auto task = body(s, std::move(*candidate));
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

std::vector<std::string> webrtc_registry_keys() {
  std::lock_guard lock(webrtc_peer_lock());
  std::vector<std::string> keys;
  for (const auto& [key, session] : webrtc_sessions())
    keys.push_back(key);
  return keys;
}

void webrtc_clear_registry() {
  std::map<std::string, std::shared_ptr<WebRtcSession>> sessions;
  {
    std::lock_guard lock(webrtc_peer_lock());
    sessions.swap(webrtc_sessions());
  }
  for (const auto& [key, session] : sessions)
    spawn_webrtc_close(session);
}

bool webrtc_registry_holds(const WebRtcTransport& transport) {
  std::lock_guard lock(webrtc_peer_lock());
  for (const auto& [key, session] : webrtc_sessions())
    if (session == transport.session()) return true;
  return false;
}

asio::awaitable<void> webrtc_flush_events(WebRtcTransport transport) {
  auto s = transport.session();
  auto body = []() -> asio::awaitable<void> { co_return; };
  auto task = body();
  co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

bool webrtc_session_abandoned(const std::shared_ptr<WebRtcSession>& session) {
  return session->abandoned.load(std::memory_order_acquire);
}

std::uint64_t webrtc_handle_count(const WebRtcTransport& transport) {
  return transport.session()->handle_count.load(std::memory_order_acquire);
}

void webrtc_set_max_frame_size(const WebRtcTransport& transport, std::size_t size) {
  transport.session()->max_frame_size = size;
}

}  // namespace vmk_common
