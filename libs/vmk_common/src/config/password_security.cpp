/*
 * Seals stored secrets with libsodium's secretbox and hands out temporary passwords. The key comes
 * from the machine uid, which is looked up with retries on first use and then cached. If it cannot
 * be read, the public key from the main config takes its place, and opening therefore tries both
 * keys. Sealed text is a version prefix followed by the Base64 of version byte, nonce and box.
 * Temporary passwords live in memory only and are made on demand from the current options.
 */
#include "vmk_common/config/password_security.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "vmk_common/base64.hpp"
#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/main_config.hpp"
#include "vmk_common/config/permanent_password.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/sodium.hpp"
#include "vmk_common/utf8.hpp"

namespace vmk_common::password_security {
namespace {

constexpr std::string_view kTarget = "vmk_common::password_security";
constexpr std::string_view kRootTarget = "vmk_common";
constexpr std::uint8_t kBlobVersion = 0x01;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;
constexpr unsigned kMaxUidFailureLogs = 30;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::vector<std::uint8_t>> secretbox_open(std::span<const std::uint8_t> boxed,
                                                        const std::uint8_t* nonce, const SecretBytes& key) {
  // The check keeps the subtraction below from wrapping on input shorter than the authentication
  // tag.
  if (boxed.size() < kMacBytes) return std::nullopt;
  std::vector<std::uint8_t> plain(boxed.size() - kMacBytes);
  if (crypto_secretbox_open_easy(plain.data(), boxed.data(), boxed.size(), nonce, key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace

// Judges by form alone: prefix, valid Base64 and at least 16 decoded bytes. No key is tried, so a
// true result does not mean the text can be opened.
bool looks_encrypted(std::string_view text) {
  if (text.size() < 3 || !text.starts_with(kStoredSecretVersion)) return false;
  const auto decoded = base64_decode(text.substr(2));
  return decoded && decoded->size() >= 16;
}

// Uses at most the first 32 bytes, the key size of secretbox. Two longer materials that differ
// only after that give the same key.
SecretBytes key_from_material(std::span<const std::uint8_t> material) {
  SecretBytes key(crypto_secretbox_KEYBYTES);
  std::copy_n(material.begin(), std::min(material.size(), key.size()), key.data());
  return key;
}

// Empty text stays empty, text that already looks sealed comes back unchanged, and text with more
// than max_chars characters gives an empty result. A caller that must tell these apart has to
// check the input first.
std::string SecretSealer::encrypt_str_or_original(std::string_view text, std::size_t max_chars) {
  if (text.empty()) return {};
  if (looks_encrypted(text)) {
    VMK_ERROR(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (utf8_char_count(text) > max_chars) return {};
  const auto sealed = symmetric_crypt(bytes_of(text), true);
  // Sealing always returns a value, so the result is used without a check.
  return std::string(kStoredSecretVersion) + base64_encode(*sealed);
}

Opened SecretSealer::decrypt_str_or_original(std::string_view text) {
  if (text.size() >= 3 && text.starts_with(kStoredSecretVersion)) {
    if (const auto blob = base64_decode(text.substr(2))) {
      if (const auto plain = symmetric_crypt(*blob, false)) {
        return Opened{
            utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())), true,
            false};
      }
    }
  }
  if (text.empty()) return Opened{};
  // The last value tells apart the two ways of not opening: true for clear text that still needs
  // sealing, false for text that looks sealed but fits no key.
  return Opened{std::string(text), false, !looks_encrypted(text)};
}

std::optional<std::vector<std::uint8_t>> SecretSealer::open_with(std::span<const std::uint8_t> data,
                                                                 const SecretBytes& key) {
  // A match on the version byte is no proof, since an unversioned blob can begin with the same
  // byte by chance. A failed attempt therefore falls through to the older form.
  if (data.size() >= 1 + kNonceBytes + kMacBytes && data[0] == kBlobVersion) {
    if (auto plain = secretbox_open(data.subspan(1 + kNonceBytes), data.data() + 1, key)) return plain;
  }
  // Blobs of older releases: no version byte, all-zero nonce.
  const std::uint8_t zero_nonce[kNonceBytes] = {};
  return secretbox_open(data, zero_nonce, key);
}

std::optional<std::vector<std::uint8_t>> SecretSealer::symmetric_crypt(std::span<const std::uint8_t> data,
                                                                       bool encrypt) {
  ensure_sodium();
  const SecretBytes material = get_machine_key_material();
  const SecretBytes key = key_from_material(material.span());

  if (encrypt) {
    // The layout is 1 version byte, 24 bytes of nonce, then the box with its 16-byte tag, so 5
    // bytes of text become 46.
    std::vector<std::uint8_t> out(1 + kNonceBytes + kMacBytes + data.size());
    out[0] = kBlobVersion;
    randombytes_buf(out.data() + 1, kNonceBytes);
    crypto_secretbox_easy(out.data() + 1 + kNonceBytes, data.data(), data.size(), out.data() + 1, key.data());
    return out;
  }

  if (auto plain = open_with(data, key)) return plain;

  // Values sealed while the machine identifier could not be read used the public key instead.
  const auto public_key = config_.cached_or_stored_public_key();
  if (!public_key) return std::nullopt;
  // If the material already was the public key, the attempt above used this very key, and a second
  // one would fail the same way.
  if (public_key->size() == material.size() &&
      std::equal(public_key->begin(), public_key->end(), material.data())) {
    return std::nullopt;
  }
  const SecretBytes second = key_from_material(*public_key);
  return open_with(data, second);
}

std::optional<std::string> SecretSealer::cached_uid() {
  std::lock_guard lock(uid_mutex_);
  return uid_;
}

void SecretSealer::cache_uid(std::string uid) {
  std::lock_guard lock(uid_mutex_);
  // The first uid wins, so the key stays the same for the life of this object.
  if (!uid_) uid_ = std::move(uid);
}

void SecretSealer::warm_machine_uid() {
  const std::string user = users_.effective_user_name().value_or("Unknown");
  // Each failure is followed by a pause of 50 ms, so the whole wait is at least 800 ms for root
  // and 400 ms for other users.
  const int attempts = user == "root" ? 16 : 8;
  for (int i = 0; i < attempts; ++i) {
    auto uid = machine_.machine_uid();
    if (uid) {
      cache_uid(std::move(*uid));
      return;
    }
    VMK_ERROR(kRootTarget, "Failed to get machine uid in macOS retry #{}: {}", i, uid.error().text);
    clock_.sleep_for(std::chrono::milliseconds(50));
  }
}

// The retries run once, and callers arriving meanwhile wait for them. If they fail, each later
// call makes a single attempt before turning to the public key.
SecretBytes SecretSealer::get_machine_key_material() {
  std::call_once(warm_once_, [this] { warm_machine_uid(); });
  if (auto uid = cached_uid()) return SecretBytes(bytes_of(*uid));
  auto uid = machine_.machine_uid();
  if (uid) {
    cache_uid(*uid);
    // Reads the cache back instead of using its own value, because another thread may have stored
    // one first.
    return SecretBytes(bytes_of(*cached_uid()));
  }
  unsigned seen = failures_logged_.load();
  // Counts up to 30 and no further. A failed exchange reloads seen, and a successful one leaves
  // the old number in it: the call that moves 29 to 30 still logs, and the next one reads 30 and
  // stays silent.
  while (seen < kMaxUidFailureLogs && !failures_logged_.compare_exchange_weak(seen, seen + 1)) {
  }
  if (seen < kMaxUidFailureLogs) VMK_ERROR(kRootTarget, "Failed to get machine uid: {}", uid.error().text);
  const auto pair = config_.get_key_pair();
  return SecretBytes(std::span(pair.public_key));
}

std::string generate_temporary_password(config::SecondaryConfig& options) {
  const std::string length_option = options.get_option("temporary-password-length");
  // Lengths other than "8" and "10", including an unset option, give 6 characters.
  const std::size_t length = length_option == "10" ? 10 : length_option == "8" ? 8 : 6;
  const bool numeric = options.get_option("allow-numeric-one-time-password") == "Y";
  return config::random_text(numeric ? std::string_view("0123456789") : config::kSaltAlphabet, length);
}

void TemporaryPassword::update_temporary_password() {
  // The password is made before the lock is taken, so readers do not wait while the options are
  // read.
  std::string fresh = generate_temporary_password(options_);
  std::unique_lock lock(lock_);
  value_ = std::move(fresh);
}

std::string TemporaryPassword::get_temporary_password() {
  {
    std::shared_lock lock(lock_);
    if (value_) return *value_;
  }
  std::string first = generate_temporary_password(options_);
  std::unique_lock lock(lock_);
  // Another thread may have set a password between the two locks. Checking again keeps that one,
  // so all callers see the same password.
  if (!value_) value_ = std::move(first);
  return *value_;
}

// The permanent password must be the only way in: approval by password alone and verification by
// the permanent one, besides the option itself.
bool can_hide_cm(config::SecondaryConfig& options) {
  return options.get_option("approve-mode") == "password" &&
         options.get_option("verification-method") == "use-permanent-password" &&
         options.get_option("allow-hide-cm") == "Y";
}

}  // namespace vmk_common::password_security
