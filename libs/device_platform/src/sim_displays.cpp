/*
 * Simulates a set of displays in memory, each with a current gamma table and a calibrated one that
 * resets go back to. One mutex guards the displays, the call counters, the injected failures and
 * the registered callbacks. Calls that can be made to fail first go through refuse, which counts
 * them and may answer with an injected error. Plugging, unplugging and mode changes tell the
 * callbacks before and after the state changes, with the lock released both times.
 */
#include "device_platform/sim_displays.hpp"

#include <algorithm>

namespace device_platform {

GammaTables ramp_tables(std::uint32_t n, float red_scale, float green_scale, float blue_scale) {
  GammaTables t;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float x = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 1.0F;
    t.red.push_back(x * red_scale);
    t.green.push_back(x * green_scale);
    t.blue.push_back(x * blue_scale);
  }
  return t;
}

// The caller must hold mutex_. The call is counted even when it then fails. A failure set for this
// very display wins over one set for all displays, which is stored under nullopt. An empty result
// means the call may go on.
std::optional<CgError> SimDisplays::refuse(DisplayCall call, DisplayId display) {
  ++calls_[call];
  if (auto it = failing_.find({call, display}); it != failing_.end()) return it->second;
  if (auto it = failing_.find({call, std::nullopt}); it != failing_.end()) return it->second;
  return std::nullopt;
}

// The result points into displays_, so use it only under the lock: plug and unplug change the list
// and can leave it dangling.
SimDisplays::Display* SimDisplays::find(DisplayId display) {
  auto it = std::ranges::find(displays_, display, &Display::id);
  return it == displays_.end() ? nullptr : &*it;
}

const SimDisplays::Display* SimDisplays::find(DisplayId display) const {
  auto it = std::ranges::find(displays_, display, &Display::id);
  return it == displays_.end() ? nullptr : &*it;
}

CgError SimDisplays::online_displays(std::vector<DisplayId>& out) {
  std::lock_guard lock(mutex_);
  // Cleared ahead of the failure check, so a refused call leaves an empty list and not the
  // caller's old entries.
  out.clear();
  if (auto error = refuse(DisplayCall::OnlineDisplays, 0)) return *error;
  for (const auto& d : displays_)
    out.push_back(d.id);
  return kCgSuccess;
}

std::optional<std::string> SimDisplays::display_uuid(DisplayId display) {
  std::lock_guard lock(mutex_);
  if (refuse(DisplayCall::DisplayUuid, display)) return std::nullopt;
  const Display* d = find(display);
  if (d == nullptr) {
    // The system still knows a display it saw before, online or not.
    auto it = offline_.find(display);
    return it == offline_.end() ? std::nullopt : it->second.uuid;
  }
  return d->uuid;
}

std::uint32_t SimDisplays::gamma_table_capacity(DisplayId display) {
  std::lock_guard lock(mutex_);
  if (refuse(DisplayCall::GammaTableCapacity, display)) return 0;
  const Display* d = find(display);
  return d == nullptr ? 0 : d->capacity;
}

// Copies as many samples as the smallest span holds: 256 stored samples and spans of 100 give
// samples = 100. The length of the stored red table stands for all three channels, so tables given
// to plug or set_tables need channels of equal length. On failure samples is 0.
CgError SimDisplays::get_transfer_by_table(DisplayId display, std::span<float> red, std::span<float> green,
                                           std::span<float> blue, std::uint32_t& samples) {
  std::lock_guard lock(mutex_);
  samples = 0;
  if (auto error = refuse(DisplayCall::GetTransfer, display)) return *error;
  const Display* d = find(display);
  if (d == nullptr) return kCgErrorIllegalArgument;
  const std::size_t n = std::min({d->tables.red.size(), red.size(), green.size(), blue.size()});
  std::copy_n(d->tables.red.begin(), n, red.begin());
  std::copy_n(d->tables.green.begin(), n, green.begin());
  std::copy_n(d->tables.blue.begin(), n, blue.begin());
  samples = static_cast<std::uint32_t>(n);
  return kCgSuccess;
}

CgError SimDisplays::set_transfer_by_table(DisplayId display, std::span<const float> red,
                                           std::span<const float> green, std::span<const float> blue) {
  std::lock_guard lock(mutex_);
  // Counted before any check, so set_transfer_calls includes refused and invalid calls.
  ++set_calls_[display];
  if (auto error = refuse(DisplayCall::SetTransfer, display)) return *error;
  Display* d = find(display);
  // The channels must be equally long and fit the capacity, else the stored tables stay as they
  // were. A shorter table is accepted and kept at its own length, so a later read returns fewer
  // samples.
  if (d == nullptr || red.size() != green.size() || red.size() != blue.size() || red.size() > d->capacity) {
    return kCgErrorIllegalArgument;
  }
  d->tables.red.assign(red.begin(), red.end());
  d->tables.green.assign(green.begin(), green.end());
  d->tables.blue.assign(blue.begin(), blue.end());
  return kCgSuccess;
}

// Resets online displays only; an unplugged one keeps the tables it had.
void SimDisplays::restore_color_sync_settings() {
  std::lock_guard lock(mutex_);
  ++color_sync_restores_;
  for (auto& d : displays_)
    d.tables = d.calibrated;
}

CgError SimDisplays::register_reconfiguration_callback(DisplayReconfigurationCallbackFn callback,
                                                       void* user_info) {
  std::lock_guard lock(mutex_);
  if (auto error = refuse(DisplayCall::RegisterCallback, 0)) return *error;
  // Like the system, registering the same pair twice keeps one.
  if (std::ranges::find(callbacks_, std::pair(callback, user_info)) == callbacks_.end()) {
    callbacks_.emplace_back(callback, user_info);
  }
  return kCgSuccess;
}

CgError SimDisplays::remove_reconfiguration_callback(DisplayReconfigurationCallbackFn callback,
                                                     void* user_info) {
  std::lock_guard lock(mutex_);
  if (auto error = refuse(DisplayCall::RemoveCallback, 0)) return *error;
  // Removing a pair that is not registered succeeds too.
  std::erase(callbacks_, std::pair(callback, user_info));
  return kCgSuccess;
}

// Works on a copy of the list, since callbacks run unlocked and may register, remove or query
// here, which takes the same mutex. A callback removed during the pass can still be called from
// the copy, so its user_info must stay valid until the pass ends.
void SimDisplays::fire(DisplayId display, std::uint32_t flags) {
  std::vector<std::pair<DisplayReconfigurationCallbackFn, void*>> callbacks;
  {
    std::lock_guard lock(mutex_);
    callbacks = callbacks_;
  }
  for (const auto& [fn, user] : callbacks)
    fn(display, flags, user);
}

// Callbacks see the old state at the begin flag and the new one at the add flag. Plugging a
// display that is already online replaces its record and keeps its place in the list.
void SimDisplays::plug(DisplayId display, std::optional<std::string> uuid, std::uint32_t capacity,
                       std::optional<GammaTables> tables, bool notify_callbacks) {
  if (notify_callbacks) fire(display, kDisplayBeginConfigurationFlag);
  {
    std::lock_guard lock(mutex_);
    Display d;
    d.id = display;
    d.uuid = std::move(uuid);
    d.capacity = capacity;
    d.tables = tables.value_or(ramp_tables(capacity));
    // The starting tables double as the calibration, which change_mode and
    // restore_color_sync_settings bring back.
    d.calibrated = d.tables;
    offline_.erase(display);
    if (Display* existing = find(display)) {
      *existing = std::move(d);
    } else {
      displays_.push_back(std::move(d));
    }
  }
  if (notify_callbacks) fire(display, kDisplayAddFlag);
}

void SimDisplays::unplug(DisplayId display, bool notify_callbacks) {
  if (notify_callbacks) fire(display, kDisplayBeginConfigurationFlag);
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(displays_, display, &Display::id);
    if (it != displays_.end()) {
      // Kept in offline_ so that display_uuid can still answer; plug drops the entry again. The
      // move has to come before the erase destroys the record.
      offline_[display] = std::move(*it);
      displays_.erase(it);
    }
  }
  if (notify_callbacks) fire(display, kDisplayRemoveFlag);
}

// A mode change throws away tables set since the calibration, between the two notifications. The
// callbacks fire even if the display is unknown.
void SimDisplays::change_mode(DisplayId display) {
  fire(display, kDisplayBeginConfigurationFlag);
  {
    std::lock_guard lock(mutex_);
    if (Display* d = find(display)) d->tables = d->calibrated;
  }
  fire(display, kDisplaySetModeFlag);
}

void SimDisplays::notify(DisplayId display, std::uint32_t flags) {
  fire(display, flags);
}

// Writes straight into the current tables, with no capacity check, no call counted and the
// calibration unchanged.
void SimDisplays::set_tables(DisplayId display, GammaTables tables) {
  std::lock_guard lock(mutex_);
  if (Display* d = find(display)) d->tables = std::move(tables);
}

void SimDisplays::set_failing(DisplayCall call, std::optional<DisplayId> display, CgError error) {
  std::lock_guard lock(mutex_);
  failing_[{call, display}] = error;
}

void SimDisplays::clear_failing() {
  std::lock_guard lock(mutex_);
  failing_.clear();
}

std::optional<GammaTables> SimDisplays::tables(DisplayId display) const {
  std::lock_guard lock(mutex_);
  const Display* d = find(display);
  if (d == nullptr) return std::nullopt;
  return d->tables;
}

std::optional<GammaTables> SimDisplays::calibrated_tables(DisplayId display) const {
  std::lock_guard lock(mutex_);
  const Display* d = find(display);
  if (d == nullptr) return std::nullopt;
  return d->calibrated;
}

// Dark means that every sample of all three channels is exactly 0. Empty tables need their own
// check, because all_of is true for an empty range.
bool SimDisplays::is_dark(DisplayId display) const {
  std::lock_guard lock(mutex_);
  const Display* d = find(display);
  if (d == nullptr || d->tables.red.empty()) return false;
  const auto zero = [](const std::vector<float>& v) {
    return std::ranges::all_of(v, [](float x) { return x == 0.0F; });
  };
  return zero(d->tables.red) && zero(d->tables.green) && zero(d->tables.blue);
}

std::size_t SimDisplays::calls(DisplayCall call) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

std::size_t SimDisplays::set_transfer_calls(DisplayId display) const {
  std::lock_guard lock(mutex_);
  auto it = set_calls_.find(display);
  return it == set_calls_.end() ? 0 : it->second;
}

std::size_t SimDisplays::color_sync_restores() const {
  std::lock_guard lock(mutex_);
  return color_sync_restores_;
}

std::size_t SimDisplays::registered_callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

}  // namespace device_platform
