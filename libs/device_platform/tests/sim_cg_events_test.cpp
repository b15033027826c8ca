/*
 * Checks the simulated event factory: which state new events pick up, that each creating call can
 * be made to fail, and how posts are recorded.
 */
#include "device_platform/sim_cg_events.hpp"

#include <gtest/gtest.h>

namespace device_platform {
namespace {

TEST(SimCgEvents, EventsCarryTheirSourceStateAndAnyCreatingCallCanFail) {
  SimCgEvents events;
  events.set_pointer({3, 4});
  events.set_initial_key_flags(kFlagShift);
  auto source = events.create_source(SourceState::HidSystem);
  ASSERT_TRUE(source);
  // The last argument, false, asks for a key release. Flags and location are not passed in; they
  // come from the state set above.
  auto key = events.create_keyboard_event(source.get(), 7, false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type(), EventType::KeyUp);
  EXPECT_EQ(key->flags(), kFlagShift);
  EXPECT_EQ(key->integer_field(EventField::SourceStateId), 1);
  EXPECT_EQ(key->location(), (Point{3, 4}));
  // Posting takes ownership, so key is empty from here on and the checks read the recorded event.
  events.post(TapLocation::Session, std::move(key));
  ASSERT_EQ(events.posted().size(), 1u);
  EXPECT_EQ(events.posted()[0].tap, TapLocation::Session);
  EXPECT_EQ(events.posted()[0].event.keycode(), 7);

  for (auto call : {CgCall::CreateSource, CgCall::CreateEvent, CgCall::CreateKeyboardEvent,
                    CgCall::CreateMouseEvent, CgCall::CreateScrollWheelEvent}) {
    events.set_failing(call);
  }
  EXPECT_FALSE(events.create_source(SourceState::CombinedSession));
  EXPECT_FALSE(events.create_event(nullptr));
  EXPECT_FALSE(events.create_keyboard_event(nullptr, 1, true));
  EXPECT_FALSE(events.create_mouse_event(nullptr, EventType::MouseMoved, {}, 0));
  EXPECT_FALSE(events.create_scroll_wheel_event(nullptr, ScrollUnit::Pixel, 2, 0, 0, 0));
  // Refused calls count too: one success above and one failure.
  EXPECT_EQ(events.calls(CgCall::CreateSource), 2u);
}

TEST(SimCgEvents, KeepsABoundedHistoryButCountsEveryPost) {
  // With room for two, posting codes 0 to 4 leaves 3 and 4, oldest first, while the count still
  // reaches 5.
  SimCgEvents events(2);
  for (std::uint16_t code = 0; code < 5; ++code) {
    events.post(TapLocation::Hid, events.create_keyboard_event(nullptr, code, true));
  }
  EXPECT_EQ(events.post_count(), 5u);
  const auto posted = events.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].event.keycode(), 3);
  EXPECT_EQ(posted[1].event.keycode(), 4);
}

}  // namespace
}  // namespace device_platform
