/*
 * Feeds input events to the simulator and reads back what a recording event backend was asked to
 * post. The simulator must be given a tap location by configure first; until then it accepts
 * events and drops them, and two tests rely on that difference. Named keys are looked up in a
 * table while raw macOS codes are posted as they are, and both have their modifier flags repaired
 * on the way. The remaining cases cover events that cannot be converted, backend calls that fail,
 * and the limits of the 32-bit wheel deltas.
 */
#include "tessel/macos/simulate.hpp"

#include <gtest/gtest.h>

#include "device_platform/constants.hpp"
#include "device_platform/sim_cg_events.hpp"
#include "tessel/keycodes.hpp"
#include "vmk_common/log/log_sinks.hpp"

namespace tessel {
namespace {

namespace dp = device_platform;

TesselEvent press(TesselKey key) {
  return {TesselEvent::KeyPress{key}};
}
TesselEvent release(TesselKey key) {
  return {TesselEvent::KeyRelease{key}};
}
// Builds a raw key of the macOS kind, whose code is posted unchanged. Kind 3, used further down,
// is one that a configured simulator refuses.
TesselKey mac(std::uint16_t code) {
  return TesselRawKey{kRawKindMacVirtualKey, code};
}

// Test and simulator share one backend, so a failure set by the test reaches the simulator and its
// posts can be read back. `events` must stay declared before `simulator`, since members are built
// in declaration order and the second is built from the first.
struct Fixture {
  std::shared_ptr<dp::SimCgEvents> events = std::make_shared<dp::SimCgEvents>();
  TesselSimulator simulator{events};
  explicit Fixture(bool configured = true) {
    if (configured) {
      EXPECT_TRUE(simulator.configure(dp::TapLocation::Session));
    }
  }
};

TEST(TesselKeyToKeycode, NamedKeysAtEveryBoundaryOfTheTable) {
  // Pairs of key number and expected code, with an empty optional for a gap in the table. Code 0
  // is a real result (number 76), so a gap must not be detected by comparing with zero.
  const std::pair<std::uint8_t, std::optional<std::uint16_t>> cases[] = {
      {0, 58},    {1, 61},   {21, 90},   {22, {}},  {25, {}},   {26, 120}, {35, 123}, {46, 126}, {47, {}},
      {49, {}},   {50, 71},  {51, 50},   {63, 24},  {76, 0},    {88, 10},  {89, 94},  {90, 93},  {91, {}},
      {92, 6},    {101, 44}, {102, 114}, {110, 95}, {111, 82},  {120, 92}, {121, 72}, {123, 74}, {124, 104},
      {125, 102}, {126, {}}, {128, {}},  {129, 63}, {130, 110}, {131, {}}, {144, {}}, {145, {}},
  };
  for (const auto& [number, code] : cases) {
    // The cast makes a failure print the number; a uint8_t would be streamed as a character.
    EXPECT_EQ(tessel_key_to_keycode(TesselKey::Named{number}), code) << int(number);
  }
  // Only the low 16 bits of a Code are kept: 0x12345 becomes 0x2345. A raw key has no entry here,
  // although simulate accepts it.
  EXPECT_EQ(tessel_key_to_keycode(TesselKey::Code{0x12345}), 0x2345);
  EXPECT_EQ(tessel_key_to_keycode(mac(0)), std::nullopt);
}

TEST(SimulateTesselEvent, WithoutTapLocationEverythingSucceedsAndNothingIsPosted) {
  Fixture f(false);
  // Some of these cannot be converted, such as a wheel delta of 2^31, one more than an int32
  // holds. They succeed all the same, so the unset location has to be noticed before any
  // conversion.
  const TesselEvent events[] = {
      release(mac(0)),
      release(TesselRawKey{3, 0}),
      {TesselEvent::Wheel{0, std::int64_t{1} << 31}},
      {TesselEvent::ButtonPress{TesselButton::Middle}},
      {TesselEvent::MouseMove{1, 2}},
  };
  for (const auto& e : events)
    EXPECT_TRUE(f.simulator.simulate(e));
  EXPECT_EQ(f.events->post_count(), 0u);
}

TEST(SimulateTesselEvent, RepairsFlagsOfKeyEvents) {
  using namespace dp;
  constexpr EventFlags low = 0x0000000A;  // device-dependent bits
  struct Case {
    std::uint16_t code;
    bool down;
    EventFlags flags;
    EventFlags expected;
  };
  // Rows next to a range pin its edge: 127 follows the arrow codes 123 to 126 but keeps
  // secondary-fn and the low bits on release.
  const Case cases[] = {
      // text keys lose the numeric-pad flag both ways
      {0, true, kFlagNumericPad | kFlagShift, kFlagShift},
      {0, false, kFlagNumericPad | kFlagShift | low, kFlagShift | low},
      {50, false, kFlagNumericPad, 0},
      {93, true, kFlagNumericPad, 0},
      {94, false, kFlagNumericPad, 0},
      // Return, Tab and the keypad keep it
      {36, true, kFlagNumericPad, kFlagNumericPad},
      {48, false, kFlagNumericPad, kFlagNumericPad},
      {65, true, kFlagNumericPad, kFlagNumericPad},
      {65, false, kFlagNumericPad | low, kFlagNumericPad | low},
      {51, false, kFlagNumericPad | kFlagSecondaryFn, kFlagNumericPad | kFlagSecondaryFn},
      // arrows: on release secondary-fn, numeric pad and the low bits go
      {124, true, kFlagSecondaryFn | kFlagNumericPad | kFlagShift,
       kFlagSecondaryFn | kFlagNumericPad | kFlagShift},
      {124, false, kFlagSecondaryFn | kFlagNumericPad | kFlagShift | low, kFlagShift},
      {123, false, kFlagHelp | kFlagNumericPad | kFlagNonCoalesced, kFlagHelp | kFlagNonCoalesced},
      // function and navigation keys: secondary-fn and the low bits go on release
      {122, false, kFlagSecondaryFn | kFlagHelp | kFlagCommand | low, kFlagHelp | kFlagCommand},
      {145, false, kFlagSecondaryFn | kFlagNumericPad, kFlagNumericPad},
      {64, true, kFlagSecondaryFn | low, kFlagSecondaryFn | low},
      // Help loses the help bit too
      {114, false, kFlagHelp | kFlagNumericPad | kFlagShift | kFlagSecondaryFn, kFlagNumericPad | kFlagShift},
      {127, false, kFlagSecondaryFn | low, kFlagSecondaryFn | low},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so that exactly one post is expected.
    Fixture f;
    f.events->set_initial_key_flags(c.flags);
    ASSERT_TRUE(f.simulator.simulate(c.down ? press(mac(c.code)) : release(mac(c.code))));
    const auto posted = f.events->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].event.flags, c.expected) << c.code << (c.down ? " down" : " up");
    EXPECT_EQ(posted[0].event.type, c.down ? EventType::KeyDown : EventType::KeyUp);
    EXPECT_EQ(posted[0].event.keycode(), c.code);
    EXPECT_EQ(posted[0].tap, TapLocation::Session);
  }
}

TEST(SimulateTesselEvent, LogsTheNumericPadRepair) {
  // Must exist before the event is simulated, or the message would be missed.
  vmk_common::log::LogCapture capture;
  Fixture f;
  f.events->set_initial_key_flags(dp::kFlagNumericPad);
  ASSERT_TRUE(f.simulator.simulate(release(TesselKey::Named{76})));  // named key 76 is code 0
  EXPECT_EQ(
      capture.count_exact(vmk_common::log::Level::Debug, "Clearing NumericPad flag from macOS text key 0"),
      1u);
}

TEST(SimulateTesselEvent, UnconvertibleEventsFailAndPostNothing) {
  // The wheel rows lie one step outside int32 on either side: 2^31 is one above the maximum, -2^31
  // - 1 one below the minimum.
  const TesselEvent events[] = {
      release(TesselRawKey{3, 0}),
      press(TesselKey::Named{22}),
      {TesselEvent::Wheel{0, std::int64_t{1} << 31}},
      {TesselEvent::Wheel{-(std::int64_t{1} << 31) - 1, 0}},
      {TesselEvent::ButtonPress{TesselButton::Middle}},
      {TesselEvent::ButtonRelease{TesselButton::Other}},
  };
  for (const auto& e : events) {
    Fixture f;
    const auto result = f.simulator.simulate(e);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_error().text, "Could not simulate event");
  }
  Fixture f;
  // Here the event itself converts well; it is the backend that refuses to create it, and nothing
  // may be posted then.
  f.events->set_failing(dp::CgCall::CreateKeyboardEvent);
  EXPECT_FALSE(f.simulator.simulate(release(mac(0))));
  EXPECT_EQ(f.events->post_count(), 0u);
}

TEST(SimulateTesselEvent, ButtonsAtThePointerMovesAndWheel) {
  Fixture f;
  f.events->set_pointer({10.5, 20});
  ASSERT_TRUE(f.simulator.simulate({TesselEvent::ButtonPress{TesselButton::Left}}));
  ASSERT_TRUE(f.simulator.simulate({TesselEvent::ButtonRelease{TesselButton::Right}}));
  ASSERT_TRUE(f.simulator.simulate({TesselEvent::MouseMove{-5, 7.25}}));
  // The smallest int32 is still accepted. The two deltas are posted in swapped order, so {-2^31,
  // 3} becomes wheels {3, INT32_MIN, 0}, with a wheel count of 2.
  ASSERT_TRUE(f.simulator.simulate({TesselEvent::Wheel{-(std::int64_t{1} << 31), 3}}));
  const auto posted = f.events->posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].event.type, dp::EventType::LeftMouseDown);
  EXPECT_EQ(posted[0].event.location, (dp::Point{10.5, 20}));
  EXPECT_EQ(posted[1].event.type, dp::EventType::RightMouseUp);
  EXPECT_EQ(posted[2].event.type, dp::EventType::MouseMoved);
  EXPECT_EQ(posted[2].event.location, (dp::Point{-5, 7.25}));
  EXPECT_EQ(posted[3].event.type, dp::EventType::ScrollWheel);
  EXPECT_EQ(posted[3].event.unit, dp::ScrollUnit::Pixel);
  EXPECT_EQ(posted[3].event.wheel_count, 2u);
  EXPECT_EQ(posted[3].event.wheels, (std::array<std::int32_t, 3>{3, INT32_MIN, 0}));
  for (const auto& p : posted)
    EXPECT_EQ(p.event.source_state, dp::SourceState::CombinedSession);

  // The pointer is read through a fresh hardware-state event; without one there is no click.
  f.events->set_failing(dp::CgCall::CreateEvent);
  EXPECT_FALSE(f.simulator.simulate({TesselEvent::ButtonPress{TesselButton::Left}}));
}

TEST(ConfigureTessel, AFailedSourceLeavesTheLocationUnset) {
  Fixture f(false);
  f.events->set_failing(dp::CgCall::CreateSource);
  EXPECT_FALSE(f.simulator.configure(dp::TapLocation::Hid));
  // A configured simulator would refuse this key, so success shows that the failed configure
  // stored no location.
  EXPECT_TRUE(f.simulator.simulate(release(TesselRawKey{3, 0})));
  EXPECT_EQ(f.events->post_count(), 0u);
}

}  // namespace
}  // namespace tessel
