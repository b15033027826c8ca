/*
 * Lets one connection at a time hold privacy mode, on top of a single setter that does the machine
 * work. PrivacyModes builds the configured backend on first use and passes requests to it under
 * current_mutex_; MacPrivacyMode checks the caller against owner_conn_id_ before it calls the
 * setter. The backend has no lock of its own, so its owner field relies on that mutex.
 */
#include "privacy_mode.hpp"

#include <algorithm>

#include "platform/privacy_display/privacy_display.hpp"

namespace korvane {
namespace {

using vmk_common::ErrorKind;

std::unexpected<vmk_common::Error> privacy_error(std::string_view text) {
  return vmk_common::fail(ErrorKind::Other, std::string(text));
}

}  // namespace

MacPrivacyMode::MacPrivacyMode(std::string impl_key, PrivacySetter set_privacy_mode)
    : impl_key_(std::move(impl_key)), set_privacy_mode_(std::move(set_privacy_mode)) {}

MacPrivacyMode::~MacPrivacyMode() {
  (void)set_privacy_mode_(false);  // released either way; nobody is left to tell
}

void MacPrivacyMode::privacy_clear() {
  (void)set_privacy_mode_(false);  // clearing forgets the owner whatever the displays answer
  owner_conn_id_ = 0;
}

vmk_common::Result<bool> MacPrivacyMode::privacy_turn_on(std::int32_t conn_id) {
  if (conn_id == owner_conn_id_) return true;
  if (owner_conn_id_ != 0) return privacy_error(kPrivacyOccupied);
  // The owner is recorded only after the setter succeeds, so a failed attempt leaves privacy mode
  // open to another connection.
  if (!set_privacy_mode_(true)) return privacy_error(kPrivacyTurnOnFailed);
  owner_conn_id_ = conn_id;
  return true;
}

vmk_common::Result<void> MacPrivacyMode::privacy_turn_off(std::int32_t conn_id, PrivacyModeState) {
  // Only two different non-zero ids clash: with owner 7, a call from 9 is refused, while 7 or 0
  // goes on to the setter.
  if (conn_id != 0 && owner_conn_id_ != 0 && conn_id != owner_conn_id_)
    return privacy_error(kPrivacyNotOwner);
  // On failure the owner is kept, so it can try again and a turn-on by another connection is still
  // refused.
  if (!set_privacy_mode_(false)) return privacy_error(kPrivacyTurnOffFailed);
  owner_conn_id_ = 0;
  return {};
}

vmk_common::Result<bool> MacPrivacyMode::privacy_check_on_owner(std::int32_t conn_id) {
  if (conn_id == owner_conn_id_) return true;
  if (owner_conn_id_ != 0) return privacy_error(kPrivacyOccupied);
  return false;
}

vmk_common::Result<void> MacPrivacyMode::privacy_check_off_owner(std::int32_t conn_id) {
  if (conn_id != 0 && owner_conn_id_ != 0 && conn_id != owner_conn_id_)
    return privacy_error(kPrivacyNotOwner);
  return {};
}

std::unique_ptr<PrivacyModeBackend> new_mac_privacy_mode(const std::string& key,
                                                         PrivacySetter set_privacy_mode) {
  return std::make_unique<MacPrivacyMode>(key, std::move(set_privacy_mode));
}

PrivacyModeRegistry register_privacy_mode_impls(PrivacySetter set_privacy_mode) {
  PrivacyModeRegistry registry;
  registry.emplace(
      std::string(DEFAULT_PRIVACY_MODE_IMPL),
      [set = std::move(set_privacy_mode)](const std::string& key) { return new_mac_privacy_mode(key, set); });
  return registry;
}

PrivacyModes::PrivacyModes(PrivacyModeRegistry registry, std::function<std::string()> configured_key)
    : configured_key_(std::move(configured_key)), registry_(std::move(registry)) {}

void PrivacyModes::init_current_privacy_mode() {
  // Done before the current-implementation lock is first taken, under the registry lock alone.
  std::call_once(init_once_, [this] {
    std::string key = configured_key_();
    if (std::ranges::find(SUPPORTED_PRIVACY_MODE_IMPLS, key) == std::end(SUPPORTED_PRIVACY_MODE_IMPLS)) {
      key = std::string(DEFAULT_PRIVACY_MODE_IMPL);
    }
    std::unique_ptr<PrivacyModeBackend> made;
    {
      std::lock_guard registry_lock(registry_mutex_);
      if (auto it = registry_.find(key); it != registry_.end()) made = it->second(key);
    }
    // Written without current_mutex_: each public method passes through call_once first, so none
    // reads current_ before this is done. It stays null when the registry lacks the key.
    current_ = std::move(made);
  });
}

std::optional<vmk_common::Result<void>> PrivacyModes::turn_off_current_privacy_mode(std::int32_t conn_id,
                                                                                    PrivacyModeState state) {
  init_current_privacy_mode();
  std::lock_guard lock(current_mutex_);
  if (!current_) return std::nullopt;
  return current_->privacy_turn_off(conn_id, state);
}

void PrivacyModes::switch_privacy_mode_impl(std::string_view key) {
  init_current_privacy_mode();
  std::unique_lock current_lock(current_mutex_);
  if (current_ && current_->privacy_impl_key() == key) return;
  std::unique_lock registry_lock(registry_mutex_);
  if (auto it = registry_.find(key); it != registry_.end()) {
    // Built before the old one is dropped, so a constructor that throws leaves the current
    // implementation in place.
    auto made = it->second(std::string(key));
    current_.reset();  // the old one is released (turned off) before the new one takes over
    current_ = std::move(made);
  }
  current_lock.unlock();
  registry_lock.unlock();
}

// The mutex is not recursive, so `f` must not call back into this object, nor keep the pointer,
// which a later switch may destroy.
void PrivacyModes::with_current(const std::function<void(PrivacyModeBackend*)>& f) {
  init_current_privacy_mode();
  std::lock_guard lock(current_mutex_);
  f(current_.get());
}

}  // namespace korvane
