// Event taps without a window server. It is the Linux backend (taps are kept, and no hardware event
// ever arrives) and the test double: tests deliver events through the installed taps, disable a tap
// as the system does, make creation fail, and see which calls ran off the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "device_platform/event_taps.hpp"

namespace device_platform {

enum class TapCall { CreateTap, CreateRunLoopSource };

struct TapInfo {
  TapLocation location = TapLocation::Hid;
  TapPlacement placement = TapPlacement::HeadInsert;
  TapOptions options = TapOptions::Default;
  EventMask mask = 0;
  bool enabled = false;
  bool in_run_loop = false;  // its source sits in the main run loop
};

class SimEventTaps final : public EventTaps {
 public:
  TapId create_tap(TapLocation location, TapPlacement placement, TapOptions options, EventMask mask,
                   EventTapCallbackFn callback, void* user_info) override;
  RunLoopSourceId create_run_loop_source(TapId tap) override;
  void add_source_to_main_run_loop(RunLoopSourceId source) override;
  void remove_source_from_main_run_loop(RunLoopSourceId source) override;
  void enable_tap(TapId tap, bool enable) override;
  void release_source(RunLoopSourceId source) override;
  void release_tap(TapId tap) override;

  // Hands the event to every enabled tap in the main run loop whose mask has its type, the newest tap
  // first, as the system does. Returns the event when it got through, null when a tap dropped it.
  std::unique_ptr<Event> deliver(std::unique_ptr<Event> event);
  // Disables the tap as the system does after a slow callback (or on user input) and tells its
  // callback. Returns whether the callback passed the notification on.
  bool disable(TapId tap, EventType reason, Event* notification);

  void set_failing(TapCall call, bool failing = true);
  // Every later call is checked against this; calls for which it answers false are counted.
  void set_main_thread_check(std::function<bool()> on_main);

  // Taps created and not released.
  std::map<TapId, TapInfo> live_taps() const;
  std::size_t live_sources() const;
  std::optional<TapInfo> tap(TapId tap) const;
  std::size_t calls_off_main() const;

 private:
  struct Tap {
    TapInfo info;
    EventTapCallbackFn callback = nullptr;
    void* user_info = nullptr;
    RunLoopSourceId source = 0;
  };
  void check_thread();

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<TapId, Tap> taps_;
  std::map<RunLoopSourceId, TapId> sources_;
  std::set<RunLoopSourceId> in_run_loop_;
  std::set<TapCall> failing_;
  std::function<bool()> on_main_;
  std::size_t calls_off_main_ = 0;
};

}  // namespace device_platform
