// Text input sources and keyboard layouts: the current sources, their identifier and layout data, and
// the translation of a key code into text with its dead-key state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace device_platform {

// The layout data of a keyboard layout source. `bytes` is null when the data has no byte pointer.
class KeyboardLayoutData {
 public:
  virtual ~KeyboardLayoutData() = default;
  virtual const void* bytes() const = 0;
};

class InputSource {
 public:
  virtual ~InputSource() = default;
  // The identifier property, as the system's text converted to UTF-8; nothing when absent.
  virtual std::optional<std::string> source_id() const = 0;
  // The Unicode key-layout property; null when the source has none.
  virtual std::shared_ptr<const KeyboardLayoutData> unicode_key_layout() const = 0;
};

enum class InputSourceKind {
  CurrentKeyboard,
  CurrentKeyboardLayout,
  CurrentAsciiCapableKeyboardLayout,
};

class InputSources {
 public:
  virtual ~InputSources() = default;
  // Null when the system gives none. Dropping the result releases it.
  virtual std::unique_ptr<InputSource> copy_current(InputSourceKind kind) = 0;
};

inline constexpr std::uint16_t kKeyActionDown = 0;
inline constexpr std::uint16_t kKeyActionUp = 1;
inline constexpr std::uint16_t kKeyActionAutoKey = 2;
inline constexpr std::uint16_t kKeyActionDisplay = 3;
inline constexpr std::uint32_t kTranslateNoDeadKeysMask = 1;

class KeyTranslator {
 public:
  virtual ~KeyTranslator() = default;
  // The hardware keyboard type the layouts are read for.
  virtual std::uint32_t keyboard_type() = 0;
  // Writes at most `max_length` UTF-16 units into `out` and their count into `actual_length`; a dead
  // key leaves the text empty and remembers itself in `dead_key_state`. Returns a status, 0 for success.
  virtual std::int32_t translate(const KeyboardLayoutData& layout, std::uint16_t keycode,
                                 std::uint16_t action, std::uint32_t modifier_state,
                                 std::uint32_t keyboard_type, std::uint32_t options,
                                 std::uint32_t& dead_key_state, std::size_t max_length,
                                 std::size_t& actual_length, char16_t* out) = 0;
};

}  // namespace device_platform
