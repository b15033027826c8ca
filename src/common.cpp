/*
 * Turns the API and rendezvous settings into the base URL of the HTTP API server.
 * get_api_server_address takes the first source that is present: the API setting, then the
 * rendezvous address with its port moved by shift_port, then the built-in address, and tidies the
 * result. is_builtin_server_host judges whether an address belongs to the built-in service, and
 * url_for_log stands apart and builds text for log lines.
 */
#include "common.hpp"

#include <charconv>
#include <regex>
#include <vector>

#include "vmk_common/build_values.hpp"
#include "vmk_common/config/config2.hpp"
#include "vmk_common/net/url.hpp"

namespace korvane {

namespace {

constexpr std::string_view kApiPortSuffix = ":21114";

// A text without the separator gives one piece and neighbouring separators give empty ones, so two
// pieces mean exactly one separator. The pieces are views into `text`. `sep` must not be empty, or
// the search would never advance.
std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// A signed 32-bit decimal number, with an optional sign.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars reads a minus but no plus, so the plus is dropped here. The second test keeps "+-5"
  // from passing as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "first" + separator + (port + offset) when the split gives exactly two parts and a port above 0.
std::string with_moved_port(std::string_view text, std::string_view sep, std::int32_t offset) {
  // "[::1]:21116" split at "]:" gives "[::1" and "21116"; with an offset of -2 they are joined
  // again as "[::1]:21114".
  const auto parts = split_all(text, sep);
  if (parts.size() != 2) return std::string(text);
  const auto port = parse_i32(parts[1]);
  if (!port || *port <= 0) return std::string(text);
  // Summed in 64 bits: a large positive offset must not wrap.
  const std::int64_t moved = static_cast<std::int64_t>(*port) + offset;
  return std::string(parts[0]).append(sep).append(std::to_string(moved));
}

}  // namespace

std::string shift_port(std::string_view address, std::int32_t offset) {
  // A bare IPv6 literal, or one in brackets followed by a port. The bracketed form also takes
  // compressed addresses that begin with "::" ("[::1]:21116"), which a group-first pattern would miss.
  static const std::regex bare_ipv6(R"(^([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}$)");
  static const std::regex bracketed_ipv6(R"(^\[[a-fA-F0-9.]*:[a-fA-F0-9:.]*\]:\d+$)");
  // Tested before the split at ":", because a bracketed address is full of colons and would give
  // more than two pieces there, leaving its port unmoved.
  if (std::regex_match(address.begin(), address.end(), bracketed_ipv6))
    return with_moved_port(address, "]:", offset);
  if (std::regex_match(address.begin(), address.end(), bare_ipv6)) return std::string(address);
  if (address.find(':') == std::string_view::npos) return std::string(address);
  return with_moved_port(address, ":", offset);
}

std::string url_for_log(std::string_view url) {
  const auto parsed = vmk_common::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return "<invalid-url>";
  std::string out = parsed->scheme() + "://" + *parsed->host();
  if (parsed->port()) out += ":" + std::to_string(*parsed->port());
  return out + parsed->path();
}

std::string get_builtin_option(const vmk_common::config::SettingsMap& builtin_settings,
                               std::string_view key) {
  return builtin_settings.get(key).value_or(std::string());
}

ApiServerRules::ApiServerRules(const vmk_common::config::SettingsMap& builtin_settings,
                               const DefaultRendezvousServer& default_rendezvous_server)
    : ApiServerRules(builtin_settings, default_rendezvous_server, std::string(vmk_common::build::api_server),
                     std::string(vmk_common::build::service_domain)) {}

// Both references are stored as references, so the settings and the default server must outlive
// this object.
ApiServerRules::ApiServerRules(const vmk_common::config::SettingsMap& builtin_settings,
                               const DefaultRendezvousServer& default_rendezvous_server,
                               std::string builtin_api_server, std::string builtin_service_domain)
    : builtin_settings_(builtin_settings),
      default_rendezvous_server_(default_rendezvous_server),
      builtin_api_server_(std::move(builtin_api_server)),
      builtin_service_domain_(std::move(builtin_service_domain)) {}

// The namespace is spelled out because the plain name would find this member, which hides the free
// function.
std::string ApiServerRules::get_builtin_option(std::string_view key) const {
  return korvane::get_builtin_option(builtin_settings_, key);
}

std::string ApiServerRules::custom_rendezvous_server_or_default(
    std::string_view custom_rendezvous_server) const {
  if (!custom_rendezvous_server.empty()) return std::string(custom_rendezvous_server);
  return default_rendezvous_server_.get();
}

std::string ApiServerRules::get_api_server_address(std::string_view api_server,
                                                   std::string_view custom_rendezvous_server) const {
  if (get_builtin_option("register-device") == "N") return {};
  std::string result;
  if (!api_server.empty()) {
    result = api_server;
  } else if (auto rendezvous = custom_rendezvous_server_or_default(custom_rendezvous_server);
             !rendezvous.empty()) {
    // A bare IPv6 literal gets brackets, so the port appended below stays apart from the address.
    if (vmk_common::Url::parse("http://[" + rendezvous + "]").has_value())
      rendezvous = "[" + rendezvous + "]";
    const auto moved = shift_port(rendezvous, -2);
    result = moved != rendezvous ? "http://" + moved : "http://" + rendezvous + std::string(kApiPortSuffix);
  } else {
    result = builtin_api_server_;
  }
  if (result.ends_with('/')) result.pop_back();
  if (result.size() > 5 && result.starts_with("https") && result.ends_with(kApiPortSuffix) &&
      get_builtin_option("allow-https-21114") != "Y") {
    for (auto at = result.find(kApiPortSuffix); at != std::string::npos; at = result.find(kApiPortSuffix, at))
      result.erase(at, kApiPortSuffix.size());
  }
  return result;
}

bool ApiServerRules::is_builtin_server_host(std::string_view address) const {
  auto url = vmk_common::Url::parse(address);
  if (!url || !url->host() || url->host()->empty())
    url = vmk_common::Url::parse("http://" + std::string(address));
  if (!url || !url->host() || url->host()->empty()) return false;
  std::string_view host = *url->host();
  if (host.ends_with('.')) host.remove_suffix(1);
  if (builtin_service_domain_.empty()) return false;
  // A subdomain needs a dot right before the domain: for "example.com", "api.example.com" matches
  // and "notexample.com" does not. The size test comes first so that the index cannot drop below
  // zero.
  return host == builtin_service_domain_ ||
         (host.size() > builtin_service_domain_.size() && host.ends_with(builtin_service_domain_) &&
          host[host.size() - builtin_service_domain_.size() - 1] == '.');
}

}  // namespace korvane
