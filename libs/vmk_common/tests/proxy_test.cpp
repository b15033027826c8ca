// Proxy settings, the CONNECT and SOCKS5 handshakes against in-test fake proxies, the socket factory
// and the deadline helper.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include "asio_support.hpp"
#include "peer.hpp"
#include "proxy_reply_check.hpp"
#include "vmk_common/net/deadline.hpp"
#include "vmk_common/net/proxy.hpp"
#include "vmk_common/net/stream.hpp"
#include "vmk_common/net/tcp.hpp"
#include "vmk_common/testing/fake_resolver.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using korvane::testing::run;

ProxyClient parse_proxy(asio::io_context& io, const std::string& url) {
  auto client = run(io, proxy_from_url(url, 5000));
  if (!client) throw std::runtime_error(client.error().display());
  return *client;
}

TEST(ProxySettings, UrlTable) {
  asio::io_context io;
  struct Case {
    const char* url;
    const char* target;  // proxy_target_address, or the expected error text
    bool ok = true;
  } cases[] = {
      {"http://proxy.example:80", "proxy.example:80"},
      {"http://proxy.example:8080", "proxy.example:8080"},
      {"https://proxy.example", "proxy.example:443"},
      {"HTTP://Proxy.Example:3128/", "proxy.example:3128"},
      {"http://[::1]", "[::1]:80"},
      {"http://[::1]:3128", "[::1]:3128"},
      {"socks5://127.0.0.1", "127.0.0.1:1080"},
      {"127.0.0.1:1081", "127.0.0.1:1081"},
      {"socks5://[::1]:9050", "[::1]:9050"},
      {"ftp://proxy.example", "The url is error: ftp", false},
      {"proxy.example:3128", "The url is error: proxy.example:3128", false},
      {"user:secret@proxy.example:3128", "The url is error: user:***@proxy.example:3128", false},
      {"1.2.3.4:99999", "The url parse error: invalid port number", false},
      {"[::1:80", "The url parse error: invalid IPv6 address", false},
  };
  for (const auto& c : cases) {
    auto client = run(io, proxy_from_url(c.url, 1234));
    if (!c.ok) {
      ASSERT_FALSE(client.has_value()) << c.url;
      EXPECT_EQ(client.error().display(), c.target) << c.url;
      continue;
    }
    ASSERT_TRUE(client.has_value()) << c.url << ": " << client.error().display();
    EXPECT_EQ(proxy_target_address(*client), c.target) << c.url;
    EXPECT_EQ(client->timeout_ms, 1234u);
  }
  const auto http80 = parse_proxy(io, "http://proxy.example:80");
  EXPECT_EQ(std::get<HttpProxy>(http80.scheme).host, "proxy.example") << "the default port is dropped";
  EXPECT_TRUE(std::holds_alternative<Socks5Proxy>(parse_proxy(io, "127.0.0.1:1081").scheme));
}

TEST(ProxySettings, CredentialsFromTheUrlAreDecodedAndReplaceable) {
  asio::io_context io;
  auto with_password = parse_proxy(io, "http://us%20er:p%40ss@proxy.example:3128");
  EXPECT_EQ(std::get<HttpProxy>(with_password.scheme).auth, (ProxyAuth{"us er", "p@ss"}));
  EXPECT_FALSE(std::get<HttpProxy>(parse_proxy(io, "http://user@proxy.example").scheme).auth);
  EXPECT_FALSE(std::get<HttpProxy>(parse_proxy(io, "http://user:@proxy.example").scheme).auth);
  proxy_set_basic_auth(with_password, "other", "pw");
  EXPECT_EQ(std::get<HttpProxy>(with_password.scheme).auth, (ProxyAuth{"other", "pw"}));
  EXPECT_FALSE(uses_proxy(config::Socks5Server{"", "u", "p"}));
  EXPECT_FALSE(uses_proxy(std::nullopt));
  EXPECT_TRUE(uses_proxy(config::Socks5Server{"http://p:1", "", ""}));
}

TEST(ProxySettings, ConnectRequestBytes) {
  asio::io_context io;
  const auto plain = parse_proxy(io, "http://proxy.example:3128");
  EXPECT_EQ(http_connect_request(plain, "target.example", 443),
            "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n\r\n");
  EXPECT_EQ(http_connect_request(plain, "192.0.2.7", 21116),
            "CONNECT 192.0.2.7:21116 HTTP/1.1\r\nHost: 192.0.2.7:21116\r\n\r\n");
  EXPECT_EQ(http_connect_request(plain, "[2001:db8::7]", 21117),
            "CONNECT [2001:db8::7]:21117 HTTP/1.1\r\nHost: [2001:db8::7]:21117\r\n\r\n");
  const auto authed = parse_proxy(io, "http://Aladdin:open%20sesame@proxy.example:3128");
  EXPECT_EQ(
      http_connect_request(authed, "h", 1),
      "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(ProxySettings, TargetAddresses) {
  const auto v6 = parse_target_address("[2001:db8::7]:21117");
  ASSERT_TRUE(v6 && v6->ip);
  EXPECT_EQ(v6->ip->port(), 21117);
  const auto name = parse_target_address("relay.example:+21117");
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->ip);
  EXPECT_EQ(name->domain, "relay.example");
  EXPECT_EQ(name->port, 21117);
  for (const char* bad : {"no-colon", "h:65536", "h:", "h:-1"}) {
    const auto r = parse_target_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Target parse error: invalid address format") << bad;
  }
  const auto long_name = parse_target_address(std::string(256, 'a') + ":1");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().display(), "Target parse error: overlong domain");
  EXPECT_TRUE(parse_target_address(std::string(255, 'a') + ":1"));
}

TEST(ProxySettings, ErrorDisplayAndDebugForms) {
  EXPECT_EQ(ProxyError::http_code_200(407).debug(), "HttpCode200(407)");
  EXPECT_EQ(ProxyError::end_of_file().debug(), "EndOfFile");
  EXPECT_EQ(ProxyError::http_parse_error(HttpParseError::TooManyHeaders).display(),
            "HTTP parse error: too many headers");
  EXPECT_EQ(ProxyError::address_resolution_failed("invalid dns name").display(),
            "The proxy address resolution failed: invalid dns name");
  EXPECT_EQ(ProxyError::io_error(Error{ErrorKind::NotFound, "x"}).debug(),
            "IoError(Error { kind: NotFound, text: \"x\" })");
  EXPECT_EQ(ProxyError::url_parse_scheme(UrlError::EmptyHost).display(), "The url parse error: empty host");
}

TEST(ProxySettings, ResolveHostPort) {
  asio::io_context io;
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:80"},
      {"127.0.0.1:3128", "127.0.0.1:3128"},
      {"127.0.0.1:+3128", "127.0.0.1:3128"},
      {"127.0.0.1:", "127.0.0.1:80"},
      {"127.0.0.1:x", "127.0.0.1:80"},
      {"127.0.0.1:70000", "127.0.0.1:80"},
      {"[::1]", "[::1]:80"},
      {"[::1]:8080", "[::1]:8080"},
  };
  for (const auto& c : cases) {
    const auto r = run(io, resolve_host_port(c.text, 80));
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    std::ostringstream out;
    out << *r;
    EXPECT_EQ(out.str(), c.expect) << c.text;
  }
  // A failed lookup, through the test resolver: nothing reaches the machine's resolver.
  const auto asked = std::make_shared<std::vector<std::string>>();
  const auto bad = run(io, resolve_host_port("no-such-host.invalid:80", 80,
                                             vmk_common::testing::literal_only_resolver(asked)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ProxyError::Kind::IoError);
  EXPECT_EQ(*asked, std::vector<std::string>{"no-such-host.invalid:80"});
}

// A fake proxy on loopback that answers one connection with `reply` once it has read the request.
struct FakeProxy {
  explicit FakeProxy(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // HTTP: reads the request head, writes `reply` in one write, then closes or holds the connection.
  void serve_http(std::string reply, bool close_after) {
    asio::co_spawn(
        acceptor.get_executor(),
        [this, reply, close_after]() -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          co_await answer_head(socket, reply, close_after);
        },
        asio::detached);
  }

  // HTTPS: the same inside TLS with the certificate of `tls`; `reply` goes out in one TLS record.
  void serve_https(asio::ssl::context& tls, std::string reply, bool close_after) {
    asio::co_spawn(
        acceptor.get_executor(),
        [this, &tls, reply, close_after]() -> asio::awaitable<void> {
          asio::ssl::stream<tcp::socket> session(co_await acceptor.async_accept(asio::use_awaitable), tls);
          boost::system::error_code ec;
          co_await session.async_handshake(asio::ssl::stream_base::server,
                                           asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) co_await answer_head(session, reply, close_after);
        },
        asio::detached);
  }

  template <class Stream>
  asio::awaitable<void> answer_head(Stream& stream, const std::string& reply, bool close_after) {
    std::string in;
    boost::system::error_code ec;
    co_await asio::async_read_until(stream, asio::dynamic_buffer(in), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    request = in;
    co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    co_await write_later(stream);
    if (!close_after) co_await hold(stream);
  }

  // Writes `later` a while after the reply, in a write of its own.
  template <class Stream>
  asio::awaitable<void> write_later(Stream& stream) {
    if (later.empty()) co_return;
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_write(stream, asio::buffer(later), asio::redirect_error(asio::use_awaitable, ec));
  }

  // SOCKS5: answers each client message in turn (after reading `sizes[i]` bytes or more), then holds.
  void serve_script(std::vector<std::string> replies, bool close_after) {
    asio::co_spawn(
        acceptor.get_executor(),
        [this, replies, close_after]() -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          boost::system::error_code ec;
          for (const auto& reply : replies) {
            std::array<char, 600> buf;
            const auto n = co_await socket.async_read_some(asio::buffer(buf),
                                                           asio::redirect_error(asio::use_awaitable, ec));
            request.append(buf.data(), n);
            if (ec) co_return;
            co_await asio::async_write(socket, asio::buffer(reply),
                                       asio::redirect_error(asio::use_awaitable, ec));
          }
          co_await write_later(socket);
          if (!close_after) co_await hold(socket);
        },
        asio::detached);
  }

  // Keeps the connection open until the client closes it.
  template <class Stream>
  static asio::awaitable<void> hold(Stream& stream) {
    std::array<char, 256> buf;
    boost::system::error_code ec;
    while (!ec)
      co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  }

  tcp::acceptor acceptor;
  std::string request;
  std::string later;  // sent after the last reply
};

std::string bytes_text(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(ProxyConnect, HttpProxyRepliesTable) {
  std::string seventeen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i)
    seventeen += "H" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string reply;
    bool close_after;
    std::string expect;  // error text; empty for a tunnel
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", false, ""},
      {"HTTP/1.1 200\r\n\r\n", false, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
       "The HTTP code is not equal 200: 407"},
      {seventeen + "\r\n", false, "HTTP parse error: too many headers"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", false,
       "The maximum response header length is exceeded: 4097"},
      {"HTTP/1.1 20", true, "The end of file is reached"},
      {"\r\n\r\n", false, "No HTTP code was found in the response"},
      {"HTTP/2 200\r\n\r\n", false, "HTTP parse error: invalid HTTP version"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    testing::TestContext t;
    FakeProxy proxy(io);
    proxy.serve_http(c.reply, c.close_after);
    const ProxyClient client{HttpProxy{"127.0.0.1:" + std::to_string(proxy.port()), std::nullopt}, 10000};
    auto result = run(io, proxy_connect(client, "target.example:443", std::nullopt, &t->tls));
    if (c.expect.empty()) {
      EXPECT_TRUE(result) << c.reply << ": " << result.error().text;
    } else {
      ASSERT_FALSE(result) << c.reply;
      EXPECT_EQ(result.error().text, c.expect);
    }
    EXPECT_EQ(proxy.request, "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n\r\n");
  }
}

// Proxy host names go through the resolver the caller gives, for SOCKS5 and HTTP proxies alike.
TEST(ProxyConnect, ProxyHostNamesUseTheGivenResolver) {
  asio::io_context io;
  testing::TestContext t;
  FakeProxy proxy(io);
  proxy.serve_http("HTTP/1.1 200 OK\r\n\r\n", false);
  std::vector<std::string> asked;
  const HostResolver resolver = [&](std::string target) -> asio::awaitable<Result<std::vector<TcpEndpoint>>> {
    asked.push_back(target);
    co_return std::vector<TcpEndpoint>{TcpEndpoint(asio::ip::address_v4::loopback(), proxy.port())};
  };
  auto socks = run(io, proxy_from_url("socks5://socks.test:1080", 600, resolver));
  ASSERT_TRUE(socks);
  EXPECT_EQ(std::get<Socks5Proxy>(socks->scheme).addr.port(), proxy.port());
  auto http = run(io, proxy_from_url("http://proxy.test:3128", 600, resolver));
  ASSERT_TRUE(http);
  auto result = run(io, proxy_connect(*http, "target.example:443", std::nullopt, &t->tls, resolver));
  EXPECT_TRUE(result) << result.error().text;
  EXPECT_EQ(asked, (std::vector<std::string>{"socks.test:1080", "proxy.test:3128"}));
}

TEST(ProxyConnect, TunnelBytesInTheReplyWriteReachTheStream) {
  asio::io_context io;
  testing::TestContext t;
  FakeProxy proxy(io);
  proxy.serve_http("HTTP/1.0 200 OK\r\n\r\nfirst tunnel bytes", false);
  const ProxyClient client{HttpProxy{"127.0.0.1:" + std::to_string(proxy.port()), std::nullopt}, 10000};
  auto result = run(io, proxy_connect(client, "[2001:db8::7]:21117", std::nullopt, &t->tls));
  ASSERT_TRUE(result) << result.error().text;
  auto& stream = *result->stream;
  while (stream.buffered().size() < 18)
    ASSERT_GT(run(io, stream.fill(64)).value(), 0u);
  EXPECT_EQ(bytes_text(stream.buffered()), "first tunnel bytes");
  EXPECT_EQ(result->local_addr, stream.tcp_socket().local_endpoint());
  EXPECT_EQ(proxy.request, "CONNECT [2001:db8::7]:21117 HTTP/1.1\r\nHost: [2001:db8::7]:21117\r\n\r\n");
}

TEST(ProxyConnect, SilentProxyRunsIntoTheDeadline) {
  asio::io_context io;
  testing::TestContext t;
  FakeProxy proxy(io);
  proxy.serve_script({}, false);  // accepts and never answers
  const ProxyClient client{HttpProxy{"127.0.0.1:" + std::to_string(proxy.port()), std::nullopt}, 200};
  auto result = run(io, proxy_connect(client, "target.example:443", std::nullopt, &t->tls));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), elapsed_error());
}

TEST(ProxyConnect, BadTargetOpensNoConnection) {
  asio::io_context io;
  testing::TestContext t;
  FakeProxy proxy(io);
  const ProxyClient client{HttpProxy{"127.0.0.1:" + std::to_string(proxy.port()), std::nullopt}, 1000};
  auto result = run(io, proxy_connect(client, "no-colon", std::nullopt, &t->tls));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Target parse error: invalid address format");
  boost::system::error_code ec;
  proxy.acceptor.non_blocking(true);
  tcp::socket none(io);
  proxy.acceptor.accept(none, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "nobody connected";
}

TEST(ProxyConnect, PlainMemoryEntryForAnHttpsProxyIsRefused) {
  asio::io_context io;
  testing::TestContext t;
  FakeProxy proxy(io);
  proxy.serve_script({}, false);
  const ProxyClient client{HttpsProxy{"127.0.0.1:" + std::to_string(proxy.port()), std::nullopt}, 1000};
  t->tls.set_cached_tls_type("https://" + proxy_target_address(client), TlsType::Plain, false);
  auto result = run(io, proxy_connect(client, "h:1", std::nullopt, &t->tls));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Unreachable, TlsType::Plain in HTTPS proxy");
}

std::string socks_reply(std::uint8_t rep) {
  return std::string("\x05", 1) + char(rep) + std::string("\x00\x01\x7f\x00\x00\x01\x00\x50", 8);
}

TEST(ProxyConnect, Socks5ReplyCodesAndCutReplies) {
  const std::string no_auth("\x05\x00", 2);
  struct Case {
    std::vector<std::string> replies;
    bool close_after;
    std::string expect;
  } cases[] = {
      {{no_auth, socks_reply(0) + "tunnel"}, false, ""},
      {{no_auth, socks_reply(1)}, false, "General SOCKS server failure"},
      {{no_auth, socks_reply(2)}, false, "Connection not allowed by ruleset"},
      {{no_auth, socks_reply(3)}, false, "Network unreachable"},
      {{no_auth, socks_reply(4)}, false, "Host unreachable"},
      {{no_auth, socks_reply(5)}, false, "Connection refused"},
      {{no_auth, socks_reply(6)}, false, "TTL expired"},
      {{no_auth, socks_reply(7)}, false, "Command not supported"},
      {{no_auth, socks_reply(8)}, false, "Address type not supported"},
      {{no_auth, socks_reply(9)}, false, "Unknown error"},
      {{no_auth, socks_reply(0).substr(0, 6)}, true, "SOCKS5 proxy closed the connection"},
      {{std::string("\x05\xff", 2)}, false, "No acceptable auth methods"},
      {{std::string("\x04\x00", 2)}, false, "Invalid response version"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    testing::TestContext t;
    FakeProxy proxy(io);
    proxy.serve_script(c.replies, c.close_after);
    auto client = parse_proxy(io, "socks5://127.0.0.1:" + std::to_string(proxy.port()));
    auto result = run(io, proxy_connect(client, "target.example:443", std::nullopt, &t->tls));
    if (c.expect.empty()) {
      ASSERT_TRUE(result) << result.error().text;
      while (result->stream->buffered().size() < 6)
        ASSERT_GT(run(io, result->stream->fill(64)).value(), 0u);
      EXPECT_EQ(bytes_text(result->stream->buffered()), "tunnel");
      // The name goes to the proxy unresolved.
      EXPECT_EQ(proxy.request, std::string("\x05\x01\x00\x05\x01\x00\x03\x0etarget.example\x01\xbb", 24));
    } else {
      ASSERT_FALSE(result) << c.expect;
      EXPECT_EQ(result.error().text, c.expect);
    }
  }
}

// Every proxy kind, with the first frame from the target in the same write as the proxy's reply: the
// stream that connect_tcp returns delivers that frame at once, the next frame when it comes on its
// own, and the end of the stream after them when the proxy closes.
TEST(ProxyConnect, FrameInTheReplyWriteComesOutOfTheFramedStream) {
  korvane::testing::TempDir dir;
  korvane::testing::TestCa ca(dir.path());
  ca.issue("proxy", "IP:127.0.0.1");
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);  // the test CA instead of the system roots
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file((dir.path() / "proxy.crt").string());
  tls.use_private_key_file((dir.path() / "proxy.key").string(), asio::ssl::context::pem);

  const std::string frame = korvane::testing::frame("first frame");
  const std::string http_reply = "HTTP/1.1 200 Connection established\r\n\r\n" + frame;
  struct Case {
    const char* scheme;
    bool close_after;
  } cases[] = {{"http", true},   {"http", false},  {"https", true},
               {"https", false}, {"socks5", true}, {"socks5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.close_after ? ", proxy closes" : ", proxy holds"));
    asio::io_context io;
    testing::TestContext t;
    FakeProxy proxy(io);
    proxy.later = korvane::testing::frame("second frame");
    const std::string scheme = c.scheme;
    if (scheme == "http") proxy.serve_http(http_reply, c.close_after);
    if (scheme == "https") proxy.serve_https(tls, http_reply, c.close_after);
    if (scheme == "socks5")
      proxy.serve_script({std::string("\x05\x00", 2), socks_reply(0) + frame}, c.close_after);
    TransportEnvironment env;
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(proxy.port());
    env.get_socks = [url] { return std::optional<config::Socks5Server>(config::Socks5Server{url, "", ""}); };
    env.tls = &t->tls;
    auto stream = run(io, connect_tcp(env, "target.example:443", std::nullopt, 10000));
    ASSERT_TRUE(stream) << stream.error().text;
    // One task receives them back to back, as a protocol loop does. Without the bytes already read,
    // the first receive waits for more that never come; the second must read the connection.
    // After the proxy closed, a third receive answers the end.
    const int receives = c.close_after ? 3 : 2;
    const auto receive_all = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      for (int i = 0; i < receives; ++i) {
        auto next = co_await stream_next_timeout(*stream, 5000);
        if (!next) {
          got.push_back("error: " + next.error().text);
          break;
        }
        if (!*next) {
          got.push_back("nothing");
          break;
        }
        got.emplace_back((*next)->begin(), (*next)->end());
      }
      co_return got;
    };
    std::vector<std::string> expected{"first frame", "second frame"};
    if (c.close_after) expected.emplace_back("nothing");
    EXPECT_EQ(run(io, receive_all()), expected);
  }
}

TEST(ProxyConnect, Socks5LoginLengthsAndRefusal) {
  for (const auto& [user, pass, expect] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {std::string(256, 'u'), "p", "username length should between 1 to 255"},
           {"u", std::string(256, 'p'), "password length should between 1 to 255"},
           {"u", "p", "Password auth failure, code: 1"},
       }) {
    asio::io_context io;
    testing::TestContext t;
    FakeProxy proxy(io);
    proxy.serve_script({std::string("\x05\x02", 2), std::string("\x01\x01", 2)}, false);
    auto client = parse_proxy(io, "socks5://127.0.0.1:" + std::to_string(proxy.port()));
    proxy_set_basic_auth(client, user, pass);
    auto result = run(io, proxy_connect(client, "h:1", std::nullopt, &t->tls));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, expect);
  }
}

TEST(Deadline, OverflowZeroAndCancelledReadLeavesTheSocketUsable) {
  asio::io_context io;
  const auto far = deadline_after(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(far - std::chrono::steady_clock::now(), std::chrono::hours(24 * 365 * 29));
  const auto ready = []() -> asio::awaitable<Result<int>> { co_return 7; };
  EXPECT_EQ(run(io, with_timeout(0, ready())), 7);
  EXPECT_EQ(run(io, with_timeout(std::numeric_limits<std::uint64_t>::max(), ready())), 7);

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto socket = new_tcp_socket(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(socket);
  socket->connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  auto stream = make_tcp_byte_stream(std::move(*socket));
  auto timed_out = run(io, with_timeout(0, stream->fill(16)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text, "deadline has elapsed");
  asio::write(server, asio::buffer(std::string("after")));
  auto later = run(io, with_timeout(10000, stream->fill(16)));
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(bytes_text(stream->buffered()), "after");
}

TEST(TcpSocket, TwoSocketsShareOneLocalAddressAndPort) {
  asio::io_context io;
  auto first = new_tcp_socket(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(first);
  const auto local = first->local_endpoint();
  auto second = new_tcp_socket(io.get_executor(), local);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->local_endpoint(), local);
  EXPECT_TRUE(::fcntl(first->native_handle(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(first->native_handle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(unspecified_address_for(tcp::endpoint(asio::ip::make_address("::1"), 5)),
            tcp::endpoint(asio::ip::address_v6::any(), 0));
}

void replay_corpus(const char* name, std::string (*check)(std::string_view)) {
  for (const auto& [path, input] : vmk_common::testing::fuzz_seeds(name))
    EXPECT_EQ(check(input), "") << path;
}

TEST(ProxyFuzzCorpus, ReplyReadersKeepTheirProperties) {
  replay_corpus("connect_reply", korvane_fuzz::check_connect_reply);
  replay_corpus("socks5_reply", korvane_fuzz::check_socks5_reply);
}

}  // namespace
}  // namespace vmk_common
