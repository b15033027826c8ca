// Platform-neutral input events: key press and release, mouse buttons, pointer moves and the wheel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

namespace tessel {

// A key given as the platform's own code; `kind` says which platform's codes it is.
struct TesselRawKey {
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
  bool operator==(const TesselRawKey&) const = default;
};

inline constexpr std::uint16_t kRawKindMacVirtualKey = 4;

struct TesselKey {
  // One of the named keys, by its number in the fixed order.
  struct Named {
    std::uint8_t number = 0;
    bool operator==(const Named&) const = default;
  };
  // A key code used as it is.
  struct Code {
    std::uint32_t code = 0;
    bool operator==(const Code&) const = default;
  };

  static constexpr std::size_t named_count = 145;
  static constexpr std::size_t code_number = 145;
  static constexpr std::size_t raw_number = 146;

  std::variant<Named, Code, TesselRawKey> value;

  constexpr TesselKey() = default;
  constexpr TesselKey(Named n) : value(n) {}
  constexpr TesselKey(Code c) : value(c) {}
  constexpr TesselKey(TesselRawKey r) : value(r) {}
  bool operator==(const TesselKey&) const = default;
};

enum class TesselButton : std::uint8_t { Left, Right, Middle, Other };

struct TesselEvent {
  struct KeyPress {
    TesselKey key;
  };
  struct KeyRelease {
    TesselKey key;
  };
  struct ButtonPress {
    TesselButton button = TesselButton::Left;
  };
  struct ButtonRelease {
    TesselButton button = TesselButton::Left;
  };
  // Global display coordinates.
  struct MouseMove {
    double x = 0;
    double y = 0;
  };
  struct Wheel {
    std::int64_t delta_x = 0;
    std::int64_t delta_y = 0;
  };

  std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel> value;
};

}  // namespace tessel
