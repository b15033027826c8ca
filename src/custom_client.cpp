/*
 * Applies a signed customisation file to the application's name and settings.
 * load_custom_client_config first seeds the built-in server defaults, then looks for the file
 * relative to the executable and passes its trimmed text on. apply_custom_client_config decodes
 * it, verifies the signature and parses the JSON before it changes anything, so a failure in those
 * steps is logged and leaves the seeded defaults in force. The members are then spread over the
 * name, the default and override maps, and the hard settings.
 */
#include "custom_client.hpp"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "vmk_common/base64.hpp"
#include "vmk_common/config/keys.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/sodium.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane {
namespace {

using vmk_common::config::SettingsMap;
using Json = vmk_common::json::Value;
using JsonType = vmk_common::json::Type;

constexpr std::string_view kTarget = "libkorvane::common";

std::string replaced(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

// Each list indexed by its keys in dash form, leading back to the key as the list spells it.
template <std::size_t N>
std::map<std::string, std::string_view, std::less<>> dash_index(const std::array<std::string_view, N>& keys) {
  // A list key "a_b" is indexed as "a-b" and leads back to "a_b". If two keys of a list share one
  // dash form, emplace keeps the first.
  std::map<std::string, std::string_view, std::less<>> index;
  for (auto key : keys)
    index.emplace(replaced(key, '_', '-'), key);
  return index;
}

struct KeyIndexes {
  std::map<std::string, std::string_view, std::less<>> display =
      dash_index(vmk_common::config::KeysPeerDisplay);
  std::map<std::string, std::string_view, std::less<>> local =
      dash_index(vmk_common::config::KeysLocalSettings);
  std::map<std::string, std::string_view, std::less<>> host = dash_index(vmk_common::config::KeysSettings);
  std::map<std::string, std::string_view, std::less<>> builtin =
      dash_index(vmk_common::config::KeysBuiltinSettings);
};

// The members of an object by name, in ascending byte order of the names; of a name given twice,
// the later member.
std::map<std::string_view, Json> members_by_name(Json object) {
  // The names are views, not copies, so the map must not outlive the parsed document.
  // insert_or_assign is what lets the later of two equal names win.
  std::map<std::string_view, Json> members;
  for (Json m : object.children())
    members.insert_or_assign(m.key(), m);
  return members;
}

// Writes each string member of one settings section into the map whose key list knows it. The
// caller's flag picks between the default and override maps.
void normalize_setting_key(vmk_common::config::Settings& maps, Json settings, const KeyIndexes& indexes,
                           bool is_override) {
  SettingsMap& display = is_override ? maps.override_display_settings : maps.default_display_settings;
  SettingsMap& local = is_override ? maps.override_local_settings : maps.default_local_settings;
  SettingsMap& host = is_override ? maps.override_settings : maps.default_settings;
  // There is a single built-in map, so the default and override sections both write to it; the
  // override section is applied second and wins.
  SettingsMap& builtin = maps.builtin_settings;
  // All four maps stay locked for the whole pass, which is why put can use unlocked(). Code that
  // locks several of them must keep this order, or two threads could block each other.
  std::unique_lock display_lock(display.mutex());
  std::unique_lock local_lock(local.mutex());
  std::unique_lock host_lock(host.mutex());
  std::unique_lock builtin_lock(builtin.mutex());
  if (settings.type() != JsonType::Object) return;
  for (const auto& [name, value] : members_by_name(settings)) {
    if (value.type() != JsonType::String) continue;
    const std::string_view text = value.string();
    const auto put = [&](SettingsMap& map, std::string_view key) {
      map.unlocked().insert_or_assign(std::string(key), std::string(text));
    };
    // The lists are tried in a fixed order and the first match takes the value, stored under the
    // list's own spelling. The name is looked up as written, so one with an underscore matches no
    // dash-form index and goes to the last branch.
    if (auto it = indexes.display.find(name); it != indexes.display.end()) {
      put(display, it->second);
    } else if (auto it = indexes.local.find(name); it != indexes.local.end()) {
      put(local, it->second);
    } else if (auto it = indexes.host.find(name); it != indexes.host.end()) {
      put(host, it->second);
    } else if (auto it = indexes.builtin.find(name); it != indexes.builtin.end()) {
      put(builtin, it->second);
    } else {
      // An unlisted name goes into all four maps in both spellings, so a reader finds it under
      // either. For example, "x-y_z" is stored as "x_y_z" and "x-y-z".
      const std::string dash = replaced(name, '_', '-');
      const std::string underscore = replaced(dash, '-', '_');
      for (SettingsMap* map : {&display, &local, &host, &builtin}) {
        put(*map, underscore);
        put(*map, dash);
      }
    }
  }
}

// Uses try_emplace, so a default that is already set keeps its value.
void seed_builtin_defaults(vmk_common::config::Settings& settings) {
  const std::string host(vmk_common::build::rendezvous_server);
  const std::pair<std::string, std::string> defaults[] = {
      {"custom-rendezvous-server", host},
      {"relay-server", host + ":21117"},
      {"api-server", "https://" + host},
      {"key", std::string(vmk_common::build::rs_pub_key)},
  };
  auto& map = settings.default_settings;
  std::unique_lock lock(map.mutex());
  for (const auto& [key, value] : defaults)
    map.unlocked().try_emplace(key, value);
}

}  // namespace

void load_custom_client_config(const CustomClientTargets& targets, std::string_view verification_key) {
  // Must come first: the early returns below then still leave the defaults in place, and the
  // file's own values can replace them.
  seed_builtin_defaults(targets.settings);
  const auto exe = targets.executable.current_exe();
  if (!exe || !exe->has_parent_path()) return;
  const auto path = exe->parent_path() / "../Resources" / "custom.txt";
  std::error_code ec;
  // The overload with an error code returns false instead of throwing. Having no file is the
  // ordinary case and is not logged.
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string content = buffer.str();
  if (!in || !vmk_common::is_valid_utf8(content)) {
    VMK_ERROR(kTarget, "Failed to read custom client config");
    return;
  }
  // Trimming removes such things as a final newline before the text reaches the base64 decoder.
  apply_custom_client_config(targets, vmk_common::trim_unicode_whitespace(content), verification_key);
}

void apply_custom_client_config(const CustomClientTargets& targets, std::string_view content,
                                std::string_view verification_key) {
  const auto signed_message = vmk_common::base64_decode(content);
  if (!signed_message) {
    VMK_ERROR(kTarget, "Failed to decode custom client config");
    return;
  }
  const auto key = vmk_common::base64_decode(verification_key);
  // crypto_sign_open takes the key as a bare pointer with no length, so a shorter key would be
  // read past its end.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    VMK_ERROR(kTarget, "Failed to parse public key of custom client");
    return;
  }
  vmk_common::ensure_sodium();
  // The signed form is the signature followed by the message, so a buffer of the full input size
  // has room for the message.
  std::string message(signed_message->size(), '\0');
  unsigned long long message_len = 0;
  // The length is checked first, so input too short to hold a signature never reaches the library
  // call.
  if (signed_message->size() < crypto_sign_BYTES ||
      crypto_sign_open(reinterpret_cast<unsigned char*>(message.data()), &message_len, signed_message->data(),
                       signed_message->size(), key->data()) != 0) {
    VMK_ERROR(kTarget, "Failed to dec custom client config");
    return;
  }
  // Cuts the buffer to the verified text: 100 signed bytes carry a 64-byte signature and leave 36.
  message.resize(message_len);

  const auto doc = vmk_common::json::Document::parse(message);
  if (!doc || doc->root().type() != JsonType::Object) {
    VMK_ERROR(kTarget, "Failed to parse custom client config");
    return;
  }
  // The entries refer into doc, which therefore has to stay alive until the last loop is done.
  auto config = members_by_name(doc->root());

  if (auto it = config.find("app-name"); it != config.end()) {
    if (it->second.type() == JsonType::String)
      targets.names.set_application_name(std::string(it->second.string()));
    // Erased whatever its type, so an "app-name" that is not a string is ignored and does not end
    // up among the hard settings.
    config.erase(it);
  }
  const KeyIndexes indexes;
  if (auto it = config.find("default-settings"); it != config.end()) {
    normalize_setting_key(targets.settings, it->second, indexes, false);
    config.erase(it);
  }
  if (auto it = config.find("override-settings"); it != config.end()) {
    normalize_setting_key(targets.settings, it->second, indexes, true);
    config.erase(it);
  }
  // The named sections are gone by now, so this loop sees only the remaining members. Those that
  // are not strings are skipped without a log line.
  for (const auto& [name, value] : config) {
    if (value.type() == JsonType::String)
      targets.settings.hard_settings.set(std::string(name), std::string(value.string()));
  }
}

}  // namespace korvane
