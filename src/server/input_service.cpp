/*
 * Keeps the table of pressed keys and turns its entries into key-ups on the main queue.
 * record_held_key notes or clears a key; release_held_keys copies the table, removes the entries
 * it picks and queues one release for each. The queued work runs release_held_key_on_main, which
 * sends raw keys to the tessel simulator and coded keys through a kestrin backend created on first
 * use. It captures the shared state and the key but not the service, so it can still run after the
 * service is gone.
 */
#include "server/input_service.hpp"

#include <array>
#include <utility>

#include "device_platform/constants.hpp"
#include "vmk_common/log/log.hpp"

namespace korvane::server {
namespace {

constexpr std::string_view kTarget = "libkorvane::server::input_service";

using kestrin::FixedKey;
using kestrin::InputKey;

// Codes 1 to 75 in order; Alt is both 1 and 45.
constexpr std::array<FixedKey, 75> kKeyCodeMap = {
    FixedKey::Alt,        FixedKey::Backspace,    FixedKey::CapsLock, FixedKey::Control,
    FixedKey::Delete,     FixedKey::DownArrow,    FixedKey::End,      FixedKey::Escape,
    FixedKey::F1,         FixedKey::F10,          FixedKey::F11,      FixedKey::F12,
    FixedKey::F2,         FixedKey::F3,           FixedKey::F4,       FixedKey::F5,
    FixedKey::F6,         FixedKey::F7,           FixedKey::F8,       FixedKey::F9,
    FixedKey::Home,       FixedKey::LeftArrow,    FixedKey::Meta,     FixedKey::Option,
    FixedKey::PageDown,   FixedKey::PageUp,       FixedKey::Return,   FixedKey::RightArrow,
    FixedKey::Shift,      FixedKey::Space,        FixedKey::Tab,      FixedKey::UpArrow,
    FixedKey::Numpad0,    FixedKey::Numpad1,      FixedKey::Numpad2,  FixedKey::Numpad3,
    FixedKey::Numpad4,    FixedKey::Numpad5,      FixedKey::Numpad6,  FixedKey::Numpad7,
    FixedKey::Numpad8,    FixedKey::Numpad9,      FixedKey::Cancel,   FixedKey::Clear,
    FixedKey::Alt,        FixedKey::Pause,        FixedKey::Kana,     FixedKey::Hangul,
    FixedKey::Junja,      FixedKey::Final,        FixedKey::Hanja,    FixedKey::Kanji,
    FixedKey::Convert,    FixedKey::Select,       FixedKey::Print,    FixedKey::Execute,
    FixedKey::Snapshot,   FixedKey::Insert,       FixedKey::Help,     FixedKey::Sleep,
    FixedKey::Separator,  FixedKey::Scroll,       FixedKey::NumLock,  FixedKey::RWin,
    FixedKey::Apps,       FixedKey::Multiply,     FixedKey::Add,      FixedKey::Subtract,
    FixedKey::Decimal,    FixedKey::Divide,       FixedKey::Equals,   FixedKey::NumpadEnter,
    FixedKey::RightShift, FixedKey::RightControl, FixedKey::RightAlt,
};

// Code 10096 gives 97, the letter a. Surrogates and values above 0x10FFFF are no Unicode
// characters and give 0.
char32_t char_of_code(std::uint64_t code) {
  const auto value = static_cast<std::uint32_t>(code - kCharCodeBase);
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  return value;
}

}  // namespace

std::size_t HeldKeyHash::operator()(const HeldKey& key) const {
  if (const auto* raw = std::get_if<tessel::TesselRawKey>(&key.value)) {
    // The kind sits above the low 16 bits: kind 1 with code 5 hashes 0x10005. A clash with a plain
    // code costs only time, since equality still tells the two alternatives apart.
    return std::hash<std::uint32_t>{}((std::uint32_t{raw->kind} << 16) | raw->code) * 31;
  }
  return std::hash<std::uint64_t>{}(std::get<HeldKey::Code>(key.value).code);
}

std::optional<InputKey> key_code_map_lookup(std::int32_t code) {
  // Codes count from 1 and the array from 0: code 10 reads index 9, F10, while 0, negatives and 76
  // upwards give nothing.
  if (code < 1 || code > static_cast<std::int32_t>(kKeyCodeMap.size())) return std::nullopt;
  return InputKey(kKeyCodeMap[static_cast<std::size_t>(code - 1)]);
}

InputService::InputService(Collaborators c)
    : main_queue_(std::move(c.main_queue)), clock_(std::move(c.clock)), shared_(std::make_shared<Shared>()) {
  shared_->kestrin_platform = std::move(c.kestrin);
  shared_->tessel = std::move(c.tessel);
}

void InputService::record_held_key(HeldKey key, bool down) {
  // Read before locking, so that the clock is not called under held_mutex_.
  const auto now = clock_->steady_now();
  std::lock_guard lock(held_mutex_);
  if (down) {
    // A repeated press replaces the time, so the timeout counts from the latest press.
    held_keys_.insert_or_assign(std::move(key), now);
  } else {
    held_keys_.erase(key);
  }
}

std::size_t InputService::held_count() {
  std::lock_guard lock(held_mutex_);
  return held_keys_.size();
}

void InputService::release_held_keys(bool at_exit) {
  std::unordered_map<HeldKey, std::chrono::steady_clock::time_point, HeldKeyHash> copy;
  {
    // The loop below needs a copy: record_held_key takes this same non-recursive mutex and erases
    // from the table.
    std::lock_guard lock(held_mutex_);
    copy = held_keys_;
  }
  for (const auto& [key, since] : copy) {
    if (!at_exit) {
      const auto held = std::max(clock_->steady_now() - since, std::chrono::steady_clock::duration::zero());
      // The cast drops fractions of a millisecond: 359999.9 ms counts as 359999 and stays, exactly
      // 360000 is released.
      if (std::chrono::duration_cast<std::chrono::milliseconds>(held) < kHeldKeyTimeout) continue;
    }
    // Erased before queueing, so a later call does not find the entry and queue it again.
    record_held_key(key, false);
    main_queue_->async([shared = shared_, key = key] { release_held_key_on_main(shared, key); });
  }
}

void InputService::fix_key_down_timeout_at_exit() {
  // One exchange: of two concurrent closes exactly one releases.
  if (at_exit_done_.exchange(true, std::memory_order_acq_rel)) return;
  // True skips the age test, so even a key pressed a moment ago is released.
  release_held_keys(true);
  VMK_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

void InputService::release_held_key_on_main(const std::shared_ptr<Shared>& shared, const HeldKey& key) {
  if (const auto* raw = std::get_if<tessel::TesselRawKey>(&key.value)) {
    if (!shared->tessel) return;
    // A key-up that cannot be simulated leaves nothing to undo; the release is best effort.
    (void)shared->tessel->simulate(
        tessel::TesselEvent{tessel::TesselEvent::KeyRelease{tessel::TesselKey(*raw)}});
    return;
  }
  const std::uint64_t code = std::get<HeldKey::Code>(key.value).code;
  InputKey input_key;
  if (code <= kLastKeyCode) {
    // The casts lose nothing, as the code is at most 9998 here.
    const auto found = key_code_map_lookup(static_cast<std::int32_t>(static_cast<std::uint32_t>(code)));
    if (!found) return;
    input_key = *found;
  } else {
    input_key = InputKey::Layout{char_of_code(code)};
  }
  {
    // Held from creation to posting, because all three steps use the one shared backend.
    std::lock_guard lock(shared->kestrin_mutex);
    if (!shared->kestrin) shared->kestrin = kestrin::create_kestrin(shared->kestrin_platform);
    auto& backend = *shared->kestrin;
    const std::uint16_t keycode = kestrin::key_to_keycode(backend, input_key);
    // A key without key code has nothing to release; posting it would press whatever 0xFFFF means.
    if (keycode != device_platform::kNoKeyCode && backend.event_source) {
      auto event = backend.platform.events->create_keyboard_event(backend.event_source.get(), keycode, false);
      if (event) {
        kestrin::post_keyboard_event(*backend.platform.events, backend.modifier_flags, backend.ignore_flags,
                                     std::move(event), keycode);
      }
    }
  }
  VMK_DEBUG(kTarget, "Fixed {} timeout", kestrin::input_key_debug(input_key));
}

}  // namespace korvane::server
