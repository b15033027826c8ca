/*
 * Turns keys into macOS virtual key codes and posts keyboard events that carry them. A backend
 * comes from create_kestrin; key_to_keycode then uses a key's raw code as it is, looks a named key
 * up in a fixed table, or finds the key that types a character. For characters it asks the current
 * keyboard layout first, through a map kept in the backend's layout_cache under the input source
 * id and built on first use. What the layout can't answer goes to a built-in table, and kNoKeyCode
 * means that neither had a key. Posting is a separate step that takes an event already made for
 * its code.
 */
#include "kestrin/macos/macos_impl.hpp"

#include <array>
#include <limits>
#include <optional>

#include "device_platform/constants.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/utf8.hpp"

namespace kestrin {
namespace {

using device_platform::kNoKeyCode;
namespace dp = device_platform;

constexpr std::string_view kTarget = "kestrin::macos::macos_impl";

// The system copies the identifier into a buffer of this size, terminator included.
constexpr std::size_t kSourceIdBuffer = 255;
constexpr std::uint16_t kF11 = 103;
constexpr std::uint16_t kLayoutKeyCodes = 128;
constexpr std::uint32_t kTranslateOptions = 0x80000000;
// Room for two surrogate pairs; only the first character of a key's text ends up in the map.
constexpr std::size_t kTranslateUnits = 4;

// Whole milliseconds with the fraction dropped: 0.25 gives 250 and 0.2509 also gives 250. The
// caller passes only values above zero, since a negative one has no place in the unsigned result.
std::uint32_t interval_ms(double seconds) {
  const double ms = seconds * 1000.0;
  // Converting a double that is too large for the integer type is undefined behaviour, so long
  // intervals stop at the maximum.
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

// The first character of valid UTF-16 text; nothing when the units are not valid UTF-16.
std::optional<char32_t> first_char_of_utf16(const char16_t* units, std::size_t n) {
  std::optional<char32_t> first;
  // The scan goes on after the first character is known, because a bad unit further along makes
  // the whole text invalid. Empty text never enters the loop and gives nothing.
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= n || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: 0xD83D 0xDE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // Steps over the second half of the pair, which the next round would otherwise reject as a
      // stray low surrogate.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (!first) first = c;
  }
  return first;
}

// The identifier as the fixed-size copy gives it: nothing when it does not fit or is not UTF-8.
std::optional<std::string> readable_source_id(const dp::InputSource& source) {
  auto id = source.source_id();
  if (!id) return std::nullopt;
  // Cuts at the first NUL, as reading a C string would, so only the text before it counts towards
  // the size check below.
  if (const auto nul = id->find('\0'); nul != std::string::npos) id->resize(nul);
  // An identifier of 254 bytes just fits with its terminator; one of 255 bytes does not.
  if (id->size() + 1 > kSourceIdBuffer) return std::nullopt;
  if (!vmk_common::is_valid_utf8(*id)) return std::nullopt;
  return id;
}

// Gives nothing when no usable layout is found, and kNoKeyCode when the layout was read but has no
// key for the character. keycode_for_char treats both the same way and goes on to the built-in
// table.
std::optional<std::uint16_t> keycode_from_layout(KestrinBackend& backend, char32_t c) {
  auto& sources = *backend.platform.input_sources;
  std::unique_ptr<dp::InputSource> source;
  std::shared_ptr<const dp::KeyboardLayoutData> layout;
  // The order is the priority: the first source that has layout data wins, and the later kinds are
  // asked only when the earlier ones have none.
  for (auto kind : {dp::InputSourceKind::CurrentKeyboard, dp::InputSourceKind::CurrentKeyboardLayout,
                    dp::InputSourceKind::CurrentAsciiCapableKeyboardLayout}) {
    source = sources.copy_current(kind);
    layout = source ? source->unicode_key_layout() : nullptr;
    if (layout) break;
    // Keeps source and layout in step, so that after the loop either both are set or both are
    // empty, and the identifier read below belongs to the chosen layout.
    source.reset();
  }
  // A layout object without bytes has already ended the loop, so no later source is tried in its
  // place.
  if (!layout || layout->bytes() == nullptr) return std::nullopt;
  const auto id = readable_source_id(*source);
  if (!id) return std::nullopt;

  // The identifier alone is the cache key: once a map exists for it, later lookups skip the 128
  // translations and use that map.
  auto cached = backend.layout_cache.find(*id);
  if (cached == backend.layout_cache.end()) {
    cached =
        backend.layout_cache.emplace(*id, build_keyboard_map(*id, *layout, *backend.platform.key_translator))
            .first;
  }
  const auto found = cached->second.find(c);
  return found == cached->second.end() ? kNoKeyCode : found->second;
}

}  // namespace

// The platform's events must be set, while appkit may be null. Without a positive interval the
// backend keeps its default, and if the event source can't be created the backend is still
// returned, with that field empty.
KestrinBackend create_kestrin(KestrinPlatform platform) {
  KestrinBackend backend;
  if (platform.appkit) {
    if (const auto seconds = platform.appkit->double_click_interval(); seconds && *seconds > 0.0) {
      backend.double_click_interval = interval_ms(*seconds);
      VMK_INFO(kTarget, "double click interval: {}ms", backend.double_click_interval);
    }
  }
  // Has to come before the move below, which empties the platform this call reads from.
  backend.event_source = platform.events->create_source(dp::SourceState::CombinedSession);
  backend.platform = std::move(platform);
  return backend;
}

// Several names can share one code, as Command, Meta, Super and Windows all give 55, so a code
// can't be turned back into a single name.
std::uint16_t fixed_key_to_keycode(FixedKey key) {
  switch (key) {
    case FixedKey::Command:
    case FixedKey::Meta:
    case FixedKey::Super:
    case FixedKey::Windows:
      return 55;
    case FixedKey::Alt:
    case FixedKey::Option:
      return 58;
    case FixedKey::Shift:
      return 56;
    case FixedKey::Control:
      return 59;
    case FixedKey::RightAlt:
      return 61;
    case FixedKey::RightShift:
      return 60;
    case FixedKey::RightControl:
      return 62;
    case FixedKey::RWin:
      return 54;
    case FixedKey::CapsLock:
      return 57;
    case FixedKey::Backspace:
      return 51;
    case FixedKey::Delete:
      return 117;
    case FixedKey::Escape:
      return 53;
    case FixedKey::Space:
      return 49;
    case FixedKey::Tab:
      return 48;
    case FixedKey::Return:
      return 36;
    case FixedKey::Home:
      return 115;
    case FixedKey::End:
      return 119;
    case FixedKey::PageUp:
      return 116;
    case FixedKey::PageDown:
      return 121;
    case FixedKey::LeftArrow:
      return 123;
    case FixedKey::RightArrow:
      return 124;
    case FixedKey::DownArrow:
      return 125;
    case FixedKey::UpArrow:
      return 126;
    case FixedKey::F1:
      return 122;
    case FixedKey::F2:
      return 120;
    case FixedKey::F3:
      return 99;
    case FixedKey::F4:
      return 118;
    case FixedKey::F5:
      return 96;
    case FixedKey::F6:
      return 97;
    case FixedKey::F7:
      return 98;
    case FixedKey::F8:
      return 100;
    case FixedKey::F9:
      return 101;
    case FixedKey::F10:
      return 109;
    case FixedKey::F11:
      return 103;
    case FixedKey::F12:
      return 111;
    case FixedKey::Numpad0:
      return 82;
    case FixedKey::Numpad1:
      return 83;
    case FixedKey::Numpad2:
      return 84;
    case FixedKey::Numpad3:
      return 85;
    case FixedKey::Numpad4:
      return 86;
    case FixedKey::Numpad5:
      return 87;
    case FixedKey::Numpad6:
      return 88;
    case FixedKey::Numpad7:
      return 89;
    // The keypad digits run from 82 but leave out 90, so the code can't be computed as 82 plus the
    // digit.
    case FixedKey::Numpad8:
      return 91;
    case FixedKey::Numpad9:
      return 92;
    case FixedKey::Multiply:
      return 67;
    case FixedKey::Add:
      return 69;
    case FixedKey::Subtract:
      return 78;
    case FixedKey::Decimal:
      return 65;
    case FixedKey::Divide:
      return 75;
    case FixedKey::Equals:
      return 81;
    case FixedKey::NumpadEnter:
      return 76;
    case FixedKey::Clear:
    case FixedKey::NumLock:
      return 71;
    case FixedKey::Snapshot:
      return 105;
    case FixedKey::Help:
      return 114;
    // The platform's own pair: 72 raises the volume, 73 lowers it.
    case FixedKey::VolumeUp:
      return 72;
    case FixedKey::VolumeDown:
      return 73;
    case FixedKey::Mute:
      return 74;
    case FixedKey::Cancel:
    case FixedKey::Pause:
    case FixedKey::Kana:
    case FixedKey::Hangul:
    case FixedKey::Junja:
    case FixedKey::Final:
    case FixedKey::Hanja:
    case FixedKey::Kanji:
    case FixedKey::Convert:
    case FixedKey::Select:
    case FixedKey::Print:
    case FixedKey::Execute:
    case FixedKey::Insert:
    case FixedKey::Sleep:
    case FixedKey::Separator:
    case FixedKey::Scroll:
    case FixedKey::Apps:
      return kNoKeyCode;
  }
  // Reached only by a value that is none of the enumerators above.
  return kNoKeyCode;
}

// A raw code is passed on unchecked, even when it equals kNoKeyCode. Code 0 is a real key, the one
// for "a", so callers must compare the result with kNoKeyCode and not with zero.
std::uint16_t key_to_keycode(KestrinBackend& backend, const InputKey& key) {
  if (const auto* layout = std::get_if<InputKey::Layout>(&key.value))
    return keycode_for_char(backend, layout->ch);
  if (const auto* raw = std::get_if<InputKey::Raw>(&key.value)) return raw->code;
  return fixed_key_to_keycode(std::get<FixedKey>(key.value));
}

// Assumes the US key positions and knows unshifted characters only, so "A" or "*" gives
// kNoKeyCode. Letters and digits index their arrays by distance from the first one: "c" is entry 2
// of letters, which is 8.
std::uint16_t fallback_keycode_for_char(char32_t c) {
  // Key codes of "a" to "z".
  static constexpr std::array<std::uint16_t, 26> letters = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                                            45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
  // Key codes of "0" to "9".
  static constexpr std::array<std::uint16_t, 10> digits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  if (c >= U'a' && c <= U'z') return letters[c - U'a'];
  if (c >= U'0' && c <= U'9') return digits[c - U'0'];
  switch (c) {
    case U'\'':
      return 39;
    case U',':
      return 43;
    case U'-':
      return 27;
    case U'.':
      return 47;
    case U'/':
      return 44;
    case U';':
      return 41;
    case U'=':
      return 24;
    case U'[':
      return 33;
    case U'\\':
      return 42;
    case U']':
      return 30;
    case U'`':
      return 50;
    default:
      return kNoKeyCode;
  }
}

// Asks the layout first and the built-in table second. For "1" the layout is skipped and the table
// gives 18, while "*" can only come from the layout because the table lacks it.
std::uint16_t keycode_for_char(KestrinBackend& backend, char32_t c) {
  // Layout maps give these to the keypad, whose codes type differently with Num Lock off.
  const bool main_block_only = c == U'-' || c == U'.' || c == U'/' || c == U'=' || (c >= U'0' && c <= U'9');
  if (!main_block_only) {
    if (const auto code = keycode_from_layout(backend, c); code && *code != kNoKeyCode) return *code;
  }
  return fallback_keycode_for_char(c);
}

// Translates each code from 0 to 127 without modifiers and records the first character it types.
// Codes go upwards and a later one overwrites an earlier one, so a character found on several keys
// ends up with the highest code.
KeyboardMap build_keyboard_map(std::string_view source_id, const dp::KeyboardLayoutData& layout,
                               dp::KeyTranslator& translator) {
  VMK_INFO(kTarget, "Create keyboard map for {}", source_id);
  KeyboardMap map;
  // Lives outside the loop on purpose of the translator's contract: a dead key changes how the key
  // after it is translated, so the order of the codes affects the map.
  std::uint32_t dead_key_state = 0;
  const std::uint32_t keyboard_type = translator.keyboard_type();
  for (std::uint16_t code = 0; code < kLayoutKeyCodes; ++code) {
    std::array<char16_t, kTranslateUnits> units{};
    // Declared inside the loop so that each key starts from 0 and can't inherit the length of the
    // key before it.
    std::size_t length = 0;
    // A failed translation leaves the length at 0, which skips the key.
    (void)translator.translate(layout, code, dp::kKeyActionDisplay, 0, keyboard_type, kTranslateOptions,
                               dead_key_state, units.size(), length, units.data());
    if (length == 0) continue;
    // The bound keeps the read inside the buffer even if the reported length is larger than its
    // four units.
    const auto first = first_char_of_utf16(units.data(), std::min(length, units.size()));
    if (!first) continue;
    map[*first] = code;
  }
  return map;
}

// Takes ownership of the event and drops a null one without posting. With ignore_flags set, the
// event keeps the flags it was created with; otherwise flags replaces them, and for keys other
// than F11 a value of 0 clears them.
void post_keyboard_event(dp::CgEvents& events, dp::EventFlags flags, bool ignore_flags,
                         std::unique_ptr<dp::Event> event, std::uint16_t keycode) {
  if (!event) return;
  // F11 keeps the flags the system gave it unless real modifiers are asked for.
  if (keycode == kF11) {
    if (!ignore_flags && flags != 0) event->set_flags(flags);
  } else if (!ignore_flags) {
    event->set_flags(flags);
  }
  // The mark must be set before posting, which gives the event away.
  event->set_integer_field(dp::EventField::SourceUserData, dp::kInjectedEventMarker);
  events.post(dp::TapLocation::Hid, std::move(event));
}

}  // namespace kestrin
