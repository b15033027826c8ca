#include "vmk_common/config/socks.hpp"

#include "vmk_common/config/config2.hpp"

namespace vmk_common::config {

std::optional<Socks5Server> socks_from_options(const SettingsMap& locked_map) {
  const auto& map = locked_map.unlocked();
  const auto url = map.find("proxy-url");
  if (url == map.end()) return std::nullopt;
  const auto value = [&](std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, value("proxy-username"), value("proxy-password")};
}

bool equals_default_setting(const Settings& settings, std::string_view key, std::string_view value) {
  const auto v = settings.default_settings.get(key);
  return v && *v == value;
}

// In the order of every option lookup: `Config2`, then the override map, then the default map. Holding
// the override map while waiting for `Config2` would close a cycle with a lookup that holds `Config2`
// and waits for the override map behind a queued writer of it.
std::optional<Socks5Server> get_socks(SecondaryConfig& config2, const Settings& settings) {
  return config2.read([&](const Config2& c) {
    std::shared_lock override_lock(settings.override_settings.mutex());
    auto forced = socks_from_options(settings.override_settings);
    std::shared_lock default_lock(settings.default_settings.mutex());
    auto preset = socks_from_options(settings.default_settings);
    if (forced) return forced;
    if (c.socks) return c.socks;
    return preset;
  });
}

void set_socks(SecondaryConfig& config2, const Settings& settings, std::optional<Socks5Server> socks) {
  if (settings.override_settings.contains("proxy-url")) return;  // a forced proxy stays
  // Compared before the write lock is taken: no settings map is locked while a record's write lock is
  // held, so a reader holding the map can never wait behind this store.
  const bool is_preset = socks && equals_default_setting(settings, "proxy-url", socks->proxy) &&
                         equals_default_setting(settings, "proxy-username", socks->username) &&
                         equals_default_setting(settings, "proxy-password", socks->password);
  config2.write([&](Config2& c) {
    if (c.socks) {
      if (socks && *socks == *c.socks) return;
    } else {
      if (!socks) return;
      if (is_preset) return;  // the preset default needs no storing
    }
    c.socks = std::move(socks);
    config2.store_config2(c);
  });
}

std::string get_unlock_pin(SecondaryConfig& config2, const Settings& settings) {
  if (is_disable_unlock_pin(settings)) return {};
  return config2.read([](const Config2& c) { return c.unlock_pin; });
}

void set_unlock_pin(SecondaryConfig& config2, const Settings& settings, std::string pin) {
  if (is_disable_unlock_pin(settings)) return;
  config2.write([&](Config2& c) {
    if (c.unlock_pin == pin) return;
    c.unlock_pin = std::move(pin);
    config2.store_config2(c);
  });
}

}  // namespace vmk_common::config
