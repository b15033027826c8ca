/*
 * Hides the local screens and holds back local input while privacy mode is on. Switching on
 * installs an event tap, saves each display's gamma table under its UUID and writes an all-zero
 * table; switching off removes the tap and puts the tables back. Display changes arrive through
 * the reconfiguration callback, which blacks out new displays and starts a timed monitor that
 * darkens screens again when their tables come back. Switching runs on the main queue, and
 * privacy_display_lock_ guards state_ there, in the reconfiguration handler and in the queued
 * work. The event callback takes no lock and reads the tap from callback_tap_.
 */
#include "platform/privacy_display/privacy_display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "device_platform/constants.hpp"
#include "device_platform/device_platform.hpp"

namespace korvane::platform::privacy_display {
namespace {

using device_platform::event_mask_bit;
using device_platform::EventType;

constexpr device_platform::EventMask blocked_events() {
  device_platform::EventMask mask = 0;
  for (EventType t :
       {EventType::LeftMouseDown, EventType::LeftMouseUp, EventType::RightMouseDown, EventType::RightMouseUp,
        EventType::MouseMoved, EventType::LeftMouseDragged, EventType::RightMouseDragged, EventType::KeyDown,
        EventType::KeyUp, EventType::ScrollWheel, EventType::OtherMouseDown, EventType::OtherMouseUp,
        EventType::OtherMouseDragged}) {
    mask |= event_mask_bit(t);
  }
  return mask;
}
// Ties the mask handed to the event tap to the list above: changing one without the other stops
// the build.
static_assert(blocked_events() == kPrivacyEventMask);

// The system's UUID text buffer holds 127 bytes and the terminator.
constexpr std::size_t kUuidBuffer = 128;

bool any_above(const std::vector<float>& v, std::size_t n) {
  // A NaN entry is not above the threshold.
  return std::any_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n),
                     [](float x) { return x > 0.01F; });
}

}  // namespace

// The object has to be owned by a shared_ptr, because queued work reaches it through
// weak_from_this().
std::shared_ptr<PrivacyDisplay> PrivacyDisplay::create(PrivacyDisplayDeps deps) {
  return std::shared_ptr<PrivacyDisplay>(new PrivacyDisplay(std::move(deps)));
}

PrivacyDisplay::PrivacyDisplay(PrivacyDisplayDeps deps) : deps_(std::move(deps)) {}

PrivacyDisplay::~PrivacyDisplay() {
  // Only test instances end; nothing of the system may keep calling into a gone object.
  (void)deps_.displays->remove_reconfiguration_callback(&DisplayReconfigurationCallback, this);
  if (state_.event_tap != 0) {
    deps_.event_taps->enable_tap(state_.event_tap, false);
    deps_.event_taps->remove_source_from_main_run_loop(state_.event_tap_source);
    deps_.event_taps->release_source(state_.event_tap_source);
    deps_.event_taps->release_tap(state_.event_tap);
  }
}

// The steady clock keeps the monitor's window unaffected by changes to the wall-clock time.
std::uint64_t PrivacyDisplay::now_ms() const {
  const auto since = deps_.clock->steady_now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

PrivacyDisplayState PrivacyDisplay::state() const {
  std::lock_guard lock(privacy_display_lock_);
  return state_;
}

// An empty result means the display has no usable identity: the lookup failed, or the text with
// its terminator would not fit the buffer, so 127 bytes pass and 128 do not.
std::string PrivacyDisplay::display_uuid_string(DisplayId display) {
  auto uuid = deps_.displays->display_uuid(display);
  if (!uuid || uuid->size() >= kUuidBuffer) return {};
  return *uuid;
}

// A failed query gives an empty list, which the callers cannot tell from having no displays.
// turn_on() needs that difference and queries the displays itself.
std::vector<DisplayId> PrivacyDisplay::online_displays() {
  std::vector<DisplayId> ids;
  if (deps_.displays->online_displays(ids) != device_platform::kCgSuccess) ids.clear();
  return ids;
}

bool PrivacyDisplay::MacSetPrivacyMode(bool on) {
  // A caller already on the main queue runs directly, since waiting there for the same queue would
  // not end. Others wait in sync(), which keeps the captured `result` alive, and the lock is taken
  // only inside set_on_main(), so they do not hold it while waiting.
  if (deps_.main_queue->on_queue()) return set_on_main(on);
  bool result = false;
  deps_.main_queue->sync([&] { result = set_on_main(on); });
  return result;
}

// Asking for the state that already holds succeeds without touching anything. The functions called
// from here do not lock for themselves; they rely on the lock taken here.
bool PrivacyDisplay::set_on_main(bool on) {
  std::lock_guard lock(privacy_display_lock_);
  if (!on) {
    if (!state_.active) return true;
    return turn_off_sequence();
  }
  if (state_.active) return true;
  return turn_on();
}

PrivacyDisplay::Save PrivacyDisplay::save_gamma(DisplayId display, const std::string& uuid) {
  const std::uint32_t capacity = deps_.displays->gamma_table_capacity(display);
  if (capacity == 0) return Save::ZeroCapacity;
  std::vector<float> red(capacity), green(capacity), blue(capacity);
  std::uint32_t samples = 0;
  if (deps_.displays->get_transfer_by_table(display, red, green, blue, samples) !=
      device_platform::kCgSuccess) {
    return Save::ReadFailed;
  }
  // The display may deliver fewer samples than its capacity, and only those are kept. The channels
  // are stored one after another: 256 samples give 768 values, with green from 256 and blue from
  // 512, the layout restore_all_gamma() takes apart.
  const std::size_t n = std::min<std::size_t>(samples, capacity);
  std::vector<float> saved;
  saved.reserve(3 * n);
  for (const auto* channel : {&red, &green, &blue})
    saved.insert(saved.end(), channel->begin(), channel->begin() + static_cast<std::ptrdiff_t>(n));
  state_.saved_gamma[uuid] = std::move(saved);
  return Save::Saved;
}

bool PrivacyDisplay::turn_on() {
  // The tap comes first because without it there is no input blocking, and at this point a failure
  // leaves nothing to take back.
  if (!create_privacy_event_tap()) return false;
  // Best effort: the displays online now are blacked out either way; only one added later would be missed.
  (void)deps_.displays->register_reconfiguration_callback(&DisplayReconfigurationCallback, this);

  std::vector<DisplayId> ids;
  if (const auto error = deps_.displays->online_displays(ids); error != device_platform::kCgSuccess) {
    // Without the list nothing could be blacked out; answering "on" would leave every screen visible.
    log(fmt::format("MacSetPrivacyMode: Failed to get online display list (error: {})", error));
    if (!undo()) deps_.displays->restore_color_sync_settings();
    state_.saved_gamma.clear();
    return false;
  }
  // With no display online the mode is still on; one added later is blacked out by the
  // reconfiguration handler.
  if (ids.empty()) {
    state_.active = true;
    return true;
  }

  std::uint32_t succeeded = 0;
  std::uint32_t attempted = 0;
  for (const DisplayId id : ids) {
    const std::string uuid = display_uuid_string(id);
    // The UUID is the key under which a table is saved and found again, so a display without one
    // ends the attempt, and displays already dark are restored.
    if (uuid.empty()) {
      log(fmt::format(
          "MacSetPrivacyMode: Failed to get UUID for display {}, privacy mode requires all displays", id));
      if (!undo()) deps_.displays->restore_color_sync_settings();
      state_.saved_gamma.clear();
      return false;
    }
    // A table already saved under this UUID is kept, because a second read could pick up the
    // blackout instead of the original.
    if (!state_.saved_gamma.contains(uuid)) {
      switch (save_gamma(id, uuid)) {
        case Save::ZeroCapacity:
          log(fmt::format(
              "MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity, not supported", id,
              uuid));
          break;
        case Save::ReadFailed:
          log(fmt::format("MacSetPrivacyMode: Failed to get gamma table for display {} (UUID: {})", id,
                          uuid));
          break;
        case Save::Saved:
          break;
      }
    }
    if (!state_.saved_gamma.contains(uuid)) continue;  // left visible, counted nowhere
    const std::uint32_t capacity = deps_.displays->gamma_table_capacity(id);
    if (capacity == 0) {
      log(fmt::format("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity for blackout",
                      id, uuid));
      continue;
    }
    const std::vector<float> zeros(capacity, 0.0F);
    ++attempted;
    const auto error = deps_.displays->set_transfer_by_table(id, zeros, zeros, zeros);
    if (error == device_platform::kCgSuccess) {
      ++succeeded;
    } else {
      log(fmt::format("MacSetPrivacyMode: Failed to blackout display (ID: {}, UUID: {}, error: {})", id, uuid,
                      error));
    }
  }
  if (attempted == 0 || succeeded >= attempted) {
    state_.active = true;
    return true;
  }
  // Reached when at least one attempted write failed. With two attempted and one succeeded, the
  // dark screen is restored as well and the mode stays off.
  log(fmt::format("MacSetPrivacyMode: Failed to blackout all displays ({}/{} succeeded)", succeeded,
                  attempted));
  if (!undo()) {
    log("Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as "
        "fallback");
    deps_.displays->restore_color_sync_settings();
  }
  // Cleared only after undo(), which reads the saved tables. The next attempt then saves fresh
  // ones.
  state_.saved_gamma.clear();
  return false;
}

// The result speaks for the gamma tables alone. The saved tables are left in place, and the
// callers clear them afterwards.
bool PrivacyDisplay::undo() {
  // Also run when none was registered; either answer leaves nothing to do.
  (void)deps_.displays->remove_reconfiguration_callback(&DisplayReconfigurationCallback, this);
  remove_privacy_event_tap();
  return restore_all_gamma();
}

bool PrivacyDisplay::turn_off_sequence() {
  const bool restored = undo();
  // Runs whether or not the saved tables went back, and after them, so it also covers displays for
  // which no table was saved.
  deps_.displays->restore_color_sync_settings();
  state_.saved_gamma.clear();
  state_.active = false;
  state_.shutdown_requested = false;
  state_.monitor_running = false;
  state_.monitor_start_ms = 0;
  // Makes a tick still waiting in the queue outdated, so that it cannot act in a later privacy
  // session.
  ++monitor_generation_;
  return restored;
}

// Displays are found by UUID, so one that came back under another id still gets its own table. One
// that is offline is skipped without counting as a failure; only a refused write makes the result
// false.
bool PrivacyDisplay::restore_all_gamma() {
  bool result = true;
  for (const auto& [uuid, saved] : state_.saved_gamma) {
    DisplayId found = 0;
    for (const DisplayId id : online_displays()) {
      if (display_uuid_string(id) == uuid) {
        found = id;
        break;
      }
    }
    if (found == 0) {
      log(fmt::format("Display with UUID {} no longer online, skipping gamma restore", uuid));
      continue;
    }
    const std::size_t n = saved.size() / 3;
    // A display that delivered no samples was saved as an empty table, and there is nothing to
    // write back.
    if (n == 0) continue;
    const std::span<const float> all(saved);
    const auto error = deps_.displays->set_transfer_by_table(found, all.subspan(0, n), all.subspan(n, n),
                                                             all.subspan(2 * n, n));
    if (error != device_platform::kCgSuccess) {
      log(fmt::format("Failed to restore gamma for display (ID: {}, UUID: {}, error: {})", found, uuid,
                      error));
      result = false;
    }
  }
  return result;
}

// An all-zero table maps every input level to black. The current table is not saved here, so a
// caller that wants it back must have called save_gamma() before.
bool PrivacyDisplay::ApplyBlackoutToDisplay(DisplayId display) {
  const std::uint32_t capacity = deps_.displays->gamma_table_capacity(display);
  if (capacity == 0) {
    log(fmt::format(
        "ApplyBlackoutToDisplay: Display {} has zero gamma table capacity, blackout not supported", display));
    return false;
  }
  const std::vector<float> zeros(capacity, 0.0F);
  const auto error = deps_.displays->set_transfer_by_table(display, zeros, zeros, zeros);
  if (error != device_platform::kCgSuccess) {
    log(fmt::format("ApplyBlackoutToDisplay: Failed to set gamma for display {} (error {})", display, error));
  }
  return error == device_platform::kCgSuccess;
}

bool PrivacyDisplay::create_privacy_event_tap() {
  if (!deps_.main_queue->on_queue()) {
    bool created = false;
    deps_.main_queue->sync([&] { created = create_privacy_event_tap(); });
    return created;
  }
  // Keeps an existing tap; a second one would overwrite the handles needed to release the first.
  if (state_.event_tap != 0) return true;
  auto& taps = *deps_.event_taps;
  const auto tap = taps.create_tap(
      device_platform::TapLocation::Hid, device_platform::TapPlacement::HeadInsert,
      device_platform::TapOptions::Default, kPrivacyEventMask, &privacy_event_tap_callback, this);
  const auto source = tap != 0 ? taps.create_run_loop_source(tap) : 0;
  if (source == 0) {
    // A tap that cannot be put on the run loop blocks nothing.
    if (tap != 0) taps.release_tap(tap);
    log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  state_.event_tap = tap;
  state_.event_tap_source = source;
  // Stored before the tap is enabled, so the callback can already find it when the system reports
  // the tap disabled.
  callback_tap_.store(tap);
  taps.add_source_to_main_run_loop(source);
  taps.enable_tap(tap, true);
  return true;
}

void PrivacyDisplay::remove_privacy_event_tap() {
  if (!deps_.main_queue->on_queue()) {
    deps_.main_queue->sync([&] { remove_privacy_event_tap(); });
    return;
  }
  if (state_.event_tap == 0) return;
  auto& taps = *deps_.event_taps;
  // The tap is disabled first so that it stops holding back input, then the source leaves the run
  // loop, and only then are source and tap released.
  taps.enable_tap(state_.event_tap, false);
  taps.remove_source_from_main_run_loop(state_.event_tap_source);
  taps.release_source(state_.event_tap_source);
  taps.release_tap(state_.event_tap);
  callback_tap_.store(0);
  state_.event_tap = 0;
  state_.event_tap_source = 0;
}

// Returning the event lets it through and returning null drops it. Dropped are events from the HID
// system state that do not carry the marker; the marker is tested first, so a marked event passes
// whatever its source state.
device_platform::Event* PrivacyDisplay::privacy_event_tap_callback(device_platform::TapId, EventType type,
                                                                   device_platform::Event* event,
                                                                   void* user_info) {
  auto* self = static_cast<PrivacyDisplay*>(user_info);
  if (type == EventType::TapDisabledByUserInput || type == EventType::TapDisabledByTimeout) {
    self->log(type == EventType::TapDisabledByUserInput ? "EventTap was disabled by user input, re-enabling"
                                                        : "EventTap was disabled by timeout, re-enabling");
    // Without this the tap would stay off and local input would get through. A zero means the tap
    // has been removed and must not be enabled.
    if (const auto tap = self->callback_tap_.load(); tap != 0) self->deps_.event_taps->enable_tap(tap, true);
    return event;
  }
  if (event == nullptr) return nullptr;
  if (event->integer_field(device_platform::EventField::SourceUserData) ==
      device_platform::kInjectedEventMarker) {
    return event;
  }
  if (event->integer_field(device_platform::EventField::SourceStateId) !=
      static_cast<std::int64_t>(device_platform::SourceState::HidSystem)) {
    return event;
  }
  return nullptr;
}

void PrivacyDisplay::DisplayReconfigurationCallback(DisplayId display, std::uint32_t flags, void* user_info) {
  // The system calls once before a change and again after it. The first call is ignored because
  // the displays are still in their old state.
  if ((flags & device_platform::kDisplayBeginConfigurationFlag) != 0) return;
  static_cast<PrivacyDisplay*>(user_info)->on_reconfiguration(display, flags);
}

void PrivacyDisplay::on_reconfiguration(DisplayId id, std::uint32_t flags) {
  std::lock_guard lock(privacy_display_lock_);
  // Changes reported while the mode is off, or before turn_on() has finished, need no action.
  if (!state_.active) return;
  // Several flags can be set in one call, and an addition takes precedence over removal and mode
  // change.
  if ((flags & device_platform::kDisplayAddFlag) != 0) {
    log(fmt::format("Display {} added during privacy mode, applying blackout", id));
    const std::string uuid = display_uuid_string(id);
    if (uuid.empty()) {
      log(fmt::format("Failed to get UUID for newly added display {}, exiting privacy mode", id));
      // The shutdown is only requested here: the lock is held, and switching off would remove the
      // very callback that is running.
      request_privacy_mode_shutdown("Failed to get UUID for newly added display");
      return;
    }
    // A display that returns during the session keeps the table saved the first time.
    if (!state_.saved_gamma.contains(uuid)) {
      switch (save_gamma(id, uuid)) {
        case Save::ZeroCapacity:
          log(fmt::format(
              "DisplayReconfigurationCallback: Display {} (UUID: {}) has zero gamma table capacity, "
              "exiting privacy mode",
              id, uuid));
          request_privacy_mode_shutdown("Newly added display has zero gamma table capacity");
          return;
        case Save::ReadFailed:
          log(fmt::format(
              "DisplayReconfigurationCallback: Failed to get gamma table for display {} (UUID: {}), "
              "exiting privacy mode",
              id, uuid));
          request_privacy_mode_shutdown("Failed to get gamma table for newly added display");
          return;
        case Save::Saved:
          break;
      }
    }
    if (ApplyBlackoutToDisplay(id)) {
      start_blackout_monitor("after new display added");
    } else {
      log(fmt::format(
          "DisplayReconfigurationCallback: Failed to blackout display {} (UUID: {}), exiting privacy "
          "mode",
          id, uuid));
      request_privacy_mode_shutdown("Failed to blackout newly added display");
    }
  } else if ((flags & device_platform::kDisplayRemoveFlag) != 0) {
    log(fmt::format("Display {} removed during privacy mode", id));
    start_blackout_monitor("after display removal");
  } else if ((flags & device_platform::kDisplaySetModeFlag) != 0) {
    log(fmt::format("Display {} mode changed during privacy mode, reapplying blackout", id));
    // The tables are not written here; the monitor's ticks write them when they find one that is
    // no longer black.
    start_blackout_monitor("after display mode change");
  }
}

// Each call restarts the window, but only one chain of ticks runs. With a start at 1000 ms and
// another event at 3000 ms, the running chain goes on until 3000 + kMonitorWindowMs.
void PrivacyDisplay::start_blackout_monitor(std::string_view context) {
  state_.monitor_start_ms = now_ms();
  log(fmt::format("Starting blackout monitor: {}", context));
  if (state_.monitor_running) return;
  state_.monitor_running = true;
  schedule_tick(++monitor_generation_);
}

void PrivacyDisplay::schedule_tick(std::uint64_t generation) {
  // The queued work holds a weak pointer, so a waiting tick does not keep the object alive and
  // does nothing once it is gone.
  deps_.main_queue->after(std::chrono::milliseconds(kMonitorTickMs), [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->blackout_monitor_tick(generation);
  });
}

void PrivacyDisplay::blackout_monitor_tick(std::uint64_t generation) {
  std::lock_guard lock(privacy_display_lock_);
  // A tick of a chain that has ended since it was queued belongs to no one.
  if (generation != monitor_generation_ || !state_.monitor_running) return;
  if (!state_.active) {
    state_.monitor_running = false;
    return;
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t start = state_.monitor_start_ms;
  bool restored = false;
  for (const DisplayId id : online_displays()) {
    const std::uint32_t capacity = deps_.displays->gamma_table_capacity(id);
    if (capacity == 0) continue;
    std::vector<float> red(capacity), green(capacity), blue(capacity);
    std::uint32_t samples = 0;
    if (deps_.displays->get_transfer_by_table(id, red, green, blue, samples) != device_platform::kCgSuccess ||
        samples == 0) {
      continue;
    }
    const std::size_t n = std::min<std::size_t>(samples, capacity);
    // One channel above the threshold on one display is enough to darken all displays again.
    // Displays whose table cannot be read are passed over and do not count as restored.
    if (any_above(red, n) || any_above(green, n) || any_above(blue, n)) {
      restored = true;
      break;
    }
  }
  if (restored) {
    log("Gamma was restored by system, reapplying blackout");
    for (const DisplayId id : online_displays())
      (void)ApplyBlackoutToDisplay(id);  // failures are logged there; the monitor goes on
  }
  if (now < start + kMonitorWindowMs) {
    // The same generation is passed on, so the chain stays valid until turn_off_sequence() or a
    // newly started monitor raises the counter.
    schedule_tick(generation);
  } else {
    log("Blackout monitoring period ended");
    state_.monitor_running = false;
  }
}

void PrivacyDisplay::request_privacy_mode_shutdown(std::string_view reason) {
  // Further failures before the queued shutdown has run add no second one.
  if (state_.shutdown_requested) return;
  state_.shutdown_requested = true;
  log(fmt::format("Privacy mode shutdown requested: {}", reason));
  deps_.main_queue->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->deferred_privacy_mode_shutdown();
  });
}

void PrivacyDisplay::deferred_privacy_mode_shutdown() {
  std::lock_guard lock(privacy_display_lock_);
  // Both flags are needed: if the mode was switched off and on again before this ran,
  // turn_off_sequence() has cleared the request, and the new session is left alone.
  if (state_.shutdown_requested && state_.active) {
    log("Executing deferred privacy mode shutdown");
    (void)turn_off_sequence();  // the state is off whatever the restore gave
  }
  state_.shutdown_requested = false;
}

}  // namespace korvane::platform::privacy_display
