/*
 * Opens client WebSocket connections and carries messages over them, sealed once an encryption
 * state is set. connect_websocket starts from the remembered TLS settings, and
 * connect_websocket_attempt calls itself with the next settings until attempt_once succeeds or no
 * step is left. One attempt runs lookup, connect, TLS and opening handshake under a single
 * deadline. The resulting transport keeps at most one read and one write running, and both outlive
 * a caller whose wait times out, so a later call picks them up. Frames are sealed when queued and
 * opened when delivered.
 */
#include "vmk_common/net/websocket.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <regex>

#include "outstanding.hpp"
#include "tls_session.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/deadline.hpp"
#include "vmk_common/net/proxy.hpp"
#include "vmk_common/net/url.hpp"
#include "vmk_common/net/verifier.hpp"

namespace vmk_common {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

namespace {

constexpr std::string_view kTarget = "vmk_common::websocket";
constexpr std::size_t kMaskBufferSize = 64 * 1024;
constexpr std::size_t kKeptReadBuffer = 1024 * 1024;

// A URL as logs show it: without user information.
std::string url_for_log(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto start = scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto at =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string debug_form(const Error& e) {
  return fmt::format("Error {{ kind: {}, text: \"{}\" }}", error_kind_name(e.kind), e.text);
}

}  // namespace

// One data message as read.
struct WebSocketMessage {
  BytesMut bytes;
  bool text = false;
};
using Message = WebSocketMessage;

// The open connection: Beast's WebSocket over plain TCP or over a TLS session.
class WebSocketConnection {
 public:
  // Virtual because connections are held and destroyed through this base, whichever stream lies
  // below.
  virtual ~WebSocketConnection() = default;
  // Nothing once the connection ended.
  virtual asio::awaitable<Result<std::optional<Message>>> read() = 0;
  // Takes the bytes by value, so the coroutine owns them for as long as the write runs.
  virtual asio::awaitable<Result<void>> write(std::vector<std::uint8_t> bytes) = 0;
  // `status` receives the HTTP status of the answer.
  virtual asio::awaitable<Result<void>> handshake(std::string host, std::string target, unsigned* status) = 0;
  // The TCP socket at the bottom, also under TLS; it serves to close the connection and to ask for
  // the peer's address.
  virtual TcpSocket& socket() = 0;
  // Drops the TCP connection without a WebSocket closing handshake. A read or write still running
  // on it ends with an error.
  void close() {
    boost::system::error_code ec;
    (void)socket().close(ec);  // a failed close leaves nothing to do
  }
};

namespace {

// Next is either a TcpSocket, which ws_ then owns, or a reference to a TLS stream that lives
// inside holder_.
template <class Next>
class BeastConnection final : public WebSocketConnection {
 public:
  template <class Arg>
  BeastConnection(std::unique_ptr<ByteStream> holder, Arg&& next)
      : holder_(std::move(holder)), ws_(std::forward<Arg>(next)) {
    // A longer message makes the read fail instead of growing the buffer further.
    ws_.read_message_max(kWebSocketMessageLimit);
    // Each message goes out as a single frame.
    ws_.auto_fragment(false);
    ws_.binary(true);
    // A client masks what it sends in this buffer; at Beast's 4 KiB a 64 KiB frame takes 16 writes.
    ws_.write_buffer_bytes(kMaskBufferSize);
    // The opening request carries only the headers the protocol needs.
    ws_.set_option(
        ws::stream_base::decorator([](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
  }

  asio::awaitable<Result<std::optional<Message>>> read() override {
    // Kept between messages: a fresh buffer grows step by step, one short read per step.
    auto& buffer = read_buffer_;
    buffer.consume(buffer.size());  // what a failed read left
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // A closing handshake and a plain end of stream both count as an orderly end and give an empty
    // result; other errors are logged and returned.
    if (ec == ws::error::closed || ec == asio::error::eof) co_return std::optional<Message>{};
    if (ec) {
      VMK_ERROR(kTarget, "{}", ec.message());
      co_return fail(ErrorKind::Other, "WebSocket protocol error: " + ec.message());
    }
    const auto data = buffer.cdata();
    // The payload is copied out, because the buffer is emptied and used again for the next
    // message.
    Message m{BytesMut(std::span(static_cast<const std::uint8_t*>(data.data()), data.size())),
              ws_.got_text()};
    buffer.consume(buffer.size());
    // One huge message must not pin its size for the rest of the connection.
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    co_return std::optional<Message>(std::move(m));
  }

  asio::awaitable<Result<void>> write(std::vector<std::uint8_t> bytes) override {
    boost::system::error_code ec;
    // Beast only refers to the bytes; they stay valid because they sit in this coroutine's frame
    // until the write is done.
    co_await ws_.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Other, ec.message());
    co_return Result<void>{};
  }

  // Stores the HTTP status on failure too, since attempt_once needs it to recognise a redirect.
  asio::awaitable<Result<void>> handshake(std::string host, std::string target, unsigned* status) override {
    ws::response_type response;
    boost::system::error_code ec;
    co_await ws_.async_handshake(response, host, target, asio::redirect_error(asio::use_awaitable, ec));
    *status = response.result_int();
    if (!ec) co_return Result<void>{};
    // The server did answer, but without agreeing to the upgrade, so its status line says more
    // than the error code would.
    if (ec == ws::error::upgrade_declined) {
      co_return fail(ErrorKind::Other,
                     fmt::format("HTTP error: {} {}", response.result_int(), std::string(response.reason())));
    }
    co_return std::unexpected(error_from_asio(ec));
  }

  TcpSocket& socket() override { return beast::get_lowest_layer(ws_); }

 private:
  std::unique_ptr<ByteStream> holder_;  // the TLS session that ws_ runs over, if any
  // Declared after holder_ and so destroyed before it, while the TLS stream it may refer to still
  // exists.
  ws::stream<Next> ws_;
  beast::flat_buffer read_buffer_;
};

// What one attempt may be stopped in: the deadline closes the socket or cancels the lookup.
struct AttemptWatch {
  // Shared between attempt_once and the timer's handler, which can still run after the attempt has
  // returned.
  explicit AttemptWatch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // This pointer and the one below are set only while there is something to stop, since they refer
  // to locals of the attempt.
  asio::ip::tcp::resolver* resolver = nullptr;
  TcpSocket* socket = nullptr;
  // During the TLS handshake the socket belongs to the TLS session, out of reach: its descriptor is
  // shut down instead, which fails the handshake's pending read or write. The session still closes it.
  int handshake_fd = -1;
  // Tells an error caused by the deadline from one of the step itself; both look like a cancelled
  // operation.
  bool expired = false;
};

struct AttemptFailure {
  Error error;
  bool http_redirect = false;  // the server answered the opening handshake with 3xx
  bool final = false;          // no fallback step: the deadline, or no connector
};

using AttemptResult = Expected<std::shared_ptr<WebSocketConnection>, AttemptFailure>;

// One try with fixed TLS settings. Each step leaves in the watch what the deadline must stop and
// takes it out when it ends. Whatever fails after the timer is set goes through failed(), which
// decides whether the deadline was the cause.
asio::awaitable<AttemptResult> attempt_once(std::string url_text, std::uint64_t deadline_ms, TlsType flavour,
                                            std::optional<bool> accept_invalid) {
  auto url = Url::parse(url_text);
  if (!url || !url->host() || (url->scheme() != "ws" && url->scheme() != "wss")) {
    co_return std::unexpected(
        AttemptFailure{Error{ErrorKind::InvalidInput, "URL error: invalid WebSocket URL"}});
  }
  const bool secure = url->scheme() == "wss";
  std::shared_ptr<TlsClientConfig> tls;
  if (secure && flavour == TlsType::PlatformTls) {
    auto built = build_platform_tls_config(accept_invalid.value_or(false));
    // Marked final: without a platform configuration the fallback steps are not tried.
    if (!built) co_return std::unexpected(AttemptFailure{built.error(), false, true});
    tls = *built;
  } else if (secure && flavour == TlsType::BuiltinTls) {
    auto built = build_builtin_tls_config(accept_invalid.value_or(false));
    if (!built) {
      VMK_WARN(kTarget, "Failed to get client config: {}, fallback to default connector", built.error().text);
      // The second try asks for a configuration with normal certificate checks, whatever
      // accept_invalid was.
      built = build_builtin_tls_config(false);
      // Not final, so the caller may still go on to the platform's TLS.
      if (!built) co_return std::unexpected(AttemptFailure{built.error()});
    }
    tls = *built;
  }

  const auto executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<AttemptWatch>(executor);
  // One deadline for lookup, connect, TLS and opening handshake together. Each attempt sets its
  // own, so several fallback steps can take longer in total than deadline_ms.
  watch->timer.expires_at(deadline_after(deadline_ms));
  watch->timer.async_wait([watch](const boost::system::error_code& ec) {
    // Set when the timer was cancelled because the attempt is over.
    if (ec) return;
    // Set before anything is stopped, so the step that wakes up finds the reason already there.
    watch->expired = true;
    if (watch->resolver != nullptr) watch->resolver->cancel();
    if (watch->socket != nullptr) {
      boost::system::error_code ignored;
      (void)watch->socket->close(ignored);  // ends whatever step is running
    }
    // Only wakes a blocked handshake; a socket that is already gone has nothing left to wake.
    if (watch->handshake_fd >= 0) (void)::shutdown(watch->handshake_fd, SHUT_RDWR);
  });
  // Runs on every way out. Cancelling alone is not enough: a handler already queued still runs, so
  // the pointers are cleared and it then finds nothing to touch.
  struct Disarm {
    std::shared_ptr<AttemptWatch> w;
    ~Disarm() {
      w->resolver = nullptr;
      w->socket = nullptr;
      w->handshake_fd = -1;
      w->timer.cancel();
    }
  } disarm{watch};
  // After the deadline the given error is replaced by the timeout and marked final; otherwise it
  // is passed on and leaves the fallback steps open.
  auto failed = [&](Error e, bool redirect = false) {
    if (watch->expired) return std::unexpected(AttemptFailure{elapsed_error(), false, true});
    return std::unexpected(AttemptFailure{std::move(e), redirect});
  };

  const std::string lookup_host = url->host_for_lookup();
  const std::uint16_t port = url->port_or_known_default().value_or(secure ? 443 : 80);
  asio::ip::tcp::resolver resolver(executor);
  watch->resolver = &resolver;
  boost::system::error_code ec;
  const std::string service = std::to_string(port);
  const auto results =
      co_await resolver.async_resolve(lookup_host, service, asio::redirect_error(asio::use_awaitable, ec));
  watch->resolver = nullptr;
  // The deadline can pass just as the lookup succeeds. ec is then clear, which does no harm
  // because failed() ignores its argument once expired is set.
  if (ec || watch->expired) co_return failed(error_from_asio(ec));

  std::optional<TcpSocket> socket;
  // Reported as it stands when the lookup gives an empty list; otherwise each failed address
  // overwrites it.
  Error last{ErrorKind::NotConnected, "no address to connect to"};
  // Addresses are tried one after another in the order of the lookup, each with a fresh socket,
  // and the first that connects is kept.
  for (const auto& entry : results) {
    TcpSocket s(executor);
    watch->socket = &s;
    co_await s.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    // Cleared before s is moved or destroyed, or the timer would close a socket that is gone.
    watch->socket = nullptr;
    // Comes before the check of ec, so a connect that succeeds right at the deadline still counts
    // as timed out.
    if (watch->expired) co_return failed(last);
    if (!ec) {
      socket.emplace(std::move(s));
      break;
    }
    last = error_from_asio(ec);
  }
  if (!socket) co_return failed(last);
  // Beast masks a message through its write buffer, so one that does not fit (a 64 KiB frame with its
  // header and tag) goes out in several writes; held back by Nagle, the last piece waits on a delayed
  // ACK (measured: 4-60 MB/s against 240-270 MB/s with Nagle off).
  (void)socket->set_option(asio::ip::tcp::no_delay(true), ec);  // best effort: only latency suffers

  std::shared_ptr<WebSocketConnection> connection;
  if (secure) {
    // Has to be read before the socket is moved into the handshake.
    watch->handshake_fd = socket->native_handle();
    auto op = tls_client_handshake(std::move(*socket), tls, url->host_for_lookup());
    auto session = co_await std::move(op);
    // Cleared before anything else runs: a failed session has closed the descriptor already.
    watch->handshake_fd = -1;
    if (!session) co_return failed(session.error());
    // Points into the session, which stays where it is when its owning pointer is moved on the
    // next line.
    auto* ssl = tls_session_of(**session);
    connection = std::make_shared<BeastConnection<asio::ssl::stream<TcpSocket>&>>(std::move(*session), *ssl);
  } else {
    // No holder here: the WebSocket stream owns the plain socket itself.
    connection = std::make_shared<BeastConnection<TcpSocket>>(nullptr, std::move(*socket));
  }
  // From here the deadline closes the socket again, which ends the opening handshake.
  watch->socket = &connection->socket();
  // Catches a deadline that passed while the watch had neither a descriptor nor a socket to stop.
  if (watch->expired) co_return failed(last);

  std::string host_header = *url->host();
  // The Host header names a port only if the URL gives one.
  if (url->port()) host_header += fmt::format(":{}", *url->port());
  std::string target = url->path();
  if (target.empty()) target = "/";
  if (url->query()) target += "?" + *url->query();
  unsigned status = 0;
  auto shaken = co_await connection->handshake(std::move(host_header), std::move(target), &status);
  // A 3xx answer, 301 for example, is flagged so that the final error can say that the server may
  // not support WebSocket.
  if (!shaken) co_return failed(shaken.error(), status >= 300 && status <= 399);
  co_return connection;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text) {
  // Matches an IPv6 address without a port, or one in brackets with a port.
  static const std::regex ipv6(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  // Accepts an optional sign and decimal digits, and yields 1 to 2147483647: "+80" gives 80, while
  // "0", "-1", "" and "+" give nothing. There is no cut at 65535.
  auto parse_port = [](std::string_view p) -> std::optional<std::int32_t> {
    std::size_t i = 0;
    bool negative = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      negative = p[0] == '-';
      i = 1;
    }
    if (i == p.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < p.size(); ++i) {
      if (p[i] < '0' || p[i] > '9') return std::nullopt;
      value = value * 10 + (p[i] - '0');
      // Stops as soon as the value passes 2^31, so a long run of digits cannot overflow the 64-bit
      // sum.
      if (value > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value <= 0) return std::nullopt;
    return static_cast<std::int32_t>(value);
  };
  // Splits only where the separator occurs exactly once: "a:1" gives "a" and "1", while "a:b:1"
  // gives nothing.
  auto split_at = [&](std::string_view sep) -> std::optional<std::pair<std::string_view, std::string_view>> {
    const auto first = text.find(sep);
    if (first == std::string_view::npos) return std::nullopt;
    if (text.find(sep, first + sep.size()) != std::string_view::npos) return std::nullopt;
    return std::pair(text.substr(0, first), text.substr(first + sep.size()));
  };
  const std::string owned(text);
  if (std::regex_match(owned, ipv6)) {
    // An address without brackets carries no port, so there is nothing to split off.
    if (!text.starts_with('[')) return std::nullopt;
    const auto pieces = split_at("]:");
    if (!pieces) return std::nullopt;
    const auto port = parse_port(pieces->second);
    if (!port) return std::nullopt;
    // The separator "]:" took the bracket away, so it is put back: "[2001:db8::1]:21116" gives
    // "[2001:db8::1]" and 21116.
    return std::pair(std::string(pieces->first) + "]", *port);
  }
  const auto pieces = split_at(":");
  if (!pieces) return std::nullopt;
  const auto port = parse_port(pieces->second);
  if (!port) return std::nullopt;
  return std::pair(std::string(pieces->first), *port);
}

std::string websocket_url(std::string_view target, const TransportEnvironment& env) {
  // Unless the option is exactly "Y", the target goes back unchanged.
  if (!env.get_option || env.get_option("allow-websocket") != "Y") return std::string(target);
  if (target.empty()) return {};
  if (target.starts_with("ws://") || target.starts_with("wss://")) return std::string(target);
  const auto host_port = split_host_port(target);
  // A target without a usable port has nothing to map and is returned as it is.
  if (!host_port) return std::string(target);
  const std::string rendezvous = env.get_rendezvous_server ? env.get_rendezvous_server() : std::string();
  const auto configured = split_host_port(rendezvous);
  // Wide arithmetic: ports near the top of the 32-bit range must not wrap.
  const std::int64_t r = configured ? configured->second : 21116;
  const std::int64_t p = host_port->second;
  // Everything but the two id cases below is treated as a relay. With the default 21116, a target
  // port of 21117 gives 21119 and "/ws/relay".
  std::int64_t ws_port = p + 2;
  std::string_view path = "/ws/relay";
  // The rendezvous port and the one below it lead to the same place: with 21116, both 21116 + 2
  // and 21115 + 3 give 21118.
  if (p == r) {
    path = "/ws/id";
  } else if (p == r - 1) {
    ws_port = p + 3;
    path = "/ws/id";
  }
  static const std::regex ipv4(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  static const std::regex ipv6(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  const std::string whole(target);
  if (std::regex_match(whole, ipv4) || std::regex_match(whole, ipv6)) {
    return fmt::format("ws://{}:{}", host_port->first, ws_port);
  }
  const std::string scheme = env.get_option("api-server").starts_with("https") ? "wss" : "ws";
  return fmt::format("{}://{}{}", scheme, host_port->first, path);
}

// Tries one setting and, on failure, calls itself with the next. With nothing remembered the order
// is built-in TLS, built-in accepting invalid certificates, platform TLS, platform accepting
// invalid certificates, then the error. A remembered flavour and certificate choice leave a single
// attempt.
asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> connect_websocket_attempt(
    std::string url, std::uint64_t deadline_ms, TlsType flavour, std::optional<bool> accept_invalid,
    std::optional<bool> initial_accept_invalid, bool from_memory, TlsFallbackMemory* memory) {
  auto attempt = co_await attempt_once(url, deadline_ms, flavour, accept_invalid);
  if (attempt) {
    // Stores the settings that worked. An unset choice is stored as false, so what is remembered
    // is always a definite value.
    if (memory != nullptr) memory->set_cached_tls_type(url, flavour, accept_invalid.value_or(false));
    co_return std::move(*attempt);
  }
  AttemptFailure failure = std::move(attempt.error());
  // Returned without the prefix that the errors at the end of the ladder get.
  if (failure.final) co_return std::unexpected(std::move(failure.error));

  const std::string shown = url_for_log(url);
  auto step = [&](std::string_view what) {
    VMK_WARN(kTarget, "WebSocket connection with {} failed, try {}: {}, {}", tls_flavour_word(flavour), what,
             shown, debug_form(failure.error));
  };
  const std::string_view accept_step = "accept invalid certs";
  // Asks whether a choice was made at all, not whether it is true: a remembered false also skips
  // this step.
  if (flavour == TlsType::BuiltinTls && !accept_invalid) {
    step(accept_step);
    co_return co_await connect_websocket_attempt(std::move(url), deadline_ms, TlsType::BuiltinTls, true,
                                                 initial_accept_invalid, from_memory, memory);
  }
  // Reached once the built-in flavour has a certificate choice. A flavour that came from memory is
  // not exchanged for the other one.
  if (flavour == TlsType::BuiltinTls && !from_memory) {
    step(tls_flavour_word(TlsType::PlatformTls));
    // Goes back to the certificate choice the ladder began with, so the platform's TLS also starts
    // without accepting invalid certificates unless that was the choice from the outset.
    co_return co_await connect_websocket_attempt(std::move(url), deadline_ms, TlsType::PlatformTls,
                                                 initial_accept_invalid, initial_accept_invalid, false,
                                                 memory);
  }
  if (flavour == TlsType::PlatformTls && !accept_invalid) {
    step(accept_step);
    co_return co_await connect_websocket_attempt(std::move(url), deadline_ms, TlsType::PlatformTls, true,
                                                 initial_accept_invalid, from_memory, memory);
  }
  VMK_ERROR(kTarget, "WebSocket connection failed with tls_type {}: {}, {}", tls_type_name(flavour), shown,
            debug_form(failure.error));
  if (failure.http_redirect) {
    co_return fail(ErrorKind::Other, "WebSocket connection failed (" + failure.error.text +
                                         "). The server may not support WebSocket.");
  }
  co_return fail(ErrorKind::Other, "WebSocket error: " + failure.error.text);
}

asio::awaitable<Result<WebSocketTransport>> connect_websocket(std::string url, std::uint64_t timeout_ms,
                                                              TlsFallbackMemory* memory) {
  CachedTls cached;
  if (memory != nullptr) cached = memory->get_cached_tls(url);
  const TlsType flavour = cached.type.value_or(TlsType::BuiltinTls);
  // The remembered certificate choice is passed twice: as the setting of the first attempt, and as
  // the one to return to when the flavour changes.
  auto op = connect_websocket_attempt(std::move(url), timeout_ms, flavour, cached.accept_invalid_cert,
                                      cached.accept_invalid_cert, cached.type.has_value(), memory);
  auto connection = co_await std::move(op);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  boost::system::error_code ec;
  // Fails if the peer has already gone again; the connection is then reported as failed instead of
  // being wrapped.
  const TcpEndpoint peer = (*connection)->socket().remote_endpoint(ec);
  if (ec) co_return std::unexpected(error_from_asio(ec));
  // The same timeout_ms that limited each attempt becomes the limit for a send.
  co_return WebSocketTransport(std::move(*connection), peer, timeout_ms);
}

// ---------------------------------------------------------------------------------------------------

struct WebSocketTransport::Pending {
  // Stays busy when recv_until gives up waiting; the next call then waits for this same read.
  detail::Outstanding<Result<std::optional<Message>>> reader;
  // One write at a time, as Beast allows no second one on a stream while the first is running.
  detail::Outstanding<Result<void>> writer;
  std::deque<std::vector<std::uint8_t>> queued;  // accepted by a send, not handed to the socket yet
};

WebSocketTransport::WebSocketTransport(std::shared_ptr<WebSocketConnection> connection, TcpEndpoint peer_addr,
                                       std::uint64_t timeout_ms)
    : send_timeout_ms(timeout_ms),
      connection_(std::move(connection)),
      pending_(std::make_unique<Pending>()),
      peer_addr_(peer_addr) {}

// The moved-from transport is left without a connection, so its destructor closes nothing.
WebSocketTransport::WebSocketTransport(WebSocketTransport&&) noexcept = default;

WebSocketTransport& WebSocketTransport::operator=(WebSocketTransport&& other) noexcept {
  if (this == &other) return *this;
  // The old connection must be closed explicitly: an operation still running holds a reference and
  // would keep it open.
  if (connection_) connection_->close();
  encryption = std::move(other.encryption);
  send_timeout_ms = other.send_timeout_ms;
  connection_ = std::move(other.connection_);
  pending_ = std::move(other.pending_);
  peer_addr_ = other.peer_addr_;
  ended_ = other.ended_;
  return *this;
}

WebSocketTransport::~WebSocketTransport() {
  // Operations left running hold the connection; closing its socket ends them.
  if (connection_) connection_->close();
}

namespace {
// Holds its own reference to the connection, so the write can finish or fail even after the
// transport is gone.
asio::awaitable<Result<void>> ws_write_op(std::shared_ptr<WebSocketConnection> c,
                                          std::vector<std::uint8_t> b) {
  co_return co_await c->write(std::move(b));
}
asio::awaitable<Result<std::optional<Message>>> ws_read_op(std::shared_ptr<WebSocketConnection> c) {
  co_return co_await c->read();
}
}  // namespace

// Queues the frame, then writes until the queue is empty, frames left by an earlier timed-out send
// first. Success therefore means that all of them were written.
asio::awaitable<Result<void>> WebSocketTransport::send(std::vector<std::uint8_t> bytes) {
  const auto executor = co_await asio::this_coro::executor;
  // Sealed as it is queued, so frames are sealed in the same order as they are sent.
  pending_->queued.push_back(websocket_outgoing_frame(std::move(bytes), encryption));
  // A timeout of 0 means no limit. The deadline covers the whole call, not each write.
  const auto deadline =
      send_timeout_ms == 0 ? std::chrono::steady_clock::time_point::max() : deadline_after(send_timeout_ms);
  while (true) {
    if (pending_->writer.busy()) {
      // Giving up neither stops the running write nor empties the queue, so a frame whose send
      // timed out may still reach the peer.
      if (!co_await pending_->writer.wait_until(deadline)) co_return std::unexpected(elapsed_error());
      // The error may belong to a frame from an earlier send, since its write is collected here.
      if (auto written = pending_->writer.take(); !written) co_return written;
      continue;
    }
    if (pending_->queued.empty()) co_return Result<void>{};
    auto next = std::move(pending_->queued.front());
    pending_->queued.pop_front();
    pending_->writer.start(executor, ws_write_op(connection_, std::move(next)), "WebSocket write");
  }
}

// An empty result means either that the deadline passed or that the connection ended; in the
// second case later calls return at once.
asio::awaitable<Result<std::optional<BytesMut>>> WebSocketTransport::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  using R = Result<std::optional<BytesMut>>;
  if (ended_) co_return R(std::nullopt);
  const auto executor = co_await asio::this_coro::executor;
  // A read left over from a call that timed out is taken up again instead of starting a second
  // one.
  if (!pending_->reader.busy()) pending_->reader.start(executor, ws_read_op(connection_), "WebSocket read");
  // The read goes on, so a message that arrives after the deadline is kept for the next call.
  if (!co_await pending_->reader.wait_until(deadline)) co_return R(std::nullopt);
  auto read = pending_->reader.take();
  // A failed read has failed the connection (the client closed it): it answers nothing from then on.
  if (!read || !*read) ended_ = true;
  // The read error is reported once; after that the ended_ check at the top answers with an empty
  // result.
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return R(std::nullopt);
  Message message = std::move(**read);
  // Opened only now: a key installed after the message arrived still applies to it.
  auto frame = websocket_message_frame(std::move(message.bytes), message.text, encryption);
  // Does not set ended_, unlike a failed read, so a later call goes on to the next message.
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return R(std::move(*frame));
}

// Before encryption is set the bytes pass through unchanged. The state is taken by reference
// because encrypt_frame works on the caller's own state.
std::vector<std::uint8_t> websocket_outgoing_frame(std::vector<std::uint8_t> bytes,
                                                   std::optional<EncryptionState>& encryption) {
  if (!encryption) return bytes;
  const BytesMut sealed = encrypt_frame(*encryption, bytes);
  return {sealed.begin(), sealed.end()};
}

Result<BytesMut> websocket_message_frame(BytesMut payload, bool text,
                                         std::optional<EncryptionState>& encryption) {
  if (!encryption) return payload;
  // The sending side marks its messages binary, so a text message cannot be a sealed frame and is
  // refused before decrypting. Without encryption both kinds are accepted.
  if (text) return fail(ErrorKind::InvalidData, "WebSocket text frame received after encryption was enabled");
  // Opens the frame in place: on success payload holds the plain bytes.
  if (auto opened = decrypt_frame(*encryption, payload); !opened) return std::unexpected(opened.error());
  return payload;
}

asio::awaitable<Result<void>> websocket_send(WebSocketTransport& transport, std::vector<std::uint8_t> bytes) {
  co_return co_await transport.send(std::move(bytes));
}

// Waits without a deadline, so an empty result here means that the connection ended.
asio::awaitable<Result<std::optional<BytesMut>>> websocket_recv(WebSocketTransport& transport) {
  co_return co_await transport.recv_until(std::chrono::steady_clock::time_point::max());
}

}  // namespace vmk_common
