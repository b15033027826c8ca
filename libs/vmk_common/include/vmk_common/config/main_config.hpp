// The main record `Config`: its TOML form, its process-wide instance behind the `Config` lock, the
// device ID and the signing key pair with its cache.
//
// Lock order: the `Config` lock before the key-pair cache. Code holding the key-pair cache never takes
// the `Config` lock on its own thread.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vmk_common/config/lazy_record.hpp"
#include "vmk_common/config/password_security.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/config/records.hpp"
#include "vmk_common/config/settings.hpp"

namespace vmk_common::platform {
class HostName;
class NetworkInterfaces;
}  // namespace vmk_common::platform

namespace vmk_common::config {

// The record for people to read, with the password, salt and key pair masked.
std::string debug_string(const Config& record);

// "01" + Base64 of a sealed blob: (opened text, true), else (the text unchanged, false).
std::pair<std::string, bool> open_hash_envelope(password_security::SecretSealer& sealer,
                                                std::string_view text);
// The 32-byte hash of the hashed password storage, or nothing when `text` is not in that form.
std::optional<std::array<std::uint8_t, 32>> decode_hash_storage(password_security::SecretSealer& sealer,
                                                                std::string_view text);
// Checks the permanent-password storage of `record`, opening a legacy sealed clear password in place.
// Returns the problem text when the storage is invalid.
std::optional<std::string> normalize_password_storage(password_security::SecretSealer& sealer,
                                                      Config& record);

class MainConfig : public RecordAccess<Config> {
 public:
  MainConfig(const Paths& paths, Settings& settings, password_security::SecretSealer& sealer,
             platform::HostName& host, platform::NetworkInterfaces& network);
  ~MainConfig();
  MainConfig(const MainConfig&) = delete;
  MainConfig& operator=(const MainConfig&) = delete;

  // The file's record, unchanged.
  Config load_config() const;
  // Seals the secrets in a copy and writes it; the caller holds the write lock.
  void store_config(const Config& record) const;
  std::string encrypt_for_store(std::string_view value, std::string_view stored) const;
  std::optional<std::string> get_auto_id() const;
  std::optional<std::string> get_auto_id_from_mac() const;
  KeyPair get_key_pair();
  // The key-pair cache's public key, filling the cache from the file when it is empty.
  std::optional<std::vector<std::uint8_t>> cached_or_stored_public_key();

  std::string get_id();
  void set_id(std::string id);
  bool get_key_confirmed();
  void set_key_confirmed(bool value);
  Config get_config();
  bool set_config(Config record);

  // read, write and generation come from RecordAccess over the `Config` lock; a write stores with
  // store_config when it changed something.
  std::pair<Config, std::uint64_t> get_config_with_generation() { return copy_with_generation(); }

 private:
  Config init_config();

  const Paths& paths_;
  Settings& settings_;
  password_security::SecretSealer& sealer_;
  platform::HostName& host_;
  platform::NetworkInterfaces& network_;

  std::mutex key_pair_mutex_;  // the key-pair cache
  std::optional<KeyPair> key_pair_cache_;

  std::mutex threads_mutex_;
  std::vector<std::thread> background_;  // key-pair stores; joined when the object goes away
};

}  // namespace vmk_common::config
