// Privacy mode as the message handler reaches it: implementations registered by key, one of them
// current, each recording which connection owns privacy mode. The macOS implementation turns the
// displays dark and blocks input through MacSetPrivacyMode.
//
// Lock order: the current implementation, then the registry, then (inside MacSetPrivacyMode) the
// display lock. Every implementation operation runs with the current-implementation lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "privacy_mode_state.hpp"
#include "vmk_common/error.hpp"

namespace korvane {

inline constexpr std::string_view kPrivacyOccupied = "Privacy occupied by another one.";
inline constexpr std::string_view kPrivacyTurnOnFailed = "Failed to turn on privacy mode";
inline constexpr std::string_view kPrivacyTurnOffFailed = "Failed to turn off privacy mode";
inline constexpr std::string_view kPrivacyNotOwner =
    "Failed to turn off privacy mode that belongs to someone else.";

inline constexpr std::string_view DEFAULT_PRIVACY_MODE_IMPL = "privacy_mode_impl_macos";
inline constexpr std::string_view SUPPORTED_PRIVACY_MODE_IMPLS[] = {"privacy_mode_impl_macos"};

// Destroying an implementation releases it.
class PrivacyModeBackend {
 public:
  virtual ~PrivacyModeBackend() = default;
  // Whether turning on completes later rather than in the call.
  virtual bool is_async_privacy_mode() const = 0;
  virtual vmk_common::Result<void> init() = 0;
  virtual void privacy_clear() = 0;
  virtual vmk_common::Result<bool> privacy_turn_on(std::int32_t conn_id) = 0;
  virtual vmk_common::Result<void> privacy_turn_off(std::int32_t conn_id, PrivacyModeState state) = 0;
  virtual std::int32_t privacy_owner_conn_id() const = 0;
  virtual std::string privacy_impl_key() const = 0;
  virtual vmk_common::Result<bool> privacy_check_on_owner(std::int32_t conn_id) = 0;
  virtual vmk_common::Result<void> privacy_check_off_owner(std::int32_t conn_id) = 0;
};

// Turns the machine's privacy mode on (true) or off (false); true when that state holds afterwards.
using PrivacySetter = std::function<bool(bool on)>;

class MacPrivacyMode final : public PrivacyModeBackend {
 public:
  MacPrivacyMode(std::string impl_key, PrivacySetter set_privacy_mode);
  // Turns privacy mode off.
  ~MacPrivacyMode() override;

  bool is_async_privacy_mode() const override { return false; }
  vmk_common::Result<void> init() override { return {}; }
  void privacy_clear() override;
  vmk_common::Result<bool> privacy_turn_on(std::int32_t conn_id) override;
  vmk_common::Result<void> privacy_turn_off(std::int32_t conn_id, PrivacyModeState state) override;
  std::int32_t privacy_owner_conn_id() const override { return owner_conn_id_; }
  std::string privacy_impl_key() const override { return impl_key_; }
  vmk_common::Result<bool> privacy_check_on_owner(std::int32_t conn_id) override;
  vmk_common::Result<void> privacy_check_off_owner(std::int32_t conn_id) override;

 private:
  std::string impl_key_;
  std::int32_t owner_conn_id_ = 0;  // 0: no owner
  PrivacySetter set_privacy_mode_;
};

using PrivacyModeImplConstructor = std::function<std::unique_ptr<PrivacyModeBackend>(const std::string& key)>;
using PrivacyModeRegistry = std::map<std::string, PrivacyModeImplConstructor, std::less<>>;

// The one entry "privacy_mode_impl_macos", built over `set_privacy_mode`.
PrivacyModeRegistry register_privacy_mode_impls(PrivacySetter set_privacy_mode);
std::unique_ptr<PrivacyModeBackend> new_mac_privacy_mode(const std::string& key,
                                                         PrivacySetter set_privacy_mode);

class PrivacyModes {
 public:
  // `configured_key` gives option "privacy-mode-impl-key" from the options snapshot, read once.
  PrivacyModes(PrivacyModeRegistry registry, std::function<std::string()> configured_key);

  // Nothing without a current implementation, else its turn-off.
  std::optional<vmk_common::Result<void>> turn_off_current_privacy_mode(std::int32_t conn_id,
                                                                        PrivacyModeState state);
  // A registered key other than the current one replaces (and so releases) the current implementation;
  // the same key or an unknown one changes nothing.
  void switch_privacy_mode_impl(std::string_view key);
  // Runs `f` on the current implementation (null when there is none) under its lock.
  void with_current(const std::function<void(PrivacyModeBackend*)>& f);

 private:
  void init_current_privacy_mode();

  std::once_flag init_once_;
  std::function<std::string()> configured_key_;
  std::mutex current_mutex_;  // CURRENT_PRIVACY_MODE
  std::unique_ptr<PrivacyModeBackend> current_;
  std::mutex registry_mutex_;  // PRIVACY_MODE_REGISTRY
  PrivacyModeRegistry registry_;
};

}  // namespace korvane
