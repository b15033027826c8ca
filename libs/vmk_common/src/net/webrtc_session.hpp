// What the sources of the WebRTC transport share: the state of one WebRtcTransports object (runtime,
// registry, environment), the state of one session, and the helpers that run on a session's strand.
//
// Lifetime rule: whatever holds an executor, a strand or a timer of the runtime also holds the core,
// and destroys it last, so the runtime's io_context outlives every object of it. The two cycles this
// makes (core -> registry -> session -> core, core -> queued work -> session -> core) are broken when
// the owner goes: the registry is emptied and the queued work destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/webrtc_stack.hpp"
#include "vmk_common/net/webrtc_transport.hpp"
#include "vmk_common/threads.hpp"

namespace vmk_common {

namespace asio = boost::asio;

namespace webrtc_detail {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

inline const Clock::time_point no_deadline = Clock::time_point::max();
constexpr auto stack_answer_limit = std::chrono::seconds(30);
// Sends wait while more than this is queued in the channel, until it drains below the low mark.
constexpr std::uint64_t buffered_high = 1u << 20;
constexpr std::uint64_t buffered_low = 256u << 10;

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
  asio::awaitable<Wake> wait(Clock::time_point deadline);
  void notify();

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
  asio::awaitable<Acquired> acquire(Clock::time_point deadline);
  void release(int n = 1);
  void close(std::string reason);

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

}  // namespace webrtc_detail

// The shared state of one WebRtcTransports object.
class WebRtcCore {
 public:
  using Strand = webrtc_detail::Strand;

  WebRtcCore(WebRtcEnvironment environment, ThreadStarter& threads);

  WebRtcEnvironment environment;  // read by set-ups; emptied when the owner goes

  // --- webrtc_runtime: the "webrtc-io" runtime, built on the first call; false when it could not be
  // built (never tried again) or has stopped.
  bool webrtc_runtime();
  asio::io_context& io() { return io_; }
  // Runs `f` on `executor` (of this runtime) unless the runtime stopped; false when it did.
  template <class Executor, class F>
  [[nodiscard]] bool post(const Executor& executor, F f) {
    const Entry entry(*this);
    if (!entry) return false;
    asio::post(executor, std::move(f));
    return true;
  }
  // Starts `task` on `executor` unless the runtime stopped; false when it did. Called on the task's
  // strand, the task runs up to its first wait before this returns.
  template <class Executor, class Task, class Done>
  [[nodiscard]] bool spawn(const Executor& executor, Task task, Done done) {
    const Entry entry(*this);
    if (!entry) return false;
    asio::co_spawn(executor, std::move(task), std::move(done));
    return true;
  }
  bool running() const;
  // Refuses new work, ends the threads and destroys the work still queued, on the calling thread.
  void stop_runtime();

  // --- Registry: registry key -> session. Entries do not own a handle. `webrtc_peer_lock` is held for
  // one lookup, insertion or clean-up, never across a stack operation.
  std::mutex webrtc_peer_lock;
  std::map<std::string, std::shared_ptr<WebRtcSession>> webrtc_sessions;  // under webrtc_peer_lock
  // Removes every registry entry of `s` (by identity); returns the removed keys.
  std::vector<std::string> remove_registry_entries(const WebRtcSession* s);

  std::atomic<bool> sctp_switch{true};

 private:
  // The runtime's own context, which can drop its queued work before it is destroyed.
  class RuntimeContext : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void drop_queued_work() { shutdown(); }
  };

  // Keeps the runtime from stopping while work is handed to it.
  class Entry {
   public:
    explicit Entry(WebRtcCore& core);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    WebRtcCore& core_;
    bool entered_;
  };

  void build_webrtc_runtime();
  void thread_ended();

  ThreadStarter& threads_;
  std::once_flag built_;
  mutable std::mutex gate_;
  std::condition_variable entries_done_;
  bool running_ = false;  // under gate_: work may be handed over
  int entries_ = 0;       // under gate_: hand-overs in progress
  RuntimeContext io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex threads_lock_;
  std::condition_variable threads_done_;
  int threads_running_ = 0;  // under threads_lock_
};

// Everything the handles and handlers of one peer connection share. Members marked strand-only are
// touched only on `strand`; the atomics are read from anywhere.
struct WebRtcSession {
  WebRtcSession(std::shared_ptr<WebRtcCore> c, webrtc_detail::Strand s)
      : core(std::move(c)), strand(std::move(s)) {}

  std::shared_ptr<WebRtcCore> core;  // first: it outlives the strand
  webrtc_detail::Strand strand;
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
  webrtc_detail::GateState gate = webrtc_detail::GateState::Pending;
  std::string gate_reason;
  webrtc_detail::StrandSignal gate_changed;

  // strand-only
  std::shared_ptr<RtcDataChannel> data_channel;      // the slot
  std::shared_ptr<RtcDataChannel> detached_channel;  // the channel once the stream has used it
  std::vector<std::shared_ptr<RtcDataChannel>> rejected_channels;
  bool accepted = false;
  webrtc_detail::SendLock send_lock;
  webrtc_detail::StrandSignal buffered_drained;
  // receive_state: one receive at a time keeps a partial message between receives.
  bool receive_busy = false;
  webrtc_detail::StrandSignal receive_free;
  BytesMut assembly;
  BytesMut read_buffer;
  std::deque<webrtc_detail::Inbound> inbound;
  bool inbound_ended = false;
  webrtc_detail::StrandSignal inbound_changed;
  std::deque<std::string> local_candidates;
  bool candidates_ended = false;
  webrtc_detail::StrandSignal candidates_changed;

  std::atomic<bool> gate_closed{false};
  std::atomic<bool> key_exchange_done{false};
  std::atomic<bool> disconnected{false};
  std::atomic<std::uint64_t> received_bytes{0};
  // peer_liveness
  std::atomic<std::uint64_t> handle_count{0};
  std::atomic<bool> retained{false};
  std::atomic<bool> abandoned{false};
};

namespace webrtc_detail {

// What an event of the stack, fired on one of its threads, needs to reach its session's strand
// (members in this order: the core goes last).
struct SessionRef {
  explicit SessionRef(const std::shared_ptr<WebRtcSession>& s)
      : core(s->core), strand(s->strand), session(s) {}

  // Posts `f(session)` onto the session's strand, if the runtime runs and the session still exists then.
  template <class F>
  void post(F f) const {
    (void)core->post(strand, [weak = session, f = std::move(f)]() mutable {  // a stopped runtime drops events
      if (auto s = weak.lock()) f(s);
    });
  }

  std::shared_ptr<WebRtcCore> core;
  Strand strand;
  std::weak_ptr<WebRtcSession> session;
};

// Runs `task` on the session's strand and gives its result; `stopped` when the runtime no longer runs.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<WebRtcSession> s, asio::awaitable<T> task, T stopped) {
  if (!s->core->running()) co_return stopped;
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

inline Error runtime_unavailable() {
  return Error{ErrorKind::Other, "WebRTC I/O runtime unavailable"};
}

template <class T>
using StackStart = std::function<void(RtcPeerConnection::Done<T>)>;

// Awaits a stack operation's completion on the strand of `s`, for at most 30 s. Callers name the start
// function first: a temporary with a destructor inside a co_await expression is miscompiled by g++ 12.
template <class T>
asio::awaitable<Result<T>> await_stack(std::shared_ptr<WebRtcSession> s, StackStart<T> start) {
  // The stack may answer after the session and its owner went: the state keeps the runtime.
  struct State {
    State(std::shared_ptr<WebRtcCore> c, const asio::any_io_executor& ex)
        : core(std::move(c)), executor(ex), timer(ex, Clock::now() + stack_answer_limit) {}
    std::shared_ptr<WebRtcCore> core;
    asio::any_io_executor executor;
    asio::steady_timer timer;
    std::optional<Result<T>> result;
  };
  const auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(s->core, ex);
  start([state](Result<T> r) {
    (void)state->core->post(state->executor, [state, r = std::move(r)]() mutable {  // dropped once stopped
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

// --- Session state and closes (webrtc_session.cpp)
void publish_open(WebRtcSession& s);
void publish_closed(WebRtcSession& s, std::string reason);
void spawn_webrtc_close_holding_gate(const std::shared_ptr<WebRtcSession>& s, int permits);
void spawn_webrtc_close(const std::shared_ptr<WebRtcSession>& s);
asio::awaitable<void> abandoned_peer_close(std::shared_ptr<WebRtcSession> s);

// --- Event handlers (webrtc_session.cpp)
void install_stream_events(const std::shared_ptr<WebRtcSession>& s,
                           const std::shared_ptr<RtcDataChannel>& channel, bool bootstrap);
RtcPeerConnection::Events peer_events(const std::shared_ptr<WebRtcSession>& s);

// --- Send and receive (webrtc_send_receive.cpp), on the session's strand.
// Notified: open; TimedOut / Cancelled: gave up; an error: closed.
asio::awaitable<Result<Wake>> wait_open(WebRtcSession& s, Clock::time_point deadline);
asio::awaitable<Result<void>> send_on_strand(std::shared_ptr<WebRtcSession> s,
                                             std::shared_ptr<const std::vector<std::uint8_t>> message);
asio::awaitable<Result<std::optional<BytesMut>>> recv_on_strand(std::shared_ptr<WebRtcSession> s,
                                                                Clock::time_point deadline);

}  // namespace webrtc_detail
}  // namespace vmk_common
