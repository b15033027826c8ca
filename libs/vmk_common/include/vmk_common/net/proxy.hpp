// Proxies: the configured proxy URL as a ProxyClient, and byte streams to a target through an HTTP
// proxy (CONNECT), an HTTPS proxy (CONNECT inside TLS, with the TLS flavour chain and the fallback
// memory) or a SOCKS5 proxy. Log target: "vmk_common::proxy". No log line carries credentials.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vmk_common/config/records.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/net/byte_stream.hpp"
#include "vmk_common/net/host_resolver.hpp"
#include "vmk_common/net/tcp.hpp"
#include "vmk_common/net/tls.hpp"
#include "vmk_common/net/url.hpp"

namespace vmk_common {

struct ProxyAuth {
  std::string username;
  std::string password;
  bool operator==(const ProxyAuth&) const = default;
};

struct HttpProxy {
  std::string host;  // host, and ":" port when the URL names a non-default port
  std::optional<ProxyAuth> auth;
};
struct HttpsProxy {
  std::string host;
  std::optional<ProxyAuth> auth;
};
struct Socks5Proxy {
  TcpEndpoint addr;  // resolved when the client is built
  std::optional<ProxyAuth> auth;
};
using ProxyScheme = std::variant<HttpProxy, HttpsProxy, Socks5Proxy>;

struct ProxyClient {
  ProxyScheme scheme;
  std::uint64_t timeout_ms = 0;  // each connect and handshake step
};

// Errors of the CONNECT reply-head parser.
enum class HttpParseError : std::uint8_t {
  Token,
  Version,
  Status,
  HeaderName,
  HeaderValue,
  NewLine,
  TooManyHeaders
};
std::string_view http_parse_error_text(HttpParseError error);

class ProxyError {
 public:
  enum class Kind : std::uint8_t {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    PlatformTlsError,
  };

  static ProxyError io_error(Error error);
  static ProxyError target_parse_error(std::string text);
  static ProxyError http_parse_error(HttpParseError error);
  static ProxyError maximum_response_header_length_exceeded(std::uint64_t read);
  static ProxyError end_of_file();
  static ProxyError url_bad_scheme(std::string text);
  static ProxyError url_parse_scheme(UrlError error);
  static ProxyError no_http_code();
  static ProxyError http_code_200(std::uint16_t code);
  static ProxyError address_resolution_failed(std::string text);
  static ProxyError platform_tls_error(Error error);

  Kind kind() const { return kind_; }
  // "The HTTP code is not equal 200: 407" and the like.
  std::string display() const;
  // "HttpCode200(407)" and the like.
  std::string debug() const;
  // As a general error that keeps the display text.
  Error to_error() const;

 private:
  explicit ProxyError(Kind kind) : kind_(kind) {}
  Kind kind_;
  Error error_;
  std::string text_;
  std::uint64_t number_ = 0;
  HttpParseError http_ = HttpParseError::Token;
  UrlError url_ = UrlError::EmptyHost;
};

// What a proxy step fails with: a ProxyError, or a general error (a deadline, the operating system, the
// SOCKS5 handshake).
struct ProxyFailure {
  std::variant<Error, ProxyError> value;
  ProxyFailure(Error e) : value(std::move(e)) {}       // NOLINT: implicit on purpose
  ProxyFailure(ProxyError e) : value(std::move(e)) {}  // NOLINT
  std::string display() const;
  std::string debug() const;
  Error to_error() const;
};
template <class T>
using ProxyResult = Expected<T, ProxyFailure>;

// Proxy settings whose proxy text is empty mean a direct connection.
bool uses_proxy(const std::optional<config::Socks5Server>& settings);

// A SOCKS5 proxy's host is resolved here, through `resolve` (the system resolver when empty), without
// blocking the runtime's thread.
boost::asio::awaitable<Expected<ProxyClient, ProxyError>> proxy_from_url(std::string url,
                                                                         std::uint64_t timeout_ms,
                                                                         HostResolver resolve = {});
void proxy_set_basic_auth(ProxyClient& client, std::string username, std::string password);
// host ":" port of the proxy.
std::string proxy_target_address(const ProxyClient& client);
// `host` is a domain as given, a dotted IPv4 address or a bracketed IPv6 address.
std::string http_connect_request(const ProxyClient& client, std::string_view host, std::uint16_t port);

// "host", "host:port", "[v6]" or "[v6]:port"; an unreadable or missing port takes `default_port`.
// Resolved asynchronously through `resolve` (the system resolver when empty); the first address of the
// answer.
boost::asio::awaitable<Expected<TcpEndpoint, ProxyError>> resolve_host_port(std::string host,
                                                                            std::uint16_t default_port,
                                                                            HostResolver resolve = {});

// The tunnel target: an IP socket address, or a domain name of at most 255 bytes with a port.
struct TargetAddress {
  std::optional<TcpEndpoint> ip;
  std::string domain;
  std::uint16_t port = 0;
};
Expected<TargetAddress, ProxyError> parse_target_address(std::string_view target);

// The status code of a complete CONNECT reply head (status line, at most 16 header fields, empty
// line); nothing when the head holds no status line.
Expected<std::optional<std::uint16_t>, HttpParseError> parse_connect_reply_head(std::string_view head);
// The longest reply head read before giving up.
inline constexpr std::size_t kMaxConnectReplyHead = 4096;

// The CONNECT exchange over any byte stream. Bytes after the reply head stay in the stream's buffer.
boost::asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> http_connect_tunnel(
    std::unique_ptr<ByteStream> stream, TargetAddress target, ProxyClient client);

// How many bytes the SOCKS5 CONNECT reply starting with these five has in all, or why it is refused.
Result<std::size_t> socks5_reply_size(std::span<const std::uint8_t, 5> head);
// The SOCKS5 handshake (RFC 1928, with the RFC 1929 login when `auth` is given). A domain target is
// sent unresolved.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> socks5_connect(std::unique_ptr<ByteStream> stream,
                                                                           TargetAddress target,
                                                                           std::optional<ProxyAuth> auth);

struct ProxiedStream {
  std::unique_ptr<ByteStream> stream;
  TcpEndpoint local_addr;  // the local end of the connection to the proxy server
};

// A stream to `target` ("host:port") through the proxy. `memory` is the process-wide TLS fallback
// memory (it outlives every connection); an HTTP(S) proxy's host is looked up through `resolve`.
boost::asio::awaitable<Result<ProxiedStream>> proxy_connect(ProxyClient client, std::string target,
                                                            std::optional<TcpEndpoint> local,
                                                            TlsFallbackMemory* memory,
                                                            HostResolver resolve = {});

// The word that names a flavour in fallback warnings.
std::string_view tls_flavour_word(TlsType type);

}  // namespace vmk_common
