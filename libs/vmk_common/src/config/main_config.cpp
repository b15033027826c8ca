/*
 * Keeps the main record: the device ID, the permanent password with its salt, the key pair and the
 * confirmation flags. In memory the ID is held in clear, while saving works on a copy in which the
 * ID and password are sealed. The key pair also has a cache with its own mutex, because the sealer
 * may ask for the pair while the record is locked. The locks are therefore taken in one order,
 * record first and key pair second, and a newly generated pair is saved from a background thread
 * to keep to it.
 */
#include "vmk_common/config/main_config.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "vmk_common/base64.hpp"
#include "vmk_common/config/record_file.hpp"
#include "vmk_common/config/record_toml.hpp"
#include "vmk_common/config/toml_writer.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/platform/platform.hpp"
#include "vmk_common/sodium.hpp"
#include "vmk_common/utf8.hpp"

namespace vmk_common::config {
namespace {

constexpr std::string_view kTarget = "vmk_common::config";
constexpr std::size_t kSecretMaxChars = 128;
constexpr int kIdAttempts = 3;

// A number outside 0 to 255 rejects the whole array, since the cast would otherwise turn 256 into
// 0.
std::optional<std::vector<std::uint8_t>> byte_array(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    const auto* n = item.as_integer();
    if (n == nullptr || n->get() < 0 || n->get() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n->get()));
  }
  return out;
}

// Anything but an array of two byte arrays of the Ed25519 sizes counts as no key pair.
KeyPair key_pair_from_toml(const toml::table& table) {
  const auto* array = table.get_as<toml::array>("key_pair");
  if (array == nullptr || array->size() != 2) return {};
  // The secret key comes first and the public key second, the same order record_to_toml writes.
  auto secret = byte_array(*array->get(0));
  auto pub = byte_array(*array->get(1));
  if (!secret || !pub) return {};
  KeyPair pair{SecretBytes(std::span(*secret)), std::move(*pub)};
  // SecretBytes holds its own copy by now, so the plain vector can be wiped. Wiping it earlier
  // would destroy the key before it was copied.
  wipe(secret->data(), secret->size());
  if (!pair.well_formed()) return {};
  return pair;
}

std::map<std::string, bool> flags_from_toml(const toml::table& table, std::string_view key) {
  const auto* sub = table.get_as<toml::table>(key);
  if (sub == nullptr) return {};
  std::map<std::string, bool> out;
  for (const auto& [k, v] : *sub) {
    const auto* flag = v.as_boolean();
    // A single value that is not a boolean discards all the flags, so the keys count as
    // unconfirmed.
    if (flag == nullptr) return {};
    out.emplace(std::string(k.str()), flag->get());
  }
  return out;
}

TomlArray bytes_to_toml(std::span<const std::uint8_t> bytes) {
  TomlArray out;
  out.reserve(bytes.size());
  for (auto b : bytes)
    out.emplace_back(std::int64_t{b});
  return out;
}

}  // namespace

// The clear "id" is still read although record_to_toml does not write it: init_config uses it to
// take over files that hold the ID in clear.
bool record_from_toml(const toml::table& table, Config& out) {
  out.id = toml_text(table, "id").value_or("");
  out.enc_id = toml_text(table, "enc_id").value_or("");
  out.password = toml_text(table, "password").value_or("");
  out.salt = toml_text(table, "salt").value_or("");
  out.key_pair = key_pair_from_toml(table);
  out.key_confirmed = toml_bool(table, "key_confirmed").value_or(false);
  out.keys_confirmed = flags_from_toml(table, "keys_confirmed");
  return true;
}

// Leaves out the clear ID, so only its sealed form in enc_id reaches the file.
std::string record_to_toml(const Config& record) {
  TomlDocument doc;
  doc.set("enc_id", record.enc_id)
      .set("password", record.password)
      .set("salt", record.salt)
      .set("key_pair", TomlArray{bytes_to_toml(record.key_pair.secret_key.span()),
                                 bytes_to_toml(record.key_pair.public_key)})
      .set("key_confirmed", record.key_confirmed);
  auto& flags = doc.table("keys_confirmed");
  for (const auto& [key, value] : record.keys_confirmed)
    flags.set(key, value);
  return doc.render();
}

// Masks the password, salt and key pair, because load_config writes this text to the trace log. A
// new secret field has to be masked here as well.
std::string debug_string(const Config& record) {
  std::string flags;
  for (const auto& [key, value] : record.keys_confirmed) {
    flags += fmt::format("{}{:?}: {}", flags.empty() ? "" : ", ", key, value);
  }
  return fmt::format(
      "Config {{ id: {:?}, enc_id: {:?}, password: \"***\", salt: \"***\", key_pair: \"***\", key_confirmed: "
      "{}, "
      "keys_confirmed: {{{}}} }}",
      record.id, record.enc_id, record.key_confirmed, flags);
}

// Returns the opened text and true, or the text as given and false. A clear password that happens
// to begin with "01" fails to decode or open and so comes back unchanged.
std::pair<std::string, bool> open_hash_envelope(password_security::SecretSealer& sealer,
                                                std::string_view text) {
  if (text.size() >= 3 && text.starts_with("01")) {
    if (const auto blob = base64_decode(text.substr(2))) {
      if (const auto plain = sealer.symmetric_crypt(*blob, false)) {
        return {utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())),
                true};
      }
    }
  }
  return {std::string(text), false};
}

namespace {

// The opened envelope of the hashed storage: "00" + Base64 of exactly 32 bytes.
std::optional<std::array<std::uint8_t, 32>> hash_from_opened(std::string_view opened) {
  if (opened.size() <= 1 || !opened.starts_with("00")) return std::nullopt;
  const auto hash = base64_decode(opened.substr(2));
  if (!hash || hash->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::copy(hash->begin(), hash->end(), out.begin());
  return out;
}

}  // namespace

// Two layers have to match: the outer "01" envelope must open with the sealer, and its content
// must be "00" followed by the Base64 of 32 bytes. Other text gives no value, which store_config
// takes to mean that the password still needs sealing.
std::optional<std::array<std::uint8_t, 32>> decode_hash_storage(password_security::SecretSealer& sealer,
                                                                std::string_view text) {
  if (!text.starts_with("01")) return std::nullopt;
  const auto [opened, ok] = open_hash_envelope(sealer, text);
  if (!ok) return std::nullopt;
  return hash_from_opened(opened);
}

// Returns a problem text if the stored form cannot be used, and no value if it can. A sealed "00"
// password is replaced in the record by its clear text. A hash in an "01" envelope is only checked
// and stays sealed.
std::optional<std::string> normalize_password_storage(password_security::SecretSealer& sealer,
                                                      Config& record) {
  // This refers to the field itself, so its content changes when the opened text is assigned
  // below. The function returns right after that.
  const std::string& p = record.password;
  if (p.size() <= 1) return std::nullopt;
  if (p.starts_with("00")) {
    auto opened = sealer.decrypt_str_or_original(p);
    if (opened.decrypted) {
      record.password = std::move(opened.text);
      return std::nullopt;
    }
    // Text that looks sealed but does not open is a problem. Text that merely begins with "00" is
    // an ordinary clear password and is kept.
    if (!opened.should_store) return "Invalid permanent password encrypted hash storage";
    return std::nullopt;
  }
  const auto [opened, ok] = open_hash_envelope(sealer, p);
  if (!ok) return std::nullopt;
  // A hash cannot be compared with an entered password without the salt it was made with.
  if (record.salt.empty()) return "Permanent password hash storage requires a non-empty salt";
  if (!hash_from_opened(opened)) return "Invalid permanent password encrypted hash storage";
  return std::nullopt;
}

MainConfig::MainConfig(const Paths& paths, Settings& settings, password_security::SecretSealer& sealer,
                       platform::HostName& host, platform::NetworkInterfaces& network)
    : RecordAccess([this] { return init_config(); }),  // the `Config` lock
      paths_(paths),
      settings_(settings),
      sealer_(sealer),
      host_(host),
      network_(network) {}

// The background threads use this object, so each has to finish before the members go away. A
// thread still joinable when the vector is destroyed would end the program.
MainConfig::~MainConfig() {
  std::lock_guard lock(threads_mutex_);
  for (auto& t : background_) {
    if (t.joinable()) t.join();
  }
}

// Reads the file directly, bypassing the record in memory. That lets it run inside init_config and
// store_config, where the record is still being built or already locked.
Config MainConfig::load_config() const {
  Config record = load_record<Config>(paths_, "");
  VMK_TRACE(kTarget, "{}", debug_string(record));
  return record;
}

// Each sealing uses a fresh random nonce, so the same value would give different text every time.
// Reusing the stored text while it still opens to this value keeps the file unchanged. A value of
// more than 128 characters comes back empty.
std::string MainConfig::encrypt_for_store(std::string_view value, std::string_view stored) const {
  const auto opened = sealer_.decrypt_str_or_original(stored);
  if (opened.decrypted && opened.text == value) return std::string(stored);
  return sealer_.encrypt_str_or_original(value, kSecretMaxChars);
}

void MainConfig::store_config(const Config& record) const {
  // The changes below go to a copy, so the caller's record keeps its clear ID and password.
  Config copy = record;
  if (auto problem = normalize_password_storage(sealer_, copy)) {
    VMK_ERROR(kTarget, "Clearing invalid permanent password storage before storing config: {}", *problem);
    // The salt goes together with the password, so neither is left in the file without the other.
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !decode_hash_storage(sealer_, copy.password)) {
    // The file's current password is the one to compare with, because the record in memory may
    // already hold the clear text.
    copy.password = encrypt_for_store(copy.password, load_config().password);
  }
  copy.enc_id = encrypt_for_store(copy.id, record.enc_id);
  copy.id.clear();
  store_record(paths_, copy, "");
}

// Builds the record for the first access, so it must not use read or write, which need the
// finished record. An unusable password is only logged here. It is store_config that removes it
// from the file.
Config MainConfig::init_config() {
  remove_stale_temporaries(paths_.get_config_file_path(""));
  Config record = load_config();
  if (auto problem = normalize_password_storage(sealer_, record)) {
    VMK_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}", *problem);
  }
  auto opened = sealer_.decrypt_str_or_original(record.enc_id);
  if (opened.decrypted) {
    record.id = std::move(opened.text);
  } else if (record.enc_id.empty() && !record.id.empty() &&
             !sealer_.decrypt_str_or_original(record.id).decrypted) {
    // The file held the ID in clear: keep it, and store it sealed from now on.
    store_config(record);
  } else {
    VMK_WARN(kTarget, "ID is invalid, generating new one");
    // Stops at the first ID found. If every attempt fails and the ID stays empty, get_id tries
    // again later.
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
      if (auto id = get_auto_id()) {
        record.id = std::move(*id);
        store_config(record);
        break;
      }
      VMK_ERROR(kTarget, "Failed to generate new id");
    }
  }
  return record;
}

std::optional<std::string> MainConfig::get_auto_id() const {
  if (settings_.builtin_settings.get("allow-hostname-as-id") == "Y") {
    auto name = host_.host_name();
    if (name && (name->size() > 255 || !is_valid_utf8(*name))) {
      // Turning an unusable name into an error lets it share the fallback below with a name that
      // could not be read.
      name = fail(ErrorKind::InvalidData, "host name is not valid UTF-8 of at most 255 bytes");
    }
    if (!name) {
      VMK_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", name.error().text);
      return get_auto_id_from_mac();
    }
    std::string id = std::move(*name);
    for (char& c : id) {
      if (c == ' ') c = '-';
    }
    return id;
  }
  return get_auto_id_from_mac();
}

std::optional<std::string> MainConfig::get_auto_id_from_mac() const {
  const auto list = network_.addresses();
  if (!list) return std::nullopt;
  for (const auto& entry : *list) {
    if (entry.family != platform::InterfaceAddress::Family::Link || entry.address.size() != 6) continue;
    const auto& m = entry.address;
    if (std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; })) continue;
    // Five bits of the third byte and the last three bytes make a 29-bit number, at most
    // 536870911. For an address ending in 21:00:00:05, 0x21 & 0x1F is 1, so the ID is 16777216 + 5
    // = 16777221.
    const std::uint32_t id = (std::uint32_t{m[2]} & 0x1F) << 24 | std::uint32_t{m[3]} << 16 |
                             std::uint32_t{m[4]} << 8 | std::uint32_t{m[5]};
    VMK_INFO(kTarget, "Generated id {}", id);
    return std::to_string(id);
  }
  return std::nullopt;
}

// Looks in the cache, then in the file, and generates a pair only if neither has one. The mutex is
// held throughout, so concurrent first callers get the same pair.
KeyPair MainConfig::get_key_pair() {
  std::lock_guard lock(key_pair_mutex_);
  if (key_pair_cache_) return *key_pair_cache_;
  Config file = load_config();
  KeyPair pair;
  if (!file.key_pair.secret_key.empty()) {
    pair = std::move(file.key_pair);
  } else {
    VMK_INFO(kTarget, "Generated new keypair for id: {}", file.id);
    ensure_sodium();
    pair.secret_key = SecretBytes(crypto_sign_SECRETKEYBYTES);
    pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
    std::lock_guard threads(threads_mutex_);
    // Writing here directly would take the record lock while the key pair mutex is held. A thread
    // saving the record takes them the other way round, through the sealer, and the two could wait
    // for each other forever. The new thread holds neither lock when it starts.
    background_.emplace_back([this, stored = pair] {
      write([&](Config& record) {
        record.key_pair = stored;
        store_config(record);
      });
    });
  }
  key_pair_cache_ = pair;
  return pair;
}

// Looks without generating, because a new pair could not open anything sealed earlier. The sealer
// calls this when its first key does not fit.
std::optional<std::vector<std::uint8_t>> MainConfig::cached_or_stored_public_key() {
  std::lock_guard lock(key_pair_mutex_);
  if (!key_pair_cache_) {
    Config file = load_config();
    if (!file.key_pair.secret_key.empty()) key_pair_cache_ = std::move(file.key_pair);
  }
  if (!key_pair_cache_) return std::nullopt;
  return key_pair_cache_->public_key;
}

std::string MainConfig::get_id() {
  // The read access ends with this statement, so set_id below can take the write access.
  std::string id = read([](const Config& c) { return c.id; });
  if (!id.empty()) return id;
  if (auto generated = get_auto_id()) {
    set_id(*generated);
    return *generated;
  }
  return {};
}

void MainConfig::set_id(std::string id) {
  write([&](Config& c) {
    // An unchanged ID returns before the save, which spares a file write.
    if (c.id == id) return;
    c.id = std::move(id);
    store_config(c);
  });
}

bool MainConfig::get_key_confirmed() {
  return read([](const Config& c) { return c.key_confirmed; });
}

void MainConfig::set_key_confirmed(bool value) {
  write([&](Config& c) {
    if (c.key_confirmed == value) return;
    c.key_confirmed = value;
    // Withdrawing the general confirmation also drops the flags of the individual keys. Setting it
    // to true leaves them as they are.
    if (!value) c.keys_confirmed.clear();
    store_config(c);
  });
}

// Returns a copy, so the caller can work with it after the access has ended. The copy includes the
// clear ID and the secret key.
Config MainConfig::get_config() {
  return read([](const Config& c) { return c; });
}

bool MainConfig::set_config(Config record) {
  // A key pair of the wrong sizes can never sign; it counts as none.
  if (!record.key_pair.well_formed()) record.key_pair = {};
  KeyPair new_pair;
  const bool changed = write([&](Config& c) {
    if (c == record) return false;
    c = std::move(record);
    store_config(c);
    // The pair is copied out so that the cache can be compared after the write access has ended.
    new_pair = c.key_pair;
    return true;
  });
  if (!changed) return false;
  std::lock_guard lock(key_pair_mutex_);
  // A cached pair that differs from the new one is dropped, and the next get_key_pair reads the
  // file again. Without this, callers would go on using the replaced key.
  if (key_pair_cache_ && !(*key_pair_cache_ == new_pair)) {
    key_pair_cache_.reset();
    VMK_INFO(kTarget, "key pair cache invalidated");
  }
  return true;
}

}  // namespace vmk_common::config
