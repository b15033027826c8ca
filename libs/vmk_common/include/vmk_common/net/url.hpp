// The one URL parser of the system: the WHATWG URL Standard for absolute URLs, as proxy, ICE server,
// WebSocket and HTTP URLs use them. Special schemes (http, https, ws, wss, ftp) get a normalised domain
// or IP host and their default port dropped; every other scheme keeps an opaque host. Outside this
// parser: relative references (there is no base URL), "file:" URLs, and international domain names (a
// host that is not ASCII after percent-decoding fails with "invalid international domain name").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/error.hpp"

namespace vmk_common {

enum class UrlError : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  UnsupportedFileUrl,
};

// The display text, such as "invalid port number".
std::string_view url_error_text(UrlError error);
// The name, such as "InvalidPort".
std::string_view url_error_name(UrlError error);

enum class UrlHostKind : std::uint8_t { Domain, Opaque, Ipv4, Ipv6, Empty };

class Url {
 public:
  static Expected<Url, UrlError> parse(std::string_view input);

  // The serialised URL.
  const std::string& href() const { return href_; }
  // Lower case, without the ":".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  // Percent-encoded, as in the serialised URL.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (an IPv6 address in brackets), or nothing for a URL without authority.
  const std::optional<std::string>& host() const { return host_; }
  UrlHostKind host_kind() const { return host_kind_; }
  // The host as a resolver takes it: an IPv6 address without its brackets.
  std::string host_for_lookup() const;
  // Nothing when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialised path ("/a/b"), or the opaque path of a URL such as "mailto:x".
  std::string path() const;
  // Without "?" and "#"; nothing when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  UrlHostKind host_kind_ = UrlHostKind::Empty;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> special_scheme_default_port(std::string_view scheme);

// "%XY" sequences to bytes; anything else stays as it is.
std::string percent_decode(std::string_view text);

// Dotted IPv4 and compressed IPv6 forms of the parser ("[...]" not included).
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace vmk_common
