/*
 * Converts platform-neutral input events into CoreGraphics events and posts them at the configured
 * tap location. configure must succeed first, as it stores the location and the event source that
 * simulate uses, both under one lock. For each event the conversion picks a creating call by
 * variant; key events also have their flags repaired before they are returned. A failed conversion
 * travels up as a null event, which simulate turns into an error.
 */
#include "tessel/macos/simulate.hpp"

#include <limits>

#include "device_platform/constants.hpp"
#include "device_platform/device_platform.hpp"
#include "tessel/keycodes.hpp"
#include "vmk_common/log/log.hpp"

namespace tessel {
namespace {

namespace dp = device_platform;

constexpr std::string_view kTarget = "tessel::macos::simulate";

// Caps lock, shift, control, option, command, numeric pad, help and non-coalesced.
constexpr dp::EventFlags kReleaseMask = 0x7F0100;
// The release mask without the help bit, 0x400000.
constexpr dp::EventFlags kHelpReleaseMask = 0x3F0100;
// The release mask without the numeric pad bit, 0x200000.
constexpr dp::EventFlags kArrowReleaseMask = 0x5F0100;
constexpr std::uint16_t kHelpKey = 114;

// Codes up to 50 except Return (36) and Tab (48), plus 93 and 94. Space, 49, counts as text.
bool is_text_key(std::uint16_t k) {
  return (k <= 50 && k != 36 && k != 48) || k == 93 || k == 94;
}

bool is_masked_on_release(std::uint16_t k) {
  switch (k) {
    case 64:
    case 71:
    case 79:
    case 80:
    case 96:
    case 97:
    case 98:
    case 99:
    case 100:
    case 101:
    case 103:
    case 105:
    case 106:
    case 107:
    case 109:
    case 111:
    case 113:
    case 115:
    case 116:
    case 117:
    case 118:
    case 119:
    case 120:
    case 121:
    case 122:
    case 129:
    case 130:
    case 131:
    case 144:
    case 145:
      return true;
    default:
      return false;
  }
}

// Raw keys are resolved here because tessel_key_to_keycode gives nothing for them; a raw key of
// another platform's kind has no usable code.
std::optional<std::uint16_t> key_event_code(const TesselKey& key) {
  if (const auto* raw = std::get_if<TesselRawKey>(&key.value)) {
    if (raw->kind != kRawKindMacVirtualKey) return std::nullopt;
    return raw->code;
  }
  return tessel_key_to_keycode(key);
}

std::unique_ptr<dp::Event> key_event(dp::CgEvents& events, const dp::EventSource* source,
                                     const TesselKey& key, bool down) {
  const auto code = key_event_code(key);
  if (!code) return nullptr;
  auto event = events.create_keyboard_event(source, *code, down);
  if (!event) return nullptr;
  // At most one of the two repairs changes an event, since no text key is among the codes that
  // fix_release_flags handles.
  if (!down) fix_release_flags(*event, *code);
  clear_numeric_pad_flag(*event, *code);
  return event;
}

std::unique_ptr<dp::Event> button_event(dp::CgEvents& events, const dp::EventSource* source,
                                        TesselButton button, bool down) {
  std::optional<dp::Point> pointer;
  {
    // A button event needs a position, so a throwaway event is created just to read where the
    // pointer is now.
    const auto probe_source = events.create_source(dp::SourceState::HidSystem);
    if (!probe_source) return nullptr;
    const auto probe = events.create_event(probe_source.get());
    if (!probe) return nullptr;
    pointer = probe->location();
  }
  dp::EventType type;
  switch (button) {
    case TesselButton::Left:
      type = down ? dp::EventType::LeftMouseDown : dp::EventType::LeftMouseUp;
      break;
    case TesselButton::Right:
      type = down ? dp::EventType::RightMouseDown : dp::EventType::RightMouseUp;
      break;
    // Middle and Other are not converted, so simulate reports an error for them.
    default:
      return nullptr;
  }
  return events.create_mouse_event(source, type, *pointer, 0);
}

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// Leaves the event untouched unless it is a text key that really carries the flag, so the log line
// appears only for an actual change.
void clear_numeric_pad_flag(dp::Event& event, std::uint16_t keycode) {
  if (!is_text_key(keycode)) return;
  const auto flags = event.flags();
  if ((flags & dp::kFlagNumericPad) == 0) return;
  VMK_DEBUG(kTarget, "Clearing NumericPad flag from macOS text key {}", keycode);
  event.set_flags(flags & ~dp::kFlagNumericPad);
}

// Each mask keeps only the listed bits, and the secondary-function flag is in none of them.
// Releasing an arrow key with flags 0xA20100 leaves 0x020100: shift and non-coalesced stay,
// numeric pad and secondary function go. Codes outside the three groups keep their flags.
void fix_release_flags(dp::Event& event, std::uint16_t keycode) {
  if (is_masked_on_release(keycode)) {
    event.set_flags(event.flags() & kReleaseMask);
  } else if (keycode == kHelpKey) {
    event.set_flags(event.flags() & kHelpReleaseMask);
  } else if (keycode >= 123 && keycode <= 126) {
    event.set_flags(event.flags() & kArrowReleaseMask);
  }
}

std::unique_ptr<dp::Event> tessel_event_to_cgevent(dp::CgEvents& events, const TesselEvent& event,
                                                   std::shared_ptr<dp::EventSource> source) {
  // Owns the caller's reference until the function returns, which keeps the raw pointer below
  // valid during the creating calls.
  const auto held = std::move(source);
  const dp::EventSource* s = held.get();
  return std::visit(
      [&](const auto& e) -> std::unique_ptr<dp::Event> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TesselEvent::KeyPress>) {
          return key_event(events, s, e.key, true);
        } else if constexpr (std::is_same_v<E, TesselEvent::KeyRelease>) {
          return key_event(events, s, e.key, false);
        } else if constexpr (std::is_same_v<E, TesselEvent::ButtonPress>) {
          return button_event(events, s, e.button, true);
        } else if constexpr (std::is_same_v<E, TesselEvent::ButtonRelease>) {
          return button_event(events, s, e.button, false);
        } else if constexpr (std::is_same_v<E, TesselEvent::MouseMove>) {
          return events.create_mouse_event(s, dp::EventType::MouseMoved, dp::Point{e.x, e.y}, 0);
        } else {
          // The scroll call takes 32-bit deltas, so a larger one fails the event and is not cut
          // down to a wrong distance.
          if (!fits_i32(e.delta_x) || !fits_i32(e.delta_y)) return nullptr;
          // The vertical delta goes first because CoreGraphics takes the first wheel as the
          // vertical axis.
          return events.create_scroll_wheel_event(s, dp::ScrollUnit::Pixel, 2,
                                                  static_cast<std::int32_t>(e.delta_y),
                                                  static_cast<std::int32_t>(e.delta_x), 0);
        }
      },
      event.value);
}

SimulateResult TesselSimulator::simulate(const TesselEvent& event) {
  std::lock_guard lock(lock_);
  // Not being configured counts as success, so callers can't tell from the result that nothing was
  // posted.
  if (!tap_location_) return {};
  auto cg = tessel_event_to_cgevent(*events_, event, tap_source_);
  if (!cg) return std::unexpected(SimulateError{});
  events_->post(*tap_location_, std::move(cg));
  return {};
}

vmk_common::Result<void> TesselSimulator::configure(dp::TapLocation location) {
  std::lock_guard lock(lock_);
  auto source = events_->create_source(dp::SourceState::CombinedSession);
  // Returns before either field is written, so a failed call leaves an earlier configuration
  // working.
  if (!source) return vmk_common::fail(vmk_common::ErrorKind::Other, "Could not create the event source");
  tap_source_ = std::move(source);
  tap_location_ = location;
  return {};
}

TesselSimulator& tessel_simulator() {
  // Initialising a local static is thread-safe, so callers racing on first use still get one
  // simulator. The pointer is never deleted, which keeps the object usable during process exit.
  static auto* const simulator = new TesselSimulator(dp::process_device_platform().events);
  return *simulator;
}

SimulateResult simulate_tessel_event(const TesselEvent& event) {
  return tessel_simulator().simulate(event);
}

vmk_common::Result<void> configure_tessel(dp::TapLocation location) {
  return tessel_simulator().configure(location);
}

}  // namespace tessel
