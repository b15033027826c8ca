// Proxy settings and the unlock PIN, both kept in `Config2`.
//
// get_socks holds the `Config2` read lock, then OverrideSettings, then DefaultSettings, all at once;
// set_socks reads the settings maps before it takes the `Config2` write lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vmk_common/config/records.hpp"
#include "vmk_common/config/settings.hpp"

namespace vmk_common::config {

class SecondaryConfig;

// From "proxy-url", "proxy-username" and "proxy-password"; nothing without "proxy-url". The caller
// holds the map's lock.
std::optional<Socks5Server> socks_from_options(const SettingsMap& locked_map);
bool equals_default_setting(const Settings& settings, std::string_view key, std::string_view value);

// The forced proxy, else the stored one, else the preset default.
std::optional<Socks5Server> get_socks(SecondaryConfig& config2, const Settings& settings);
void set_socks(SecondaryConfig& config2, const Settings& settings, std::optional<Socks5Server> socks);

std::string get_unlock_pin(SecondaryConfig& config2, const Settings& settings);
void set_unlock_pin(SecondaryConfig& config2, const Settings& settings, std::string pin);

}  // namespace vmk_common::config
