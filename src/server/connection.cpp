/*
 * Keeps the bookkeeping shared between connections: switch-sides tokens, control permissions,
 * active ids and video connections. Each table has its own mutex, held for one operation at a
 * time, and queries hand out copies or computed answers, so no caller keeps a reference into a
 * table. Recorded tokens are simply looked up by key, while pending ones expire and can be
 * consumed once.
 */
#include "server/connection.hpp"

#include <algorithm>

namespace korvane::server {

void ConnectionRegistries::record_switch_sides_uuid(std::string key, Uuid uuid) {
  const auto now = clock_->steady_now();
  std::lock_guard lock(uuids_mutex_);
  switch_sides_uuids_.insert_or_assign(std::move(key), Token{now, uuid});
}

std::size_t ConnectionRegistries::switch_sides_uuid_count() {
  std::lock_guard lock(uuids_mutex_);
  return switch_sides_uuids_.size();
}

std::optional<std::chrono::steady_clock::time_point> ConnectionRegistries::switch_sides_uuid_time(
    const std::string& key) {
  std::lock_guard lock(uuids_mutex_);
  const auto it = switch_sides_uuids_.find(key);
  if (it == switch_sides_uuids_.end()) return std::nullopt;
  return it->second.at;
}

// Returned whatever its age. The time comes from a separate locked call, so a token recorded
// between the two calls can make them disagree.
std::optional<Uuid> ConnectionRegistries::switch_sides_uuid(const std::string& key) {
  std::lock_guard lock(uuids_mutex_);
  const auto it = switch_sides_uuids_.find(key);
  if (it == switch_sides_uuids_.end()) return std::nullopt;
  return it->second.uuid;
}

void ConnectionRegistries::add_switch_sides_pending(std::string key, Uuid uuid) {
  const auto now = clock_->steady_now();
  std::lock_guard lock(pending_mutex_);
  // Adding a key again replaces its token, restarts its lifetime and makes it consumable again.
  switch_sides_pending_.insert_or_assign(std::move(key), PendingToken{now, uuid, false});
}

bool ConnectionRegistries::check_switch_sides_uuid(const std::string& key, const Uuid& uuid,
                                                   ipc::SwitchSidesUuidAction action) {
  // Read before the lock is taken, so another thread may meanwhile add an entry with a later
  // stamp.
  const auto now = clock_->steady_now();
  std::lock_guard lock(pending_mutex_);
  // An entry stamped after now (its age negative) stays.
  std::erase_if(switch_sides_pending_,
                [&](const auto& entry) { return now - entry.second.at >= kSwitchSidesLifetime; });
  const auto it = switch_sides_pending_.find(key);
  if (it == switch_sides_pending_.end()) return false;
  const bool matches = it->second.uuid == uuid && !it->second.consumed;
  // A consumed entry stays until it expires, but no longer matches: a first Consume returns true,
  // a second false. A wrong uuid does not use it up, nor does any other action.
  if (matches && action == ipc::SwitchSidesUuidAction::Consume) it->second.consumed = true;
  return matches;
}

void ConnectionRegistries::add_control_permission_record(ControlPermissionRecord record) {
  std::lock_guard lock(permissions_mutex_);
  control_permission_records_.push_back(record);
}

std::optional<bool> ConnectionRegistries::control_permissions_remote_modify_state() {
  std::lock_guard lock(permissions_mutex_);
  const auto any = [&](RemoteModifyState state) {
    return std::ranges::any_of(control_permission_records_,
                               [&](const auto& r) { return r.remote_modify == state; });
  };
  // One Off outweighs any number of On records: {On, Off} gives false, {On} gives true, and no
  // record of either kind gives nothing.
  if (any(RemoteModifyState::Off)) return false;
  if (any(RemoteModifyState::On)) return true;
  return std::nullopt;
}

void ConnectionRegistries::add_active_conn_id(std::int32_t id) {
  std::lock_guard lock(active_mutex_);
  active_conn_ids_.push_back(id);
}

std::vector<std::int32_t> ConnectionRegistries::active_conn_ids() {
  std::lock_guard lock(active_mutex_);
  return active_conn_ids_;
}

bool ConnectionRegistries::has_no_active_conns() {
  // The ids and the session count are read one after the other, not as one snapshot.
  return active_conn_ids().empty() && controlling_session_count_.load() == 0;
}

void ConnectionRegistries::add_video_conn(VideoConnRecord record) {
  std::lock_guard lock(video_mutex_);
  video_conns_.push_back(record);
}

std::size_t ConnectionRegistries::video_conn_count() {
  std::lock_guard lock(video_mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(video_conns_, [](const auto& r) { return !r.excluded; }));
}

}  // namespace korvane::server
