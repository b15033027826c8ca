// The "webrtc-io" runtime of one WebRtcTransports object: built on the first set-up, stopped only when
// its owner goes.
#include "webrtc_session.hpp"

namespace vmk_common {

namespace {
constexpr int runtime_threads = 2;
}  // namespace

WebRtcCore::WebRtcCore(WebRtcEnvironment env, ThreadStarter& threads)
    : environment(std::move(env)), threads_(threads) {}

bool WebRtcCore::webrtc_runtime() {
  std::call_once(built_, [this] { build_webrtc_runtime(); });
  return running();
}

void WebRtcCore::build_webrtc_runtime() {
  work_.emplace(asio::make_work_guard(io_));
  {
    std::lock_guard lock(gate_);
    running_ = true;
  }
  for (int i = 0; i < runtime_threads; ++i) {
    {
      std::lock_guard lock(threads_lock_);
      ++threads_running_;
    }
    // The owner waits for both threads before the core can go, so they may use it unowned.
    auto started = threads_.start("webrtc-io", [this] {
      // Counted as ended even when a task's exception ends the run (the thread starter logs it).
      struct Ended {
        WebRtcCore& core;
        ~Ended() { core.thread_ended(); }
      } ended{*this};
      io_.run();
    });
    if (!started) {
      thread_ended();
      VMK_ERROR(webrtc_log_target, "failed to build the WebRTC I/O runtime: {}", started.error().text);
      stop_runtime();
      return;
    }
  }
}

void WebRtcCore::thread_ended() {
  std::lock_guard lock(threads_lock_);
  if (--threads_running_ == 0) threads_done_.notify_all();
}

bool WebRtcCore::running() const {
  std::lock_guard lock(gate_);
  return running_;
}

WebRtcCore::Entry::Entry(WebRtcCore& core) : core_(core) {
  std::lock_guard lock(core_.gate_);
  entered_ = core_.running_;
  if (entered_) ++core_.entries_;
}

WebRtcCore::Entry::~Entry() {
  if (!entered_) return;
  std::lock_guard lock(core_.gate_);
  if (--core_.entries_ == 0) core_.entries_done_.notify_all();
}

void WebRtcCore::stop_runtime() {
  {
    std::unique_lock lock(gate_);
    running_ = false;
    entries_done_.wait(lock, [this] { return entries_ == 0; });
  }
  work_.reset();
  io_.stop();
  {
    std::unique_lock lock(threads_lock_);
    threads_done_.wait(lock, [this] { return threads_running_ == 0; });
  }
  // The queued tasks hold sessions, and sessions hold this core: destroying the tasks now ends that
  // cycle. What they release meanwhile finds the runtime stopped and queues nothing.
  io_.drop_queued_work();
}

}  // namespace vmk_common
