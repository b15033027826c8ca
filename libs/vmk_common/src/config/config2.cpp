/*
 * Keeps the Config2 record in memory and in a TOML file, and answers option lookups from it. The
 * first access loads the file through init_config2(), which opens the proxy password and PIN;
 * store_config2() puts their sealed forms back into the text it writes. Setters change the record
 * under the write lock and store it only when something differs. Options are resolved in layers:
 * override settings win over stored options, which win over defaults. last_file_ remembers the
 * sealed texts of the file last read or written, so that a store can usually skip parsing it.
 */
#include "vmk_common/config/config2.hpp"

#include "vmk_common/config/main_config.hpp"
#include "vmk_common/config/password_security.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/config/record_file.hpp"
#include "vmk_common/config/record_toml.hpp"
#include "vmk_common/config/toml_writer.hpp"

namespace vmk_common::config {
namespace {

// A null node or one that is not a string gives "". An array shorter than three therefore leaves
// the later fields empty: ["host:1080"] sets only the proxy.
std::string text_node(const toml::node* node) {
  if (node == nullptr) return {};
  if (const auto* s = node->as_string()) return s->get();
  return {};
}

// `socks` must be a table, or an array of at most three texts in field order; anything else rejects
// the whole file.
bool socks_from_toml(const toml::node& node, Socks5Server& out) {
  if (const auto* table = node.as_table()) {
    out.proxy = toml_text(*table, "proxy").value_or("");
    out.username = toml_text(*table, "username").value_or("");
    out.password = toml_text(*table, "password").value_or("");
    return true;
  }
  if (const auto* array = node.as_array(); array != nullptr && array->size() <= 3) {
    out.proxy = text_node(array->get(0));
    out.username = text_node(array->get(1));
    out.password = text_node(array->get(2));
    return true;
  }
  return false;
}

// A missing key matches no value, not even "".
bool setting_is(const SettingsMap& map, std::string_view key, std::string_view value) {
  const auto v = map.get(key);
  return v && *v == value;
}

// The record's TOML form with the given texts in place of its proxy password and PIN.
std::string config2_toml(const Config2& record, std::string_view socks_password,
                         std::string_view unlock_pin) {
  TomlDocument doc;
  doc.set("rendezvous_server", record.rendezvous_server)
      .set("nat_type", record.nat_type)
      .set("serial", record.serial)
      .set("unlock_pin", unlock_pin)
      .set("trusted_devices", record.trusted_devices);
  if (record.socks) {
    doc.table("socks")
        .set("proxy", record.socks->proxy)
        .set("username", record.socks->username)
        .set("password", socks_password);
  }
  doc.text_table("options", record.options);
  return doc.render();
}

}  // namespace

// Absent fields are set to their defaults instead of keeping what `out` held. Only a malformed
// `socks` fails, and then `out` is partly filled: its options are still the old ones.
bool record_from_toml(const toml::table& table, Config2& out) {
  out.rendezvous_server = toml_text(table, "rendezvous_server").value_or("");
  out.nat_type = toml_i32(table, "nat_type").value_or(0);
  out.serial = toml_i32(table, "serial").value_or(0);
  out.unlock_pin = toml_text(table, "unlock_pin").value_or("");
  out.trusted_devices = toml_text(table, "trusted_devices").value_or("");
  out.socks.reset();
  if (const auto* socks = table.get("socks")) {
    Socks5Server server;
    if (!socks_from_toml(*socks, server)) return false;
    out.socks = std::move(server);
  }
  out.options = toml_text_table(table, "options");
  return true;
}

// Writes both secrets just as the record holds them. store_config2() calls config2_toml() itself
// so that it can pass the sealed texts.
std::string record_to_toml(const Config2& record) {
  return config2_toml(record, record.socks ? record.socks->password : "", record.unlock_pin);
}

// The first layer that has the key wins, even with an empty value: an override of "" hides a
// stored "x". Both settings maps stay share-locked until the return; `stored` is not locked here,
// so the caller must hold whatever lock guards it.
std::optional<std::string> get_option_layered(const SettingsMap& first, const OptionMap& stored,
                                              const SettingsMap& last, std::string_view key) {
  std::shared_lock first_lock(first.mutex());
  std::optional<std::string> hit;
  if (auto it = first.unlocked().find(key); it != first.unlocked().end()) hit = it->second;
  if (!hit) {
    if (auto it = stored.find(std::string(key)); it != stored.end()) hit = it->second;
  }
  std::shared_lock last_lock(last.mutex());
  if (!hit) {
    if (auto it = last.unlocked().find(key); it != last.unlocked().end()) hit = it->second;
  }
  return hit;
}

// An overridden key is refused whatever the value, since the stored one would never be seen. A
// value equal to the default is refused because the default already supplies it.
bool is_option_storable(const SettingsMap& override_map, std::string_view key, const SettingsMap& default_map,
                        std::string_view value) {
  if (override_map.contains(key)) return false;
  return !setting_is(default_map, key, value);
}

// The loader handed to RecordAccess uses members that are initialised after that base, so it must
// not run before construction has finished.
SecondaryConfig::SecondaryConfig(const Paths& paths, Settings& settings,
                                 password_security::SecretSealer& sealer, const MainConfig& main)
    : RecordAccess([this] { return init_config2(); }),  // the `Config2` lock
      paths_(paths),
      settings_(settings),
      sealer_(sealer),
      main_(main) {}

Config2 SecondaryConfig::load_config2() const {
  return load_record<Config2>(paths_, "2");
}

Config2 SecondaryConfig::init_config2() {
  const auto path = paths_.get_config_file_path("2");
  remove_stale_temporaries(path);
  std::optional<FileStamp> stamp;
  Config2 record = read_record_file<Config2>(path, &stamp);
  if (stamp) {
    // Taken before the texts are opened below, because this must hold them exactly as the file
    // does. The store at the end of this function can then reuse them.
    last_file_ = FileSecrets{path, *stamp, record.socks ? record.socks->password : "", record.unlock_pin};
  }
  bool should_store = false;
  if (record.socks) {
    auto opened = sealer_.decrypt_str_or_original(record.socks->password);
    record.socks->password = std::move(opened.text);
    should_store = opened.should_store;
  }
  auto pin = sealer_.decrypt_str_or_original(record.unlock_pin);
  record.unlock_pin = std::move(pin.text);
  // Decided after both texts are opened, so one write covers both.
  should_store = should_store || pin.should_store;
  if (should_store) store_config2(record);
  return record;
}

// Returns the two secrets as the file has them, still sealed. The remembered copy counts only for
// the same path and an unchanged stamp; otherwise the file is read again. The result is a copy, so
// it outlives the reset of last_file_ in store_config2().
SecondaryConfig::FileSecrets SecondaryConfig::file_secrets(const std::filesystem::path& path) const {
  // Parsing the whole file (all options included) for two short texts would be most of a store's cost.
  if (last_file_ && last_file_->path == path && current_file_stamp(path) == last_file_->stamp) {
    return *last_file_;
  }
  const Config2 file = read_record_file<Config2>(path);
  return FileSecrets{path, {}, file.socks ? file.socks->password : "", file.unlock_pin};
}

// The file's present secrets must be fetched before the write replaces them, because
// encrypt_for_store() takes each clear text together with its sealed text from the file. A failed
// write is only logged; the record in memory keeps its change.
void SecondaryConfig::store_config2(const Config2& record) const {
  const auto path = paths_.get_config_file_path("2");
  const FileSecrets file = file_secrets(path);
  // Written with the sealed texts in place of the clear ones, so the record itself (all its options)
  // is not copied.
  std::string socks_password;
  if (record.socks) socks_password = main_.encrypt_for_store(record.socks->password, file.socks_password);
  std::string unlock_pin = main_.encrypt_for_store(record.unlock_pin, file.unlock_pin);
  // Forgotten before writing, so that after a failure the next store reads the file again instead
  // of relying on texts that may not match it.
  last_file_.reset();
  auto written = write_record_text(path, config2_toml(record, socks_password, unlock_pin));
  if (!written) {
    log_store_failure("2", written.error());
    return;
  }
  // Remembered only when the write yields a stamp, since without one a later change to the file
  // could not be noticed.
  if (*written) last_file_ = FileSecrets{path, **written, std::move(socks_password), std::move(unlock_pin)};
}

// Locks the record first, then the override map, then the default map. A key found nowhere and one
// set to "" both return "".
std::string SecondaryConfig::get_option(std::string_view key) {
  return read([&](const Config2& c) {
           return get_option_layered(settings_.override_settings, c.options, settings_.default_settings, key);
         })
      .value_or("");
}

// Goes from the weakest layer to the strongest, so later inserts replace earlier ones: default 1,
// stored 2 and override 3 give 3, the same answer as get_option().
OptionMap SecondaryConfig::get_options() {
  OptionMap out;
  for (auto& [k, v] : settings_.default_settings.snapshot())
    out.insert_or_assign(k, std::move(v));
  read([&](const Config2& c) {
    for (const auto& [k, v] : c.options)
      out.insert_or_assign(k, v);
  });
  for (auto& [k, v] : settings_.override_settings.snapshot())
    out.insert_or_assign(k, std::move(v));
  return out;
}

// An empty or unstorable value removes the stored entry. With a default of "en", setting "en"
// erases a stored "fr" and the default shows through again. Nothing is written when the entry is
// already absent or equal.
void SecondaryConfig::set_option(std::string key, std::string value) {
  const bool storable =
      is_option_storable(settings_.override_settings, key, settings_.default_settings, value);
  write([&](Config2& c) {
    const auto it = c.options.find(key);
    if (!storable || value.empty()) {
      if (it == c.options.end()) return;
      c.options.erase(it);
    } else {
      if (it != c.options.end() && it->second == value) return;
      c.options.insert_or_assign(std::move(key), std::move(value));
    }
    store_config2(c);
  });
}

// Replaces the whole map, so stored keys missing from `options` are dropped. Unstorable entries
// are filtered out before the comparison; otherwise they would make an unchanged map look
// different and cause a write. Unlike in set_option(), an entry with an empty value can stay.
void SecondaryConfig::set_options(OptionMap options) {
  std::erase_if(options, [&](const auto& entry) {
    return !is_option_storable(settings_.override_settings, entry.first, settings_.default_settings,
                               entry.second);
  });
  write([&](Config2& c) {
    if (c.options == options) return;
    c.options = std::move(options);
    store_config2(c);
  });
}

Config2 SecondaryConfig::get_config2() {
  return read([](const Config2& c) { return c; });
}

// Returns false, without touching the file, when the record is equal to the current one.
bool SecondaryConfig::set_config2(Config2 record) {
  return write([&](Config2& c) {
    if (c == record) return false;
    c = std::move(record);
    store_config2(c);
    return true;
  });
}

bool is_register_device(const Settings& settings) {
  return setting_is(settings.builtin_settings, "register-device", "N");
}

bool is_disable_change_permanent_password(const Settings& settings) {
  return setting_is(settings.builtin_settings, "disable-change-permanent-password", "Y");
}

bool is_disable_unlock_pin(const Settings& settings) {
  return setting_is(settings.builtin_settings, "disable-unlock-pin", "Y");
}

// One lock spans both lookups, so the password and salt come from the same state of the map. A
// missing entry gives "".
std::pair<std::string, std::string> get_preset_password(const Settings& settings) {
  std::shared_lock lock(settings.hard_settings.mutex());
  const auto& map = settings.hard_settings.unlocked();
  const auto value = [&](std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };
  return {value("password"), value("salt")};
}

std::string UiOptionsCache::ui_options_cache_lookup(std::string_view key) {
  // Only the first lookup loads the options; later ones do not ask config2_ again. They are
  // fetched before mutex_ is taken, so the configuration locks are never acquired under it. If
  // loading throws, call_once lets the next lookup retry.
  std::call_once(once_, [this] {
    auto options = config2_.get_options();
    std::lock_guard lock(mutex_);
    options_ = std::move(options);
  });
  std::lock_guard lock(mutex_);
  auto it = options_.find(std::string(key));
  return it == options_.end() ? std::string() : it->second;
}

}  // namespace vmk_common::config
