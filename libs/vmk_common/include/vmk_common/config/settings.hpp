// The process-wide settings maps. Each is filled once at start-up and afterwards only read.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vmk_common::config {

class SettingsMap {
 public:
  std::optional<std::string> get(std::string_view key) const {
    std::shared_lock lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    return std::nullopt;
  }
  bool contains(std::string_view key) const {
    std::shared_lock lock(mutex_);
    return map_.find(key) != map_.end();
  }
  void set(std::string key, std::string value) {
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  std::map<std::string, std::string, std::less<>> snapshot() const {
    std::shared_lock lock(mutex_);
    return map_;
  }
  // For callers that hold this map's lock across several reads.
  std::shared_mutex& mutex() const { return mutex_; }
  const std::map<std::string, std::string, std::less<>>& unlocked() const { return map_; }
  std::map<std::string, std::string, std::less<>>& unlocked() { return map_; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string, std::less<>> map_;
};

struct Settings {
  SettingsMap override_settings;          // OverrideSettings
  SettingsMap default_settings;           // DefaultSettings
  SettingsMap override_local_settings;    // OverrideLocalSettings
  SettingsMap default_local_settings;     // DefaultLocalSettings
  SettingsMap override_display_settings;  // OverrideDisplaySettings
  SettingsMap default_display_settings;   // DefaultDisplaySettings
  SettingsMap builtin_settings;           // BuiltinSettings
  SettingsMap hard_settings;              // HardSettings
};

}  // namespace vmk_common::config
