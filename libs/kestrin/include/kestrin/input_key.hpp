// Keys and mouse buttons as the IPC messages and the input simulation share them. The index order
// of both enumerations is fixed: the platform key-code table is indexed by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kestrin {

// The keys without a value, indices 0 to 79 of InputKey. F10 to F12 stand between F1 and F2.
enum class FixedKey : std::uint8_t {
  Alt,
  Backspace,
  CapsLock,
  Command,
  Control,
  Delete,
  DownArrow,
  End,
  Escape,
  F1,
  F10,
  F11,
  F12,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  Home,
  LeftArrow,
  Meta,
  Option,
  PageDown,
  PageUp,
  Return,
  RightArrow,
  Shift,
  Space,
  Super,
  Tab,
  UpArrow,
  Windows,
  Numpad0,
  Numpad1,
  Numpad2,
  Numpad3,
  Numpad4,
  Numpad5,
  Numpad6,
  Numpad7,
  Numpad8,
  Numpad9,
  Cancel,
  Clear,
  Pause,
  Kana,
  Hangul,
  Junja,
  Final,
  Hanja,
  Kanji,
  Convert,
  Select,
  Print,
  Execute,
  Snapshot,
  Insert,
  Help,
  Sleep,
  Separator,
  VolumeUp,
  VolumeDown,
  Mute,
  Scroll,
  NumLock,
  RWin,
  Apps,
  Multiply,
  Add,
  Subtract,
  Decimal,
  Divide,
  Equals,
  NumpadEnter,
  RightShift,
  RightControl,
  RightAlt,
};

inline constexpr std::size_t fixed_key_count = 80;
inline constexpr std::size_t input_key_layout_index = 80;
inline constexpr std::size_t input_key_raw_index = 81;
inline constexpr std::size_t input_key_count = 82;

// Variant names by index; they are also the names on the wire.
inline constexpr std::array<std::string_view, input_key_count> input_key_names = {
    "Alt",        "Backspace", "CapsLock", "Command", "Control",     "Delete",     "DownArrow",    "End",
    "Escape",     "F1",        "F10",      "F11",     "F12",         "F2",         "F3",           "F4",
    "F5",         "F6",        "F7",       "F8",      "F9",          "Home",       "LeftArrow",    "Meta",
    "Option",     "PageDown",  "PageUp",   "Return",  "RightArrow",  "Shift",      "Space",        "Super",
    "Tab",        "UpArrow",   "Windows",  "Numpad0", "Numpad1",     "Numpad2",    "Numpad3",      "Numpad4",
    "Numpad5",    "Numpad6",   "Numpad7",  "Numpad8", "Numpad9",     "Cancel",     "Clear",        "Pause",
    "Kana",       "Hangul",    "Junja",    "Final",   "Hanja",       "Kanji",      "Convert",      "Select",
    "Print",      "Execute",   "Snapshot", "Insert",  "Help",        "Sleep",      "Separator",    "VolumeUp",
    "VolumeDown", "Mute",      "Scroll",   "NumLock", "RWin",        "Apps",       "Multiply",     "Add",
    "Subtract",   "Decimal",   "Divide",   "Equals",  "NumpadEnter", "RightShift", "RightControl", "RightAlt",
    "Layout",     "Raw",
};

struct InputKey {
  // The key that types this character on the current keyboard layout.
  struct Layout {
    char32_t ch = 0;
    bool operator==(const Layout&) const = default;
  };
  // A platform key code, used as it is.
  struct Raw {
    std::uint16_t code = 0;
    bool operator==(const Raw&) const = default;
  };

  std::variant<FixedKey, Layout, Raw> value;

  constexpr InputKey() = default;
  constexpr InputKey(FixedKey key) : value(key) {}
  constexpr InputKey(Layout layout) : value(layout) {}
  constexpr InputKey(Raw raw) : value(raw) {}

  // Position in the shared order (0 to 81).
  constexpr std::size_t index() const {
    if (const auto* k = std::get_if<FixedKey>(&value)) return static_cast<std::size_t>(*k);
    return std::holds_alternative<Layout>(value) ? input_key_layout_index : input_key_raw_index;
  }
  constexpr std::string_view name() const { return input_key_names[index()]; }

  bool operator==(const InputKey&) const = default;
};

static_assert(static_cast<std::size_t>(FixedKey::RightAlt) + 1 == fixed_key_count);

// The debug form of log lines: the variant name, with the character in single quotes or the code in
// decimal in parentheses ("Alt", "Layout('a')", "Raw(36)").
std::string input_key_debug(const InputKey& key);

enum class InputMouseButton : std::uint8_t {
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight,
};

inline constexpr std::array<std::string_view, 9> input_mouse_button_names = {
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
};

}  // namespace kestrin
