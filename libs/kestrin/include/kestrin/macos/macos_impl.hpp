// Keyboard events into the system's event stream: named keys to virtual key codes, characters to key
// codes through the active keyboard layout (cached per layout, with a US-ANSI fallback), and posting
// with the injected-event marker. Not thread-safe: the owner serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "device_platform/appkit_info.hpp"
#include "device_platform/cg_events.hpp"
#include "device_platform/input_sources.hpp"
#include "kestrin/input_key.hpp"

namespace kestrin {

struct KestrinPlatform {
  std::shared_ptr<device_platform::CgEvents> events;
  std::shared_ptr<device_platform::InputSources> input_sources;
  std::shared_ptr<device_platform::KeyTranslator> key_translator;
  std::shared_ptr<device_platform::AppKitInfo> appkit;
};

// Character → virtual key code of one keyboard layout.
using KeyboardMap = std::map<char32_t, std::uint16_t>;

inline constexpr std::uint32_t kDefaultDoubleClickIntervalMs = 500;

struct KestrinBackend {
  KestrinPlatform platform;
  std::shared_ptr<device_platform::EventSource> event_source;  // null when it could not be created
  device_platform::EventFlags modifier_flags = 0;
  bool ignore_flags = false;  // true leaves each event's own flags untouched
  std::uint32_t double_click_interval = kDefaultDoubleClickIntervalMs;
  // Input-source identifier → its layout's map; grows by one entry per layout, never refreshed.
  std::unordered_map<std::string, KeyboardMap> layout_cache;
};

KestrinBackend create_kestrin(KestrinPlatform platform);

// The fixed key code of a named key, kNoKeyCode for keys the platform has none for.
std::uint16_t fixed_key_to_keycode(FixedKey key);
std::uint16_t key_to_keycode(KestrinBackend& backend, const InputKey& key);
std::uint16_t keycode_for_char(KestrinBackend& backend, char32_t c);
// The US-ANSI position of a character (lower-case letters only), kNoKeyCode for any other.
std::uint16_t fallback_keycode_for_char(char32_t c);
KeyboardMap build_keyboard_map(std::string_view source_id, const device_platform::KeyboardLayoutData& layout,
                               device_platform::KeyTranslator& translator);
// Applies the flag rule, stamps the marker and posts at the HID tap. Consumes the event.
void post_keyboard_event(device_platform::CgEvents& events, device_platform::EventFlags flags,
                         bool ignore_flags, std::unique_ptr<device_platform::Event> event,
                         std::uint16_t keycode);

}  // namespace kestrin
