/*
 * Simulates keyboard input sources and key translation over layouts held in memory. One setup is
 * kept per source kind and handed out as a separate source object, whose layout the translator can
 * then read to turn a key code into text. A pending dead key lives in the caller's variable
 * between two translations, not in the translator.
 */
#include "device_platform/sim_input_sources.hpp"

#include <algorithm>

namespace device_platform {
namespace {

// Holds its own copy of the setup, so a later set does not change a source already handed out.
class SimSource final : public InputSource {
 public:
  explicit SimSource(SimInputSourceSetup setup) : setup_(std::move(setup)) {}
  std::optional<std::string> source_id() const override { return setup_.id; }
  std::shared_ptr<const KeyboardLayoutData> unicode_key_layout() const override { return setup_.layout; }

 private:
  SimInputSourceSetup setup_;
};

// The position in the array is the key code: "a" is 0, "s" is 1, "b" is 11. Adding or dropping an
// entry would shift all later keys, so an empty entry holds its place without defining a key.
std::shared_ptr<const SimKeyboardLayout> make_us_layout() {
  auto layout = std::make_shared<SimKeyboardLayout>();
  auto& k = layout->keys;
  const std::u16string letters_and_marks[] = {
      u"a", u"s", u"d",  u"f", u"h", u"g", u"z", u"x", u"c",  u"v", u"",  u"b", u"q", u"w", u"e",  u"r", u"y",
      u"t", u"1", u"2",  u"3", u"4", u"6", u"5", u"=", u"9",  u"7", u"-", u"8", u"0", u"]", u"o",  u"u", u"[",
      u"i", u"p", u"\r", u"l", u"j", u"'", u"k", u";", u"\\", u",", u"/", u"n", u"m", u".", u"\t", u" ", u"`",
  };
  for (std::uint16_t code = 0; code < std::size(letters_and_marks); ++code) {
    if (!letters_and_marks[code].empty()) k[code] = letters_and_marks[code];
  }
  k[51] = u"\b";
  k[53] = u"\x1b";
  // The keypad types the same characters as the main block, at higher key codes.
  k[65] = u".";
  k[67] = u"*";
  k[69] = u"+";
  k[71] = u"\x1b";
  k[75] = u"/";
  k[76] = u"\x03";
  k[78] = u"-";
  k[81] = u"=";
  const char16_t keypad_digits[] = u"01234567";
  // Digits 0 to 7 fill codes 82 to 89. Code 90 is left out, so 8 and 9 follow separately at 91 and
  // 92.
  for (std::uint16_t i = 0; i < 8; ++i)
    k[static_cast<std::uint16_t>(82 + i)] = std::u16string(1, keypad_digits[i]);
  k[91] = u"8";
  k[92] = u"9";
  // These codes all give the same control character, so the text alone cannot tell them apart.
  for (std::uint16_t code : {96, 97, 98, 99, 100, 101, 103, 105, 107, 109, 111, 113, 118, 120, 122})
    k[code] = u"\x10";
  k[115] = u"\x01";
  k[116] = u"\x0b";
  k[117] = u"\x7f";
  k[119] = u"\x04";
  k[121] = u"\x0c";
  k[123] = u"\x1c";
  k[124] = u"\x1d";
  k[125] = u"\x1f";
  k[126] = u"\x1e";
  return layout;
}

}  // namespace

std::shared_ptr<const SimKeyboardLayout> us_keyboard_layout() {
  // Built once, on first use, and never deleted, so it stays valid for code that runs during
  // static destruction.
  static const auto* const layout = new std::shared_ptr<const SimKeyboardLayout>(make_us_layout());
  return *layout;
}

std::unique_ptr<InputSource> SimInputSources::copy_current(InputSourceKind kind) {
  std::lock_guard lock(mutex_);
  const auto it = sources_.find(kind);
  if (it == sources_.end()) return nullptr;
  // Only copies really handed out count; a kind without a source has returned null by now.
  ++copies_;
  return std::make_unique<SimSource>(it->second);
}

void SimInputSources::set(InputSourceKind kind, std::optional<SimInputSourceSetup> setup) {
  std::lock_guard lock(mutex_);
  if (setup) {
    sources_[kind] = std::move(*setup);
  } else {
    sources_.erase(kind);
  }
}

// Each set locks on its own, so another thread may see the kinds change one after the other.
void SimInputSources::set_us_layout() {
  for (auto kind : {InputSourceKind::CurrentKeyboard, InputSourceKind::CurrentKeyboardLayout,
                    InputSourceKind::CurrentAsciiCapableKeyboardLayout}) {
    set(kind, SimInputSourceSetup{kUsLayoutSourceId, us_keyboard_layout()});
  }
}

std::size_t SimInputSources::copies() const {
  std::lock_guard lock(mutex_);
  return copies_;
}

// The unnamed parameters have no effect on the result. A dead key first gives no text and leaves
// its character in dead_key_state; the next call combines it with its own text and clears it.
std::int32_t SimKeyTranslator::translate(const KeyboardLayoutData& layout, std::uint16_t keycode,
                                         std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t options,
                                         std::uint32_t& dead_key_state, std::size_t max_length,
                                         std::size_t& actual_length, char16_t* out) {
  {
    std::lock_guard lock(mutex_);
    ++translations_;
  }
  actual_length = 0;
  const auto* sim = dynamic_cast<const SimKeyboardLayout*>(&layout);
  if (sim == nullptr || layout.bytes() == nullptr) return kParamErr;

  const auto key = sim->keys.find(keycode);
  std::u16string text = key == sim->keys.end() ? std::u16string() : key->second;
  if (const auto dead = sim->dead_keys.find(keycode); dead != sim->dead_keys.end()) {
    // Only a first dead key waits. With the mask set, or with another dead key pending, it counts
    // as its plain character.
    if (dead_key_state == 0 && (options & kTranslateNoDeadKeysMask) == 0) {
      dead_key_state = dead->second;
      return 0;
    }
    text = std::u16string(1, dead->second);
  }
  if (dead_key_state != 0) {
    const char16_t pending = static_cast<char16_t>(dead_key_state);
    dead_key_state = 0;
    // With a pending ^ and the text "e", a listed composition such as "ê" is used; without one the
    // result is "^e".
    const auto composed = sim->compositions.find({pending, text});
    text = composed != sim->compositions.end() ? composed->second : std::u16string(1, pending) + text;
  }
  // Longer text is cut to the caller's limit without an error, so out must have room for
  // max_length units.
  actual_length = std::min(text.size(), max_length);
  std::copy_n(text.begin(), actual_length, out);
  return 0;
}

std::size_t SimKeyTranslator::translations() const {
  std::lock_guard lock(mutex_);
  return translations_;
}

}  // namespace device_platform
