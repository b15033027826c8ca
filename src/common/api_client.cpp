/*
 * Posts JSON to the API server and hands back the body text, either directly over HTTP or packed
 * into one message that the rendezvous server relays. post_request_with_fallback chooses the way.
 * The direct one looks up the remembered TLS setup and then calls post_request_async, which calls
 * itself again with another setup after a failed request. The relayed one builds the message in
 * send_tcp_proxy_request, exchanges it in relay_exchange and checks the reply in
 * read_relay_answer. The coroutines use the client's members while they run, so the client must
 * stay alive until they end.
 */
#include "common/api_client.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "vmk_common/config/socks.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/deadline.hpp"
#include "vmk_common/net/key_exchange.hpp"
#include "vmk_common/net/proxy.hpp"
#include "vmk_common/net/stream.hpp"
#include "vmk_common/net/url.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane {

namespace asio = boost::asio;
using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::Result;
using vmk_common::TlsType;
namespace protos = vmk_common::protos;

namespace {

constexpr std::string_view kTarget = "libkorvane::common";
// Applies to each attempt on its own, so a chain of TLS retries can take a multiple of it.
constexpr auto kPostTimeout = std::chrono::seconds(12);
constexpr std::int32_t kRendezvousPort = 21116;
constexpr std::uint64_t kRelayConnectTimeoutMs = 18'000;
// Covers the whole exchange: connect, handshake, send and read. A connect that uses its full 18
// seconds leaves 18 for the rest.
constexpr std::uint64_t kRelayDeadlineMs = 36'000;

// Every piece of `text` between occurrences of `sep`.
std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (auto at = text.find(sep); at != std::string_view::npos; at = text.find(sep, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  // The tail is added even when it is empty, so "X-Name: " still splits into a name and an empty
  // value.
  parts.push_back(text.substr(start));
  return parts;
}

// The caller's one header, when it splits into exactly a name and a value.
std::optional<std::pair<std::string, std::string>> split_header(std::string_view header) {
  if (header.empty()) return std::nullopt;
  // The space is part of the separator, so "Name:value" stays one piece and counts as no header.
  const auto parts = split_all(header, ": ");
  if (parts.size() != 2) return std::nullopt;
  return std::pair{std::string(parts[0]), std::string(parts[1])};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The character is taken as unsigned because tolower is undefined for negative values other than
  // EOF, which bytes above 0x7f would be where char is signed.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Looks at the path alone, so a query does not matter. A URL that does not parse is no heartbeat,
// and its log lines are therefore not throttled.
bool is_heartbeat(std::string_view url) {
  const auto parsed = vmk_common::Url::parse(url);
  return parsed && parsed->path().ends_with("/api/heartbeat");
}

// A text as a debug string: quoted, with quotes, backslashes and control characters escaped.
std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<protos::HttpHeaderEntry> tcp_proxy_headers(std::string_view header) {
  std::vector<protos::HttpHeaderEntry> headers;
  if (auto own = split_header(header)) {
    // Header names ignore case, hence the lowered comparison. It has to happen before the next
    // line moves the name away.
    const bool content_type = ascii_lower(own->first) == "content-type";
    headers.push_back({.name = std::move(own->first), .value = std::move(own->second), .unknown_fields = {}});
    if (content_type) return headers;
  }
  headers.insert(
      headers.begin(),
      protos::HttpHeaderEntry{.name = "Content-Type", .value = "application/json", .unknown_fields = {}});
  return headers;
}

ApiClient::ApiClient(Deps deps) : deps_(std::move(deps)) {}

// Returns the line to log, or nothing when it is to be dropped. Lines for other URLs pass
// unchanged and do not touch the counter. Each kind of message has its own counter, so a frequent
// one does not hold back another.
std::optional<std::string> ApiClient::throttled(vmk_common::RateLimitedCounter& counter, std::string_view url,
                                                std::string text) {
  if (!is_heartbeat(url)) return text;
  const auto report = vmk_common::rate_limited_counter(counter, *deps_.clock);
  if (!report.report) return std::nullopt;
  return vmk_common::rate_limited_message(text, report.count);
}

// An unset `tls` or `accept_invalid` means that the choice is still open: the attempt then uses
// the built-in flavour or strict certificate checking, and a failure may try the alternative. A
// set value is final for this chain. `cached_accept_invalid` is passed along unchanged for the
// switch of flavour.
asio::awaitable<Result<http::HttpResponse>> ApiClient::post_request_async(
    std::string url, std::string tls_key, std::string body, std::string header, std::optional<TlsType> tls,
    std::optional<bool> accept_invalid, std::optional<bool> cached_accept_invalid) {
  auto build =
      deps_.http.create_http_client_async(tls.value_or(TlsType::BuiltinTls), accept_invalid.value_or(false));
  const auto client = co_await std::move(build);
  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  if (auto own = split_header(header))
    request.headers.push_back({std::move(own->first), std::move(own->second)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;  // each attempt sends its own copy
  request.timeout = kPostTimeout;
  request.max_body_bytes = deps_.max_response_bytes;
  auto send = client.send(std::move(request));
  auto result = co_await std::move(send);
  if (result) {
    // The values stored are the ones this attempt really used, with defaults filled in. A later
    // call that gets both back from the memory makes a single attempt, since nothing is left open.
    deps_.tls.set_cached_tls_type(tls_key, tls.value_or(TlsType::BuiltinTls), accept_invalid.value_or(false));
    co_return std::move(*result);
  }
  // With both values unset the attempts run in this order: built-in strict, built-in accepting
  // invalid certificates, platform strict, platform accepting invalid certificates. After the
  // fourth both are set and the error is returned. Errors that are not request errors end the
  // chain at once.
  if ((!tls || !accept_invalid) && result.error().is_request()) {
    const std::string error = result.error().debug();
    if (!accept_invalid) {
      if (auto line = throttled(accept_invalid_warning_, url,
                                "HTTP request failed: " + error + ", try again, danger accept invalid cert"))
        VMK_WARN(kTarget, "{}", *line);
      auto retry = post_request_async(std::move(url), std::move(tls_key), std::move(body), std::move(header),
                                      tls, true, cached_accept_invalid);
      co_return co_await std::move(retry);
    }
    if (auto line = throttled(platform_warning_, url,
                              "HTTP request failed: " + error + ", try again with " +
                                  std::string(vmk_common::tls_flavour_word(TlsType::PlatformTls))))
      VMK_WARN(kTarget, "{}", *line);
    // Reached only with `accept_invalid` set, so it is `tls` that was open. The certificate choice
    // goes back to the remembered one, which lets the platform flavour start strict again if
    // nothing was remembered. Setting the flavour here is what keeps the recursion finite.
    auto retry = post_request_async(std::move(url), std::move(tls_key), std::move(body), std::move(header),
                                    TlsType::PlatformTls, cached_accept_invalid, cached_accept_invalid);
    co_return co_await std::move(retry);
  }
  co_return std::unexpected(Error(ErrorKind::Other, result.error().debug()));
}

asio::awaitable<Result<std::pair<std::uint16_t, std::string>>> ApiClient::post_request_direct(
    std::string url, std::string body, std::string header) {
  const auto socks = deps_.get_socks ? deps_.get_socks() : std::nullopt;
  // Through an HTTPS proxy a plain URL's only TLS connection is the one with the proxy.
  std::string key = url;
  if ((url.starts_with("ws://") || url.starts_with("http://")) && socks &&
      socks->proxy.starts_with("https://"))
    key = socks->proxy;
  const auto cached = deps_.tls.get_cached_tls(key);
  // The remembered certificate choice goes in twice: as the setting of the first attempt and as
  // the value to return to when the flavour changes.
  auto post = post_request_async(std::move(url), std::move(key), std::move(body), std::move(header),
                                 cached.type, cached.accept_invalid_cert, cached.accept_invalid_cert);
  auto response = co_await std::move(post);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::pair{response->status, vmk_common::utf8_lossy(response->body)};
}

bool ApiClient::should_use_tcp_proxy(std::string_view url) const {
  const auto address = deps_.rules.get_api_server_address(deps_.ui_option("api-server"),
                                                          deps_.ui_option("custom-rendezvous-server"));
  // An empty address means that no API server is in use, so there is nothing the relay could stand
  // in for.
  if (address.empty() || deps_.rules.is_builtin_server_host(address)) return false;
  const auto target = vmk_common::Url::parse(url);
  const auto api = vmk_common::Url::parse(address);
  if (!target || !api || !target->host() || !api->host()) return false;
  // Only the hosts are compared. A URL with another scheme, port or path on the same host still
  // qualifies for the relay.
  return ascii_lower(*target->host()) == ascii_lower(*api->host());
}

asio::awaitable<Result<std::string>> ApiClient::post_request_with_fallback(std::string url, std::string body,
                                                                           std::string header) {
  // Worked out up front, while `url` is still intact; the branches below move it away.
  const bool relay_allowed = should_use_tcp_proxy(url);
  const bool websocket = deps_.get_option("allow-websocket") == "Y";
  // In this mode the relay's result is final, and a failure does not lead to a direct attempt.
  // With WebSocket allowed the option has no effect.
  if (deps_.rules.get_builtin_option("use-raw-tcp-for-api") == "Y" && !websocket && relay_allowed) {
    auto relayed = post_via_tcp_proxy(std::move(url), std::move(body), std::move(header));
    co_return co_await std::move(relayed);
  }
  // Copies are passed because the relay may need all three again.
  auto post = post_request_direct(url, body, header);
  auto direct = co_await std::move(post);
  // Any status up to 499 is the server's own answer and comes back as a success, so a 404 gives
  // its body. From 500 on the relay gets a try.
  if (direct && direct->first <= 499) co_return std::move(direct->second);
  // Moves the body out of `direct`, so it may run only once; both uses are return statements. A
  // 5xx answer comes out as a success holding its body, and only a failed request comes out as an
  // error.
  const auto direct_result = [&]() -> Result<std::string> {
    if (direct) return std::move(direct->second);
    return std::unexpected(direct.error());
  };
  if (websocket || !relay_allowed) co_return direct_result();

  const std::string shown =
      direct ? fmt::format("Ok({})", direct->first) : "Err(" + debug_string(direct.error().text) + ")";
  if (auto line = throttled(fallback_warning_, url,
                            "HTTP POST to " + url_for_log(url) + " failed or 5xx (result: " + shown +
                                "), trying TCP proxy fallback"))
    VMK_WARN(kTarget, "{}", *line);
  // The next call takes `url` over, but a failure line after it still has to tell whether this was
  // a heartbeat.
  const std::string log_url = url;
  auto relay = post_via_tcp_proxy(std::move(url), std::move(body), std::move(header));
  auto relayed = co_await std::move(relay);
  if (relayed) co_return std::move(*relayed);
  if (auto line = throttled(relay_failed_warning_, log_url,
                            "TCP proxy fallback also failed: " + relayed.error().text))
    VMK_WARN(kTarget, "{}", *line);
  // When both ways fail, the caller gets the outcome of the direct request; the relay's error
  // shows up in the log alone.
  co_return direct_result();
}

asio::awaitable<Result<std::string>> ApiClient::post_via_tcp_proxy(std::string url, std::string body,
                                                                   std::string header) {
  auto send = send_tcp_proxy_request(std::move(url), "POST", tcp_proxy_headers(header),
                                     std::vector<std::uint8_t>(body.begin(), body.end()));
  auto response = co_await std::move(send);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The relay reports its own failures inside an otherwise valid reply, so this text has to be
  // checked before the body is used.
  if (!response->error.empty())
    co_return std::unexpected(Error(ErrorKind::Other, "TCP proxy error: " + response->error));
  co_return vmk_common::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
}

namespace {

// Connect, secure, send, and read the one reply frame; the stream is closed when this ends.
asio::awaitable<Result<protos::HttpProxyResponse>> relay_exchange(vmk_common::TransportEnvironment env,
                                                                  std::string target,
                                                                  protos::RendezvousMessage message,
                                                                  std::size_t max_body) {
  auto connect = vmk_common::connect_transport(env, target, kRelayConnectTimeoutMs);
  auto stream = co_await std::move(connect);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // A frame announcing more than an answer may hold is refused from its header, before it is read.
  if (auto* tcp = stream->tcp())
    tcp->codec.max_frame_length = max_body + kRelayEnvelopeBytes + crypto_secretbox_MACBYTES;
  const std::string key = vmk_common::rendezvous_server_public_key(env.get_option);
  // Comes before the request is sent, so a failed handshake ends the exchange with nothing
  // written. With WebSocket allowed this step is left out.
  if (env.get_option("allow-websocket") != "Y") {
    auto handshake = vmk_common::secure_tcp_handshake(*stream, key, false);
    auto secured = co_await std::move(handshake);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
  }
  auto send = vmk_common::stream_send(*stream, std::move(message));
  if (auto sent = co_await std::move(send); !sent) co_return std::unexpected(std::move(sent.error()));
  auto next = vmk_common::stream_next(*stream);
  auto frame = co_await std::move(next);
  if (!frame)
    co_return std::unexpected(Error(ErrorKind::Other, "TCP proxy read error: " + frame.error().text));
  // The read has two layers: an error above, and here a stream that ended without delivering a
  // frame.
  if (!*frame)
    co_return std::unexpected(
        Error(ErrorKind::UnexpectedEof, "TCP proxy connection closed without response"));
  const auto& bytes = **frame;
  co_return read_relay_answer(std::span(bytes.data(), bytes.size()), max_body);
}

}  // namespace

Result<protos::HttpProxyResponse> read_relay_answer(std::span<const std::uint8_t> frame,
                                                    std::size_t max_body_bytes) {
  // Checked before parsing, so an oversized frame costs no parsing work. The frame is already
  // opened here, which is why the MAC bytes counted in the codec's limit are absent.
  if (frame.size() > max_body_bytes + kRelayEnvelopeBytes)
    return std::unexpected(Error(ErrorKind::InvalidData, fmt::format("TCP proxy response exceeds {} bytes",
                                                                     max_body_bytes + kRelayEnvelopeBytes)));
  auto parsed = protos::parse_rendezvous_message(frame);
  if (!parsed) return std::unexpected(parsed.error().to_error());
  auto* response = std::get_if<protos::HttpProxyResponse>(&parsed->payload);
  if (response == nullptr)
    return std::unexpected(Error(ErrorKind::InvalidData, "Unexpected response from TCP proxy"));
  // The first check alone would let a body use up the envelope's allowance. With a limit of 1000
  // bytes a frame may hold 66536, so a body of 2000 would get past it.
  if (response->body.size() > max_body_bytes)
    return std::unexpected(Error(ErrorKind::InvalidData,
                                 fmt::format("TCP proxy response body exceeds {} bytes", max_body_bytes)));
  return std::move(*response);
}

asio::awaitable<Result<protos::HttpProxyResponse>> ApiClient::send_tcp_proxy_request(
    std::string url, std::string method, std::vector<protos::HttpHeaderEntry> headers,
    std::vector<std::uint8_t> body) {
  const std::string target =
      vmk_common::with_default_port(deps_.transport.get_rendezvous_server(), kRendezvousPort);
  // Only the path and the query go into the relayed request; scheme and host are not passed on.
  // That fits should_use_tcp_proxy, which admits only URLs on the API server's host.
  const auto parsed = vmk_common::Url::parse(url);
  if (!parsed)
    co_return std::unexpected(
        Error(ErrorKind::InvalidInput, std::string(vmk_common::url_error_text(parsed.error()))));
  std::string path = parsed->path();
  // Logged before the query is appended to the path, which keeps the query out of the log.
  if (auto line = throttled(relay_sending_line_, url,
                            "Sending " + method + " " + path + " via TCP proxy to " + target))
    VMK_DEBUG(kTarget, "{}", *line);
  if (parsed->query()) path += "?" + *parsed->query();

  protos::RendezvousMessage message;
  message.payload = protos::HttpProxyRequest{.method = ascii_upper(method),
                                             .path = std::move(path),
                                             .headers = std::move(headers),
                                             .body = std::move(body),
                                             .unknown_fields = {}};
  // relay_exchange takes its arguments by value, so they live in its own frame for as long as it
  // is suspended.
  auto exchange = vmk_common::with_timeout(
      kRelayDeadlineMs,
      relay_exchange(deps_.transport, target, std::move(message), deps_.max_response_bytes));
  co_return co_await std::move(exchange);
}

}  // namespace korvane
