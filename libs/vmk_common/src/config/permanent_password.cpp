/*
 * Keeps the permanent password as a salted hash and decides whether a stored or a preset password
 * is in force. A new password is hashed with the configuration's salt, encoded, sealed, encoded
 * again and stored behind a version prefix. Password and salt belong together: a salt that changed
 * under a hash would make the right password fail. A stored value, even an invalid one, takes
 * precedence over the preset.
 */
#include "vmk_common/config/permanent_password.hpp"

#include <sodium.h>

#include "vmk_common/base64.hpp"
#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/main_config.hpp"
#include "vmk_common/config/trusted_devices.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/sodium.hpp"

namespace vmk_common::config {
namespace {

constexpr std::string_view kTarget = "vmk_common::config::permanent_password";
// The text to be sealed has "00" plus at most 44 Base64 characters for 32 bytes, 46 in all, so it
// fits well below this limit.
constexpr std::size_t kInnerMaxChars = 128;

// "00" + Base64 of exactly 32 bytes: a hash made with a salt.
std::optional<std::vector<std::uint8_t>> preset_hash(std::string_view password) {
  if (!password.starts_with("00")) return std::nullopt;
  auto hash = base64_decode(password.substr(2));
  if (!hash || hash->size() != 32) return std::nullopt;
  return hash;
}

bool is_usable_preset(const std::pair<std::string, std::string>& preset) {
  const auto& [password, salt] = preset;
  // Without a salt the preset is plain text and any non-empty value will do; with one it must have
  // the form of a hash.
  return !password.empty() && (salt.empty() || preset_hash(password));
}

// Both comparisons run in constant time: a preset is a secret of the custom client.
bool matches_preset(std::string_view password, const std::pair<std::string, std::string>& preset) {
  const auto& [preset_password, preset_salt] = preset;
  if (!preset_salt.empty()) {
    const auto expected = preset_hash(preset_password);
    // A salted preset that is not a well-formed hash matches no password, not even its own text.
    if (!expected) return false;
    const auto hash = hash_permanent_password(password, preset_salt);
    return sodium_memcmp(hash.data(), expected->data(), hash.size()) == 0;
  }
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (password.size() != preset_password.size()) return false;
  return sodium_memcmp(password.data(), preset_password.data(), password.size()) == 0;
}

}  // namespace

// SHA-256 over the password followed by the salt. Stored hashes and salted presets depend on this
// order, so changing it would invalidate them.
std::array<std::uint8_t, 32> hash_permanent_password(std::string_view password, std::string_view salt) {
  ensure_sodium();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

std::string random_text(std::string_view alphabet, std::size_t length) {
  ensure_sodium();
  std::string out(length, '\0');
  for (char& c : out)
    c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  return out;
}

std::string generate_salt() {
  return random_text(kSaltAlphabet, 32);
}

// An empty password clears the stored one. True also covers the cases where nothing had to change;
// false means that changes are disabled or that sealing failed.
bool set_permanent_password(const PermanentPasswordStores& stores, std::string_view password) {
  if (is_disable_change_permanent_password(stores.settings)) return false;
  return stores.config.write([&](Config& c) {
    // Checked under the write lock, so the preset decision and the change cannot interleave with another.
    const auto preset = get_preset_password(stores.settings);
    // With nothing stored the preset already applies, so entering it again needs no storing.
    if (!password.empty() && !preset.first.empty() && matches_preset(password, preset) &&
        c.password.empty()) {
      return true;
    }
    std::string storage;
    if (!password.empty()) {
      // An existing salt is reused, so the salt changes only when there was none.
      if (c.salt.empty()) c.salt = generate_salt();
      const auto hash = hash_permanent_password(password, c.salt);
      const std::string inner = "00" + base64_encode(hash);
      const auto sealed =
          inner.size() <= kInnerMaxChars
              ? stores.sealer.symmetric_crypt(
                    std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()), true)
              : std::nullopt;
      // The old password stays in place when the new one cannot be sealed.
      if (!sealed) {
        VMK_ERROR(kTarget, "Failed to compute permanent password storage; refusing update");
        return false;
      }
      storage = std::string(kPasswordStorageVersion) + base64_encode(*sealed);
    }
    // Clearing a password that is already empty ends here, which leaves the trusted devices alone.
    if (storage == c.password) return true;
    c.password = std::move(storage);
    stores.config.store_config(c);
    // Reached only when the stored value changed, by a new password or by clearing: the trusted
    // devices are then replaced with an empty list.
    stores.trusted_devices.store_trusted_devices({});
    return true;
  });
}

std::pair<std::string, std::string> get_password_storage(MainConfig& config) {
  // Both fields are copied in one read, so the salt is the one that goes with the password.
  return config.read([](const Config& c) { return std::pair{c.password, c.salt}; });
}

bool validate_password_storage(password_security::SecretSealer& sealer, std::string_view storage,
                               bool salt_present) {
  if (storage.empty()) return false;
  // A hash without its salt cannot be checked against an entered password, so it does not count as
  // valid.
  if (decode_hash_storage(sealer, storage)) return salt_present;
  if (storage.size() >= 2 && storage.starts_with(kPasswordStorageVersion) &&
      open_hash_envelope(sealer, storage).second) {
    VMK_ERROR(kTarget, "Permanent password storage looks current but cannot be decoded as a hash");
    return false;
  }
  const auto opened = sealer.decrypt_str_or_original(storage);
  // What is left is plain text or an older form. "hello" passes because it lacks the "00" prefix;
  // a longer text with that prefix passes only if the sealer decrypted it or asks for it to be
  // stored again.
  if (storage.size() == 1 || opened.decrypted || opened.should_store || !storage.starts_with("00"))
    return true;
  VMK_ERROR(kTarget, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

bool has_permanent_password(MainConfig& config, password_security::SecretSealer& sealer,
                            const Settings& settings) {
  const auto [storage, salt] = get_password_storage(config);
  // No fallback to the preset here: a stored value that fails validation means no permanent
  // password.
  if (!storage.empty()) return validate_password_storage(sealer, storage, !salt.empty());
  return has_usable_preset_password(settings);
}

bool has_usable_preset_password(const Settings& settings) {
  return is_usable_preset(get_preset_password(settings));
}

bool is_permanent_password_preset(MainConfig& config, const Settings& settings) {
  return get_password_storage(config).first.empty() && has_usable_preset_password(settings);
}

std::string get_salt(MainConfig& config, password_security::SecretSealer& sealer) {
  std::string salt = config.read([](const Config& c) { return c.salt; });
  if (!salt.empty()) return salt;
  // The first call creates and stores the salt; later calls read it back.
  salt = generate_salt();
  set_salt(config, sealer, salt);
  return salt;
}

void set_salt(MainConfig& config, password_security::SecretSealer& sealer, std::string salt) {
  config.write([&](Config& c) {
    if (c.salt == salt) return;
    const std::string& p = c.password;
    // Three forms count as hashed: one that decodes as a hash, one that starts with "01" and has
    // more after it than its first character, and a "00" text that looks encrypted but does not
    // decrypt.
    const bool hashed = decode_hash_storage(sealer, p) || (p.size() > 1 && p.starts_with("01")) ||
                        (p.starts_with("00") && !sealer.decrypt_str_or_original(p).decrypted &&
                         password_security::looks_encrypted(p));
    if (hashed) {
      // The existing salt went into the hash, so replacing it would lock out the right password.
      // With an empty salt there is nothing to lose, and the new one is stored after a warning.
      if (!c.salt.empty()) {
        VMK_ERROR(kTarget, "Refusing to set salt because permanent password is hashed");
        return;
      }
      VMK_WARN(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
    }
    c.salt = std::move(salt);
    config.store_config(c);
  });
}

}  // namespace vmk_common::config
