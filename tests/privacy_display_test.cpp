/*
 * Switches privacy mode on and off against simulated displays, event taps, main queue and system
 * log, then checks what each of them was left with. All tests but the last build a Rig, plug
 * displays in before turning the mode on, and then raise display changes or move virtual time
 * forward. The clock reads the same manual queue that holds the monitor's ticks, so deadlines of
 * several seconds pass without waiting. The last test uses a real queue thread and the system
 * clock, to run toggling, display changes and input at once. Log lines are compared word for word,
 * so a reworded message has to be changed here too.
 */
#include "platform/privacy_display/privacy_display.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device_platform/sim_cg_events.hpp"
#include "device_platform/sim_displays.hpp"
#include "device_platform/sim_event_taps.hpp"

namespace korvane::platform::privacy_display {
namespace {

using namespace device_platform;
using std::chrono::milliseconds;

// Monotonic time that is the manual queue's virtual time.
class QueueClock final : public vmk_common::platform::Clock {
 public:
  explicit QueueClock(std::shared_ptr<ManualMainQueue> q) : q_(std::move(q)) {}
  // Wall time stands still at the epoch; only steady time follows the queue.
  std::chrono::system_clock::time_point system_now() override { return {}; }
  std::chrono::steady_clock::time_point steady_now() override {
    // At virtual time zero this reads 100 hours, so no reading equals a default-constructed time
    // point.
    return std::chrono::steady_clock::time_point(std::chrono::hours(100) + q_->now());
  }
  // Returns at once and leaves virtual time alone; time moves only when a test advances the queue.
  void sleep_for(std::chrono::nanoseconds) override {}

 private:
  std::shared_ptr<ManualMainQueue> q_;
};

// The simulators are built by their initializers before the constructor body hands them to
// PrivacyDisplay. A test keeps using the same objects to cause failures and inspect results.
struct Rig {
  std::shared_ptr<SimDisplays> displays = std::make_shared<SimDisplays>();
  std::shared_ptr<SimEventTaps> taps = std::make_shared<SimEventTaps>();
  std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
  std::shared_ptr<CapturedSystemLog> log = std::make_shared<CapturedSystemLog>();
  std::shared_ptr<PrivacyDisplay> pd;

  Rig() {
    // Lets the tap simulator tell whether it is called on the main queue, which the tests read
    // back through calls_off_main().
    taps->set_main_thread_check([q = queue] { return q->on_queue(); });
    pd = PrivacyDisplay::create({displays, taps, queue, log, std::make_shared<QueueClock>(queue)});
  }
  // Displays online before privacy mode is turned on.
  void plug_quietly(DisplayId id, std::optional<std::string> uuid, std::uint32_t capacity = 256) {
    // The last argument plugs the display in without a notification, so the reconfiguration
    // callback does not see it arrive.
    displays->plug(id, std::move(uuid), capacity, std::nullopt, false);
  }
  std::size_t lines(std::string_view line) const { return log->count(line); }
};

std::string uuid(int n) {
  // Pads the number to twelve digits, so uuid(7) ends in 000000000007. Saved gamma tables are
  // looked up by this string, not by display id.
  return fmt::format("00000000-0000-0000-0000-{:012d}", n);
}

TEST(PrivacyDisplay, OnAndOffAreIdempotent) {
  Rig r;
  r.plug_quietly(1, uuid(1));
  r.plug_quietly(2, uuid(2), 1024);
  // Has to be read before turning on, because afterwards the live tables are the blackout ones.
  const auto original1 = r.displays->tables(1), original2 = r.displays->tables(2);

  EXPECT_TRUE(r.pd->MacSetPrivacyMode(true));
  EXPECT_TRUE(r.displays->is_dark(1));
  EXPECT_TRUE(r.displays->is_dark(2));
  const auto live = r.taps->live_taps();
  ASSERT_EQ(live.size(), 1U);
  const TapInfo& tap = live.begin()->second;
  // In an event tap mask, bit n selects event type n. This value has bits 1 to 7, 10, 11, 22 and
  // 25 to 27 set.
  EXPECT_EQ(tap.mask, 0x0E400CFEU);
  EXPECT_EQ(tap.location, TapLocation::Hid);
  EXPECT_EQ(tap.placement, TapPlacement::HeadInsert);
  EXPECT_EQ(tap.options, TapOptions::Default);
  EXPECT_TRUE(tap.enabled && tap.in_run_loop);
  EXPECT_EQ(r.displays->registered_callbacks(), 1U);
  // Red, green and blue are saved in one array, so a capacity of 1024 gives 3072 values.
  EXPECT_EQ(r.pd->state().saved_gamma.at(uuid(2)).size(), 3 * 1024U);

  // Turning on a second time must write no tables. Saving them again would also be wrong, as the
  // dark tables would replace the originals that are compared after turning off.
  const std::size_t sets = r.displays->calls(DisplayCall::SetTransfer);
  EXPECT_TRUE(r.pd->MacSetPrivacyMode(true));
  EXPECT_EQ(r.displays->calls(DisplayCall::SetTransfer), sets);
  EXPECT_EQ(r.taps->live_taps().size(), 1U);

  EXPECT_TRUE(r.pd->MacSetPrivacyMode(false));
  EXPECT_EQ(r.displays->tables(1), original1);
  EXPECT_EQ(r.displays->tables(2), original2);
  EXPECT_TRUE(r.taps->live_taps().empty());
  EXPECT_EQ(r.taps->live_sources(), 0U);
  EXPECT_EQ(r.displays->registered_callbacks(), 0U);
  // Turning off restores the ColorSync settings once even when each display took its own table
  // back; the repeated call below must not do it again.
  EXPECT_EQ(r.displays->color_sync_restores(), 1U);
  const auto s = r.pd->state();
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.saved_gamma.empty());

  EXPECT_TRUE(r.pd->MacSetPrivacyMode(false));
  EXPECT_EQ(r.displays->color_sync_restores(), 1U);
  // The tap was made and removed on the main queue, though the caller was not on it.
  EXPECT_EQ(r.taps->calls_off_main(), 0U);
  EXPECT_TRUE(r.log->lines().empty());
}

TEST(PrivacyDisplay, TurningOnOverDisplayCases) {
  // The size of `dark` also sets how many displays are checked, so a case with one display lists
  // one value. `color_sync` tells whether the system-wide restore is expected.
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    bool answer;
    std::vector<std::string> lines;
    std::vector<bool> dark;  // displays 1 and 2 afterwards
    bool color_sync;
  };
  // A display whose table cannot be read or has no capacity is skipped and the mode still turns
  // on. A missing UUID, a refused blackout, an unreadable display list or a missing tap makes the
  // whole attempt fail.
  const Case cases[] = {
      {"no display online", [](Rig&) {}, true, {}, {}, false},
      {"one unreadable, one good",
       [](Rig& r) {
         r.plug_quietly(1, uuid(1));
         r.plug_quietly(2, uuid(2));
         r.displays->set_failing(DisplayCall::GetTransfer, 1);
       },
       true,
       {"MacSetPrivacyMode: Failed to get gamma table for display 1 (UUID: " + uuid(1) + ")"},
       {false, true},
       false},
      {"one without gamma table, one good",
       [](Rig& r) {
         r.plug_quietly(1, uuid(1), 0);
         r.plug_quietly(2, uuid(2));
       },
       true,
       {"MacSetPrivacyMode: Display 1 (UUID: " + uuid(1) + ") has zero gamma table capacity, not supported"},
       {false, true},
       false},
      {"one refuses the zero tables",
       [](Rig& r) {
         r.plug_quietly(1, uuid(1));
         r.plug_quietly(2, uuid(2));
         // The failure stays set, so display 2 refuses the blackout and then the restore during
         // cleanup as well. That second refusal is what brings in the ColorSync fallback.
         r.displays->set_failing(DisplayCall::SetTransfer, 2, 1001);
       },
       false,
       {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: " + uuid(2) + ", error: 1001)",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
        "Failed to restore gamma for display (ID: 2, UUID: " + uuid(2) + ", error: 1001)",
        "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as "
        "fallback"},
       {false, false},
       true},
      {"missing UUID at index 1",
       [](Rig& r) {
         r.plug_quietly(1, uuid(1));
         r.plug_quietly(2, std::nullopt);
       },
       false,
       {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"},
       {false, false},
       false},
      {"display list unreadable",
       [](Rig& r) {
         r.plug_quietly(1, uuid(1));
         r.displays->set_failing(DisplayCall::OnlineDisplays);
       },
       false,
       {"MacSetPrivacyMode: Failed to get online display list (error: 1000)"},
       {false},
       false},
      {"tap refused",
       [](Rig& r) {
         r.plug_quietly(1, uuid(1));
         r.taps->set_failing(TapCall::CreateTap);
       },
       false,
       {"MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."},
       {false},
       false},
      {"run-loop source refused",
       [](Rig& r) {
         r.plug_quietly(1, uuid(1));
         // The tap itself is created here before the source fails, so the check for no live taps
         // shows that the half-made tap was removed.
         r.taps->set_failing(TapCall::CreateRunLoopSource);
       },
       false,
       {"MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."},
       {false},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    std::vector<std::optional<GammaTables>> before;
    for (DisplayId id = 1; id <= c.dark.size(); ++id)
      before.push_back(r.displays->tables(id));
    EXPECT_EQ(r.pd->MacSetPrivacyMode(true), c.answer);
    EXPECT_EQ(r.log->lines(), c.lines);
    for (DisplayId id = 1; id <= c.dark.size(); ++id) {
      EXPECT_EQ(r.displays->is_dark(id), c.dark[id - 1]) << id;
      // Not being dark is not enough: a display that was skipped or rolled back must have exactly
      // the tables it started with.
      if (!c.dark[id - 1]) {
        EXPECT_EQ(r.displays->tables(id), before[id - 1]) << id;
      }
    }
    EXPECT_EQ(r.displays->color_sync_restores(), c.color_sync ? 1U : 0U);
    const auto s = r.pd->state();
    EXPECT_EQ(s.active, c.answer);
    // On: the tap and the callback are in place. A failed attempt leaves nothing behind.
    EXPECT_EQ(r.taps->live_taps().size(), c.answer ? 1U : 0U);
    EXPECT_EQ(r.displays->registered_callbacks(), c.answer ? 1U : 0U);
    if (!c.answer) {
      EXPECT_TRUE(s.saved_gamma.empty());
    }
    // No table was written at all, which shows that the tap is set up before any display is
    // blacked out.
    if (c.name == "tap refused") {
      EXPECT_EQ(r.displays->calls(DisplayCall::SetTransfer), 0U);
    }
  }
}

TEST(PrivacyDisplay, UnpluggedDisplayIsSkippedAtTurnOff) {
  Rig r;
  r.plug_quietly(1, uuid(1));
  r.plug_quietly(2, uuid(2));
  ASSERT_TRUE(r.pd->MacSetPrivacyMode(true));
  // The saved tables for uuid(2) remain after the unplugging, so turning off finds an entry with
  // no display to write it to. That must be logged and must not make the call fail.
  r.displays->unplug(2);
  EXPECT_TRUE(r.pd->MacSetPrivacyMode(false));
  EXPECT_EQ(r.lines("Display with UUID " + uuid(2) + " no longer online, skipping gamma restore"), 1U);
  EXPECT_EQ(r.displays->color_sync_restores(), 1U);
  EXPECT_FALSE(r.displays->is_dark(1));
}

TEST(PrivacyDisplay, TapLetsOnlyInjectedAndNonHardwareEventsThrough) {
  Rig r;
  SimCgEvents events;
  const auto hid = events.create_source(SourceState::HidSystem);
  const auto session = events.create_source(SourceState::CombinedSession);
  // Builds a key-down event for the given source, optionally carrying the marker in its user data
  // field.
  const auto key = [&](const EventSource* src, bool marked) {
    auto e = events.create_keyboard_event(src, 0, true);
    if (marked) e->set_integer_field(EventField::SourceUserData, kInjectedEventMarker);
    return e;
  };
  // Holds a factory instead of an event because delivery takes the event over, and each case is
  // delivered twice: with the mode on and after it is off.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Event>()> make;
    bool passes_while_on;
  };
  // Only an event that comes from the hardware state, is in the tap's mask and lacks the marker is
  // dropped. The first case shows that the marker wins over a hardware source.
  const Case cases[] = {
      {"hardware key with the marker", [&] { return key(hid.get(), true); }, true},
      {"hardware key", [&] { return key(hid.get(), false); }, false},
      {"hardware mouse move",
       [&] { return events.create_mouse_event(hid.get(), EventType::MouseMoved, {}, 0); }, false},
      {"hardware scroll",
       [&] { return events.create_scroll_wheel_event(hid.get(), ScrollUnit::Line, 1, 1, 0, 0); }, false},
      {"session-state key", [&] { return key(session.get(), false); }, true},
      {"event without source", [&] { return events.create_keyboard_event(nullptr, 0, true); }, true},
      {"hardware event outside the mask", [&] { return events.create_event(hid.get()); }, true},
  };
  ASSERT_TRUE(r.pd->MacSetPrivacyMode(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.taps->deliver(c.make()) != nullptr, c.passes_while_on);
  }
  const TapId tap = r.taps->live_taps().begin()->first;
  const struct {
    EventType reason;
    std::string line;
  } disables[] = {{EventType::TapDisabledByTimeout, "EventTap was disabled by timeout, re-enabling"},
                  {EventType::TapDisabledByUserInput, "EventTap was disabled by user input, re-enabling"}};
  // The system reports a disabled tap through the tap's own callback. If the callback did not
  // enable it again, hardware input would get through for the rest of the session, which the key
  // at the end of each round checks.
  for (const auto& d : disables) {
    auto note = events.create_event(nullptr);
    EXPECT_TRUE(r.taps->disable(tap, d.reason, note.get()));
    EXPECT_TRUE(r.taps->tap(tap)->enabled);
    EXPECT_EQ(r.lines(d.line), 1U);
    EXPECT_EQ(r.taps->deliver(key(hid.get(), false)), nullptr);
  }
  ASSERT_TRUE(r.pd->MacSetPrivacyMode(false));
  // The tap is gone, so even the hardware events dropped earlier now pass.
  for (const auto& c : cases)
    EXPECT_NE(r.taps->deliver(c.make()), nullptr) << c.name;
}

TEST(PrivacyDisplay, ReconfigurationFlags) {
  Rig r;
  r.plug_quietly(1, uuid(1));
  // A display added while privacy mode is off is not touched.
  r.displays->plug(2, uuid(2));
  // The display was announced, but with the mode off there was no callback registered to act on
  // it.
  EXPECT_EQ(r.displays->set_transfer_calls(2), 0U);
  ASSERT_TRUE(r.pd->MacSetPrivacyMode(true));
  // The checks below compare the whole log, so it has to start empty.
  r.log->clear();

  // Plugged in without a notification so that the flags can be sent by hand, one combination at a
  // time.
  r.plug_quietly(3, uuid(3));
  // The begin flag marks a change that has yet to happen, so the callback does nothing even though
  // the add flag is set too.
  r.displays->notify(3, kDisplayBeginConfigurationFlag | kDisplayAddFlag);
  EXPECT_TRUE(r.log->lines().empty());
  EXPECT_FALSE(r.displays->is_dark(3));

  // With add, remove and mode change all set, only the add branch runs: the log has no removal or
  // mode change line.
  r.displays->notify(3, kDisplayAddFlag | kDisplayRemoveFlag | kDisplaySetModeFlag);
  EXPECT_EQ(r.log->lines(),
            (std::vector<std::string>{"Display 3 added during privacy mode, applying blackout",
                                      "Starting blackout monitor: after new display added"}));
  EXPECT_TRUE(r.displays->is_dark(3));
  EXPECT_TRUE(r.pd->state().saved_gamma.contains(uuid(3)));

  r.log->clear();
  // Moving a display or making it the main one neither blacks anything out nor starts the monitor.
  r.displays->notify(1, kDisplayMovedFlag | kDisplaySetMainFlag);
  EXPECT_TRUE(r.log->lines().empty());
  r.displays->unplug(3);
  EXPECT_EQ(r.log->lines(), (std::vector<std::string>{"Display 3 removed during privacy mode",
                                                      "Starting blackout monitor: after display removal"}));
  // The removed display's tables stay saved, for when it comes back.
  EXPECT_TRUE(r.pd->state().saved_gamma.contains(uuid(3)));
  EXPECT_TRUE(r.pd->MacSetPrivacyMode(false));
}

TEST(PrivacyDisplay, ModeChangesKeepOneMonitorChainUntilFiveSecondsAfterTheLast) {
  Rig r;
  r.plug_quietly(1, uuid(1));
  r.plug_quietly(2, uuid(2));
  ASSERT_TRUE(r.pd->MacSetPrivacyMode(true));
  std::optional<std::int64_t> ended_at;
  // The changes fall at 0, 1000 and 2000 ms, and each one moves the end of monitoring to five
  // seconds after itself. The last gives 2000 + 5000 = 7000 ms.
  for (std::int64_t t = 0; t <= 10000; t += 100) {
    if (t == 0 || t == 1000 || t == 2000) r.displays->change_mode(1);
    // A chain keeps at most one tick queued. A second pending entry would mean that a mode change
    // had started another chain beside the running one.
    EXPECT_LE(r.queue->pending(), 1U) << "at " << t;
    r.queue->advance(milliseconds(100));
    if (!ended_at && r.lines("Blackout monitoring period ended") > 0) ended_at = r.queue->now().count();
  }
  ASSERT_TRUE(ended_at.has_value());
  EXPECT_GE(*ended_at, 7000);
  // The end is noticed by a tick and sampled here every 100 ms, so up to 200 ms past the deadline
  // is accepted.
  EXPECT_LE(*ended_at, 7200);
  EXPECT_EQ(r.lines("Blackout monitoring period ended"), 1U);
  // The start line is logged for each change although the chain is shared, hence three starts and
  // one end.
  EXPECT_EQ(r.lines("Starting blackout monitor: after display mode change"), 3U);
  // Each mode change put the calibration back; the monitor blacked everything out again.
  EXPECT_GE(r.lines("Gamma was restored by system, reapplying blackout"), 1U);
  EXPECT_TRUE(r.displays->is_dark(1));
  EXPECT_TRUE(r.displays->is_dark(2));
  EXPECT_EQ(r.queue->pending(), 0U);
  EXPECT_FALSE(r.pd->state().monitor_running);
}

TEST(PrivacyDisplay, MonitorReappliesBlackoutOnceGammaComesBack) {
  Rig r;
  // A capacity of 4 matches the four-entry tables written by hand below.
  r.plug_quietly(1, uuid(1), 4);
  r.plug_quietly(2, uuid(2), 4);
  ASSERT_TRUE(r.pd->MacSetPrivacyMode(true));
  // Starts the monitor without altering any table, so the only changes it can find are the two
  // made next.
  r.displays->notify(1, kDisplaySetModeFlag);
  // A single blue entry of 0.5 is enough to count as restored gamma.
  GammaTables back{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0.5F, 0, 0}};
  r.displays->set_tables(2, back);
  r.displays->set_tables(1, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0.005F, 0, 0}});  // below the threshold
  r.queue->advance(milliseconds(200));
  // One line covers the whole pass, though both displays had been altered.
  EXPECT_EQ(r.lines("Gamma was restored by system, reapplying blackout"), 1U);
  EXPECT_TRUE(r.displays->is_dark(1));
  EXPECT_TRUE(r.displays->is_dark(2));
  // Moves past the five-second deadline. The tables stay dark meanwhile, so the monitor ends
  // without a second repair.
  r.queue->advance(milliseconds(6000));
  EXPECT_EQ(r.lines("Gamma was restored by system, reapplying blackout"), 1U);
  EXPECT_EQ(r.lines("Blackout monitoring period ended"), 1U);
}

TEST(PrivacyDisplay, AFailingNewDisplayShutsPrivacyModeDownOnTheMainQueue) {
  // `line` is what the callback logs about the display, while `reason` is the shorter text passed
  // on with the shutdown request.
  struct Case {
    std::string name;
    std::function<void(Rig&)> plug;
    std::string line;
    std::string reason;
  };
  const Case cases[] = {
      {"no UUID", [](Rig& r) { r.displays->plug(7, std::nullopt); },
       "Failed to get UUID for newly added display 7, exiting privacy mode",
       "Failed to get UUID for newly added display"},
      {"no gamma table", [](Rig& r) { r.displays->plug(7, uuid(7), 0); },
       "DisplayReconfigurationCallback: Display 7 (UUID: " + uuid(7) +
           ") has zero gamma table capacity, exiting privacy mode",
       "Newly added display has zero gamma table capacity"},
      {"unreadable tables",
       [](Rig& r) {
         // The failure must be set first, because plugging in display 7 runs the callback straight
         // away.
         r.displays->set_failing(DisplayCall::GetTransfer, 7);
         r.displays->plug(7, uuid(7));
       },
       "DisplayReconfigurationCallback: Failed to get gamma table for display 7 (UUID: " + uuid(7) +
           "), exiting privacy mode",
       "Failed to get gamma table for newly added display"},
      {"zero tables refused",
       [](Rig& r) {
         r.displays->set_failing(DisplayCall::SetTransfer, 7, 1001);
         r.displays->plug(7, uuid(7));
       },
       "DisplayReconfigurationCallback: Failed to blackout display 7 (UUID: " + uuid(7) +
           "), exiting privacy mode",
       "Failed to blackout newly added display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.plug_quietly(1, uuid(1));
    ASSERT_TRUE(r.pd->MacSetPrivacyMode(true));
    c.plug(r);
    // A second failing display while the first request is pending asks nothing more.
    r.displays->plug(8, std::nullopt);
    EXPECT_EQ(r.lines(c.line), 1U);
    EXPECT_EQ(r.log->count_containing("Privacy mode shutdown requested: "), 1U);
    EXPECT_EQ(r.lines("Privacy mode shutdown requested: " + c.reason), 1U);
    // Nothing is shut down inside the callback.
    EXPECT_TRUE(r.pd->state().active);
    // The callback only queues the shutdown; it takes place here, when the queue runs its pending
    // work.
    r.queue->run_pending();
    EXPECT_EQ(r.lines("Executing deferred privacy mode shutdown"), 1U);
    const auto s = r.pd->state();
    EXPECT_FALSE(s.active || s.shutdown_requested || s.monitor_running);
    EXPECT_TRUE(s.saved_gamma.empty());
    EXPECT_TRUE(r.taps->live_taps().empty());
    EXPECT_EQ(r.displays->registered_callbacks(), 0U);
    // The display that was working gets its picture back, although display 7 caused the shutdown.
    EXPECT_FALSE(r.displays->is_dark(1));
    EXPECT_EQ(r.taps->calls_off_main(), 0U);
  }
}

TEST(PrivacyDisplay, ATickLeftFromAnEarlierCycleNeitherStopsNorDuplicatesTheCurrentChain) {
  for (bool change_after : {true, false}) {
    SCOPED_TRACE(change_after ? "with a change after turning on again" : "without a change");
    Rig r;
    r.plug_quietly(1, uuid(1));
    ASSERT_TRUE(r.pd->MacSetPrivacyMode(true));
    r.displays->change_mode(1);  // a tick is now queued
    // Off and on again happen before virtual time moves, so the tick from the first cycle is still
    // queued when the second one begins.
    ASSERT_TRUE(r.pd->MacSetPrivacyMode(false));
    ASSERT_TRUE(r.pd->MacSetPrivacyMode(true));
    if (change_after) r.displays->change_mode(1);
    r.queue->advance(milliseconds(10000));
    // With a new change, one chain runs and ends once; two ends would mean that the old tick had
    // carried on as a second chain. Without a change, the old tick must stop quietly and log no
    // end.
    EXPECT_EQ(r.lines("Blackout monitoring period ended"), change_after ? 1U : 0U);
    EXPECT_EQ(r.queue->pending(), 0U);
    EXPECT_TRUE(r.displays->is_dark(1));
    EXPECT_TRUE(r.pd->MacSetPrivacyMode(false));
  }
}

TEST(PrivacyDisplay, TogglingFromAnotherThreadWhileDisplaysChange) {
  auto displays = std::make_shared<SimDisplays>();
  auto taps = std::make_shared<SimEventTaps>();
  auto queue = std::make_shared<ThreadMainQueue>("test-main");
  auto log = std::make_shared<CapturedSystemLog>();
  // The check holds a plain pointer, so the queue has to outlive every call on the taps.
  taps->set_main_thread_check([q = queue.get()] { return q->on_queue(); });
  for (DisplayId id = 1; id <= 3; ++id)
    displays->plug(id, uuid(static_cast<int>(id)), 64, std::nullopt, false);
  std::vector<std::optional<GammaTables>> before;
  for (DisplayId id = 1; id <= 3; ++id)
    before.push_back(displays->tables(id));
  auto pd = PrivacyDisplay::create({displays, taps, queue, log, vmk_common::platform::system_clock()});

  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    // Even steps turn the mode on and odd ones off, so the last step, 299, turns it off.
    for (int i = 0; i < 300; ++i)
      (void)pd->MacSetPrivacyMode(i % 2 == 0);  // either answer is fine while displays come and go
    // The other two threads loop until this is set, so they keep running for as long as the
    // toggling lasts.
    stop = true;
  });
  std::thread hotplug([&] {
    for (int i = 0; !stop; ++i) {
      // Each round of four plugs in display 9, changes the mode of display 2, unplugs display 9
      // and sends a mode notification for display 1 whose tables did not change.
      switch (i % 4) {
        case 0:
          displays->plug(9, uuid(9), 64);
          break;
        case 1:
          displays->change_mode(2);
          break;
        case 2:
          displays->unplug(9);
          break;
        default:
          displays->notify(1, kDisplaySetModeFlag);
          break;
      }
    }
  });
  std::thread input([&] {
    // The event factory belongs to this thread alone; only the taps are shared with the others.
    SimCgEvents events;
    const auto hid = events.create_source(SourceState::HidSystem);
    while (!stop)
      (void)taps->deliver(events.create_keyboard_event(hid.get(), 0, true));  // passed or dropped: both fine
  });
  toggler.join();
  hotplug.join();
  input.join();

  // Whatever happened in between, turning off leaves nothing behind.
  displays->unplug(9, false);
  EXPECT_TRUE(pd->MacSetPrivacyMode(false));
  // The empty block waits its turn on the main queue, so work queued there earlier has run before
  // the state is read.
  queue->sync([] {});
  const auto s = pd->state();
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.saved_gamma.empty());
  EXPECT_TRUE(taps->live_taps().empty());
  EXPECT_EQ(displays->registered_callbacks(), 0U);
  EXPECT_EQ(taps->calls_off_main(), 0U);
  // Equal tables after all the toggling show that a blackout table was never saved as an original.
  for (DisplayId id = 1; id <= 3; ++id)
    EXPECT_EQ(displays->tables(id), before[id - 1]) << id;
  // Lets go of the object while the displays, taps and queue it was given still exist.
  pd.reset();
}

}  // namespace
}  // namespace korvane::platform::privacy_display
