/*
 * Opens a byte stream to a target through an HTTP, HTTPS or SOCKS5 proxy. A URL becomes a
 * `ProxyClient`, then `proxy_connect` finds the proxy's address, opens TCP and runs the scheme's
 * handshake, returning a stream whose next bytes belong to the target. An HTTPS proxy may take
 * several TLS attempts, and the kind that worked is stored in a `TlsFallbackMemory` for later
 * calls. Handshake steps own the stream and hand it back only on success, so a failure or timeout
 * closes the connection. Inner errors stay `ProxyError` or `ProxyFailure` until `proxy_connect`
 * flattens them to `Error`.
 */
#include "vmk_common/net/proxy.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

#include "vmk_common/base64.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/deadline.hpp"
#include "vmk_common/net/verifier.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "vmk_common::proxy";

// Escapes only quotes and backslashes: the text a"b becomes "a\"b". Control characters pass
// through unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string error_debug(const Error& e) {
  // Doubled braces are how fmt prints a single literal brace.
  return fmt::format("Error {{ kind: {}, text: {} }}", error_kind_name(e.kind), quoted(e.text));
}

// Bare enumerator names for `debug()`; `http_parse_error_text` holds the wording for `display()`.
// The return after the switch covers a value outside the enumerators.
std::string_view http_parse_error_name(HttpParseError e) {
  switch (e) {
    case HttpParseError::Token:
      return "Token";
    case HttpParseError::Version:
      return "Version";
    case HttpParseError::Status:
      return "Status";
    case HttpParseError::HeaderName:
      return "HeaderName";
    case HttpParseError::HeaderValue:
      return "HeaderValue";
    case HttpParseError::NewLine:
      return "NewLine";
    case HttpParseError::TooManyHeaders:
      return "TooManyHeaders";
  }
  return "Token";
}

// A decimal 16-bit port with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // `from_chars` does not accept a plus sign, so one is removed first. A second one, as in "++80",
  // fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Digits alone can still be too large: "70000" gives an out-of-range error here, while "00080"
  // is simply 80.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// Host and optional port text of "host[:port]", with an IPv6 host in brackets.
std::pair<std::string_view, std::optional<std::string_view>> split_host_port_text(std::string_view text) {
  // Both parts are views into `text`, which must outlive them. "[::1]:8080" gives "::1" and
  // "8080"; "[::1]" gives no port. Text with an opening bracket but no closing one is split like a
  // plain name.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close != std::string_view::npos) {
      const auto host = text.substr(1, close - 1);
      const auto rest = text.substr(close + 1);
      if (rest.starts_with(':')) return {host, rest.substr(1)};
      return {host, std::nullopt};
    }
  }
  // Without brackets the first colon ends the host, so "proxy.example:3128" gives "proxy.example"
  // and "3128".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// "host:port" for a lookup; an IPv6 host (brackets removed) gets them back.
std::string lookup_target(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Hands `f` a mutable reference to the credentials of whichever scheme is held. It compiles only
// while every alternative of `ProxyScheme` has an `auth` member.
template <class F>
auto with_auth(ProxyScheme& scheme, F&& f) {
  return std::visit([&](auto& s) { return f(s.auth); }, scheme);
}

// Identifies the proxy in log lines and errors without its user information.
std::string without_credentials(const Url& url) {
  const std::string& href = url.href();
  if (href.find('@') == std::string::npos) return href;
  return url.scheme() + ":***@" + href.substr(href.rfind('@') + 1);
}

// IPv6 gets its brackets here because `http_connect_request` appends ":port" directly to this
// text.
std::string host_text(const TargetAddress& target) {
  if (!target.ip) return target.domain;
  if (target.ip->address().is_v6()) return "[" + target.ip->address().to_string() + "]";
  return target.ip->address().to_string();
}

// A target with an IP address keeps its port inside the endpoint; the separate `port` field counts
// only for a domain name.
std::uint16_t target_port(const TargetAddress& target) {
  return target.ip ? target.ip->port() : target.port;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The TLS server name of an HTTPS proxy: its host without the port (an IPv6 address without brackets).
std::string proxy_tls_server_name(std::string_view host) {
  return std::string(split_host_port_text(host).first);
}

// Must not be called for a SOCKS5 client, which has no host text: `std::get` would throw. Callers
// rule that scheme out first.
const std::string& proxy_host(const ProxyClient& client) {
  if (const auto* http = std::get_if<HttpProxy>(&client.scheme)) return http->host;
  return std::get<HttpsProxy>(client.scheme).host;
}

const std::optional<ProxyAuth>& proxy_auth(const ProxyClient& client) {
  // The explicit return type matters: a plain lambda would return a copy, and the reference handed
  // out would dangle.
  return std::visit([](const auto& s) -> const std::optional<ProxyAuth>& { return s.auth; }, client.scheme);
}

// The socket is a by-value parameter, so the coroutine frame owns it for as long as the connect is
// pending.
asio::awaitable<Result<TcpSocket>> connect_socket(TcpSocket socket, TcpEndpoint peer) {
  boost::system::error_code ec;
  co_await socket.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(error_from_asio(ec));
  co_return std::move(socket);
}

// Its timeout covers the TCP connect alone. The handshake that follows runs under a separate one
// set by the caller.
asio::awaitable<Result<TcpSocket>> connect_proxy_server(TcpEndpoint bind, TcpEndpoint proxy,
                                                        std::uint64_t timeout_ms) {
  const auto executor = co_await asio::this_coro::executor;
  auto socket = new_tcp_socket(executor, bind);
  if (!socket) co_return std::unexpected(socket.error());
  auto op = connect_socket(std::move(*socket), proxy);
  auto connected = co_await with_timeout(timeout_ms, std::move(op));
  if (!connected) co_return std::unexpected(connected.error());
  boost::system::error_code ignored;
  (void)connected->set_option(asio::ip::tcp::no_delay(true), ignored);  // best effort
  co_return std::move(*connected);
}

}  // namespace

std::string_view http_parse_error_text(HttpParseError error) {
  switch (error) {
    case HttpParseError::Token:
      return "invalid token";
    case HttpParseError::Version:
      return "invalid HTTP version";
    case HttpParseError::Status:
      return "invalid response status";
    case HttpParseError::HeaderName:
      return "invalid header name";
    case HttpParseError::HeaderValue:
      return "invalid header value";
    case HttpParseError::NewLine:
      return "invalid new line";
    case HttpParseError::TooManyHeaders:
      return "too many headers";
  }
  return "invalid token";
}

// Each of these factories fills just the field its kind uses, and `display()` and `debug()` read
// only the field that goes with `kind_`. A new kind needs a case in both, and in `to_error()` if
// "Other" does not suit it.
ProxyError ProxyError::io_error(Error error) {
  ProxyError e(Kind::IoError);
  e.error_ = std::move(error);
  return e;
}
ProxyError ProxyError::target_parse_error(std::string text) {
  ProxyError e(Kind::TargetParseError);
  e.text_ = std::move(text);
  return e;
}
ProxyError ProxyError::http_parse_error(HttpParseError error) {
  ProxyError e(Kind::HttpParseError);
  e.http_ = error;
  return e;
}
// `read` is the number of bytes buffered when the search for the end of the head was given up. It
// shares `number_` with the status code of `http_code_200`.
ProxyError ProxyError::maximum_response_header_length_exceeded(std::uint64_t read) {
  ProxyError e(Kind::MaximumResponseHeaderLengthExceeded);
  e.number_ = read;
  return e;
}
ProxyError ProxyError::end_of_file() {
  return ProxyError(Kind::EndOfFile);
}
ProxyError ProxyError::url_bad_scheme(std::string text) {
  ProxyError e(Kind::UrlBadScheme);
  e.text_ = std::move(text);
  return e;
}
ProxyError ProxyError::url_parse_scheme(UrlError error) {
  ProxyError e(Kind::UrlParseScheme);
  e.url_ = error;
  return e;
}
ProxyError ProxyError::no_http_code() {
  return ProxyError(Kind::NoHttpCode);
}
// Despite the name, `code` is the status received in place of 200.
ProxyError ProxyError::http_code_200(std::uint16_t code) {
  ProxyError e(Kind::HttpCode200);
  e.number_ = code;
  return e;
}
ProxyError ProxyError::address_resolution_failed(std::string text) {
  ProxyError e(Kind::AddressResolutionFailed);
  e.text_ = std::move(text);
  return e;
}
ProxyError ProxyError::platform_tls_error(Error error) {
  ProxyError e(Kind::PlatformTlsError);
  e.error_ = std::move(error);
  return e;
}

// Text for users and for the `Error` built by `to_error()`. `debug()` is the log form, with the
// kind's name around its payload.
std::string ProxyError::display() const {
  switch (kind_) {
    case Kind::IoError:
      return "IO Error: " + error_.text;
    case Kind::TargetParseError:
      return "Target parse error: " + text_;
    case Kind::HttpParseError:
      return "HTTP parse error: " + std::string(http_parse_error_text(http_));
    case Kind::MaximumResponseHeaderLengthExceeded:
      return "The maximum response header length is exceeded: " + std::to_string(number_);
    case Kind::EndOfFile:
      return "The end of file is reached";
    case Kind::UrlBadScheme:
      return "The url is error: " + text_;
    case Kind::UrlParseScheme:
      return "The url parse error: " + std::string(url_error_text(url_));
    case Kind::NoHttpCode:
      return "No HTTP code was found in the response";
    case Kind::HttpCode200:
      return "The HTTP code is not equal 200: " + std::to_string(number_);
    case Kind::AddressResolutionFailed:
      return "The proxy address resolution failed: " + text_;
    case Kind::PlatformTlsError:
      return "The native tls error: " + error_.text;
  }
  return {};
}

std::string ProxyError::debug() const {
  switch (kind_) {
    case Kind::IoError:
      return "IoError(" + error_debug(error_) + ")";
    case Kind::TargetParseError:
      return "TargetParseError(" + quoted(text_) + ")";
    case Kind::HttpParseError:
      return "HttpParseError(" + std::string(http_parse_error_name(http_)) + ")";
    case Kind::MaximumResponseHeaderLengthExceeded:
      return "MaximumResponseHeaderLengthExceeded(" + std::to_string(number_) + ")";
    case Kind::EndOfFile:
      return "EndOfFile";
    case Kind::UrlBadScheme:
      return "UrlBadScheme(" + quoted(text_) + ")";
    case Kind::UrlParseScheme:
      return "UrlParseScheme(" + std::string(url_error_name(url_)) + ")";
    case Kind::NoHttpCode:
      return "NoHttpCode";
    case Kind::HttpCode200:
      return "HttpCode200(" + std::to_string(number_) + ")";
    case Kind::AddressResolutionFailed:
      return "AddressResolutionFailed(" + quoted(text_) + ")";
    case Kind::PlatformTlsError:
      return "PlatformTlsError(" + error_debug(error_) + ")";
  }
  return {};
}

// Flattens the error for callers that know only `Error`. The specific kind survives just in the
// text, while an I/O error keeps the `ErrorKind` it came with.
Error ProxyError::to_error() const {
  switch (kind_) {
    case Kind::IoError:
      return Error{error_.kind, display()};
    case Kind::EndOfFile:
      return Error{ErrorKind::UnexpectedEof, display()};
    case Kind::TargetParseError:
    case Kind::UrlBadScheme:
    case Kind::UrlParseScheme:
      return Error{ErrorKind::InvalidInput, display()};
    case Kind::HttpParseError:
    case Kind::MaximumResponseHeaderLengthExceeded:
    case Kind::NoHttpCode:
      return Error{ErrorKind::InvalidData, display()};
    // Covers a status other than 200, a failed address resolution and a platform TLS error.
    default:
      return Error{ErrorKind::Other, display()};
  }
}

// A failure holds either a plain `Error`, for instance from connecting the socket, or a
// `ProxyError`. The plain one is shown without a prefix.
std::string ProxyFailure::display() const {
  if (const auto* e = std::get_if<Error>(&value)) return e->text;
  return std::get<ProxyError>(value).display();
}
std::string ProxyFailure::debug() const {
  if (const auto* e = std::get_if<Error>(&value)) return error_debug(*e);
  return std::get<ProxyError>(value).debug();
}
// A plain `Error` passes through untouched, so its kind and text reach the caller of
// `proxy_connect` as they were.
Error ProxyFailure::to_error() const {
  if (const auto* e = std::get_if<Error>(&value)) return *e;
  return std::get<ProxyError>(value).to_error();
}

// Settings that are present but have an empty proxy address count as no proxy.
bool uses_proxy(const std::optional<config::Socks5Server>& settings) {
  return settings.has_value() && !settings->proxy.empty();
}

std::string_view tls_flavour_word(TlsType type) {
  switch (type) {
    case TlsType::Plain:
      return "plain";
    case TlsType::PlatformTls:
      return "platform";
    case TlsType::BuiltinTls:
      return "builtin";
  }
  return "plain";
}

// A SOCKS5 host is looked up here and stored as an endpoint, whereas HTTP and HTTPS keep the host
// text for `proxy_connect` to resolve. `timeout_ms` is only stored in the client for the later
// connection.
asio::awaitable<Expected<ProxyClient, ProxyError>> proxy_from_url(std::string url_text,
                                                                  std::uint64_t timeout_ms,
                                                                  HostResolver resolve) {
  auto url = Url::parse(url_text);
  if (!url) {
    // An address without a scheme, such as "10.0.0.1:1080", is a SOCKS5 proxy.
    url = Url::parse("socks5://" + url_text);
    if (!url) co_return std::unexpected(ProxyError::url_parse_scheme(url.error()));
  }
  // The URL goes into the error text, so its user information is removed first.
  if (!url->host()) co_return std::unexpected(ProxyError::url_bad_scheme(without_credentials(*url)));

  ProxyClient client{HttpProxy{}, timeout_ms};
  // Leaves out a port the URL does not report; `resolve_host_port` and `proxy_target_address` fill
  // in 80 or 443 later.
  const auto authority = [&] {
    std::string host = *url->host();
    if (url->port()) host += ":" + std::to_string(*url->port());
    return host;
  };
  if (url->scheme() == "http") {
    client.scheme = HttpProxy{authority(), std::nullopt};
  } else if (url->scheme() == "https") {
    client.scheme = HttpsProxy{authority(), std::nullopt};
  } else if (url->scheme() == "socks5") {
    const std::uint16_t port = url->port().value_or(1080);
    const std::string host = url->host_for_lookup();
    if (host.empty()) co_return std::unexpected(ProxyError::url_parse_scheme(UrlError::EmptyHost));
    auto lookup = resolve_host(std::move(resolve), lookup_target(host, port));
    auto results = co_await std::move(lookup);
    if (!results) co_return std::unexpected(ProxyError::io_error(std::move(results.error())));
    // A lookup can succeed with no addresses, and `front()` on an empty vector would be undefined.
    if (results->empty()) co_return std::unexpected(ProxyError::url_parse_scheme(UrlError::EmptyHost));
    client.scheme = Socks5Proxy{results->front(), std::nullopt};
  } else {
    co_return std::unexpected(ProxyError::url_bad_scheme(url->scheme()));
  }
  // Credentials are used decoded: "p%40ss" in a URL is the password "p@ss".
  if (!url->password().empty()) {
    // Credentials depend on a password: a URL with a username alone leaves the client without any.
    proxy_set_basic_auth(client, percent_decode(url->username()), percent_decode(url->password()));
  }
  co_return client;
}

// Replaces credentials set earlier, whatever the scheme, and does not check their length. The
// limits for SOCKS5 are checked in `socks5_connect`.
void proxy_set_basic_auth(ProxyClient& client, std::string username, std::string password) {
  with_auth(client.scheme, [&](std::optional<ProxyAuth>& auth) {
    auth = ProxyAuth{std::move(username), std::move(password)};
  });
}

// Builds "host:port" with the port always present. `proxy_connect` uses it as the key of the TLS
// memory, so an HTTPS proxy written as "proxy.example" or "proxy.example:443" shares one entry.
std::string proxy_target_address(const ProxyClient& client) {
  if (const auto* socks = std::get_if<Socks5Proxy>(&client.scheme)) {
    const auto& addr = socks->addr.address();
    const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(socks->addr.port());
  }
  const std::string& host = proxy_host(client);
  // A bracketed IPv6 host carries a port only after its "]".
  if (split_host_port_text(host).second) return host;
  return host + (std::holds_alternative<HttpProxy>(client.scheme) ? ":80" : ":443");
}

// An IPv6 `host` must arrive in brackets. With "[::1]" and 22 the first line is "CONNECT [::1]:22
// HTTP/1.1", and the Host header repeats the same authority.
std::string http_connect_request(const ProxyClient& client, std::string_view host, std::uint16_t port) {
  const std::string authority = fmt::format("{}:{}", host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (const auto& auth = proxy_auth(client)) {
    // Basic authentication joins name and password with a colon before encoding. The receiver
    // splits at the first colon, so a username cannot contain one.
    request += "Proxy-Authorization: Basic " + base64_encode(auth->username + ":" + auth->password) + "\r\n";
  }
  // The empty line ends the request; without it the proxy would keep waiting for headers.
  request += "\r\n";
  return request;
}

asio::awaitable<Expected<TcpEndpoint, ProxyError>> resolve_host_port(std::string host_text,
                                                                     std::uint16_t default_port,
                                                                     HostResolver resolve) {
  // These are views into `host_text`. It is a by-value parameter kept in the coroutine frame, so
  // they stay valid across the wait below.
  const auto [host, port_text] = split_host_port_text(host_text);
  // A port that is absent or unreadable gives the default: "proxy.example:abc" with a default of
  // 443 resolves port 443.
  const std::uint16_t port = port_text ? parse_port(*port_text).value_or(default_port) : default_port;
  auto lookup = resolve_host(std::move(resolve), lookup_target(host, port));
  auto results = co_await std::move(lookup);
  if (!results) co_return std::unexpected(ProxyError::io_error(std::move(results.error())));
  if (results->empty()) co_return std::unexpected(ProxyError::address_resolution_failed(host_text));
  // Only the first address is used; the others are not tried if connecting to it fails.
  co_return results->front();
}

Expected<TargetAddress, ProxyError> parse_target_address(std::string_view target) {
  boost::system::error_code ec;
  if (target.starts_with('[')) {
    const auto close = target.find("]:");
    if (close != std::string_view::npos) {
      const auto address = asio::ip::make_address_v6(std::string(target.substr(1, close - 1)), ec);
      const auto port = parse_port(target.substr(close + 2));
      // `parse_port` accepts a leading plus sign but an IP endpoint does not. "[::1]:+80"
      // therefore falls through and is kept as the name "[::1]" with port 80.
      if (!ec && port && !target.substr(close + 2).starts_with('+')) {
        return TargetAddress{TcpEndpoint(address, *port), {}, 0};
      }
    }
  } else if (const auto colon = target.rfind(':'); colon != std::string_view::npos) {
    // An ordinary host name fails here, which is no error: `ec` just sends it on to the domain
    // form below.
    const auto address = asio::ip::make_address_v4(std::string(target.substr(0, colon)), ec);
    const auto port = parse_port(target.substr(colon + 1));
    if (!ec && port && !target.substr(colon + 1).starts_with('+')) {
      return TargetAddress{TcpEndpoint(address, *port), {}, 0};
    }
  }
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(ProxyError::target_parse_error("invalid address format"));
  const auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::unexpected(ProxyError::target_parse_error("invalid address format"));
  // `colon` equals the length of the name. The SOCKS5 request has a single byte for that length,
  // so 255 is the most it can carry.
  if (colon > 255) return std::unexpected(ProxyError::target_parse_error("overlong domain"));
  return TargetAddress{std::nullopt, std::string(target.substr(0, colon)), *port};
}

// Has three outcomes: an error for malformed text, an empty optional when the text stops before a
// complete status code, and otherwise the code. Headers are checked for form but not kept.
Expected<std::optional<std::uint16_t>, HttpParseError> parse_connect_reply_head(std::string_view head) {
  std::size_t p = 0;
  const auto at_end = [&] { return p >= head.size(); };
  // Reads a line ending ("\r\n" or "\n"); false when there is none here.
  const auto take_newline = [&]() -> Expected<bool, HttpParseError> {
    if (at_end()) return false;
    if (head[p] == '\n') {
      ++p;
      return true;
    }
    if (head[p] == '\r') {
      // A carriage return at the very end is an unfinished line ending, not a wrong one, so it is
      // reported as none.
      if (p + 1 >= head.size()) return false;
      if (head[p + 1] != '\n') return std::unexpected(HttpParseError::NewLine);
      p += 2;
      return true;
    }
    return false;
  };
  // Empty lines before the status line are allowed.
  while (true) {
    auto nl = take_newline();
    if (!nl) return std::unexpected(nl.error());
    if (!*nl) break;
  }
  if (at_end()) return std::optional<std::uint16_t>{};
  // "HTTP/1.1" has 8 characters. With fewer left, a beginning such as "HTT" counts as incomplete,
  // while "ABC" is already a wrong version.
  if (head.size() - p < 8) {
    return std::string_view("HTTP/1.").starts_with(head.substr(p, 7))
               ? Expected<std::optional<std::uint16_t>, HttpParseError>{}
               : std::unexpected(HttpParseError::Version);
  }
  if (!head.substr(p).starts_with("HTTP/1.") || (head[p + 7] != '0' && head[p + 7] != '1')) {
    return std::unexpected(HttpParseError::Version);
  }
  // The comparison above covered the seven characters of "HTTP/1." and the minor version digit,
  // which may be 0 or 1.
  p += 8;
  if (at_end()) return std::optional<std::uint16_t>{};
  if (head[p] != ' ') return std::unexpected(HttpParseError::Version);
  ++p;
  if (head.size() - p < 3) return std::optional<std::uint16_t>{};
  std::uint16_t code = 0;
  // Builds the number digit by digit: "200" goes 2, 20, 200. Three digits give at most 999, so 16
  // bits are enough.
  for (int i = 0; i < 3; ++i, ++p) {
    if (head[p] < '0' || head[p] > '9') return std::unexpected(HttpParseError::Status);
    code = static_cast<std::uint16_t>(code * 10 + (head[p] - '0'));
  }
  // The reason phrase: tabs, spaces, visible characters and bytes above 0x7F, not looked at.
  if (!at_end() && head[p] == ' ') {
    ++p;
    while (!at_end() && head[p] != '\r' && head[p] != '\n') {
      const auto c = static_cast<unsigned char>(head[p]);
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::unexpected(HttpParseError::Status);
      ++p;
    }
  }
  auto nl = take_newline();
  if (!nl) return std::unexpected(nl.error());
  // Text that ends right after the code or reason still gives the code. Something else in that
  // place does not: in "HTTP/1.1 2000" the fourth digit is a status error.
  if (!*nl) {
    if (at_end() || (head[p] == '\r' && p + 1 == head.size())) return std::optional<std::uint16_t>(code);
    return std::unexpected(HttpParseError::Status);
  }
  // Characters allowed in a header name: visible ASCII without the separators. A space is refused
  // too, so a continuation line that starts with one is a header name error.
  const auto is_token = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  };
  std::size_t headers = 0;
  while (!at_end()) {
    auto end = take_newline();
    if (!end) return std::unexpected(end.error());
    // An empty line ends the head. It is tested before the header count, so a reply with exactly
    // 16 headers is accepted and a seventeenth fails.
    if (*end) return std::optional<std::uint16_t>(code);
    if (headers == 16) return std::unexpected(HttpParseError::TooManyHeaders);
    const std::size_t name_start = p;
    while (!at_end() && head[p] != ':') {
      if (!is_token(head[p])) return std::unexpected(HttpParseError::HeaderName);
      ++p;
    }
    // The text ended inside a header name. The status code is already known, so the code is still
    // returned after the loop.
    if (at_end()) break;
    // A line that starts with a colon has no name.
    if (p == name_start) return std::unexpected(HttpParseError::HeaderName);
    ++p;  // ':'
    while (!at_end() && head[p] != '\r' && head[p] != '\n') {
      const auto c = static_cast<unsigned char>(head[p]);
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::unexpected(HttpParseError::HeaderValue);
      ++p;
    }
    auto value_end = take_newline();
    if (!value_end) return std::unexpected(value_end.error());
    if (!*value_end) break;
    ++headers;
  }
  // The head stopped before its empty line.
  return std::optional<std::uint16_t>(code);
}

// Sends the CONNECT request and reads the reply head. The stream comes back only for status 200;
// on each error path it is destroyed with this coroutine, which closes the connection.
asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> http_connect_tunnel(
    std::unique_ptr<ByteStream> stream, TargetAddress target, ProxyClient client) {
  const std::string request = http_connect_request(client, host_text(target), target_port(target));
  auto request_bytes = bytes_of(request);
  if (auto written = co_await stream->write_all(std::move(request_bytes)); !written) {
    co_return std::unexpected(ProxyError::io_error(written.error()));
  }
  // Read up to one byte past the limit, so an endless line cannot grow the buffer further. What follows
  // the empty line stays buffered for the tunnel.
  std::size_t head_length = 0;
  while (true) {
    // The view is taken anew on every pass, because `fill` changes the buffer it points into.
    const auto bytes = stream->buffered();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // With the marker found at offset 100, the head is 104 bytes long. A head that ends past the
    // limit is not accepted here, and since the buffer is then over the limit as well, the next
    // check reports it.
    if (const auto end = text.find("\r\n\r\n");
        end != std::string_view::npos && end + 4 <= kMaxConnectReplyHead) {
      head_length = end + 4;
      break;
    }
    if (bytes.size() > kMaxConnectReplyHead) {
      co_return std::unexpected(ProxyError::maximum_response_header_length_exceeded(bytes.size()));
    }
    // The size asked for is at least 1, because the check above has ruled out a buffer over the
    // limit. A result of 0 can therefore be taken as the end of the stream.
    auto n = co_await stream->fill(kMaxConnectReplyHead + 1 - bytes.size());
    if (!n) co_return std::unexpected(ProxyError::io_error(n.error()));
    if (*n == 0) co_return std::unexpected(ProxyError::end_of_file());
  }
  const auto bytes = stream->buffered();
  // Copied out before `consume`, which removes these bytes from the buffer that `bytes` views.
  const std::string head(reinterpret_cast<const char*>(bytes.data()), head_length);
  stream->consume(head_length);
  const auto code = parse_connect_reply_head(head);
  if (!code) co_return std::unexpected(ProxyError::http_parse_error(code.error()));
  if (!*code) co_return std::unexpected(ProxyError::no_http_code());
  // Other success codes, such as 204, are refused as well.
  if (**code != 200) co_return std::unexpected(ProxyError::http_code_200(**code));
  co_return std::move(stream);
}

namespace {

Error socks_error(ErrorKind kind, std::string text) {
  return Error{kind, std::move(text)};
}

// Waits until at least `n` bytes are buffered and leaves them there for the caller to consume.
// Bytes already buffered count, so asking for 5 and then for 10 fetches just 5 more.
asio::awaitable<Result<void>> read_exact(ByteStream& stream, std::size_t n) {
  while (stream.buffered().size() < n) {
    auto got = co_await stream.fill(n - stream.buffered().size());
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0)
      co_return std::unexpected(socks_error(ErrorKind::UnexpectedEof, "SOCKS5 proxy closed the connection"));
  }
  co_return Result<void>{};
}

}  // namespace

// Finds the full length of a reply from its first five bytes. These are the version, the reply
// code, a reserved byte, the address type and the first address byte, which for a domain name is
// its length.
Result<std::size_t> socks5_reply_size(std::span<const std::uint8_t, 5> head) {
  if (head[0] != 0x05) return fail(ErrorKind::InvalidData, "Invalid response version");
  // The reply code is judged before the rest, so a refusal is reported with its own reason even if
  // the remaining bytes are odd.
  switch (head[1]) {
    case 0x00:
      break;
    case 0x01:
      return fail(ErrorKind::Other, "General SOCKS server failure");
    case 0x02:
      return fail(ErrorKind::PermissionDenied, "Connection not allowed by ruleset");
    case 0x03:
      return fail(ErrorKind::Other, "Network unreachable");
    case 0x04:
      return fail(ErrorKind::Other, "Host unreachable");
    case 0x05:
      return fail(ErrorKind::ConnectionRefused, "Connection refused");
    case 0x06:
      return fail(ErrorKind::TimedOut, "TTL expired");
    case 0x07:
      return fail(ErrorKind::Unsupported, "Command not supported");
    case 0x08:
      return fail(ErrorKind::Unsupported, "Address type not supported");
    default:
      return fail(ErrorKind::Other, "Unknown error");
  }
  if (head[2] != 0x00) return fail(ErrorKind::InvalidData, "Invalid reserved byte");
  switch (head[3]) {
    case 0x01:
      // Four header bytes, the address and a two-byte port: 10 bytes for IPv4 and 22 for IPv6. A
      // domain name adds its length byte, so a name of 11 characters gives 4 + 1 + 11 + 2 = 18.
      return 4 + 4 + 2;
    case 0x03:
      return 4 + 1 + std::size_t{head[4]} + 2;
    case 0x04:
      return 4 + 16 + 2;
    default:
      return fail(ErrorKind::InvalidData, "Unknown address type");
  }
}

// Runs the SOCKS5 exchange in its fixed order: greeting, login if the proxy picks it, connect
// request, reply. It sets no timeout itself; `proxy_connect` puts one around the whole exchange.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> socks5_connect(std::unique_ptr<ByteStream> stream,
                                                                    TargetAddress target,
                                                                    std::optional<ProxyAuth> auth) {
  // Checked before a byte is sent. Each length travels in one byte, so 256 would go out as 0.
  if (auth) {
    if (auth->username.empty() || auth->username.size() > 255) {
      co_return std::unexpected(
          socks_error(ErrorKind::InvalidInput, "username length should between 1 to 255"));
    }
    if (auth->password.empty() || auth->password.size() > 255) {
      co_return std::unexpected(
          socks_error(ErrorKind::InvalidInput, "password length should between 1 to 255"));
    }
  }
  // Version 5, the number of methods, then the methods. With credentials both "none" (0) and
  // "username and password" (2) are offered, so the proxy may choose no login and the credentials
  // are then not sent.
  std::vector<std::uint8_t> greeting =
      auth ? std::vector<std::uint8_t>{5, 2, 0x00, 0x02} : std::vector<std::uint8_t>{5, 1, 0x00};
  if (auto w = co_await stream->write_all(std::move(greeting)); !w) co_return std::unexpected(w.error());
  if (auto r = co_await read_exact(*stream, 2); !r) co_return std::unexpected(r.error());
  const std::uint8_t version = stream->buffered()[0];
  const std::uint8_t method = stream->buffered()[1];
  stream->consume(2);
  if (version != 0x05)
    co_return std::unexpected(socks_error(ErrorKind::InvalidData, "Invalid response version"));
  // 0xFF is the proxy's answer when it accepts none of the methods offered.
  if (method == 0xFF)
    co_return std::unexpected(socks_error(ErrorKind::PermissionDenied, "No acceptable auth methods"));
  // Without credentials, method 2 was not offered; a proxy that picks it anyway ends in the
  // unknown method error.
  if (method == 0x02 && auth) {
    // The login is version 1, then each text after its length: "ab" and "xyz" give 1, 2, a, b, 3,
    // x, y, z.
    std::vector<std::uint8_t> login{1, static_cast<std::uint8_t>(auth->username.size())};
    login.insert(login.end(), auth->username.begin(), auth->username.end());
    login.push_back(static_cast<std::uint8_t>(auth->password.size()));
    login.insert(login.end(), auth->password.begin(), auth->password.end());
    auto w = co_await stream->write_all(std::move(login));
    if (!w) co_return std::unexpected(w.error());
    if (auto r = co_await read_exact(*stream, 2); !r) co_return std::unexpected(r.error());
    const std::uint8_t auth_version = stream->buffered()[0];
    const std::uint8_t status = stream->buffered()[1];
    stream->consume(2);
    // The login exchange has its own version number, 1, separate from the 5 of the protocol around
    // it.
    if (auth_version != 0x01) {
      co_return std::unexpected(socks_error(ErrorKind::InvalidData, "Invalid auth version"));
    }
    if (status != 0x00) {
      co_return std::unexpected(
          socks_error(ErrorKind::PermissionDenied, "Password auth failure, code: " + std::to_string(status)));
    }
  } else if (method != 0x00) {
    co_return std::unexpected(socks_error(ErrorKind::InvalidData, "Unknown auth method"));
  }

  // Version 5, command 1 for connect, and a reserved zero. The address type and address follow.
  std::vector<std::uint8_t> request{5, 1, 0};
  if (target.ip && target.ip->address().is_v4()) {
    request.push_back(0x01);
    const auto octets = target.ip->address().to_v4().to_bytes();
    request.insert(request.end(), octets.begin(), octets.end());
  } else if (target.ip) {
    request.push_back(0x04);
    const auto octets = target.ip->address().to_v6().to_bytes();
    request.insert(request.end(), octets.begin(), octets.end());
  } else {
    request.push_back(0x03);
    // The cast keeps the full length, as `parse_target_address` allows no name over 255
    // characters.
    request.push_back(static_cast<std::uint8_t>(target.domain.size()));
    request.insert(request.end(), target.domain.begin(), target.domain.end());
  }
  const std::uint16_t port = target_port(target);
  // The port is sent high byte first: 443 is 0x01BB and goes out as 0x01, 0xBB.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (auto w = co_await stream->write_all(std::move(request)); !w) co_return std::unexpected(w.error());

  // The shortest reply is 7 bytes, one with an empty domain name, so asking for 5 cannot reach
  // past its end.
  if (auto r = co_await read_exact(*stream, 5); !r) co_return std::unexpected(r.error());
  const auto size = socks5_reply_size(stream->buffered().first<5>());
  if (!size) co_return std::unexpected(size.error());
  // `*size` counts the five bytes already buffered, so just the remainder is read.
  if (auto r = co_await read_exact(*stream, *size); !r) co_return std::unexpected(r.error());
  // The address in the reply is skipped without being used. Whatever is buffered after it belongs
  // to the tunnel.
  stream->consume(*size);
  co_return std::move(stream);
}

namespace {

// Everything a TLS attempt needs, kept together so that a fallback can start over from a copy.
// `memory` is not owned, is used without a null check and must outlive the attempts. `memory_url`
// is the key under which a success is stored.
struct HttpsAttempt {
  ProxyClient client;
  TcpEndpoint bind;
  TcpEndpoint proxy;
  std::string memory_url;
  TargetAddress target;
  TlsFallbackMemory* memory = nullptr;
};

// One session with either flavour over `socket`: TLS handshake, then CONNECT inside it.
asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> tls_attempt(TcpSocket socket, HttpsAttempt a,
                                                                      TlsType flavour, bool accept_invalid) {
  const bool platform = flavour == TlsType::PlatformTls;
  // Marks which TLS flavour a configuration or handshake error came from. Errors of the CONNECT
  // exchange inside the session pass through unwrapped.
  const auto wrap = [platform](Error e) -> ProxyFailure {
    return platform ? ProxyError::platform_tls_error(std::move(e)) : ProxyError::io_error(std::move(e));
  };
  const std::string name = proxy_tls_server_name(proxy_host(a.client));
  // The name is checked before the handshake, which needs a valid server name; an IP address is
  // accepted too.
  if (!is_ip_literal(name) && !is_valid_dns_name(name)) {
    co_return std::unexpected(ProxyError::address_resolution_failed("invalid dns name"));
  }
  auto config =
      platform ? build_platform_tls_config(accept_invalid) : build_builtin_tls_config(accept_invalid);
  if (!config) co_return std::unexpected(wrap(config.error()));
  auto tls = co_await tls_client_handshake(std::move(socket), std::move(*config), name);
  if (!tls) co_return std::unexpected(wrap(tls.error()));
  auto tunnel = http_connect_tunnel(std::move(*tls), std::move(a.target), std::move(a.client));
  co_return co_await std::move(tunnel);
}

// Opens a connection of its own, since a socket used by a failed handshake cannot be used again.
// The connect and the TLS session each have the full timeout.
asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> platform_attempt(HttpsAttempt a,
                                                                           bool accept_invalid) {
  auto socket = co_await connect_proxy_server(a.bind, a.proxy, a.client.timeout_ms);
  if (!socket) co_return std::unexpected(socket.error());
  // These are copied out because `a` is moved into the attempt before they are needed.
  const std::uint64_t timeout_ms = a.client.timeout_ms;
  const std::string memory_url = a.memory_url;
  TlsFallbackMemory* memory = a.memory;
  auto op = tls_attempt(std::move(*socket), std::move(a), TlsType::PlatformTls, accept_invalid);
  auto result = co_await with_timeout(timeout_ms, std::move(op));
  // Stored only when the CONNECT inside the session has succeeded too, so a proxy that completes
  // TLS but refuses the target leaves the memory unchanged.
  if (result) memory->set_cached_tls_type(memory_url, TlsType::PlatformTls, accept_invalid);
  co_return result;
}

// With nothing remembered, the order is: builtin TLS with certificate checks, builtin TLS
// accepting invalid certificates, then platform TLS. An empty `accept_invalid` means the choice is
// still open and allows the second step. `initial_accept_invalid` carries the remembered value
// unchanged to the last step.
asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> https_connect_builtin(
    HttpsAttempt a, std::optional<TcpSocket> connection, bool from_memory, std::optional<bool> accept_invalid,
    std::optional<bool> initial_accept_invalid) {
  // The first pass uses the socket that `proxy_connect` opened. A retry arrives without one,
  // because the failed attempt consumed it.
  if (!connection) {
    auto socket = co_await connect_proxy_server(a.bind, a.proxy, a.client.timeout_ms);
    if (!socket) co_return std::unexpected(socket.error());
    connection.emplace(std::move(*socket));
  }
  const bool accept = accept_invalid.value_or(false);
  // The attempt moves its fields away, and `a` is still needed for the memory entry or the next
  // fallback.
  HttpsAttempt copy = a;
  auto op = tls_attempt(std::move(*connection), std::move(copy), TlsType::BuiltinTls, accept);
  auto result = co_await with_timeout(a.client.timeout_ms, std::move(op));
  if (result) {
    a.memory->set_cached_tls_type(a.memory_url, TlsType::BuiltinTls, accept);
    co_return result;
  }
  // A timeout ends the chain at once. Further attempts would each wait the full time again.
  if (const auto* e = std::get_if<Error>(&result.error().value); e && *e == elapsed_error()) co_return result;
  if (!accept_invalid) {
    VMK_WARN(kTarget, "Falling back to {} (accept invalid cert) for HTTPS proxy server.",
             tls_flavour_word(TlsType::BuiltinTls));
    // The call recurses once at most: `accept_invalid` now has a value, so the next pass cannot
    // enter this branch.
    auto retry = https_connect_builtin(std::move(a), std::nullopt, from_memory, true, initial_accept_invalid);
    co_return co_await std::move(retry);
  }
  // When the memory named builtin TLS, platform TLS is not tried and the failure is returned.
  if (from_memory) {
    VMK_ERROR(kTarget, "{}", result.error().debug());
    co_return result;
  }
  VMK_WARN(kTarget, "Falling back to {} for HTTPS proxy server.", tls_flavour_word(TlsType::PlatformTls));
  // Platform TLS starts from the remembered setting, not from the `true` of the retry, so with
  // nothing remembered it checks certificates.
  auto platform = platform_attempt(std::move(a), initial_accept_invalid.value_or(false));
  co_return co_await std::move(platform);
}

}  // namespace

// `target` is "host:port" text. `memory` is used only for an HTTPS proxy, where it must not be
// null. All failures, whatever their inner type, leave as `Error`.
asio::awaitable<Result<ProxiedStream>> proxy_connect(ProxyClient client, std::string target,
                                                     std::optional<TcpEndpoint> local,
                                                     TlsFallbackMemory* memory, HostResolver resolve) {
  VMK_TRACE(kTarget, "Connect to proxy server");
  TcpEndpoint proxy;
  // A SOCKS5 client already holds an endpoint from `proxy_from_url`; the other schemes are
  // resolved now, on each connect.
  if (const auto* socks = std::get_if<Socks5Proxy>(&client.scheme)) {
    proxy = socks->addr;
  } else {
    VMK_TRACE(kTarget, "Resolving socket address");
    const bool http = std::holds_alternative<HttpProxy>(client.scheme);
    auto lookup = resolve_host_port(proxy_host(client), http ? 80 : 443, std::move(resolve));
    auto resolved = co_await std::move(lookup);
    if (!resolved) co_return std::unexpected(resolved.error().to_error());
    proxy = *resolved;
  }
  // Parsed before the socket is opened, so a malformed target costs no connection to the proxy.
  auto parsed = parse_target_address(target);
  if (!parsed) co_return std::unexpected(parsed.error().to_error());
  const TcpEndpoint bind = local.value_or(unspecified_address_for(proxy));
  auto socket = co_await connect_proxy_server(bind, proxy, client.timeout_ms);
  if (!socket) co_return std::unexpected(socket.error());
  boost::system::error_code ec;
  const TcpEndpoint local_addr = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(error_from_asio(ec));
  // Copied because `client` is moved away below. The handshake gets this time in full after the
  // connect: with 3000 ms, an HTTP or SOCKS5 proxy may take up to 6 seconds, plus any lookup.
  const std::uint64_t timeout_ms = client.timeout_ms;
  const std::string proxy_text = fmt::format("{}:{}", proxy.address().to_string(), proxy.port());

  if (std::holds_alternative<HttpProxy>(client.scheme)) {
    VMK_TRACE(kTarget, "Connect to remote http proxy server: {}", proxy_text);
    auto stream = make_tcp_byte_stream(std::move(*socket));
    auto op = http_connect_tunnel(std::move(stream), std::move(*parsed), std::move(client));
    auto tunnel = co_await with_timeout(timeout_ms, std::move(op));
    if (!tunnel) co_return std::unexpected(tunnel.error().to_error());
    co_return ProxiedStream{std::move(*tunnel), local_addr};
  }
  if (std::holds_alternative<Socks5Proxy>(client.scheme)) {
    VMK_TRACE(kTarget, "Connect to remote socket5 proxy server: {}", proxy_text);
    // A copy, so the exchange owns its credentials and does not refer to `client`.
    auto auth = proxy_auth(client);
    auto stream = make_tcp_byte_stream(std::move(*socket));
    auto op = socks5_connect(std::move(stream), std::move(*parsed), std::move(auth));
    auto tunnel = co_await with_timeout(timeout_ms, std::move(op));
    if (!tunnel) co_return std::unexpected(tunnel.error());
    co_return ProxiedStream{std::move(*tunnel), local_addr};
  }

  VMK_TRACE(kTarget, "Connect to remote https proxy server: {}", proxy_text);
  // Built while `client` is still intact; the line that fills `attempt` moves it away.
  const std::string memory_url = "https://" + proxy_target_address(client);
  const auto flavour = memory->get_cached_tls_type(memory_url);
  const auto accept_invalid = memory->get_cached_accept_invalid_cert(memory_url);
  HttpsAttempt attempt{std::move(client), bind, proxy, memory_url, std::move(*parsed), memory};
  // An HTTPS proxy cannot be reached without TLS, so a remembered plain entry is an error and not
  // a reason to try the other flavours.
  if (flavour == TlsType::Plain)
    co_return fail(ErrorKind::Other, "Unreachable, TlsType::Plain in HTTPS proxy");
  std::optional<ProxyResult<std::unique_ptr<ByteStream>>> tunnel;
  if (flavour == TlsType::PlatformTls) {
    // Platform TLS opens its own connection; the first one closes when this call returns.
    auto op = platform_attempt(std::move(attempt), accept_invalid.value_or(false));
    tunnel.emplace(co_await std::move(op));
  } else {
    std::optional<TcpSocket> first(std::move(*socket));
    // `flavour.has_value()` tells the chain whether builtin TLS was remembered or is merely the
    // starting point. The remembered certificate setting goes in twice: once as the current
    // choice, once as the value kept for platform TLS.
    auto op = https_connect_builtin(std::move(attempt), std::move(first), flavour.has_value(), accept_invalid,
                                    accept_invalid);
    tunnel.emplace(co_await std::move(op));
  }
  if (!*tunnel) co_return std::unexpected(tunnel->error().to_error());
  // The first star opens the optional, the second the result inside it.
  co_return ProxiedStream{std::move(**tunnel), local_addr};
}

}  // namespace vmk_common
