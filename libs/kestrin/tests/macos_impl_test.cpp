/*
 * Checks the key code lookups, map building, event posting and backend creation against simulated
 * platform services. Each test makes a Fixture, sets up its simulated sources or failures, and
 * then calls the real functions, reading the outcome from return values, the layout cache, the
 * translation counter, captured logs or posted events. The lookup tests choose characters that
 * only one of the two paths, layout map or built-in table, can answer, so the result shows which
 * path was taken.
 */
#include "kestrin/macos/macos_impl.hpp"

#include <gtest/gtest.h>

#include <string>

#include "device_platform/constants.hpp"
#include "device_platform/sim_cg_events.hpp"
#include "device_platform/sim_input_sources.hpp"
#include "vmk_common/log/log_sinks.hpp"

namespace kestrin {
namespace {

namespace dp = device_platform;
using dp::kNoKeyCode;

// Holds the simulated services by shared pointer and hands the same ones to the backend, so a test
// can change a source or read a counter after the backend exists. The US layout is installed from
// the start.
struct Fixture {
  std::shared_ptr<dp::SimCgEvents> events = std::make_shared<dp::SimCgEvents>();
  std::shared_ptr<dp::SimInputSources> sources = std::make_shared<dp::SimInputSources>();
  std::shared_ptr<dp::SimKeyTranslator> translator = std::make_shared<dp::SimKeyTranslator>();
  std::shared_ptr<dp::SimAppKitInfo> appkit = std::make_shared<dp::SimAppKitInfo>();

  Fixture() { sources->set_us_layout(); }
  KestrinBackend backend() { return create_kestrin(KestrinPlatform{events, sources, translator, appkit}); }
  // Gives all three kinds the same setup, so the result doesn't depend on which of them the lookup
  // reaches first.
  void set_all_sources(std::optional<dp::SimInputSourceSetup> setup) {
    for (auto kind : {dp::InputSourceKind::CurrentKeyboard, dp::InputSourceKind::CurrentKeyboardLayout,
                      dp::InputSourceKind::CurrentAsciiCapableKeyboardLayout}) {
      sources->set(kind, setup);
    }
  }
};

// Covers keys that share a code, both sides of gaps in the numbering, such as Numpad7 at 89 and
// Numpad8 at 91, and keys that have no code.
TEST(KeyToKeycode, NamedKeysAtEveryBoundaryOfTheTable) {
  const std::pair<FixedKey, std::uint16_t> cases[] = {
      {FixedKey::Command, 55},
      {FixedKey::Meta, 55},
      {FixedKey::Super, 55},
      {FixedKey::Windows, 55},
      {FixedKey::Alt, 58},
      {FixedKey::Option, 58},
      {FixedKey::Shift, 56},
      {FixedKey::Control, 59},
      {FixedKey::RightAlt, 61},
      {FixedKey::RightShift, 60},
      {FixedKey::RightControl, 62},
      {FixedKey::RWin, 54},
      {FixedKey::CapsLock, 57},
      {FixedKey::Backspace, 51},
      {FixedKey::Delete, 117},
      {FixedKey::Escape, 53},
      {FixedKey::Space, 49},
      {FixedKey::Tab, 48},
      {FixedKey::Return, 36},
      {FixedKey::Home, 115},
      {FixedKey::End, 119},
      {FixedKey::PageUp, 116},
      {FixedKey::PageDown, 121},
      {FixedKey::LeftArrow, 123},
      {FixedKey::RightArrow, 124},
      {FixedKey::DownArrow, 125},
      {FixedKey::UpArrow, 126},
      {FixedKey::F1, 122},
      {FixedKey::F2, 120},
      {FixedKey::F3, 99},
      {FixedKey::F9, 101},
      {FixedKey::F10, 109},
      {FixedKey::F11, 103},
      {FixedKey::F12, 111},
      {FixedKey::Numpad0, 82},
      {FixedKey::Numpad7, 89},
      {FixedKey::Numpad8, 91},
      {FixedKey::Numpad9, 92},
      {FixedKey::Multiply, 67},
      {FixedKey::Decimal, 65},
      {FixedKey::Equals, 81},
      {FixedKey::NumpadEnter, 76},
      {FixedKey::Clear, 71},
      {FixedKey::NumLock, 71},
      {FixedKey::Snapshot, 105},
      {FixedKey::Help, 114},
      {FixedKey::VolumeUp, 72},
      {FixedKey::VolumeDown, 73},
      {FixedKey::Mute, 74},
      {FixedKey::Cancel, kNoKeyCode},
      {FixedKey::Insert, kNoKeyCode},
      {FixedKey::Separator, kNoKeyCode},
      {FixedKey::Scroll, kNoKeyCode},
      {FixedKey::Apps, kNoKeyCode},
  };
  Fixture f;
  auto backend = f.backend();
  for (const auto& [key, code] : cases) {
    EXPECT_EQ(key_to_keycode(backend, key), code) << InputKey(key).name();
  }
  // Raw codes come back unchanged, and 0xFFFF shows that this includes the value of kNoKeyCode
  // itself.
  EXPECT_EQ(key_to_keycode(backend, InputKey::Raw{36}), 36);
  EXPECT_EQ(key_to_keycode(backend, InputKey::Raw{0xFFFF}), kNoKeyCode);
  EXPECT_EQ(key_to_keycode(backend, InputKey::Layout{U'a'}), 0);
}

TEST(KeycodeForChar, UsLayoutWithMainBlockDigitsAndNoUpperCase) {
  Fixture f;
  auto backend = f.backend();
  // The US layout's own map gives the keypad for digits and "="; those never come from it.
  const auto map = build_keyboard_map("us", *dp::us_keyboard_layout(), *f.translator);
  // The map really does hold 83 for "1", whereas the cases below expect 18, which proves that
  // digits bypass it.
  EXPECT_EQ(map.at(U'1'), 83);
  EXPECT_EQ(map.at(U'='), 81);

  const std::pair<char32_t, std::uint16_t> cases[] = {
      {U'1', 18},
      {U'=', 24},
      {U'0', 29},
      {U'9', 25},
      {U'-', 27},
      {U'.', 47},
      {U'/', 44},
      {U'a', 0},
      {U'z', 6},
      {U'A', kNoKeyCode},
      {U'*', 67},
      {U'`', 50},
      {U'\u00e9', kNoKeyCode},
  };
  for (const auto& [c, code] : cases)
    EXPECT_EQ(keycode_for_char(backend, c), code) << static_cast<int>(c);
}

// Counts translations to tell a build from a cache hit, as one build makes exactly 128 of them.
TEST(KeycodeForChar, BuildsEachLayoutsMapOnceAndThenServesItFromTheCache) {
  // Has to exist before the first lookup, because the line it counts is logged while the map is
  // built.
  vmk_common::log::LogCapture capture;
  Fixture f;
  auto backend = f.backend();
  EXPECT_EQ(keycode_for_char(backend, U'a'), 0);
  EXPECT_EQ(keycode_for_char(backend, U's'), 1);
  // Two lookups but one build: "s" was answered from the map made for "a".
  EXPECT_EQ(f.translator->translations(), 128u);
  EXPECT_EQ(
      capture.count_exact(vmk_common::log::Level::Info, "Create keyboard map for com.apple.keylayout.US"),
      1u);

  // Another source id is another layout, even with the same data.
  f.set_all_sources(dp::SimInputSourceSetup{"com.example.other", dp::us_keyboard_layout()});
  EXPECT_EQ(keycode_for_char(backend, U'a'), 0);
  // The new identifier causes a second full build, 128 + 128 = 256, and the first map stays in the
  // cache beside it.
  EXPECT_EQ(f.translator->translations(), 256u);
  EXPECT_EQ(backend.layout_cache.size(), 2u);
}

// Looks up "*", which the built-in table lacks, so a code can only come from the layout placed in
// one of the sources. Codes 5 and 6 tell which source was chosen.
TEST(KeycodeForChar, TakesTheFirstSourceWithLayoutDataAndFallsBackWithoutUsableOne) {
  auto layout_with_star_at = [](std::uint16_t code) {
    auto layout = std::make_shared<dp::SimKeyboardLayout>();
    layout->keys[code] = u"*";
    return layout;
  };
  // A source left empty is absent altogether, while one with a null layout is present but has no
  // layout data. The lookup must pass over both kinds.
  struct Case {
    const char* name;
    std::optional<dp::SimInputSourceSetup> keyboard, keyboard_layout, ascii;
    std::uint16_t star;
  };
  // The longest identifier that still fits the 255-byte buffer with its terminator; one more byte
  // makes it unusable.
  const std::string long_id(254, 'x');
  const Case cases[] = {
      {"none", {}, {}, {}, kNoKeyCode},
      {"second",
       dp::SimInputSourceSetup{"k", nullptr},
       dp::SimInputSourceSetup{"kl", layout_with_star_at(5)},
       {},
       5},
      {"third",
       {},
       dp::SimInputSourceSetup{"kl", nullptr},
       dp::SimInputSourceSetup{"a", layout_with_star_at(6)},
       6},
      {"no id", dp::SimInputSourceSetup{std::nullopt, layout_with_star_at(5)}, {}, {}, kNoKeyCode},
      {"254 bytes", dp::SimInputSourceSetup{long_id, layout_with_star_at(5)}, {}, {}, 5},
      {"255 bytes", dp::SimInputSourceSetup{long_id + "x", layout_with_star_at(5)}, {}, {}, kNoKeyCode},
      {"not utf-8", dp::SimInputSourceSetup{"\xff\xfe", layout_with_star_at(5)}, {}, {}, kNoKeyCode},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.sources->set(dp::InputSourceKind::CurrentKeyboard, c.keyboard);
    f.sources->set(dp::InputSourceKind::CurrentKeyboardLayout, c.keyboard_layout);
    f.sources->set(dp::InputSourceKind::CurrentAsciiCapableKeyboardLayout, c.ascii);
    auto backend = f.backend();
    EXPECT_EQ(keycode_for_char(backend, U'*'), c.star) << c.name;
    EXPECT_EQ(keycode_for_char(backend, U'a'), 0) << c.name;  // absent from these maps: the fallback answers
    // A layout whose identifier can't be used is never built, so nothing is cached. In the other
    // cases the two lookups above share a single map.
    EXPECT_EQ(backend.layout_cache.size(), c.star == kNoKeyCode ? 0u : 1u) << c.name;
  }

  // Here a layout object is present but has no bytes, which must count as no layout even though
  // its identifier is fine.
  Fixture f;
  auto no_bytes = layout_with_star_at(5);
  no_bytes->has_bytes = false;
  f.set_all_sources(dp::SimInputSourceSetup{"k", no_bytes});
  auto backend = f.backend();
  EXPECT_EQ(keycode_for_char(backend, U'*'), kNoKeyCode);
}

TEST(BuildKeyboardMap, CarriesTheDeadKeyStateAndKeepsTheHighestCodePerCharacter) {
  dp::SimKeyboardLayout layout;
  layout.dead_keys[1] = u'\u00b4';
  layout.keys[2] = u"e";
  layout.compositions[{u'\u00b4', u"e"}] = u"\u00e9";
  layout.keys[3] = u"x";
  layout.keys[9] = u"x";
  layout.keys[10] = u"\U0001F600";  // a surrogate pair is one character
  // A high surrogate with no partner is not valid UTF-16, so code 11 must be missing from the map.
  layout.keys[11] = std::u16string(1, static_cast<char16_t>(0xD800));
  dp::SimKeyTranslator translator;
  const auto map = build_keyboard_map("dead", layout, translator);
  EXPECT_EQ(map, (KeyboardMap{{U'\u00e9', 2}, {U'x', 9}, {U'\U0001F600', 10}}));
}

// Compares F11, code 103, with an ordinary key, code 0, under the same settings. They differ only
// when flags is 0 and flags are not ignored: F11 keeps its own, the other key has them cleared.
TEST(PostKeyboardEvent, F11KeepsItsOwnFlagsUnlessModifiersAreGiven) {
  struct Case {
    std::uint16_t code;
    dp::EventFlags flags;
    bool ignore;
    dp::EventFlags expected;
  };
  constexpr dp::EventFlags own = dp::kFlagSecondaryFn | dp::kFlagNonCoalesced;
  const Case cases[] = {
      {103, 0, false, own}, {103, dp::kFlagShift, false, dp::kFlagShift},   {103, dp::kFlagShift, true, own},
      {0, 0, false, 0},     {0, dp::kFlagCommand, false, dp::kFlagCommand}, {0, dp::kFlagCommand, true, own},
  };
  for (const auto& c : cases) {
    dp::SimCgEvents events;
    // Gives new key events non-zero flags, without which kept and cleared flags would look the
    // same.
    events.set_initial_key_flags(own);
    post_keyboard_event(events, c.flags, c.ignore, events.create_keyboard_event(nullptr, c.code, false),
                        c.code);
    const auto posted = events.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].event.flags, c.expected) << c.code << " " << c.flags << " " << c.ignore;
    EXPECT_EQ(posted[0].tap, dp::TapLocation::Hid);
    EXPECT_EQ(posted[0].event.field(dp::EventField::SourceUserData), dp::kInjectedEventMarker);
  }
}

// Only a positive interval replaces the default of 500 and is logged: 0.25 seconds becomes 250.
// Zero, a missing value and a negative one all leave the default alone.
TEST(CreateKestrin, DoubleClickIntervalAndEventSource) {
  struct Case {
    std::optional<double> seconds;
    std::uint32_t ms;
    bool logged;
  };
  const Case cases[] = {{0.25, 250, true}, {0.0, 500, false}, {std::nullopt, 500, false}, {-1.0, 500, false}};
  for (const auto& c : cases) {
    // Starts before the backend is made, since the interval is logged during creation.
    vmk_common::log::LogCapture capture;
    Fixture f;
    f.appkit->set(c.seconds);
    const auto backend = f.backend();
    EXPECT_EQ(backend.double_click_interval, c.ms);
    EXPECT_EQ(capture.contains("double click interval: 250ms"), c.logged);
    ASSERT_TRUE(backend.event_source);
    EXPECT_EQ(backend.event_source->state(), dp::SourceState::CombinedSession);
    EXPECT_EQ(backend.modifier_flags, 0u);
    EXPECT_FALSE(backend.ignore_flags);
  }
  // A failed source creation is not reported as an error; the backend comes back with an empty
  // event_source, which callers have to check for.
  Fixture f;
  f.events->set_failing(dp::CgCall::CreateSource);
  EXPECT_FALSE(f.backend().event_source);
}

// A named key prints as its bare name, while the other kinds wrap their payload. A printable
// character appears as itself, and character 0 as an escape with its hexadecimal value.
TEST(InputKeyDebug, VariantNameWithPayload) {
  EXPECT_EQ(input_key_debug(FixedKey::Alt), "Alt");
  EXPECT_EQ(input_key_debug(InputKey::Layout{U'a'}), "Layout('a')");
  EXPECT_EQ(input_key_debug(InputKey::Layout{U'\u00e9'}), "Layout('\u00e9')");
  EXPECT_EQ(input_key_debug(InputKey::Layout{0}), "Layout('\\u{0}')");
  EXPECT_EQ(input_key_debug(InputKey::Raw{36}), "Raw(36)");
}

}  // namespace
}  // namespace kestrin
