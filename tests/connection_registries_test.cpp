/*
 * Checks the bookkeeping that ConnectionRegistries keeps across connections: pending and recorded
 * UUIDs for switching sides, permission records, active ids and video connections. Tests build a
 * new registry on a clock they move by hand, so expiry is checked without waiting and no state
 * passes between cases. They fill the registry through its add, record and set methods and read
 * the answer back through its queries.
 */
#include <gtest/gtest.h>

#include "server/connection.hpp"
#include "steady_test_clock.hpp"

namespace korvane::server {
namespace {

using namespace std::chrono_literals;
using ipc::SwitchSidesUuidAction;

constexpr Uuid kUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Uuid kOther = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// The clock has to be declared first: members are initialised in declaration order, and registries
// takes it in its constructor. Tests keep the shared pointer to move the time that the registry
// sees.
struct Fixture {
  std::shared_ptr<testing::SteadyTestClock> clock = std::make_shared<testing::SteadyTestClock>();
  ConnectionRegistries registries{clock};
};

TEST(CheckSwitchSidesUuid, EntriesExpireAtTenSeconds) {
  // The limit is exclusive: 9999 ms still counts and 10000 ms does not. The negative age stands
  // for a clock that reads earlier than when the entry was added, which must not expire it.
  const std::pair<std::chrono::milliseconds, bool> cases[] = {
      {0ms, true}, {9900ms, true}, {9999ms, true}, {10000ms, false}, {60000ms, false}, {-5000ms, true},
  };
  for (const auto& [age, expected] : cases) {
    Fixture f;
    f.registries.add_switch_sides_pending("k", kUuid);
    f.clock->advance(age);
    EXPECT_EQ(f.registries.check_switch_sides_uuid("k", kUuid, SwitchSidesUuidAction::Check), expected)
        << age.count();
    // A purged entry stays gone when the clock is turned back.
    f.clock->advance(-age);
    // Back at age 0, a mere comparison of times would accept the 10000 ms entry again. It must
    // stay refused, so the first check has to remove what it finds expired.
    EXPECT_EQ(f.registries.check_switch_sides_uuid("k", kUuid, SwitchSidesUuidAction::Check), expected)
        << age.count();
  }
}

TEST(CheckSwitchSidesUuid, ConsumeAnswersOnceAndCheckChangesNothing) {
  Fixture f;
  f.registries.add_switch_sides_pending("k", kUuid);
  // A wrong UUID or an unknown key answers false and leaves the entry alone, as the successful
  // checks below show.
  EXPECT_FALSE(f.registries.check_switch_sides_uuid("k", kOther, SwitchSidesUuidAction::Consume));
  EXPECT_FALSE(f.registries.check_switch_sides_uuid("other", kUuid, SwitchSidesUuidAction::Check));
  EXPECT_TRUE(f.registries.check_switch_sides_uuid("k", kUuid, SwitchSidesUuidAction::Check));
  EXPECT_TRUE(f.registries.check_switch_sides_uuid("k", kUuid, SwitchSidesUuidAction::Check));
  // Consume removes the entry on a match, so both actions fail from here on.
  EXPECT_TRUE(f.registries.check_switch_sides_uuid("k", kUuid, SwitchSidesUuidAction::Consume));
  EXPECT_FALSE(f.registries.check_switch_sides_uuid("k", kUuid, SwitchSidesUuidAction::Consume));
  EXPECT_FALSE(f.registries.check_switch_sides_uuid("k", kUuid, SwitchSidesUuidAction::Check));
}

TEST(CheckSwitchSidesUuid, RecordedTokensAreNotWhatTheCheckReads) {
  Fixture f;
  // Recording and adding a pending entry fill separate stores, even for the same key and UUID.
  f.registries.record_switch_sides_uuid("k", kUuid);
  EXPECT_FALSE(f.registries.check_switch_sides_uuid("k", kUuid, SwitchSidesUuidAction::Check));
}

TEST(RecordSwitchSidesUuid, ASecondRecordReplacesTimeAndUuid) {
  Fixture f;
  f.registries.record_switch_sides_uuid("k", kUuid);
  const auto first = f.registries.switch_sides_uuid_time("k");
  f.clock->advance(3s);
  f.registries.record_switch_sides_uuid("k", kOther);
  // The second record under "k" overwrites the first, so the count stays at 1 and the time moves
  // on by the 3 s.
  EXPECT_EQ(f.registries.switch_sides_uuid_count(), 1u);
  EXPECT_EQ(f.registries.switch_sides_uuid_time("k"), *first + 3s);
  EXPECT_EQ(f.registries.switch_sides_uuid("k"), kOther);
}

TEST(ControlPermissionsRemoteModifyState, OffWinsOverOnAndNoneIsAbsent) {
  using S = RemoteModifyState;
  // None has no say: alone it gives no answer, as an empty list does, and beside On it leaves
  // true. One Off gives false, whichever order the records come in.
  const std::pair<std::vector<S>, std::optional<bool>> cases[] = {
      {{}, std::nullopt},       {{S::None}, std::nullopt}, {{S::None, S::On}, true},
      {{S::On, S::Off}, false}, {{S::Off, S::On}, false},  {{S::Off}, false},
  };
  for (const auto& [states, expected] : cases) {
    Fixture f;
    // Each record gets an id of its own, so that the states come from different connections.
    std::int32_t id = 0;
    for (auto s : states)
      f.registries.add_control_permission_record({++id, s});
    EXPECT_EQ(f.registries.control_permissions_remote_modify_state(), expected) << states.size();
  }
}

TEST(HasNoActiveConns, NeedsNoIdAndNoControllingSession) {
  Fixture f;
  EXPECT_TRUE(f.registries.has_no_active_conns());
  // Controlling sessions count by themselves, although the id list is still empty.
  f.registries.set_controlling_session_count(3);
  EXPECT_TRUE(f.registries.active_conn_ids().empty());
  EXPECT_FALSE(f.registries.has_no_active_conns());
  // Back to zero, so that the id added next is the only thing that can make the answer false.
  f.registries.set_controlling_session_count(0);
  f.registries.add_active_conn_id(7);
  EXPECT_EQ(f.registries.active_conn_ids(), (std::vector<std::int32_t>{7}));
  EXPECT_FALSE(f.registries.has_no_active_conns());
}

TEST(VideoConnCount, CountsRecordsNotExcluded) {
  Fixture f;
  EXPECT_EQ(f.registries.video_conn_count(), 0u);
  f.registries.add_video_conn({1, false});
  f.registries.add_video_conn({2, true});
  f.registries.add_video_conn({3, false});
  // The second record has its flag set and is left out, so three records count as two.
  EXPECT_EQ(f.registries.video_conn_count(), 2u);
}

}  // namespace
}  // namespace korvane::server
