/*
 * Remembers for each host which TLS type worked and whether an invalid certificate was accepted.
 * Both maps share one lock and the key made by url_host, while plain URLs are answered from their
 * scheme and not stored.
 */
#include "vmk_common/net/tls.hpp"

#include <mutex>

#include "vmk_common/config/config2.hpp"

namespace vmk_common {
namespace {

bool is_plain_url(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("http://");
}

}  // namespace

std::string_view tls_type_name(TlsType type) {
  switch (type) {
    case TlsType::Plain:
      return "Plain";
    case TlsType::PlatformTls:
      return "PlatformTls";
    case TlsType::BuiltinTls:
      return "BuiltinTls";
  }
  return "Plain";
}

std::string_view url_host(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url.substr(0, url.find_first_of("/?"));
}

std::optional<TlsType> TlsFallbackMemory::get_cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  std::shared_lock lock(lock_);
  if (auto it = tls_type_cache_.find(url_host(url)); it != tls_type_cache_.end()) return it->second;
  return std::nullopt;
}

// Without the option the answer is a firm false, whatever was stored. Nothing means the option is
// on but this host is unknown.
std::optional<bool> TlsFallbackMemory::get_cached_accept_invalid_cert(std::string_view url) {
  if (options_.get_option("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain_url(url)) return false;
  std::shared_lock lock(lock_);
  if (auto it = accept_invalid_cert_cache_.find(url_host(url)); it != accept_invalid_cert_cache_.end()) {
    return it->second;
  }
  return std::nullopt;
}

// Reads both maps under one lock, so the pair comes from the same set_cached_tls_type call.
CachedTls TlsFallbackMemory::get_cached_tls(std::string_view url) {
  if (is_plain_url(url)) return {TlsType::Plain, false};
  // The option is read before the lock: its lookup takes locks of its own.
  const bool allow_insecure = options_.get_option("allow-insecure-tls-fallback") == "Y";
  const auto host = url_host(url);
  CachedTls out;
  std::shared_lock lock(lock_);
  if (auto it = tls_type_cache_.find(host); it != tls_type_cache_.end()) out.type = it->second;
  if (!allow_insecure) {
    out.accept_invalid_cert = false;
  } else if (auto it = accept_invalid_cert_cache_.find(host); it != accept_invalid_cert_cache_.end()) {
    out.accept_invalid_cert = it->second;
  }
  return out;
}

// accept_invalid is stored even while the option is off, because the getters check the option at
// each read.
void TlsFallbackMemory::set_cached_tls_type(std::string_view url, TlsType type, bool accept_invalid) {
  if (is_plain_url(url)) return;
  const std::string host(url_host(url));
  std::unique_lock lock(lock_);
  tls_type_cache_.insert_or_assign(host, type);
  accept_invalid_cert_cache_.insert_or_assign(host, accept_invalid);
}

void TlsFallbackMemory::reset_tls_cache() {
  std::unique_lock lock(lock_);
  tls_type_cache_.clear();
  accept_invalid_cert_cache_.clear();
}

}  // namespace vmk_common
