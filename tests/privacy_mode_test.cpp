/*
 * Drives macOS privacy mode, and the holder that picks its implementation, against fakes that
 * record what the displays are told. The table test sets an owner by a real turn-on, wipes the
 * record, runs one operation and compares its result, the new owner and the display calls. The
 * later tests go through PrivacyModes, with one fake for each of two registered implementations,
 * so a recorded call shows which one made it.
 */
#include "privacy_mode.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// The displays as the implementation sees them: records each call and answers as told.
struct FakeDisplays {
  std::vector<bool> calls;
  bool on_answer = true;
  bool off_answer = true;
  // The callback keeps a bare `this`, so the object must stay in place and outlive its holder. The
  // answers are read at call time, so a test can change them after handing the setter over.
  PrivacySetter setter() {
    return [this](bool on) {
      calls.push_back(on);
      return on ? on_answer : off_answer;
    };
  }
};

enum class Op { TurnOn, TurnOff, CheckOn, CheckOff, Clear };

TEST(MacPrivacyMode, OwnershipTable) {
  struct Case {
    // Zero means no owner: the setup turn-on is skipped for it.
    std::int32_t owner;
    std::int32_t id;
    Op op;
    bool display_answer;
    std::string outcome;  // "true", "false", "ok" or the error text
    std::int32_t new_owner;
    std::vector<bool> display_calls;
  };
  const std::string occupied(kPrivacyOccupied), not_owner(kPrivacyNotOwner);
  // Id 0 may turn off what 7 owns, while id 5 gets the not-owner error and reaches no display. A
  // failed turn-off keeps owner 7, but Clear drops the owner even when the displays answer false.
  const Case cases[] = {
      {7, 7, Op::TurnOn, true, "true", 7, {}},
      {0, 0, Op::TurnOn, true, "true", 0, {}},
      {7, 5, Op::TurnOn, true, occupied, 7, {}},
      {7, 0, Op::TurnOn, true, occupied, 7, {}},
      {0, 5, Op::TurnOn, true, "true", 5, {true}},
      {0, 5, Op::TurnOn, false, std::string(kPrivacyTurnOnFailed), 0, {true}},
      {7, 5, Op::TurnOff, true, not_owner, 7, {}},
      {7, 0, Op::TurnOff, true, "ok", 0, {false}},
      {7, 7, Op::TurnOff, true, "ok", 0, {false}},
      {0, 5, Op::TurnOff, true, "ok", 0, {false}},
      {7, 7, Op::TurnOff, false, std::string(kPrivacyTurnOffFailed), 7, {false}},
      {7, 7, Op::CheckOn, true, "true", 7, {}},
      {7, 5, Op::CheckOn, true, occupied, 7, {}},
      {0, 5, Op::CheckOn, true, "false", 0, {}},
      {7, 5, Op::CheckOff, true, not_owner, 7, {}},
      {7, 0, Op::CheckOff, true, "ok", 7, {}},
      {0, 5, Op::CheckOff, true, "ok", 0, {}},
      {7, 0, Op::Clear, false, "ok", 0, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "owner " << c.owner << " id " << c.id << " op "
                                      << static_cast<int>(c.op) << " displays " << c.display_answer);
    FakeDisplays displays;
    MacPrivacyMode mode("privacy_mode_impl_macos", displays.setter());
    if (c.owner != 0) {
      ASSERT_EQ(mode.privacy_turn_on(c.owner), true);
    }
    // Without this, the setup's own call would count: owner 7 turning off would record {true,
    // false} instead of {false}.
    displays.calls.clear();
    // Set only after the setup, whose turn-on would otherwise fail in the rows where the displays
    // answer false.
    displays.on_answer = displays.off_answer = c.display_answer;
    const auto outcome = [&]() -> std::string {
      const auto text = [](const vmk_common::Result<bool>& r) {
        return r ? std::string(*r ? "true" : "false") : r.error().text;
      };
      const auto done = [](const vmk_common::Result<void>& r) {
        return r ? std::string("ok") : r.error().text;
      };
      switch (c.op) {
        case Op::TurnOn:
          return text(mode.privacy_turn_on(c.id));
        case Op::TurnOff:
          return done(mode.privacy_turn_off(c.id, PrivacyModeState::OffSucceeded));
        case Op::CheckOn:
          return text(mode.privacy_check_on_owner(c.id));
        case Op::CheckOff:
          return done(mode.privacy_check_off_owner(c.id));
        // Nothing is returned here, so this row is judged by the owner and the display calls
        // alone.
        case Op::Clear:
          mode.privacy_clear();
          return "ok";
      }
      return "";
    }();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(mode.privacy_owner_conn_id(), c.new_owner);
    EXPECT_EQ(displays.calls, c.display_calls);
  }
}

TEST(MacPrivacyMode, ReleaseTurnsOffAndTheRestAnswersPlainly) {
  FakeDisplays displays;
  {
    // The block ends the mode's life before the last check, while `displays` is still there to
    // record the destructor's call.
    auto mode = new_mac_privacy_mode("k", displays.setter());
    EXPECT_EQ(mode->privacy_impl_key(), "k");
    EXPECT_FALSE(mode->is_async_privacy_mode());
    EXPECT_TRUE(mode->init().has_value());
    EXPECT_TRUE(displays.calls.empty());  // making one touches no display
  }
  EXPECT_EQ(displays.calls, std::vector<bool>{false});
}

// `modes` is declared last and so destroyed first, while the fakes its callbacks use still exist.
// Those callbacks hold `this`, so an object of this type must not be moved.
struct Modes {
  FakeDisplays macos;
  FakeDisplays other;
  std::string configured = "";
  std::unique_ptr<PrivacyModes> modes;

  Modes() {
    auto registry = register_privacy_mode_impls(macos.setter());
    // A second implementation, to see what replacing one does.
    registry.emplace("other",
                     [this](const std::string& key) { return new_mac_privacy_mode(key, other.setter()); });
    // `configured` is read when asked for, not copied now, so a test can set it after
    // construction.
    modes = std::make_unique<PrivacyModes>(std::move(registry), [this] { return configured; });
  }
  std::string current_key() {
    std::string key = "<none>";
    modes->with_current([&](PrivacyModeBackend* b) {
      if (b != nullptr) key = b->privacy_impl_key();
    });
    return key;
  }
  void turn_on(std::int32_t id) {
    // A failed ASSERT leaves only the lambda; the calling test goes on.
    modes->with_current([&](PrivacyModeBackend* b) { ASSERT_EQ(b->privacy_turn_on(id), true); });
  }
};

TEST(PrivacyModes, CurrentImplementationFromTheOption) {
  for (const std::string configured : {"", "privacy_mode_impl_macos", "unknown", "other"}) {
    SCOPED_TRACE(configured);
    Modes m;
    m.configured = configured;
    // Only supported keys are taken from the option.
    EXPECT_EQ(m.current_key(), "privacy_mode_impl_macos");
  }
}

TEST(PrivacyModes, TurnOffBeforeAnyUseCreatesTheImplementation) {
  Modes m;
  const auto result = m.modes->turn_off_current_privacy_mode(0, PrivacyModeState::OffUnknown);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(m.macos.calls, std::vector<bool>{false});
}

TEST(PrivacyModes, TurnOffByAnotherConnectionKeepsTheDisplaysDark) {
  Modes m;
  m.turn_on(7);
  m.macos.calls.clear();
  const auto refused = m.modes->turn_off_current_privacy_mode(5, PrivacyModeState::OffByPeer);
  // The outer result is set even for a refusal; the inner one holds the success or the error.
  ASSERT_TRUE(refused.has_value() && !refused->has_value());
  EXPECT_EQ(refused->error().text, kPrivacyNotOwner);
  EXPECT_TRUE(m.macos.calls.empty());
  const auto done = m.modes->turn_off_current_privacy_mode(0, PrivacyModeState::OffSucceeded);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(m.macos.calls, std::vector<bool>{false});
}

TEST(PrivacyModes, Switching) {
  Modes m;
  m.turn_on(7);
  m.macos.calls.clear();
  // The same key while on: nothing at all.
  m.modes->switch_privacy_mode_impl("privacy_mode_impl_macos");
  EXPECT_TRUE(m.macos.calls.empty());
  // Owner 7 shows that the object was kept, as a new one starts with owner 0.
  m.modes->with_current([](PrivacyModeBackend* b) { EXPECT_EQ(b->privacy_owner_conn_id(), 7); });
  // An unknown key keeps the current one.
  m.modes->switch_privacy_mode_impl("privacy_mode_impl_macos ");
  // The trailing space alone makes the key unknown: keys are matched exactly, without trimming.
  EXPECT_EQ(m.current_key(), "privacy_mode_impl_macos");
  EXPECT_TRUE(m.macos.calls.empty());
  // Another registered key releases the current one, which turns privacy mode off.
  m.modes->switch_privacy_mode_impl("other");
  EXPECT_EQ(m.current_key(), "other");
  EXPECT_EQ(m.macos.calls, std::vector<bool>{false});
  EXPECT_TRUE(m.other.calls.empty());
  // Ownership does not carry over: connection 7 has to turn the new implementation on itself.
  m.modes->with_current([](PrivacyModeBackend* b) { EXPECT_EQ(b->privacy_owner_conn_id(), 0); });
}

}  // namespace
}  // namespace korvane
