/*
 * Drives the input service against simulated collaborators and checks which key-ups it posts for
 * keys that were held too long or were still held at exit. A test records held keys, moves the
 * manual clock, and asks for a release; the service then drops the keys from its record and queues
 * work on the main queue. Nothing reaches the simulated events until the test calls `run_pending`,
 * so posted events must be read after that call. Log output is checked through a capture created
 * before the action.
 */
#include "server/input_service.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "device_platform/constants.hpp"
#include "device_platform/sim_cg_events.hpp"
#include "device_platform/sim_input_sources.hpp"
#include "steady_test_clock.hpp"
#include "vmk_common/log/log_sinks.hpp"

namespace korvane::server {
namespace {

namespace dp = device_platform;
using namespace std::chrono_literals;
using kestrin::FixedKey;
using vmk_common::log::Level;

// The members are initialised in declaration order: `tessel` needs `events`, and `service` takes
// the objects above it, so it has to stay last. The tests keep their own pointers to steer the
// same objects that the service uses.
struct Fixture {
  std::shared_ptr<dp::ManualMainQueue> queue = std::make_shared<dp::ManualMainQueue>();
  std::shared_ptr<testing::SteadyTestClock> clock = std::make_shared<testing::SteadyTestClock>();
  std::shared_ptr<dp::SimCgEvents> events = std::make_shared<dp::SimCgEvents>();
  std::shared_ptr<dp::SimInputSources> sources = std::make_shared<dp::SimInputSources>();
  std::shared_ptr<tessel::TesselSimulator> tessel = std::make_shared<tessel::TesselSimulator>(events);
  InputService service{InputService::Collaborators{
      queue, clock,
      kestrin::KestrinPlatform{events, sources, std::make_shared<dp::SimKeyTranslator>(),
                               std::make_shared<dp::SimAppKitInfo>()},
      tessel}};

  Fixture() { sources->set_us_layout(); }
  // The key codes of the posted key-ups.
  std::vector<std::uint16_t> posted_key_ups() {
    // Returns the codes in posting order. The list covers everything posted since the fixture was
    // made, so later checks in a test include the earlier key-ups.
    std::vector<std::uint16_t> codes;
    for (const auto& p : events->posted()) {
      EXPECT_EQ(p.event.type, dp::EventType::KeyUp);
      codes.push_back(p.event.keycode());
    }
    return codes;
  }
};

// The rows probe the edges of the number ranges and the codes just outside them: 75 is the last
// one here with a key, while 76, 9998, 0 and -1 have none. Two codes may give the same key, as 1
// and 45 both give Alt.
TEST(KeyCodeMap, CodesAtEveryBoundaryOfTheTable) {
  const std::pair<std::int32_t, std::optional<FixedKey>> cases[] = {
      {0, {}},
      {1, FixedKey::Alt},
      {2, FixedKey::Backspace},
      {3, FixedKey::CapsLock},
      {4, FixedKey::Control},
      {10, FixedKey::F10},
      {11, FixedKey::F11},
      {13, FixedKey::F2},
      {20, FixedKey::F9},
      {30, FixedKey::Space},
      {31, FixedKey::Tab},
      {32, FixedKey::UpArrow},
      {33, FixedKey::Numpad0},
      {42, FixedKey::Numpad9},
      {43, FixedKey::Cancel},
      {44, FixedKey::Clear},
      {45, FixedKey::Alt},
      {46, FixedKey::Pause},
      {61, FixedKey::Separator},
      {62, FixedKey::Scroll},
      {72, FixedKey::NumpadEnter},
      {73, FixedKey::RightShift},
      {75, FixedKey::RightAlt},
      {76, {}},
      {9998, {}},
      {-1, {}},
  };
  for (const auto& [code, key] : cases) {
    const auto found = key_code_map_lookup(code);
    if (key) {
      // Fatal, because the next line dereferences `found`.
      ASSERT_TRUE(found) << code;
      EXPECT_EQ(*found, kestrin::InputKey(*key)) << code;
    } else {
      EXPECT_FALSE(found) << code;
    }
  }
}

TEST(ReleaseHeldKeys, KeysHeldSixMinutesOrMoreAreReleasedOnTheMainQueue) {
  Fixture f;
  f.service.record_held_key(HeldKey::code(1), true);  // Alt
  f.clock->advance(1ms);
  f.service.record_held_key(HeldKey::code(31), true);  // Tab, 1 ms younger

  // The clock now stands at 1 + 359999 = 360000 ms. Alt, recorded at 0, is exactly six minutes old
  // and is released; Tab is 359999 ms old and stays. This pins the limit as inclusive.
  f.clock->advance(359999ms);
  // `false` applies the age limit; tests that pass `true` release keys at once, whatever their
  // age.
  f.service.release_held_keys(false);
  EXPECT_EQ(f.service.held_count(), 1u);
  // Nothing is posted from the caller's thread.
  EXPECT_EQ(f.events->post_count(), 0u);
  EXPECT_EQ(f.queue->run_pending(), 1u);
  EXPECT_EQ(f.posted_key_ups(), (std::vector<std::uint16_t>{58}));

  // One more millisecond brings Tab to 360000 ms. Its code 48 is appended to the 58 already posted
  // for Alt.
  f.clock->advance(1ms);
  f.service.release_held_keys(false);
  EXPECT_EQ(f.service.held_count(), 0u);
  f.queue->run_pending();
  EXPECT_EQ(f.posted_key_ups(), (std::vector<std::uint16_t>{58, 48}));
  for (const auto& p : f.events->posted()) {
    EXPECT_EQ(p.tap, dp::TapLocation::Hid);
    // The key-up carries no modifier flags, and the marker in the user data field identifies it as
    // an injected event.
    EXPECT_EQ(p.event.flags, 0u);
    EXPECT_EQ(p.event.field(dp::EventField::SourceUserData), dp::kInjectedEventMarker);
  }
}

TEST(ReleaseHeldKeys, AKeyRecordedInTheFutureHasAgeZero) {
  Fixture f;
  f.clock->advance(10min);
  f.service.record_held_key(HeldKey::code(1), true);
  // The key was recorded at 10 minutes and the clock is back at 0, a difference of -10 minutes. It
  // must count as zero: an unsigned wrap would make the key look very old and release it.
  f.clock->advance(-10min);
  f.service.release_held_keys(false);
  EXPECT_EQ(f.service.held_count(), 1u);
  // With no key to release, not even an empty task is queued.
  EXPECT_EQ(f.queue->pending(), 0u);
  // Pressing it again restarts its time; releasing it forgets it.
  f.service.record_held_key(HeldKey::code(1), true);
  f.service.record_held_key(HeldKey::code(1), false);
  EXPECT_EQ(f.service.held_count(), 0u);
}

TEST(FixKeyDownTimeoutAtExit, ConcurrentClosesReleaseOnceAndLogOnce) {
  vmk_common::log::LogCapture capture;
  Fixture f;
  f.service.record_held_key(HeldKey::code(29), true);  // Shift
  // Eight threads race to close the service with one key held. The count of one for both log lines
  // and the single key-up show that just one of the calls does the work.
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i)
    closers.emplace_back([&] { f.service.fix_key_down_timeout_at_exit(); });
  for (auto& t : closers)
    t.join();
  // Run after the joins, so that whatever the closers queued is already there.
  f.queue->run_pending();
  EXPECT_EQ(f.posted_key_ups(), (std::vector<std::uint16_t>{56}));
  EXPECT_EQ(capture.count_exact(Level::Info, "fix_key_down_timeout_at_exit"), 1u);
  EXPECT_EQ(capture.count_exact(Level::Debug, "Fixed Shift timeout"), 1u);

  // The exit release works once per service: a key recorded after it is neither released nor
  // logged by a second call.
  f.service.record_held_key(HeldKey::code(29), true);
  f.service.fix_key_down_timeout_at_exit();
  EXPECT_EQ(f.queue->pending(), 0u);
  EXPECT_EQ(capture.count_exact(Level::Info, "fix_key_down_timeout_at_exit"), 1u);
}

TEST(FixKeyDownTimeoutAtExit, AnEmptyRecordLogsAndPostsNothing) {
  vmk_common::log::LogCapture capture;
  Fixture f;
  // The call itself is logged even though there is no key to release.
  f.service.fix_key_down_timeout_at_exit();
  f.queue->run_pending();
  EXPECT_EQ(f.events->post_count(), 0u);
  EXPECT_EQ(capture.count_exact(Level::Info, "fix_key_down_timeout_at_exit"), 1u);
}

TEST(ReleaseHeldKeyOnMain, EachKindOfHeldKey) {
  struct Case {
    HeldKey key;
    std::vector<std::uint16_t> posted;
    const char* logged;  // nullptr: nothing
  };
  const Case cases[] = {
      {HeldKey::code(10096), {0}, "Fixed Layout('a') timeout"},
      {HeldKey::code(9999 + U'A'), {}, "Fixed Layout('A') timeout"},  // no key code: no key-up
      {HeldKey::code(9999), {}, "Fixed Layout('\\u{0}') timeout"},
      {HeldKey::code(9999 + 0xD800), {}, "Fixed Layout('\\u{0}') timeout"},
      {HeldKey::code(9999 + 0x110000), {}, "Fixed Layout('\\u{0}') timeout"},
      {HeldKey::code(43), {}, "Fixed Cancel timeout"},
      {HeldKey::code(11), {103}, "Fixed F11 timeout"},
      {HeldKey::code(76), {}, nullptr},
      {HeldKey::code(9998), {}, nullptr},
      {HeldKey::code(0), {}, nullptr},
      {HeldKey::raw({tessel::kRawKindMacVirtualKey, 0}), {}, nullptr},  // no tap location configured
  };
  // Each case gets a new capture and fixture, so events and messages of earlier cases cannot leak
  // in.
  for (const auto& c : cases) {
    vmk_common::log::LogCapture capture;
    Fixture f;
    f.service.record_held_key(c.key, true);
    f.service.release_held_keys(true);
    EXPECT_EQ(f.service.held_count(), 0u);
    // One task is queued for every kind of key, including those that end up posting nothing: the
    // kind is sorted out on the main queue.
    EXPECT_EQ(f.queue->run_pending(), 1u);
    EXPECT_EQ(f.posted_key_ups(), c.posted) << (c.logged ? c.logged : "");
    std::vector<std::string> logged;
    for (const auto& r : capture.records()) {
      // Other components may log during the release too, so only this module's messages are
      // compared.
      if (r.target == "libkorvane::server::input_service") logged.push_back(r.message);
    }
    EXPECT_EQ(logged, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

TEST(ReleaseHeldKeyOnMain, RawKeysGoThroughTheConversionOnceItsTapIsSet) {
  Fixture f;
  // Raw keys go out at the tap set here, Session, and not at the Hid tap used for the fixed keys.
  ASSERT_TRUE(f.tessel->configure(dp::TapLocation::Session));
  // Sets flags that a new key event starts with. The check below expects Shift to survive and the
  // numeric pad flag to be removed.
  f.events->set_initial_key_flags(dp::kFlagNumericPad | dp::kFlagShift);
  f.service.record_held_key(HeldKey::raw({tessel::kRawKindMacVirtualKey, 0}), true);
  f.service.record_held_key(HeldKey::raw({3, 0}), true);  // another platform's code: nothing to post
  f.service.release_held_keys(true);
  f.queue->run_pending();
  const auto posted = f.events->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].tap, dp::TapLocation::Session);
  EXPECT_EQ(posted[0].event.keycode(), 0);
  EXPECT_EQ(posted[0].event.flags, dp::kFlagShift);
}

TEST(ReleaseHeldKeyOnMain, NoEventSourceStillLogs) {
  vmk_common::log::LogCapture capture;
  Fixture f;
  // Without an event source no key-up is posted, yet the message still appears, so the message
  // alone does not prove that a key-up went out.
  f.events->set_failing(dp::CgCall::CreateSource);
  f.service.record_held_key(HeldKey::code(1), true);
  f.service.release_held_keys(true);
  f.queue->run_pending();
  EXPECT_EQ(f.events->post_count(), 0u);
  EXPECT_EQ(capture.count_exact(Level::Debug, "Fixed Alt timeout"), 1u);
}

}  // namespace
}  // namespace korvane::server
