// Small shared rules of the rendezvous client and the server API: moving the port of an address text,
// and where the HTTP API server is. Log target of this module: "libkorvane::common".
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vmk_common/config/settings.hpp"

namespace korvane {

// The port of a "host:port" or "[IPv6]:port" text moved by `offset`. A text without a port, a bare IPv6
// address, or a port that is no number above 0 comes back unchanged.
std::string shift_port(std::string_view address, std::int32_t offset);

// A URL as log lines and error texts show it: scheme, host, a non-default port and the path; never the
// user information, the query or the fragment. "<invalid-url>" for a text that is no URL with a host.
std::string url_for_log(std::string_view url);

// The rendezvous server preset for this run; empty unless something sets it.
class DefaultRendezvousServer {
 public:
  std::string get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::string value_;
};

// The value of `key` in the built-in settings, empty when absent.
std::string get_builtin_option(const vmk_common::config::SettingsMap& builtin_settings, std::string_view key);

// The rules that turn the API and rendezvous settings into the API server's base URL.
class ApiServerRules {
 public:
  // The built-in API server and the domain of the built-in public service default to the build values.
  ApiServerRules(const vmk_common::config::SettingsMap& builtin_settings,
                 const DefaultRendezvousServer& default_rendezvous_server);
  ApiServerRules(const vmk_common::config::SettingsMap& builtin_settings,
                 const DefaultRendezvousServer& default_rendezvous_server, std::string builtin_api_server,
                 std::string builtin_service_domain);

  // The API base URL from the "api-server" and "custom-rendezvous-server" values; empty when the device
  // registers with no API server.
  std::string get_api_server_address(std::string_view api_server,
                                     std::string_view custom_rendezvous_server) const;
  std::string custom_rendezvous_server_or_default(std::string_view custom_rendezvous_server) const;
  // True for the built-in service's domain and its subdomains (with or without a scheme or a trailing
  // dot); false for anything that does not parse.
  bool is_builtin_server_host(std::string_view address) const;
  std::string get_builtin_option(std::string_view key) const;

  const std::string& builtin_api_server() const { return builtin_api_server_; }

 private:
  const vmk_common::config::SettingsMap& builtin_settings_;
  const DefaultRendezvousServer& default_rendezvous_server_;
  std::string builtin_api_server_;
  std::string builtin_service_domain_;
};

}  // namespace korvane
