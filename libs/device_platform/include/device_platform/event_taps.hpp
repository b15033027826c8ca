// CoreGraphics event taps as input blocking uses them: an active tap at a location with an event mask
// and a callback, its run-loop source in the main run loop, enabling and releasing. Taps and sources
// are handles; 0 is "none".
#pragma once

#include <cstdint>

#include "device_platform/cg_events.hpp"
#include "device_platform/constants.hpp"

namespace device_platform {

using TapId = std::uint64_t;
using RunLoopSourceId = std::uint64_t;
// Bit n set: events of type n reach the tap.
using EventMask = std::uint64_t;

enum class TapOptions : std::uint32_t {
  Default = 0,  // an active tap: its callback may drop or change events
  ListenOnly = 1,
};

constexpr EventMask event_mask_bit(EventType type) {
  return EventMask{1} << static_cast<std::uint32_t>(type);
}

// Gets every event of the mask, and the tap-disabled notifications. Returns the event to let it pass,
// or null to drop it.
using EventTapCallbackFn = Event* (*)(TapId tap, EventType type, Event* event, void* user_info);

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // The new tap, disabled until enabled; 0 when the system refuses (for example without the right to
  // watch input).
  virtual TapId create_tap(TapLocation location, TapPlacement placement, TapOptions options, EventMask mask,
                           EventTapCallbackFn callback, void* user_info) = 0;
  // 0 when the system refuses.
  virtual RunLoopSourceId create_run_loop_source(TapId tap) = 0;
  // The main run loop, in its common modes.
  virtual void add_source_to_main_run_loop(RunLoopSourceId source) = 0;
  virtual void remove_source_from_main_run_loop(RunLoopSourceId source) = 0;
  virtual void enable_tap(TapId tap, bool enable) = 0;
  virtual void release_source(RunLoopSourceId source) = 0;
  virtual void release_tap(TapId tap) = 0;
};

}  // namespace device_platform
