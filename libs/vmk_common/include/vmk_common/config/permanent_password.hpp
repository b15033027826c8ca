// The permanent password: kept in `Config` as "01" + a sealed blob of "00" + Base64(SHA-256(password +
// salt)), with the salt in clear. A custom-client file may preset a password.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vmk_common::password_security {
class SecretSealer;
}

namespace vmk_common::config {

class MainConfig;
class TrustedDevices;
struct Settings;

inline constexpr std::string_view kPasswordStorageVersion = "01";  // PasswordStorageVersion
// Digits 2 to 9 and the lower-case letters without l and o.
inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

std::array<std::uint8_t, 32> hash_permanent_password(std::string_view password, std::string_view salt);
// `length` characters drawn uniformly and independently from `alphabet` with a secure generator.
std::string random_text(std::string_view alphabet, std::size_t length);
std::string generate_salt();

// What a change of the permanent password reads and writes: the preset and the switch in the settings,
// the record, the sealer of the stored hash, and the trusted devices it forgets.
struct PermanentPasswordStores {
  const Settings& settings;
  MainConfig& config;
  password_security::SecretSealer& sealer;
  TrustedDevices& trusted_devices;
};

// False when changing the password is switched off or the storage cannot be built.
bool set_permanent_password(const PermanentPasswordStores& stores, std::string_view password);
std::pair<std::string, std::string> get_password_storage(MainConfig& config);
bool validate_password_storage(password_security::SecretSealer& sealer, std::string_view storage,
                               bool salt_present);
bool has_permanent_password(MainConfig& config, password_security::SecretSealer& sealer,
                            const Settings& settings);
bool has_usable_preset_password(const Settings& settings);
bool is_permanent_password_preset(MainConfig& config, const Settings& settings);
std::string get_salt(MainConfig& config, password_security::SecretSealer& sealer);
void set_salt(MainConfig& config, password_security::SecretSealer& sealer, std::string salt);

}  // namespace vmk_common::config
