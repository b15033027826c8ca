#include "custom_client.hpp"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vmk_common/base64.hpp"
#include "vmk_common/config/keys.hpp"
#include "vmk_common/log.hpp"
#include "vmk_common/sodium.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane {
namespace {

using vmk_common::config::SettingsMap;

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

void normalize_setting_key(vmk_common::Context& context, const nlohmann::json& settings,
                           const KeyIndexes& indexes, bool is_override) {
  auto& maps = context.settings;
  SettingsMap& display = is_override ? maps.override_display_settings : maps.default_display_settings;
  SettingsMap& local = is_override ? maps.override_local_settings : maps.default_local_settings;
  SettingsMap& host = is_override ? maps.override_settings : maps.default_settings;
  SettingsMap& builtin = maps.builtin_settings;
  std::unique_lock display_lock(display.mutex());
  std::unique_lock local_lock(local.mutex());
  std::unique_lock host_lock(host.mutex());
  std::unique_lock builtin_lock(builtin.mutex());
  if (!settings.is_object()) return;
  // nlohmann's object is a std::map: members come in ascending byte order of their names.
  for (const auto& [name, value] : settings.items()) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    const auto put = [&](SettingsMap& map, std::string_view key) {
      map.unlocked().insert_or_assign(std::string(key), text);
    };
    if (auto it = indexes.display.find(name); it != indexes.display.end()) {
      put(display, it->second);
    } else if (auto it = indexes.local.find(name); it != indexes.local.end()) {
      put(local, it->second);
    } else if (auto it = indexes.host.find(name); it != indexes.host.end()) {
      put(host, it->second);
    } else if (auto it = indexes.builtin.find(name); it != indexes.builtin.end()) {
      put(builtin, it->second);
    } else {
      const std::string dash = replaced(name, '_', '-');
      const std::string underscore = replaced(dash, '-', '_');
      for (SettingsMap* map : {&display, &local, &host, &builtin}) {
        put(*map, underscore);
        put(*map, dash);
      }
    }
  }
}

void seed_builtin_defaults(vmk_common::Context& context) {
  const std::string host(vmk_common::build::rendezvous_server);
  const std::pair<std::string, std::string> defaults[] = {
      {"custom-rendezvous-server", host},
      {"relay-server", host + ":21117"},
      {"api-server", "https://" + host},
      {"key", std::string(vmk_common::build::rs_pub_key)},
  };
  auto& map = context.settings.default_settings;
  std::unique_lock lock(map.mutex());
  for (const auto& [key, value] : defaults)
    map.unlocked().try_emplace(key, value);
}

}  // namespace

void load_custom_client_config(vmk_common::Context& context, std::string_view verification_key) {
  seed_builtin_defaults(context);
  const auto exe = context.platform.executable->current_exe();
  if (!exe || !exe->has_parent_path()) return;
  const auto path = exe->parent_path() / "../Resources" / "custom.txt";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string content = buffer.str();
  if (!in || !vmk_common::is_valid_utf8(content)) {
    VMK_ERROR(kTarget, "Failed to read custom client config");
    return;
  }
  apply_custom_client_config(context, vmk_common::trim_unicode_whitespace(content), verification_key);
}

void apply_custom_client_config(vmk_common::Context& context, std::string_view content,
                                std::string_view verification_key) {
  const auto signed_message = vmk_common::base64_decode(content);
  if (!signed_message) {
    VMK_ERROR(kTarget, "Failed to decode custom client config");
    return;
  }
  const auto key = vmk_common::base64_decode(verification_key);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    VMK_ERROR(kTarget, "Failed to parse public key of custom client");
    return;
  }
  vmk_common::ensure_sodium();
  std::string message(signed_message->size(), '\0');
  unsigned long long message_len = 0;
  if (signed_message->size() < crypto_sign_BYTES ||
      crypto_sign_open(reinterpret_cast<unsigned char*>(message.data()), &message_len, signed_message->data(),
                       signed_message->size(), key->data()) != 0) {
    VMK_ERROR(kTarget, "Failed to dec custom client config");
    return;
  }
  message.resize(message_len);

  nlohmann::json config;
  try {
    config = nlohmann::json::parse(message);
  } catch (const nlohmann::json::exception&) {
  }
  if (!config.is_object()) {
    VMK_ERROR(kTarget, "Failed to parse custom client config");
    return;
  }

  if (auto it = config.find("app-name"); it != config.end()) {
    if (it->is_string()) context.names.set_application_name(it->get<std::string>());
    config.erase(it);
  }
  const KeyIndexes indexes;
  if (auto it = config.find("default-settings"); it != config.end()) {
    normalize_setting_key(context, *it, indexes, false);
    config.erase(it);
  }
  if (auto it = config.find("override-settings"); it != config.end()) {
    normalize_setting_key(context, *it, indexes, true);
    config.erase(it);
  }
  for (const auto& [name, value] : config.items()) {
    if (value.is_string()) context.settings.hard_settings.set(name, value.get<std::string>());
  }
}

}  // namespace korvane
