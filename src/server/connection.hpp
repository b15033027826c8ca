// Process-wide registries of the product's remote sessions: switch-sides tokens, permission states,
// active and video connections, the controlling-session count and the last input times. The service
// serves no session itself; the message handler answers from these and writes two of them, and the
// session-serving side fills the rest.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/data.hpp"
#include "vmk_common/platform/platform.hpp"

namespace korvane::server {

using Uuid = std::array<std::uint8_t, 16>;

// The remote side's right to change control permissions.
enum class RemoteModifyState : std::uint8_t { None = 0, Off = 1, On = 2 };

struct ControlPermissionRecord {
  std::int32_t conn_id = 0;
  RemoteModifyState remote_modify = RemoteModifyState::None;
};

struct VideoConnRecord {
  std::int32_t conn_id = 0;
  bool excluded = false;  // not counted among the video connections
};

inline constexpr std::chrono::seconds kSwitchSidesLifetime{10};

// Each map and list has its own mutex, held for one operation only; no operation takes two.
class ConnectionRegistries {
 public:
  explicit ConnectionRegistries(std::shared_ptr<vmk_common::platform::Clock> clock)
      : clock_(std::move(clock)) {}

  // SWITCH_SIDES_UUIDS: (now, uuid) under the key; an existing key keeps its text, its value is replaced.
  void record_switch_sides_uuid(std::string key, Uuid uuid);
  // Answers from SWITCH_SIDES_PENDING after purging entries 10 s old or older.
  bool check_switch_sides_uuid(const std::string& key, const Uuid& uuid, ipc::SwitchSidesUuidAction action);
  // SWITCH_SIDES_PENDING, filled by the session side: an unconsumed entry as of now.
  void add_switch_sides_pending(std::string key, Uuid uuid);
  std::size_t switch_sides_uuid_count();
  std::optional<std::chrono::steady_clock::time_point> switch_sides_uuid_time(const std::string& key);
  std::optional<Uuid> switch_sides_uuid(const std::string& key);

  void add_control_permission_record(ControlPermissionRecord record);
  // false when any record is off, else true when any is on, else nothing.
  std::optional<bool> control_permissions_remote_modify_state();

  void add_active_conn_id(std::int32_t id);
  std::vector<std::int32_t> active_conn_ids();
  bool has_no_active_conns();

  void add_video_conn(VideoConnRecord record);
  std::size_t video_conn_count();

  void set_controlling_session_count(std::size_t count) { controlling_session_count_.store(count); }
  std::size_t controlling_session_count() const { return controlling_session_count_.load(); }
  std::int64_t last_click_time() const { return last_click_time_.load(); }
  std::int64_t last_mouse_move_time() const { return last_mouse_move_time_.load(); }
  void set_deploy_flag(bool value) { deploy_flag_.store(value); }

 private:
  struct Token {
    std::chrono::steady_clock::time_point at;
    Uuid uuid{};
  };
  struct PendingToken {
    std::chrono::steady_clock::time_point at;
    Uuid uuid{};
    bool consumed = false;
  };

  std::shared_ptr<vmk_common::platform::Clock> clock_;
  std::mutex uuids_mutex_;
  std::map<std::string, Token> switch_sides_uuids_;
  std::mutex pending_mutex_;
  std::map<std::string, PendingToken> switch_sides_pending_;
  std::mutex permissions_mutex_;
  std::vector<ControlPermissionRecord> control_permission_records_;
  std::mutex active_mutex_;
  std::vector<std::int32_t> active_conn_ids_;
  std::mutex video_mutex_;
  std::vector<VideoConnRecord> video_conns_;
  std::atomic<std::size_t> controlling_session_count_{0};
  std::atomic<std::int64_t> last_click_time_{0};
  std::atomic<std::int64_t> last_mouse_move_time_{0};
  std::atomic<bool> deploy_flag_{false};
};

}  // namespace korvane::server
