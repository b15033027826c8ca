// The WebSocket transport against a real server (python3-websockets) on loopback, plain and over TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>

#include "asio_support.hpp"
#include "peer.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/net/stream.hpp"
#include "vmk_common/testing/test_context.hpp"
#include "vmk_common/unique_fd.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
using korvane::testing::PeerProcess;
using korvane::testing::require_program;
using korvane::testing::run;
using korvane::testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text_of(const BytesMut& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Each call runs its own server process, which the returned pointer owns. Without a certificate
// the script gets only its path and a port and talks plain; with one, the certificate and key
// paths follow as two more arguments.
std::unique_ptr<PeerProcess> start_server(const TempDir& dir, const std::string& cert = {},
                                          const std::string& key = {}) {
  const std::string python = require_program({KORVANE_PYTHON});
  // A separate probe run turns an interpreter without the module into a skipped test. Starting the
  // server regardless would show up as a failing peer instead.
  if (korvane::testing::run_process({python, "-c", "import websockets"}).exit_code != 0) {
    korvane::testing::skip_test("python3-websockets is not installed");
  }
  const std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/peers/ws_server.py";
  return std::make_unique<PeerProcess>(
      [&](std::uint16_t port) {
        std::vector<std::string> argv{python, script, std::to_string(port)};
        // Only `cert` is looked at, so a caller giving a certificate must give its key too.
        if (!cert.empty()) argv.insert(argv.end(), {cert, key});
        return argv;
      },
      dir.path() / "ws.log");
}

// The options and the rendezvous address are captured by value, so the environment can outlive the
// arguments it was built from. `memory` is kept as a bare pointer and must outlive the
// environment.
TransportEnvironment env_with(std::map<std::string, std::string> options, std::string rendezvous,
                              TlsFallbackMemory* memory) {
  TransportEnvironment env;
  env.get_option = [options](std::string_view key) {
    const auto it = options.find(std::string(key));
    // An option missing from the map reads as an empty string, so a test names just the options it
    // turns on.
    return it == options.end() ? std::string() : it->second;
  };
  env.get_socks = [] { return std::optional<config::Socks5Server>(); };
  env.get_rendezvous_server = [rendezvous] { return rendezvous; };
  env.tls = memory;
  return env;
}

Result<std::optional<BytesMut>> next(asio::io_context& io, TransportStream& s) {
  return run(io, stream_next(s));
}
// The stream must be a WebSocket one, since the pointer is dereferenced unchecked. A failed ASSERT
// here returns from this helper only; the calling test carries on and meets the failure at its
// next read.
void send(asio::io_context& io, TransportStream& s, std::string_view text) {
  ASSERT_TRUE(run(io, websocket_send(*s.websocket(), bytes_of(text))));
}

// The TLS handshakes the server has seen begin.
int hellos(asio::io_context& io, TransportStream& s) {
  send(io, s, "hellos");
  auto answer = next(io, s);
  // Covers both a failed read and a stream that has ended. As -1 is no possible count, the
  // comparison in the caller then fails.
  if (!answer || !*answer) return -1;
  return std::stoi(text_of(**answer));
}

TEST(WebSocketPeers, PlainFramesTextPingKeyAndTimeouts) {
  TempDir dir;
  auto server = start_server(dir);
  testing::TestContext t;
  asio::io_context io;
  // "allow-websocket" on: an IP target at the rendezvous port reaches port + 2.
  const std::string rendezvous = "127.0.0.1:" + std::to_string(server->port() - 2);
  auto env = env_with({{"allow-websocket", "Y"}}, rendezvous, &t->tls);
  // With the server on port 40002, the rendezvous address says 40000 and the URL must come back to
  // 40002.
  EXPECT_EQ(websocket_url(rendezvous, env), "ws://127.0.0.1:" + std::to_string(server->port()));
  auto s = run(io, connect_transport(env, rendezvous, 5000));
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE(s->websocket());
  EXPECT_EQ(s->websocket()->peer_addr().port(), server->port());
  // The timeout given for connecting is carried over as the limit for later sends.
  EXPECT_EQ(s->websocket()->send_timeout_ms, 5000u);

  send(io, *s, "binary");
  auto echoed = next(io, *s);
  // Two layers: the outer result is false when the read failed, the inner optional is empty when
  // the stream has ended.
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(text_of(**echoed), "binary");

  send(io, *s, "ping");  // the server pings first; the pong is ours to give, unseen
  auto pong = next(io, *s);
  ASSERT_TRUE(pong && *pong);
  EXPECT_EQ(text_of(**pong), "pong-ok");

  send(io, *s, "text");
  auto text = next(io, *s);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(text_of(**text), "plain words");

  send(io, *s, "delay");
  auto early = run(io, stream_next_timeout(*s, 50));
  ASSERT_TRUE(early);
  // Running out of time is not an error: the read succeeds with an empty optional. The next read
  // must still deliver the message, which shows that an expired wait loses nothing and leaves the
  // connection usable.
  EXPECT_FALSE(*early);
  auto late = run(io, stream_next_timeout(*s, 10000));
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(text_of(**late), "late");

  // One key both ways: the echo of a sealed frame opens.
  KeyExchangeTranscript v0;
  // From here on this stream seals what it sends and opens what it receives, so the unsealed
  // commands used above can no longer be sent on it.
  ASSERT_TRUE(set_stream_key(*s, SecretBytes(std::vector<std::uint8_t>(32, 4)), 1, v0));
  protos::RendezvousMessage m;
  m.payload = protos::NatTestRequest{9, {}};
  ASSERT_TRUE(run(io, stream_send(*s, m)));
  auto sealed = next(io, *s);
  ASSERT_TRUE(sealed && *sealed);
  EXPECT_EQ(protos::parse_rendezvous_message((*sealed)->span()), m);
  // "text" goes out sealed, so the server echoes it as binary: ask for text by closing instead.
  auto raw = connect_websocket("ws://127.0.0.1:" + std::to_string(server->port()) + "/text", 5000, &t->tls);
  auto text_stream = run(io, std::move(raw));
  ASSERT_TRUE(text_stream);
  // This is a bare connection with no TransportStream around it, so the encryption state is put on
  // it directly. The refusal expected below concerns the frame's type, not a failed decryption.
  text_stream->encryption.emplace(EncryptionState(std::array<std::uint8_t, 32>{}));
  auto refused = run(io, websocket_recv(*text_stream));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(refused.error().text, "WebSocket text frame received after encryption was enabled");

  // A close from the server ends the stream.
  TransportStream plain(
      run(io, connect_websocket("ws://127.0.0.1:" + std::to_string(server->port()), 5000, &t->tls)).value());
  send(io, plain, "close");
  auto end = next(io, plain);
  // An orderly close counts as a successful read with nothing in it, unlike the error results
  // above.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(WebSocketPeers, RedirectAndNotFoundTexts) {
  TempDir dir;
  auto server = start_server(dir);
  testing::TestContext t;
  asio::io_context io;
  const std::string base = "ws://127.0.0.1:" + std::to_string(server->port());
  auto moved = run(io, connect_websocket(base + "/moved", 5000, &t->tls));
  ASSERT_FALSE(moved);
  // The redirect is reported, not followed, and has a longer text of its own; the 404 below gets
  // the general form.
  EXPECT_EQ(moved.error().text,
            "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not support "
            "WebSocket.");
  auto missing = run(io, connect_websocket(base + "/missing", 5000, &t->tls));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "WebSocket error: HTTP error: 404 Not Found");
}

TEST(WebSocketPeers, TlsWithTestCaAndFallbackMemoryAgainstSelfSigned) {
  TempDir dir;
  korvane::testing::TestCa ca(dir.path());
  // The URLs below name the server by address, so the certificate has to carry that address for
  // verification to succeed.
  ca.issue("server", "IP:127.0.0.1");
  ca.self_signed("self");
  // The test CA stands in for the system roots.
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  // Two servers run side by side: the first one's certificate leads back to the test CA, the
  // second one's is vouched for by nobody but itself.
  auto trusted =
      start_server(dir, (dir.path() / "server.crt").string(), (dir.path() / "server.key").string());
  auto self = start_server(dir, (dir.path() / "self.crt").string(), (dir.path() / "self.key").string());
  testing::TestContext t;
  asio::io_context io;

  const std::string good_url = "wss://127.0.0.1:" + std::to_string(trusted->port()) + "/";
  auto good = run(io, connect_websocket(good_url, 5000, &t->tls));
  ASSERT_TRUE(good) << good.error().text;
  TransportStream s(std::move(*good));
  send(io, s, "over tls");
  auto echoed = next(io, s);
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(text_of(**echoed), "over tls");
  // The flavour that worked is remembered under the URL.
  EXPECT_EQ(t->tls.get_cached_tls_type(good_url), TlsType::BuiltinTls);

  // Without the insecure fallback the chain ends after the platform flavour.
  const std::string self_url = "wss://127.0.0.1:" + std::to_string(self->port()) + "/";
  auto refused = run(io, connect_websocket(self_url, 5000, &t->tls));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("WebSocket error: ")) << refused.error().text;
  // A chain that fails throughout leaves nothing in the memory, so the next connection to this URL
  // starts from the beginning.
  EXPECT_FALSE(t->tls.get_cached_tls_type(self_url));

  // The option is changed in the test context's configuration, and the same call with the same
  // arguments now succeeds.
  t->config2.set_option("allow-insecure-tls-fallback", "Y");
  auto accepted = run(io, connect_websocket(self_url, 5000, &t->tls));
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(t->tls.get_cached_tls(self_url), (CachedTls{TlsType::BuiltinTls, true}));
  // From memory: one attempt with the remembered flavour and policy, counted at the server as TLS
  // handshakes begun. A chain that started over would first fail verifying, then try again.
  TransportStream first(std::move(*accepted));
  // The server's count already includes the refused attempts and this connection's own handshakes,
  // so only differences from it are meaningful.
  const int before = hellos(io, first);
  auto again = run(io, connect_websocket(self_url, 5000, &t->tls));
  ASSERT_TRUE(again) << again.error().text;
  TransportStream second(std::move(*again));
  // If `before` is 5, the remembered settings must bring the count to 6.
  EXPECT_EQ(hellos(io, second), before + 1);
  // The same count sees a chain: with the memory forgotten it takes two.
  t->tls.reset_tls_cache();
  auto fresh = run(io, connect_websocket(self_url, 5000, &t->tls));
  ASSERT_TRUE(fresh) << fresh.error().text;
  TransportStream third(std::move(*fresh));
  // Continuing from 5: the second connection made it 6, then a verifying attempt that fails makes
  // 7 and the accepting one 8.
  EXPECT_EQ(hellos(io, third), before + 3);
}

TEST(WebSocketPeers, ClosingErrorEndsTheConnection) {
  TempDir dir;
  auto server = start_server(dir);
  testing::TestContext t;
  asio::io_context io;
  const std::string base = "ws://127.0.0.1:" + std::to_string(server->port());
  // The server answers with one message over the 64 MiB limit.
  auto huge = run(io, connect_websocket(base + "/huge", 5000, &t->tls));
  ASSERT_TRUE(huge) << huge.error().text;
  // Capturing starts after the connection is up, so the single record expected below comes from
  // the failed read.
  log::LogCapture capture;
  auto failed = run(io, websocket_recv(*huge));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Other);
  EXPECT_TRUE(failed.error().text.starts_with("WebSocket protocol error: ")) << failed.error().text;
  EXPECT_EQ(capture.records().size(), 1u);
  // The error is reported once. Later reads find an ended stream, neither repeating the error nor
  // logging another record.
  for (int i = 0; i < 3; ++i) {
    auto after = run(io, websocket_recv(*huge));
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_FALSE(*after);
  }
  EXPECT_EQ(capture.records().size(), 1u);

  // After the server's close the same.
  auto closed = run(io, connect_websocket(base, 5000, &t->tls));
  ASSERT_TRUE(closed);
  ASSERT_TRUE(run(io, websocket_send(*closed, bytes_of("close"))));
  // Drops the record left by the oversized message, so that the final check speaks for this
  // connection alone.
  capture.clear();
  // The first round takes in the server's close; the other two read from a connection that has
  // already ended.
  for (int i = 0; i < 3; ++i) {
    auto after = run(io, websocket_recv(*closed));
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_FALSE(*after);
  }
  EXPECT_TRUE(capture.records().empty());
}

// A loopback listener that never accepts. With `full`, its accept queue is filled first, so the kernel
// drops further connection requests and a connect waits; otherwise connections complete and then hear
// nothing.
struct SilentListener {
  // Throws if any step fails, so a constructed listener has a valid `port`.
  explicit SilentListener(bool full) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The steps run left to right and stop at the first failure. The address was bound with port
    // 0, so the kernel picks one, and getsockname writes it back into `addr` for use below.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd.get(), full ? 0 : 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent listener");
    }
    port = ntohs(addr.sin_port);
    if (!full) return;
    filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes this connection without an accept. On Linux a backlog of 0 still has
    // room for one connection, and this one takes it.
    if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("filler");
  }
  UniqueFd fd;
  UniqueFd filler;
  std::uint16_t port = 0;
};

// Completes TLS handshakes on `acceptor` and then says nothing, holding each connection.
asio::awaitable<void> silent_tls_server(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& context) {
  // Keeps finished connections open: letting one go would close its socket, and the client would
  // see an end instead of silence.
  std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> held;
  while (true) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), context);
    // The outcome is caught here and ignored, so a client that breaks off its handshake does not
    // end the loop by an exception.
    boost::system::error_code ec;
    co_await tls->async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
    held.push_back(std::move(tls));
  }
}

TEST(WebSocketDeadline, EveryPhaseEndsAtTheDeadline) {
  TempDir dir;
  korvane::testing::TestCa ca(dir.path());
  ca.issue("server", "IP:127.0.0.1");
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate_chain_file((dir.path() / "server.crt").string());
  context.use_private_key_file((dir.path() / "server.key").string(), asio::ssl::context::pem);
  asio::ip::tcp::acceptor tls_acceptor(io, {asio::ip::address_v4::loopback(), 0});
  // The server shares `io` and its thread with the client under test, so it advances only while
  // the loop below runs handlers.
  asio::co_spawn(io, silent_tls_server(tls_acceptor, context), asio::detached);

  SilentListener backlog_full(true);
  SilentListener silent(false);
  struct Case {
    const char* phase;
    std::string url;
    TlsType flavour;
  };
  const auto on = [](std::string scheme, std::uint16_t port) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/";
  };
  // Each case stalls one step further on. The full listener never completes the connect; the
  // silent one connects but answers neither a TLS hello nor an HTTP upgrade; the TLS server
  // finishes its handshake and leaves the upgrade unanswered.
  const std::vector<Case> cases = {
      {"TCP connect", on("ws", backlog_full.port), TlsType::Plain},
      {"TLS handshake, built-in", on("wss", silent.port), TlsType::BuiltinTls},
      {"TLS handshake, platform", on("wss", silent.port), TlsType::PlatformTls},
      {"opening handshake", on("ws", silent.port), TlsType::Plain},
      {"opening handshake over TLS", on("wss", tls_acceptor.local_endpoint().port()), TlsType::BuiltinTls},
  };
  for (const auto& c : cases) {
    log::LogCapture capture;
    // Empty means the attempt is still running, which keeps a hang apart from an attempt that
    // finished with an error.
    std::optional<Result<std::shared_ptr<WebSocketConnection>>> result;
    // The lambda needs a name that lives through the loop: its captures stay in the lambda object,
    // not in the coroutine, and are used again after each suspension.
    auto attempt = [&]() -> asio::awaitable<void> {
      result.emplace(co_await connect_websocket_attempt(c.url, 1000, c.flavour, true, true, true, nullptr));
    };
    asio::co_spawn(io, attempt(), asio::detached);
    // The test's own guard, far beyond the deadline: a step the deadline does not reach hangs here.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    io.restart();
    // Handlers run one at a time so the loop can stop once the result is there. A plain run()
    // would not return, because the TLS server always has another accept pending.
    while (!result && std::chrono::steady_clock::now() < guard)
      io.run_one_until(guard);
    ASSERT_TRUE(result) << c.phase << ": still running 20 s after a 1 s deadline";
    ASSERT_FALSE(*result) << c.phase;
    // Whichever phase was under way, the caller sees the same kind and text.
    EXPECT_EQ(result->error().kind, ErrorKind::TimedOut) << c.phase;
    EXPECT_EQ(result->error().text, "deadline has elapsed") << c.phase;
    // The deadline ends the chain without a log line or a fallback step.
    EXPECT_TRUE(capture.records().empty()) << c.phase;
  }
}

}  // namespace
}  // namespace vmk_common
