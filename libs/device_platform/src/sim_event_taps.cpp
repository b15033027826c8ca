/*
 * Simulates event taps as linked records: a tap, a run-loop source made for it, and the set of
 * sources in the main run loop. An event reaches a tap only when the tap is enabled, has a source
 * and that source is in the run loop. The set-up and teardown calls also count their uses off the
 * main thread. One mutex guards the records, while tap callbacks run outside it.
 */
#include "device_platform/sim_event_taps.hpp"

#include <utility>
#include <vector>

namespace device_platform {

// Only counts; the call itself goes on. Callers hold mutex_ here, so the check function must not
// call back into this object.
void SimEventTaps::check_thread() {
  if (on_main_ && !on_main_()) ++calls_off_main_;
}

TapId SimEventTaps::create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                               EventMask mask, EventTapCallbackFn callback, void* user_info) {
  std::lock_guard lock(mutex_);
  check_thread();
  if (failing_.contains(TapCall::CreateTap) || callback == nullptr) return 0;
  // Taps and sources share one rising counter. deliver relies on it: a higher tap id means a newer
  // tap.
  const TapId id = next_id_++;
  Tap t;
  // A tap starts disabled and gets no events until enable_tap.
  t.info = TapInfo{location, placement, options, mask, false, false};
  t.callback = callback;
  t.user_info = user_info;
  taps_.emplace(id, t);
  return id;
}

RunLoopSourceId SimEventTaps::create_run_loop_source(TapId tap) {
  std::lock_guard lock(mutex_);
  check_thread();
  auto it = taps_.find(tap);
  if (failing_.contains(TapCall::CreateRunLoopSource) || it == taps_.end()) return 0;
  const RunLoopSourceId id = next_id_++;
  sources_.emplace(id, tap);
  // A second source for the same tap takes over this link. The older one stays listed until it is
  // released, but no longer counts for delivery.
  it->second.source = id;
  return id;
}

void SimEventTaps::add_source_to_main_run_loop(RunLoopSourceId source) {
  std::lock_guard lock(mutex_);
  check_thread();
  if (sources_.contains(source)) in_run_loop_.insert(source);
}

void SimEventTaps::remove_source_from_main_run_loop(RunLoopSourceId source) {
  std::lock_guard lock(mutex_);
  check_thread();
  in_run_loop_.erase(source);
}

void SimEventTaps::enable_tap(TapId tap, bool enable) {
  std::lock_guard lock(mutex_);
  check_thread();
  if (auto it = taps_.find(tap); it != taps_.end()) it->second.info.enabled = enable;
}

void SimEventTaps::release_source(RunLoopSourceId source) {
  std::lock_guard lock(mutex_);
  check_thread();
  in_run_loop_.erase(source);
  if (auto it = sources_.find(source); it != sources_.end()) {
    // Clear the link only if it still names this source, as a newer one may have replaced it.
    if (auto t = taps_.find(it->second); t != taps_.end() && t->second.source == source) t->second.source = 0;
    sources_.erase(it);
  }
}

// The tap's source stays behind and needs its own release_source, which copes with a tap that is
// already gone.
void SimEventTaps::release_tap(TapId tap) {
  std::lock_guard lock(mutex_);
  check_thread();
  taps_.erase(tap);
}

// Chooses the targets under the lock, then offers the event to them in turn. A null result
// swallows it: older taps never see it and the caller gets null. Any other result lets the same
// event object go on.
std::unique_ptr<Event> SimEventTaps::deliver(std::unique_ptr<Event> event) {
  struct Target {
    TapId id;
    EventTapCallbackFn callback;
    void* user_info;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    const EventMask bit = event_mask_bit(event->type());
    // Newest first: every tap here is inserted at the head.
    for (auto it = taps_.rbegin(); it != taps_.rend(); ++it) {
      const Tap& t = it->second;
      if (t.info.enabled && t.source != 0 && in_run_loop_.contains(t.source) && (t.info.mask & bit) != 0) {
        targets.push_back({it->first, t.callback, t.user_info});
      }
    }
  }
  // Callbacks run outside the lock: they may enable their tap again.
  for (const Target& t : targets) {
    Event* passed = t.callback(t.id, event->type(), event.get(), t.user_info);
    if (passed == nullptr) return nullptr;
  }
  return event;
}

// The tap is switched off before its callback hears the reason, so a callback that enables it
// again has the last word. Returns false for an unknown tap or a null callback result.
bool SimEventTaps::disable(TapId tap, EventType reason, Event* notification) {
  EventTapCallbackFn callback = nullptr;
  void* user_info = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = taps_.find(tap);
    if (it == taps_.end()) return false;
    it->second.info.enabled = false;
    callback = it->second.callback;
    user_info = it->second.user_info;
  }
  return callback(tap, reason, notification, user_info) != nullptr;
}

void SimEventTaps::set_failing(TapCall call, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) {
    failing_.insert(call);
  } else {
    failing_.erase(call);
  }
}

void SimEventTaps::set_main_thread_check(std::function<bool()> on_main) {
  std::lock_guard lock(mutex_);
  on_main_ = std::move(on_main);
}

std::map<TapId, TapInfo> SimEventTaps::live_taps() const {
  std::lock_guard lock(mutex_);
  std::map<TapId, TapInfo> out;
  for (const auto& [id, t] : taps_) {
    TapInfo info = t.info;
    // Worked out here, since adding and removing sources does not touch the stored flag.
    info.in_run_loop = t.source != 0 && in_run_loop_.contains(t.source);
    out.emplace(id, info);
  }
  return out;
}

std::size_t SimEventTaps::live_sources() const {
  std::lock_guard lock(mutex_);
  return sources_.size();
}

std::optional<TapInfo> SimEventTaps::tap(TapId tap) const {
  auto all = live_taps();
  auto it = all.find(tap);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

std::size_t SimEventTaps::calls_off_main() const {
  std::lock_guard lock(mutex_);
  return calls_off_main_;
}

}  // namespace device_platform
