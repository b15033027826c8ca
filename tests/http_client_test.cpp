// The HTTP client against real servers and proxies on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "asio_support.hpp"
#include "http_peers.hpp"
#include "vmk_common/testing/fake_resolver.hpp"
#include "vmks_http/http_client.hpp"

namespace korvane::http {
namespace {

using korvane::testing::HttpTestServer;
using korvane::testing::TempDir;
using korvane::testing::TestCa;
using vmk_common::config::Socks5Server;

// Test host names reach loopback through the client's connect-to mapping, never through a resolver.
std::string mapping(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port);
}

HttpClientFactory factory(std::optional<Socks5Server> socks, std::string platform_ca = {},
                          std::vector<std::string> connect_to = {}) {
  return HttpClientFactory(HttpEngine::global(), HttpClientOptions{
                                                     .get_socks = [socks] { return socks; },
                                                     .platform_ca_file = std::move(platform_ca),
                                                     .connect_to = std::move(connect_to),
                                                     .resolve = vmk_common::testing::literal_only_resolver(),
                                                 });
}

HttpRequest request(std::string method, std::string url, std::vector<HttpHeader> headers = {},
                    std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

HttpResult get(const HttpClientFactory& f, TlsType tls, bool accept_invalid, std::string url,
               std::vector<HttpHeader> headers = {}) {
  auto client = f.create_http_client_blocking(tls, accept_invalid);
  return client.send(request("GET", std::move(url), std::move(headers)));
}

TEST(HttpClient, FlavoursAndTheAcceptInvalidFlag) {
  TempDir dir;
  TestCa ca(dir.path());
  ca.issue("api", "DNS:api.test");
  ca.self_signed("self");
  HttpTestServer trusted(dir, "trusted", "api");
  HttpTestServer self_signed(dir, "self", "self");
  const auto f = factory(std::nullopt, ca.cert().string(),
                         {mapping("api.test", trusted.port()), mapping("self.test", self_signed.port())});
  const std::string good = "https://api.test:" + trusted.port_text() + "/x";
  const std::string bad = "https://self.test:" + self_signed.port_text() + "/x";
  // The built-in flavour trusts its anchors and the system roots; SSL_CERT_FILE stands in for the latter.
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);

  struct Case {
    TlsType tls;
    bool accept_invalid;
    const std::string& url;
    bool ok;
  };
  const Case cases[] = {
      {TlsType::PlatformTls, false, good, true}, {TlsType::BuiltinTls, false, good, true},
      {TlsType::Plain, false, good, false},  // the library's own store lacks the test CA
      {TlsType::Plain, true, bad, false},    // the flag does not apply to Plain
      {TlsType::PlatformTls, false, bad, false}, {TlsType::BuiltinTls, false, bad, false},
      {TlsType::PlatformTls, true, bad, true},   {TlsType::BuiltinTls, true, bad, true},
  };
  for (const auto& c : cases) {
    const auto r = get(f, c.tls, c.accept_invalid, c.url);
    EXPECT_EQ(r.has_value(), c.ok) << vmk_common::tls_type_name(c.tls) << " " << c.accept_invalid << " "
                                   << c.url << ": " << (r ? "ok" : r.error().debug());
    if (r) {
      EXPECT_EQ(r->status, 200);
    } else {
      EXPECT_TRUE(r.error().is_request()) << r.error().debug();
    }
  }
}

TEST(HttpClient, ProxyCredentialsNeedBothParts) {
  TempDir dir;
  HttpTestServer target(dir, "target", "");
  auto tinyproxy = korvane::testing::start_tinyproxy(dir, "korvane s3cret");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(tinyproxy->port());
  const std::string url = "http://127.0.0.1:" + target.port_text() + "/via-proxy";
  struct Case {
    std::string username;
    std::string password;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"korvane", "s3cret", 200},
      {"korvane", "", 407},  // a user name alone sends no Proxy-Authorization
      {"", "s3cret", 407},
  };
  for (const auto& c : cases) {
    const auto f = factory(Socks5Server{proxy, c.username, c.password});
    const auto r = get(f, TlsType::Plain, false, url);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status, c.status) << c.username << "/" << c.password;
  }
  // The proxy's own log of the authorised request shows that it went through tinyproxy.
  const auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].headers.contains("via")) << "request did not pass the proxy";
  EXPECT_FALSE(seen[0].headers.contains("proxy-authorization"));
}

TEST(HttpClient, HttpsProxyCarriesPlainHttpTargets) {
  TempDir dir;
  TestCa ca(dir.path());
  ca.issue("proxy", "IP:127.0.0.1");
  HttpTestServer target(dir, "target", "");
  auto tinyproxy = korvane::testing::start_tinyproxy(dir, "");
  auto stunnel = korvane::testing::start_stunnel(dir, "proxy", tinyproxy->port());
  const auto f = factory(Socks5Server{"https://127.0.0.1:" + std::to_string(stunnel->port()), "", ""},
                         ca.cert().string());
  const auto r =
      get(f, TlsType::PlatformTls, false, "http://127.0.0.1:" + target.port_text() + "/over-tls-proxy");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 200);
  const auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].headers.contains("via"));
  // The proxy leg is verified like the server: the library's own store does not know the test CA.
  EXPECT_FALSE(get(factory(Socks5Server{"https://127.0.0.1:" + std::to_string(stunnel->port()), "", ""}),
                   TlsType::Plain, false, "http://127.0.0.1:" + target.port_text() + "/refused"));
}

TEST(HttpClient, BadProxySettingGivesTheDefaultClient) {
  for (const char* proxy : {"http://", "ftp://127.0.0.1:1", "http://127.0.0.1:99999"}) {
    const auto f = factory(Socks5Server{proxy, "", ""});
    const auto client = f.create_http_client_blocking(TlsType::PlatformTls, true);
    EXPECT_TRUE(client.settings().is_default) << proxy;
    EXPECT_TRUE(client.settings().proxy_url.empty());
    EXPECT_FALSE(client.settings().accept_invalid);
  }
  TempDir dir;
  HttpTestServer target(dir, "target", "");
  const auto r = get(factory(Socks5Server{"http://", "", ""}), TlsType::Plain, false,
                     "http://127.0.0.1:" + target.port_text() + "/direct");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClient, EncodingsHeadersAndTheEnvironmentProxy) {
  TempDir dir;
  const std::string original(5000, 'k');
  const auto plain_file = dir.write("body.txt", original);
  const std::string zstd = korvane::testing::require_program({"/usr/bin/zstd"});
  ASSERT_EQ(korvane::testing::run_process(
                {zstd, "-q", "-f", plain_file.string(), "-o", (dir.path() / "body.zst").string()})
                .exit_code,
            0);
  HttpTestServer server(dir, "server", "", (dir.path() / "body.zst").string());
  // A proxy in the environment must not be used: it points nowhere.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  const auto f = factory(std::nullopt);
  const std::string base = "http://127.0.0.1:" + server.port_text();

  const auto decoded = get(f, TlsType::Plain, false, base + "/zstd");
  ASSERT_TRUE(decoded) << decoded.error().debug();
  EXPECT_EQ(decoded->body, original);

  const auto posted = korvane::testing::run([&]() -> boost::asio::awaitable<HttpResult> {
    auto c = co_await f.create_http_client_async(TlsType::Plain, false);
    auto post = request("POST", base + "/post", {{"X-Test", "1"}}, "{}");
    auto send = c.send(std::move(post));
    co_return co_await std::move(send);
  }());
  ASSERT_TRUE(posted) << posted.error().debug();
  const auto own = get(f, TlsType::Plain, false, base + "/own", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(own);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.at("accept-encoding"), "gzip, zstd");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].headers.at("x-test"), "1");
  EXPECT_FALSE(seen[1].headers.contains("expect"));
  EXPECT_EQ(seen[2].headers.at("accept-encoding"), "identity");
}

TEST(HttpClient, ErrorKinds) {
  TempDir dir;
  HttpTestServer server(dir, "server", "");
  const std::string base = "http://127.0.0.1:" + server.port_text();
  const auto f = factory(std::nullopt);
  struct Case {
    std::string url;
    HttpError::Kind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/refused", HttpError::Kind::Request},
      {"https://127.0.0.1:" + server.port_text() + "/not-tls", HttpError::Kind::Request},
      {"ftp://127.0.0.1/", HttpError::Kind::Builder},
      {"http://[::1/", HttpError::Kind::Builder},
      {base + "/loop", HttpError::Kind::Redirect},
      {base + "/bad-encoding", HttpError::Kind::Decode},
  };
  for (const auto& c : cases) {
    const auto r = get(f, TlsType::Plain, false, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << c.url << ": " << r.error().debug();
  }
  // A status is an answer, whatever it is.
  const auto r = get(f, TlsType::Plain, false, base + "/status/500");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "status 500");
  // Error texts never show user information or the query.
  const auto secret = get(f, TlsType::Plain, false, "http://user:pw@127.0.0.1:1/p?token=abc");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().display().find("pw"), std::string::npos) << secret.error().display();
  EXPECT_EQ(secret.error().debug().find("token"), std::string::npos) << secret.error().debug();
}

TEST(HttpClient, BlockingClientGivesUpOnASilentServer) {
  TempDir dir;
  HttpTestServer server(dir, "server", "");
  const auto r =
      get(factory(std::nullopt), TlsType::Plain, false, "http://127.0.0.1:" + server.port_text() + "/silent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_request()) << r.error().debug();
  EXPECT_NE(r.error().display().find("Timeout was reached"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace korvane::http
