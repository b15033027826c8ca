// Proxy connections through real proxies on loopback: tinyproxy (CONNECT), microsocks (SOCKS5) and
// stunnel in front of tinyproxy (an HTTPS proxy), with certificates of a test CA.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>

#include "asio_support.hpp"
#include "peer.hpp"
#include "vmk_common/net/proxy.hpp"
#include "vmk_common/net/verifier.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using korvane::testing::PeerProcess;
using korvane::testing::require_program;
using korvane::testing::run;
using korvane::testing::TempDir;

// The tunnel's far end: echoes every connection on loopback.
struct EchoServer {
  explicit EchoServer(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  asio::awaitable<void> accept_loop() {
    while (true) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket socket) {
    std::array<char, 1024> buf;
    boost::system::error_code ec;
    while (true) {
      const auto n =
          co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  tcp::acceptor acceptor;
};

// A loopback port in front of `backend` that counts the connections made through it: each TLS attempt
// at an HTTPS proxy opens one.
struct CountingRelay {
  CountingRelay(asio::io_context& io, std::uint16_t backend)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), backend(backend) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> accept_loop() {
    while (true) {
      boost::system::error_code ec;
      auto client = std::make_shared<tcp::socket>(
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      ++connections;
      auto server = std::make_shared<tcp::socket>(acceptor.get_executor());
      co_await server->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), backend),
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      asio::co_spawn(acceptor.get_executor(), pipe(client, server), asio::detached);
      asio::co_spawn(acceptor.get_executor(), pipe(server, client), asio::detached);
    }
  }
  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    while (true) {
      const auto n =
          co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    from->close(ec);
    to->close(ec);
  }
  tcp::acceptor acceptor;
  std::uint16_t backend;
  int connections = 0;
};

// Sends `text` through the tunnel and reads it back.
std::string round_trip(asio::io_context& io, ProxiedStream& proxied, const std::string& text) {
  EXPECT_TRUE(run(io, proxied.stream->write_all(std::vector<std::uint8_t>(text.begin(), text.end()))));
  while (proxied.stream->buffered().size() < text.size()) {
    const auto n = run(io, proxied.stream->fill(1024));
    if (!n || *n == 0) break;
  }
  const auto got = proxied.stream->buffered();
  return {got.begin(), got.end()};
}

std::unique_ptr<PeerProcess> start_tinyproxy(const TempDir& dir, const std::string& basic_auth) {
  const std::string program = require_program({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
  return std::make_unique<PeerProcess>(
      [&](std::uint16_t port) {
        const auto conf =
            dir.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                            "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                            "Allow 127.0.0.1\nLogLevel Info\n" +
                                            (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n"));
        return std::vector<std::string>{program, "-d", "-c", conf.string()};
      },
      dir.path() / "tinyproxy.log");
}

TEST(ProxyPeers, TinyproxyConnectWithAndWithoutBasicAuth) {
  TempDir dir;
  auto tinyproxy = start_tinyproxy(dir, "korvane s3cret");
  asio::io_context io;
  testing::TestContext t;
  EchoServer echo(io);
  const std::string base = "127.0.0.1:" + std::to_string(tinyproxy->port());

  auto anonymous = run(io, proxy_from_url("http://" + base, 10000));
  ASSERT_TRUE(anonymous);
  auto refused = run(io, proxy_connect(*anonymous, echo.target(), std::nullopt, &t->tls));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "The HTTP code is not equal 200: 407");

  // The password written percent-encoded in the URL authenticates decoded.
  auto authed = run(io, proxy_from_url("http://korvane:s%33cret@" + base, 10000));
  ASSERT_TRUE(authed);
  auto tunnel = run(io, proxy_connect(*authed, echo.target(), std::nullopt, &t->tls));
  ASSERT_TRUE(tunnel) << tunnel.error().text;
  EXPECT_EQ(round_trip(io, *tunnel, "hello through CONNECT"), "hello through CONNECT");
}

TEST(ProxyPeers, MicrosocksWithAndWithoutLogin) {
  const std::string program = require_program({"/usr/bin/microsocks"});
  TempDir dir;
  asio::io_context io;
  testing::TestContext t;
  EchoServer echo(io);
  {
    PeerProcess open(
        [&](std::uint16_t port) {
          return std::vector<std::string>{program, "-i", "127.0.0.1", "-p", std::to_string(port)};
        },
        dir.path() / "open.log");
    auto client = run(io, proxy_from_url("socks5://127.0.0.1:" + std::to_string(open.port()), 10000));
    ASSERT_TRUE(client);
    auto tunnel = run(io, proxy_connect(*client, echo.target(), std::nullopt, &t->tls));
    ASSERT_TRUE(tunnel) << tunnel.error().text;
    EXPECT_EQ(round_trip(io, *tunnel, "socks5 hello"), "socks5 hello");
  }
  PeerProcess login(
      [&](std::uint16_t port) {
        return std::vector<std::string>{program, "-i",      "127.0.0.1", "-p",    std::to_string(port),
                                        "-u",    "korvane", "-P",        "s3cret"};
      },
      dir.path() / "login.log");
  const std::string base = "127.0.0.1:" + std::to_string(login.port());
  auto good = run(io, proxy_from_url("socks5://korvane:s3cret@" + base, 10000));
  ASSERT_TRUE(good);
  auto tunnel = run(io, proxy_connect(*good, echo.target(), std::nullopt, &t->tls));
  ASSERT_TRUE(tunnel) << tunnel.error().text;
  EXPECT_EQ(round_trip(io, *tunnel, "with login"), "with login");

  auto wrong = run(io, proxy_from_url("socks5://korvane:wrong@" + base, 10000));
  ASSERT_TRUE(wrong);
  auto refused = run(io, proxy_connect(*wrong, echo.target(), std::nullopt, &t->tls));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Password auth failure, code: ")) << refused.error().text;
}

// stunnel with `cert`/`key` in front of an open tinyproxy.
std::unique_ptr<PeerProcess> start_stunnel(const TempDir& dir, const std::string& name,
                                           std::uint16_t backend) {
  const std::string program = require_program({"/usr/bin/stunnel4", "/usr/bin/stunnel"});
  return std::make_unique<PeerProcess>(
      [&](std::uint16_t port) {
        const auto conf = dir.write(
            name + ".conf", "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                                "\nconnect = 127.0.0.1:" + std::to_string(backend) +
                                "\ncert = " + (dir.path() / (name + ".crt")).string() +
                                "\nkey = " + (dir.path() / (name + ".key")).string() + "\n");
        return std::vector<std::string>{program, conf.string()};
      },
      dir.path() / (name + ".log"));
}

TEST(ProxyPeers, HttpsProxyFlavourChainAndMemory) {
  TempDir dir;
  korvane::testing::TestCa ca(dir.path());
  ca.issue("trusted", "IP:127.0.0.1");
  ca.self_signed("untrusted");
  auto tinyproxy = start_tinyproxy(dir, "");
  auto trusted = start_stunnel(dir, "trusted", tinyproxy->port());
  auto untrusted = start_stunnel(dir, "untrusted", tinyproxy->port());
  // The test CA replaces the system roots; the built-in anchors stay.
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);

  asio::io_context io;
  testing::TestContext t;
  EchoServer echo(io);
  // The self-signed proxy is reached through a relay that counts the attempts.
  CountingRelay relay(io, untrusted->port());
  const auto connect = [&](std::uint16_t port) {
    auto client = run(io, proxy_from_url("https://127.0.0.1:" + std::to_string(port), 10000));
    EXPECT_TRUE(client);
    return run(io, proxy_connect(*client, echo.target(), std::nullopt, &t->tls));
  };
  const auto key = [](std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); };
  // Connects through the relay and answers the number of connections (TLS attempts) it took.
  const auto attempts = [&](auto& result) {
    const int before = relay.connections;
    result.emplace(connect(relay.port()));
    return relay.connections - before;
  };
  using Connected = std::optional<Result<ProxiedStream>>;

  // A verifiable proxy: the first attempt works and is remembered.
  auto verified = connect(trusted->port());
  ASSERT_TRUE(verified) << verified.error().text;
  EXPECT_EQ(round_trip(io, *verified, "over tls"), "over tls");
  EXPECT_EQ(t->tls.get_cached_tls_type(key(trusted->port())), TlsType::BuiltinTls);

  // Without the opt-in, a self-signed proxy fails verification with both flavours: two attempts.
  Connected refused;
  EXPECT_EQ(attempts(refused), 2);
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().text.starts_with("The native tls error: ")) << refused->error().text;
  EXPECT_EQ(t->tls.get_cached_tls_type(key(relay.port())), std::nullopt);

  // With the opt-in, the accept-invalid retry works and is remembered for the next connection, which
  // makes one attempt only.
  t->config2.set_option("allow-insecure-tls-fallback", "Y");
  Connected accepted;
  EXPECT_EQ(attempts(accepted), 2);
  ASSERT_TRUE(*accepted) << accepted->error().text;
  EXPECT_EQ(t->tls.get_cached_tls_type(key(relay.port())), TlsType::BuiltinTls);
  EXPECT_EQ(t->tls.get_cached_accept_invalid_cert(key(relay.port())), true);
  Connected again;
  EXPECT_EQ(attempts(again), 1);
  ASSERT_TRUE(*again) << again->error().text;
  EXPECT_EQ(round_trip(io, **again, "remembered"), "remembered");

  // A reset runs the whole chain again, with the same outcome.
  t->tls.reset_tls_cache();
  EXPECT_EQ(t->tls.get_cached_accept_invalid_cert(key(relay.port())), std::nullopt);
  Connected after_reset;
  EXPECT_EQ(attempts(after_reset), 2);
  ASSERT_TRUE(*after_reset) << after_reset->error().text;
  EXPECT_EQ(t->tls.get_cached_accept_invalid_cert(key(relay.port())), true);

  // A remembered verifying flavour that now fails gives its error after that one attempt, without a
  // platform attempt.
  t->tls.set_cached_tls_type(key(relay.port()), TlsType::BuiltinTls, false);
  t->config2.set_option("allow-insecure-tls-fallback", "N");
  Connected remembered_fails;
  EXPECT_EQ(attempts(remembered_fails), 1);
  ASSERT_FALSE(*remembered_fails);
  EXPECT_TRUE(remembered_fails->error().text.starts_with("IO Error: ")) << remembered_fails->error().text;
}

TEST(ProxyPeers, BuiltinConfigLoadsAnchorsDespiteAMissingRootFile) {
  ::setenv("SSL_CERT_FILE", "/nonexistent/korvane-roots.pem", 1);
  EXPECT_GT(builtin_trust_anchor_count(), 100u);
  auto config = build_builtin_tls_config(false);
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_TRUE((*config)->verifies_server());
  EXPECT_FALSE((*build_builtin_tls_config(true))->verifies_server());
}

}  // namespace
}  // namespace vmk_common
