// Client configurations of the two TLS flavours, and the TLS session over an open TCP connection.
// Log target of this module: "vmk_common::verifier".
//
// Built-in TLS: TLS 1.2 and 1.3; trust in the built-in anchors (the Mozilla root set, taken at build
// time) plus the system roots ("SSL_CERT_FILE" / "SSL_CERT_DIR" replace the system roots when set);
// chain, validity and name constraints checked, and the server name matched against the subject
// alternative names only.
// Platform TLS: the system's OpenSSL defaults (TLS 1.0 and up, the system roots).
// Either flavour accepts any server certificate when built with accept-invalid.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/byte_stream.hpp"
#include "vmk_common/net/tcp.hpp"

struct ssl_ctx_st;

namespace vmk_common {

class TlsClientConfig {
 public:
  struct Impl;
  explicit TlsClientConfig(std::unique_ptr<Impl> impl);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  bool verifies_server() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh configuration of the built-in TLS client. Fails only when no trust anchor could be loaded.
Result<std::shared_ptr<TlsClientConfig>> build_builtin_tls_config(bool accept_invalid);
// The system's TLS client with its defaults.
Result<std::shared_ptr<TlsClientConfig>> build_platform_tls_config(bool accept_invalid);

// Gives another OpenSSL client context (such as the HTTP client's) this configuration's trust store.
void share_trust_store(const TlsClientConfig& config, ssl_ctx_st* target);

// The number of built-in trust anchors.
std::size_t builtin_trust_anchor_count();

// True for an IPv4 or IPv6 literal (no brackets).
bool is_ip_literal(std::string_view host);
// A host name of letters, digits, "-" and "_" labels, at most 253 bytes, labels of 1 to 63 bytes.
bool is_valid_dns_name(std::string_view host);

// Runs the client handshake over `socket`, checking the certificate against `server_name` (a DNS name
// or an IP literal) unless the configuration accepts any certificate. SNI carries DNS names only.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> tls_client_handshake(
    TcpSocket socket, std::shared_ptr<TlsClientConfig> config, std::string server_name);

}  // namespace vmk_common
