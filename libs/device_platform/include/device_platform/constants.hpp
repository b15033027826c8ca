// The platform's numeric constants that device control relies on, in one place. The values are
// those of CoreGraphics, so a native backend passes them through unchanged.
#pragma once

#include <cstdint>

namespace device_platform {

using EventFlags = std::uint64_t;

// Integer fields of an event.
enum class EventField : std::uint32_t {
  KeyboardEventKeycode = 9,
  SourceUserData = 42,  // free for the poster: carries the injected-event marker
  SourceStateId = 45,   // state of the source the event was created on
};

// Where events are posted or tapped.
enum class TapLocation : std::uint32_t {
  Hid = 0,
  Session = 1,
  AnnotatedSession = 2,
};

// Where a new tap goes among the existing ones.
enum class TapPlacement : std::uint32_t {
  HeadInsert = 0,
  TailAppend = 1,
};

enum class SourceState : std::int32_t {
  Private = -1,
  CombinedSession = 0,
  HidSystem = 1,
};

enum class EventType : std::uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  // Notifications a tap's callback receives about the tap itself.
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

enum class ScrollUnit : std::uint32_t {
  Pixel = 0,
  Line = 1,
};

inline constexpr EventFlags kFlagAlphaShift = 0x010000;
inline constexpr EventFlags kFlagShift = 0x020000;
inline constexpr EventFlags kFlagControl = 0x040000;
inline constexpr EventFlags kFlagAlternate = 0x080000;
inline constexpr EventFlags kFlagCommand = 0x100000;
inline constexpr EventFlags kFlagNumericPad = 0x200000;
inline constexpr EventFlags kFlagHelp = 0x400000;
inline constexpr EventFlags kFlagSecondaryFn = 0x800000;
inline constexpr EventFlags kFlagNonCoalesced = 0x000100;

// Stamped into SourceUserData of every keyboard event the input simulation posts; the input-blocking
// tap lets exactly such events through. ASCII "KRVNKEYS".
inline constexpr std::int64_t kInjectedEventMarker = 0x4B52564E4B455953;

// A virtual key code of this value means "no key code".
inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;

}  // namespace device_platform
