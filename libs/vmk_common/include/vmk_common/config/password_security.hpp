// Sealing of stored secrets with the machine-bound key: "00" + Base64 of a versioned secretbox blob.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/secret.hpp"

namespace vmk_common::platform {
class Clock;
class MachineIdentity;
class UserAccounts;
}  // namespace vmk_common::platform
namespace vmk_common::config {
class MainConfig;
class SecondaryConfig;
}  // namespace vmk_common::config

namespace vmk_common::password_security {

inline constexpr std::string_view kStoredSecretVersion = "00";  // StoredSecretVersion

struct Opened {
  std::string text;
  bool decrypted = false;
  bool should_store = false;
};

// "00" followed by strict Base64 of at least 16 bytes.
bool looks_encrypted(std::string_view text);

// The 32-byte secretbox key from key material: cut to 32 bytes, or padded with zeros.
SecretBytes key_from_material(std::span<const std::uint8_t> material);

class SecretSealer {
 public:
  // `config` holds the key pair whose public key stands in for an unreadable machine identifier.
  SecretSealer(platform::MachineIdentity& machine, platform::UserAccounts& users, platform::Clock& clock,
               config::MainConfig& config)
      : machine_(machine), users_(users), clock_(clock), config_(config) {}

  // The sealed text of `text`; "" for an empty text or one of more than `max_chars` characters; an
  // already sealed text unchanged.
  std::string encrypt_str_or_original(std::string_view text, std::size_t max_chars);
  Opened decrypt_str_or_original(std::string_view text);
  // Seals (`encrypt` true) or opens one blob; nothing when it does not open.
  std::optional<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> data, bool encrypt);
  // The machine identifier's bytes, or the signing key pair's public key when it cannot be read.
  SecretBytes get_machine_key_material();

 private:
  void warm_machine_uid();
  std::optional<std::string> cached_uid();
  void cache_uid(std::string uid);
  std::optional<std::vector<std::uint8_t>> open_with(std::span<const std::uint8_t> data,
                                                     const SecretBytes& key);

  platform::MachineIdentity& machine_;
  platform::UserAccounts& users_;
  platform::Clock& clock_;
  config::MainConfig& config_;
  std::once_flag warm_once_;
  std::mutex uid_mutex_;
  std::optional<std::string> uid_;  // set once, never changed
  std::atomic<unsigned> failures_logged_{0};
};

// The temporary password: random, in memory only, created on first use.
class TemporaryPassword {
 public:
  explicit TemporaryPassword(config::SecondaryConfig& options) : options_(options) {}
  void update_temporary_password();
  std::string get_temporary_password();

 private:
  config::SecondaryConfig& options_;
  std::shared_mutex lock_;
  std::optional<std::string> value_;
};

// A new value: "temporary-password-length" 10 or 8 characters, else 6; digits only when
// "allow-numeric-one-time-password" is "Y", else the salt alphabet.
std::string generate_temporary_password(config::SecondaryConfig& options);

// "approve-mode" is "password", "verification-method" is "use-permanent-password" and "allow-hide-cm" is "Y".
bool can_hide_cm(config::SecondaryConfig& options);

}  // namespace vmk_common::password_security
