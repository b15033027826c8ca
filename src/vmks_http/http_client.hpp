// The HTTP client of every request this program makes, on libcurl. Clients carry a TLS flavour, a
// certificate rule and the configured proxy; one process-wide engine (a libcurl multi handle served by
// one worker thread) runs every transfer and keeps the connection pool, so clients with equal settings
// reuse connections. Log target of this module: "libkorvane::vmks_http::http_client".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/config/records.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/net/host_resolver.hpp"
#include "vmk_common/net/tls.hpp"

namespace korvane::http {

using vmk_common::TlsType;

// The most a response body without a sink may hold after decoding; far above any API answer.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD", "POST", ...
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Replaces the client's own time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;

  // For large or bounded bodies: each chunk goes to `body_sink` with the status of the response it
  // belongs to, instead of into HttpResponse::body; returning false ends the transfer with an error.
  std::function<bool(std::uint16_t status, std::string_view chunk)> body_sink;
  // Without a sink: a decoded body longer than this ends the transfer with a decoding error.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Ends the transfer when fewer than `bytes_per_second` arrive for `time`.
  struct LowSpeedLimit {
    long bytes_per_second = 0;
    std::chrono::seconds time{0};
  };
  std::optional<LowSpeedLimit> low_speed;
  // Refuses anything but https, for the request and for every redirect. A request to an https URL
  // follows https redirects only, whatever this says; every request follows at most 10.
  bool https_only = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the last response when redirects were followed
  std::string body;                 // after gzip or zstd decoding
};

class HttpError {
 public:
  enum class Kind : std::uint8_t {
    Builder,   // the request could not be built (a malformed URL, an unsupported scheme)
    Request,   // not sent, or no response head arrived: resolve, connect, TLS, proxy, time-out, send, receive
    Redirect,  // too many redirects, or one to a scheme the request may not follow
    Decode,    // the body's content encoding could not be decoded, or the body is over its limit
    Body,      // a failure after the status line arrived
  };

  // `url` as requested; the error keeps only its log form.
  HttpError(Kind kind, int curl_code, std::string_view url, std::string message);

  Kind kind() const { return kind_; }
  bool is_request() const { return kind_ == Kind::Request; }
  int curl_code() const { return curl_code_; }
  // "error sending request for url (https://h/api/x): Couldn't connect to server: ..."
  std::string display() const;
  // HttpError { kind: Request, url: "https://h/api/x", source: "..." }
  std::string debug() const;

 private:
  Kind kind_;
  int curl_code_;
  std::string url_;  // in its log form: no user information, no query
  std::string message_;
};

using HttpResult = vmk_common::Expected<HttpResponse, HttpError>;

// What a transfer keeps of a reply: the header lines of the last response head, and the decoded body
// up to its limit.
class ReplyCollector {
 public:
  explicit ReplyCollector(std::size_t max_body_bytes) : max_body_(max_body_bytes) {}
  // One header line as the HTTP library hands it over (line end included); a status line starts a new
  // head (after a redirect or an interim response).
  void header_line(std::string_view line);
  // False, keeping nothing of `chunk`, once the body would pass its limit.
  bool body(std::string_view chunk);
  bool over_limit() const { return over_limit_; }
  std::size_t max_body_bytes() const { return max_body_; }
  std::size_t heads() const { return heads_; }  // status lines seen
  HttpResponse& response() { return response_; }

 private:
  HttpResponse response_;
  std::size_t max_body_;
  std::size_t heads_ = 0;
  bool over_limit_ = false;
};

// What one client applies to its transfers.
struct ClientSettings {
  bool is_default = true;  // the HTTP client's own defaults: none of the fields below
  TlsType tls = TlsType::Plain;
  bool accept_invalid = false;  // PlatformTls and BuiltinTls only
  std::string proxy_url;        // "http://", "https://" or "socks5://" + address; empty: none
  std::string proxy_username;   // given to the proxy only together with a password
  std::string proxy_password;   //
  std::optional<std::chrono::milliseconds> timeout;  // per request unless the request sets one
};

class HttpEngine;

// What the builders read, and the few places a test reaches in.
struct HttpClientOptions {
  std::function<std::optional<vmk_common::config::Socks5Server>()> get_socks;
  // Trust of the platform flavour: a PEM file; empty for the system store.
  std::string platform_ca_file;
  // Test-only host mapping ("host:port:connect-host:connect-port"), as curl's CONNECT_TO.
  std::vector<std::string> connect_to;
  // The lookup of a SOCKS5 proxy's host; the system resolver when empty.
  vmk_common::HostResolver resolve = {};
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<HttpEngine> engine, std::shared_ptr<const HttpClientOptions> options,
             ClientSettings settings);
  HttpClient(std::shared_ptr<HttpEngine> engine, std::shared_ptr<const HttpClientOptions> options,
             std::shared_ptr<const ClientSettings> settings);
  const ClientSettings& settings() const { return *settings_; }

 protected:
  std::shared_ptr<HttpEngine> engine_;
  std::shared_ptr<const HttpClientOptions> options_;
  std::shared_ptr<const ClientSettings> settings_;
};

// For tasks of an asynchronous runtime; copies share the engine's pool.
class AsyncHttpClient : public HttpClient {
 public:
  using HttpClient::HttpClient;
  // Completes on the awaiting coroutine's executor.
  boost::asio::awaitable<HttpResult> send(HttpRequest request) const;
};

// For plain threads only: blocks until the transfer ends.
class BlockingHttpClient : public HttpClient {
 public:
  using HttpClient::HttpClient;
  HttpResult send(HttpRequest request) const;
};

// The process-wide transfer engine.
class HttpEngine : public std::enable_shared_from_this<HttpEngine> {
 public:
  struct Impl;
  HttpEngine();
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The two builders. Neither fails: a client that cannot be made as asked is logged, and the default
// client is returned instead.
class HttpClientFactory {
 public:
  HttpClientFactory(std::shared_ptr<HttpEngine> engine, HttpClientOptions options);

  // A SOCKS5 proxy's host is resolved on the runtime, so this builder is awaited.
  boost::asio::awaitable<AsyncHttpClient> create_http_client_async(TlsType tls, bool accept_invalid) const;
  BlockingHttpClient create_http_client_blocking(TlsType tls, bool accept_invalid) const;

  const std::shared_ptr<HttpEngine>& engine() const { return engine_; }

  struct DirectCache;

 private:
  std::shared_ptr<HttpEngine> engine_;
  std::shared_ptr<const HttpClientOptions> options_;
  // The settings of clients without a proxy that passed their check, shared by every such client:
  // they depend on nothing but the flavour, the flag and the options.
  std::shared_ptr<DirectCache> direct_;
};

// A blocking client for `url`, probed with a HEAD request through the flavour chain unless the memory
// already settles the setup. Always gives a client; failures are logged and the last one is returned.
BlockingHttpClient connect_with_tls_fallback(const HttpClientFactory& factory,
                                             vmk_common::TlsFallbackMemory& memory, std::string url,
                                             std::string tls_key, TlsType tls, bool tls_cached,
                                             std::optional<bool> accept_invalid,
                                             std::optional<bool> cached_accept_invalid);

}  // namespace korvane::http
