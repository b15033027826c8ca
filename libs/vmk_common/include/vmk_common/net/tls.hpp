// The TLS fallback memory: per host, which TLS flavour last worked and whether that connection had to
// accept an invalid server certificate. Connecting code starts with what worked last time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vmk_common {

namespace config {
class SecondaryConfig;
}

enum class TlsType : std::uint8_t { Plain = 0, PlatformTls = 1, BuiltinTls = 2 };

std::string_view tls_type_name(TlsType type);

// The host key of a URL: after the first "://", after the last "@", up to the first "/" or "?". The
// port and the letter case stay as written.
std::string_view url_host(std::string_view url);

// What a connection to one host starts with: both answers of one moment.
struct CachedTls {
  std::optional<TlsType> type;
  std::optional<bool> accept_invalid_cert;
  bool operator==(const CachedTls&) const = default;
};

class TlsFallbackMemory {
 public:
  // `options` gives "allow-insecure-tls-fallback".
  explicit TlsFallbackMemory(config::SecondaryConfig& options) : options_(options) {}

  // Plain for "ws://" and "http://" URLs; else the remembered flavour, if any.
  std::optional<TlsType> get_cached_tls_type(std::string_view url);
  // False while "allow-insecure-tls-fallback" is not "Y" and for plain URLs; else the remembered flag, if
  // any.
  std::optional<bool> get_cached_accept_invalid_cert(std::string_view url);
  // Both lookups at once, never the flavour of one store with the flag of another.
  CachedTls get_cached_tls(std::string_view url);
  void set_cached_tls_type(std::string_view url, TlsType type, bool accept_invalid);
  // Forgets every host.
  void reset_tls_cache();

 private:
  config::SecondaryConfig& options_;
  // One lock over both maps, so that a store or a reset changes a host's flavour and flag together.
  // Nothing else is called while it is held.
  std::shared_mutex lock_;
  std::map<std::string, TlsType, std::less<>> tls_type_cache_;
  std::map<std::string, bool, std::less<>> accept_invalid_cert_cache_;
};

}  // namespace vmk_common
