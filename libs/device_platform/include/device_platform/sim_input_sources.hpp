// Input sources and keyboard layouts without a window server: each current source is set by hand, and
// a layout is a plain table of what each key code types without modifiers, with optional dead keys.
// It is the Linux backend (a US keyboard) and the test double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "device_platform/appkit_info.hpp"
#include "device_platform/input_sources.hpp"

namespace device_platform {

class SimKeyboardLayout final : public KeyboardLayoutData {
 public:
  std::map<std::uint16_t, std::u16string> keys;
  // Dead keys: key code → the text they type alone (also their state value, as a code unit).
  std::map<std::uint16_t, char16_t> dead_keys;
  // (dead key text, following key's text) → composed text.
  std::map<std::pair<char16_t, std::u16string>, std::u16string> compositions;
  bool has_bytes = true;

  const void* bytes() const override { return has_bytes ? this : nullptr; }
};

// The US layout's unmodified keys, keypad included.
std::shared_ptr<const SimKeyboardLayout> us_keyboard_layout();

inline constexpr const char* kUsLayoutSourceId = "com.apple.keylayout.US";

struct SimInputSourceSetup {
  std::optional<std::string> id;
  std::shared_ptr<const KeyboardLayoutData> layout;
};

class SimInputSources final : public InputSources {
 public:
  std::unique_ptr<InputSource> copy_current(InputSourceKind kind) override;
  // Nothing: the system has no such source.
  void set(InputSourceKind kind, std::optional<SimInputSourceSetup> setup);
  // Every kind gives the US layout.
  void set_us_layout();
  std::size_t copies() const;

 private:
  mutable std::mutex mutex_;
  std::map<InputSourceKind, SimInputSourceSetup> sources_;
  std::size_t copies_ = 0;
};

class SimKeyTranslator final : public KeyTranslator {
 public:
  std::uint32_t keyboard_type() override { return kAnsiKeyboardType; }
  std::int32_t translate(const KeyboardLayoutData& layout, std::uint16_t keycode, std::uint16_t action,
                         std::uint32_t modifier_state, std::uint32_t keyboard_type, std::uint32_t options,
                         std::uint32_t& dead_key_state, std::size_t max_length, std::size_t& actual_length,
                         char16_t* out) override;
  std::size_t translations() const;

  static constexpr std::uint32_t kAnsiKeyboardType = 40;
  static constexpr std::int32_t kParamErr = -50;

 private:
  mutable std::mutex mutex_;
  std::size_t translations_ = 0;
};

class SimAppKitInfo final : public AppKitInfo {
 public:
  explicit SimAppKitInfo(std::optional<double> interval = std::nullopt) : interval_(interval) {}
  std::optional<double> double_click_interval() override {
    std::lock_guard lock(mutex_);
    return interval_;
  }
  void set(std::optional<double> interval) {
    std::lock_guard lock(mutex_);
    interval_ = interval;
  }

 private:
  std::mutex mutex_;
  std::optional<double> interval_;
};

}  // namespace device_platform
