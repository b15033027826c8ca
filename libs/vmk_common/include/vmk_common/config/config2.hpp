// The secondary record `Config2`: its TOML form, its process-wide instance behind the `Config2` lock,
// and the layered option lookup over it.
//
// Lock order of an option read: the `Config2` read lock, then OverrideSettings, then DefaultSettings.
// No settings-map lock is taken while the `Config2` write lock is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vmk_common/config/file_stamp.hpp"
#include "vmk_common/config/lazy_record.hpp"
#include "vmk_common/config/records.hpp"
#include "vmk_common/config/settings.hpp"

namespace vmk_common::password_security {
class SecretSealer;
}

namespace vmk_common::config {

class MainConfig;
class Paths;

using OptionMap = std::map<std::string, std::string>;

// The first hit in `first`, then `stored`, then `last`.
std::optional<std::string> get_option_layered(const SettingsMap& first, const OptionMap& stored,
                                              const SettingsMap& last, std::string_view key);
// False for an overridden key, or for a value equal to the key's default.
bool is_option_storable(const SettingsMap& override_map, std::string_view key, const SettingsMap& default_map,
                        std::string_view value);

class SecondaryConfig : public RecordAccess<Config2> {
 public:
  // `main` seals this record's secrets as it seals its own.
  SecondaryConfig(const Paths& paths, Settings& settings, password_security::SecretSealer& sealer,
                  const MainConfig& main);

  Config2 load_config2() const;
  // Writes the record with its secrets sealed, leaving the record itself as it is; the caller holds the
  // write lock. An unchanged secret keeps the file's sealed text; the file is read for it only when it is
  // not as this process last loaded or stored it.
  void store_config2(const Config2& record) const;

  std::string get_option(std::string_view key);
  OptionMap get_options();
  void set_option(std::string key, std::string value);
  void set_options(OptionMap options);
  Config2 get_config2();
  bool set_config2(Config2 record);

  // read, write and generation come from RecordAccess over the `Config2` lock.
  std::pair<Config2, std::uint64_t> get_config2_with_generation() { return copy_with_generation(); }

 private:
  // The sealed secrets of one version of the file.
  struct FileSecrets {
    std::filesystem::path path;
    FileStamp stamp;
    std::string socks_password;  // empty when the file has no proxy
    std::string unlock_pin;
  };

  Config2 init_config2();
  // The sealed secrets the file at `path` holds now.
  FileSecrets file_secrets(const std::filesystem::path& path) const;

  const Paths& paths_;
  Settings& settings_;
  password_security::SecretSealer& sealer_;
  const MainConfig& main_;
  // The file as this process's last load or store of it left it; nothing after a failed load or store.
  // Used only under the `Config2` write lock or the initialisation guard.
  mutable std::optional<FileSecrets> last_file_;
};

// Readers of BuiltinSettings.
bool is_register_device(const Settings& settings);
bool is_disable_change_permanent_password(const Settings& settings);
bool is_disable_unlock_pin(const Settings& settings);
// ("password", "salt") of HardSettings, each empty when absent.
std::pair<std::string, std::string> get_preset_password(const Settings& settings);

// A copy of every option taken at first use and never refreshed.
class UiOptionsCache {
 public:
  explicit UiOptionsCache(SecondaryConfig& config2) : config2_(config2) {}
  std::string ui_options_cache_lookup(std::string_view key);
  std::string ui_options_cache_access(std::string key) { return ui_options_cache_lookup(key); }

 private:
  SecondaryConfig& config2_;
  std::once_flag once_;
  std::mutex mutex_;
  OptionMap options_;
};

}  // namespace vmk_common::config
