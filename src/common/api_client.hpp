// Requests to the product's API server: POSTs with the TLS flavour chain and its per-host memory, the
// relay of a request through the rendezvous server, and the POST that falls back from one to the
// other. Log target of this module: "libkorvane::common".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "vmk_common/config/records.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/log/rate_limit.hpp"
#include "vmk_common/net/tls.hpp"
#include "vmk_common/net/transport_environment.hpp"
#include "vmk_common/platform/platform.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"
#include "vmks_http/http_client.hpp"

namespace korvane {

// The request headers of a relayed request: the caller's one header and, unless it names the content
// type itself, "Content-Type: application/json" first.
std::vector<vmk_common::protos::HttpHeaderEntry> tcp_proxy_headers(std::string_view header);

// What a relayed request's answer frame may hold beyond the body's limit: the message envelope, the
// response headers and the relay's error text.
inline constexpr std::size_t kRelayEnvelopeBytes = 64 * 1024;

// The relay's answer in one opened frame: an `HttpProxyResponse` whose body is at most
// `max_body_bytes` long, or the error that ends the request.
vmk_common::Result<vmk_common::protos::HttpProxyResponse> read_relay_answer(
    std::span<const std::uint8_t> frame, std::size_t max_body_bytes);

class ApiClient {
 public:
  struct Deps {
    const http::HttpClientFactory& http;
    vmk_common::TlsFallbackMemory& tls;
    std::function<std::optional<vmk_common::config::Socks5Server>()> get_socks;
    std::function<std::string(std::string_view)> get_option;
    // The options snapshot of the user-interface module ("api-server", "custom-rendezvous-server").
    std::function<std::string(std::string_view)> ui_option;
    const ApiServerRules& rules;
    std::shared_ptr<vmk_common::platform::Clock> clock;  // of the heartbeat throttling
    // How the relay reaches the rendezvous server.
    vmk_common::TransportEnvironment transport;
    // The most an answer's body may hold, directly or through the relay.
    std::size_t max_response_bytes = http::kDefaultMaxBodyBytes;
  };
  explicit ApiClient(Deps deps);

  // The direct POST: the TLS cache key and setup from the memory, then `post_request_async`. Gives the
  // status and the body (invalid UTF-8 replaced).
  boost::asio::awaitable<vmk_common::Result<std::pair<std::uint16_t, std::string>>> post_request_direct(
      std::string url, std::string body, std::string header);

  // One POST with the fallback chain over the TLS setups the memory leaves open. Any status is an
  // answer; the setup that gave it is remembered.
  boost::asio::awaitable<vmk_common::Result<http::HttpResponse>> post_request_async(
      std::string url, std::string tls_key, std::string body, std::string header,
      std::optional<vmk_common::TlsType> tls, std::optional<bool> accept_invalid,
      std::optional<bool> cached_accept_invalid);

  // The API POST: direct, and through the rendezvous server's relay when the direct way fails or
  // answers 5xx for the configured API server (or only the relay, with "use-raw-tcp-for-api").
  boost::asio::awaitable<vmk_common::Result<std::string>> post_request_with_fallback(std::string url,
                                                                                     std::string body,
                                                                                     std::string header);
  // True for URLs on the configured API server's host, unless that is the built-in public service.
  bool should_use_tcp_proxy(std::string_view url) const;

  // The relayed POST; its body text.
  boost::asio::awaitable<vmk_common::Result<std::string>> post_via_tcp_proxy(std::string url,
                                                                             std::string body,
                                                                             std::string header);
  boost::asio::awaitable<vmk_common::Result<vmk_common::protos::HttpProxyResponse>> send_tcp_proxy_request(
      std::string url, std::string method, std::vector<vmk_common::protos::HttpHeaderEntry> headers,
      std::vector<std::uint8_t> body);

 private:
  // A heartbeat line passes its counter first; nothing when the counter holds it back.
  std::optional<std::string> throttled(vmk_common::RateLimitedCounter& counter, std::string_view url,
                                       std::string text);

  Deps deps_;
  vmk_common::RateLimitedCounter accept_invalid_warning_{std::chrono::seconds(600)};
  vmk_common::RateLimitedCounter platform_warning_{std::chrono::seconds(600)};
  vmk_common::RateLimitedCounter fallback_warning_{std::chrono::seconds(600)};
  vmk_common::RateLimitedCounter relay_failed_warning_{std::chrono::seconds(600)};
  vmk_common::RateLimitedCounter relay_sending_line_{std::chrono::seconds(600)};
};

}  // namespace korvane
