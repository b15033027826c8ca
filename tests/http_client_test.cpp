// The HTTP client against real servers and proxies on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "asio_support.hpp"
#include "http_peers.hpp"
#include "updater/version_check.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/fake_resolver.hpp"
#include "vmk_common/testing/test_context.hpp"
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

// One engine for the clients of these tests, as the service has one; never destroyed, so a transfer
// still ending at exit finds it.
const std::shared_ptr<HttpEngine>& test_engine() {
  // The shared_ptr itself lives on the heap and is not deleted, so its reference keeps the
  // engine's count above zero even while other statics are destroyed.
  static auto* const engine = new std::shared_ptr<HttpEngine>(std::make_shared<HttpEngine>());
  return *engine;
}

// The proxy setting is captured by value and handed out unchanged at each lookup, so a test that
// needs another proxy builds another factory. The defaults mean no platform CA file and no host
// mapping.
HttpClientFactory factory(std::optional<Socks5Server> socks, std::string platform_ca = {},
                          std::vector<std::string> connect_to = {}) {
  return HttpClientFactory(test_engine(), HttpClientOptions{
                                              .get_socks = [socks] { return socks; },
                                              .platform_ca_file = std::move(platform_ca),
                                              .connect_to = std::move(connect_to),
                                              .resolve = vmk_common::testing::literal_only_resolver(),
                                          });
}

// Fields not named here, max_body_bytes among them, keep the defaults of HttpRequest; a test that
// needs a tighter limit sets it on the returned object.
HttpRequest request(std::string method, std::string url, std::vector<HttpHeader> headers = {},
                    std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Builds a new client for each call, so cases with different TLS flavours or flags can share one
// factory. The call blocks until there is an answer or an error.
HttpResult get(const HttpClientFactory& f, TlsType tls, bool accept_invalid, std::string url,
               std::vector<HttpHeader> headers = {}) {
  auto client = f.create_http_client_blocking(tls, accept_invalid);
  return client.send(request("GET", std::move(url), std::move(headers)));
}

// Two servers, one with a certificate from the test CA and one with a self-signed certificate, are
// tried against the three flavours. The test CA is offered separately as the platform CA file and
// through SSL_CERT_FILE, so a success shows that the flavour read its own source of trust.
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
    // A reference to good or bad above, which both outlive the table.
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
      // A refused certificate has to be reported as a request error, not as a builder or decode
      // error.
      EXPECT_TRUE(r.error().is_request()) << r.error().debug();
    }
  }
}

// The proxy demands a user name and a password. With either one empty the client must send no
// credentials, which shows as the proxy's own 407.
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
    // A 407 is still an answer, so the result holds a value in the refused cases too and only the
    // status differs.
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status, c.status) << c.username << "/" << c.password;
  }
  // The proxy's own log of the authorised request shows that it went through tinyproxy.
  const auto seen = target.requests();
  // The two 407 answers came from the proxy itself, so just the first case reaches the target.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].headers.contains("via")) << "request did not pass the proxy";
  // The credentials are meant for the proxy hop and must not be passed on to the target.
  EXPECT_FALSE(seen[0].headers.contains("proxy-authorization"));
}

// The path is client, TLS to stunnel, tinyproxy, then the plain target. The certificate names the
// IP address because the proxy URL does, and the client knows its issuer through the platform CA
// file.
TEST(HttpClient, HttpsProxyCarriesPlainHttpTargets) {
  TempDir dir;
  TestCa ca(dir.path());
  ca.issue("proxy", "IP:127.0.0.1");
  HttpTestServer target(dir, "target", "");
  auto tinyproxy = korvane::testing::start_tinyproxy(dir, "");
  // stunnel forwards to tinyproxy's port, which is known only once tinyproxy has been started.
  auto stunnel = korvane::testing::start_stunnel(dir, "proxy", tinyproxy->port());
  const auto f = factory(Socks5Server{"https://127.0.0.1:" + std::to_string(stunnel->port()), "", ""},
                         ca.cert().string());
  const auto r =
      get(f, TlsType::PlatformTls, false, "http://127.0.0.1:" + target.port_text() + "/over-tls-proxy");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 200);
  const auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  // tinyproxy adds the Via header, so its presence rules out a direct connection.
  EXPECT_TRUE(seen[0].headers.contains("via"));
  // The proxy leg is verified like the server: the library's own store does not know the test CA.
  EXPECT_FALSE(get(factory(Socks5Server{"https://127.0.0.1:" + std::to_string(stunnel->port()), "", ""}),
                   TlsType::Plain, false, "http://127.0.0.1:" + target.port_text() + "/refused"));
}

// The three settings fail for different reasons: no host, a scheme that is no proxy scheme, and a
// port above 65535. Each must yield a working default client instead of an error.
TEST(HttpClient, BadProxySettingGivesTheDefaultClient) {
  for (const char* proxy : {"http://", "ftp://127.0.0.1:1", "http://127.0.0.1:99999"}) {
    const auto f = factory(Socks5Server{proxy, "", ""});
    const auto client = f.create_http_client_blocking(TlsType::PlatformTls, true);
    EXPECT_TRUE(client.settings().is_default) << proxy;
    EXPECT_TRUE(client.settings().proxy_url.empty());
    // The client was asked for with accept_invalid set to true, so false here shows that the
    // fallback drops the flag as well as the proxy.
    EXPECT_FALSE(client.settings().accept_invalid);
  }
  TempDir dir;
  HttpTestServer target(dir, "target", "");
  // The settings alone do not prove the fallback usable, so a request is sent through it and must
  // arrive directly.
  const auto r = get(factory(Socks5Server{"http://", "", ""}), TlsType::Plain, false,
                     "http://127.0.0.1:" + target.port_text() + "/direct");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClient, AProxyLookupEndedByAnExceptionIsLoggedWithItsText) {
  // Has to exist before the client is created, since the lookup and its log line happen during
  // creation.
  vmk_common::log::LogCapture capture;
  const HttpClientFactory f(
      test_engine(),
      HttpClientOptions{
          .get_socks =
              [] {
                // The proxy is given by host name, so creating the client has to call the resolver
                // below.
                return std::optional(Socks5Server{"socks5://proxy.test:1080", "", ""});
              },
          .platform_ca_file = {},
          .connect_to = {},
          .resolve = [](std::string)
              -> boost::asio::awaitable<vmk_common::Result<std::vector<vmk_common::TcpEndpoint>>> {
            throw std::runtime_error("resolver exploded");
            // Not reached, but its co_return makes the lambda a coroutine. Without it the
            // exception would leave the call itself instead of surfacing when the lookup is
            // awaited.
            co_return vmk_common::fail(vmk_common::ErrorKind::Other, "not reached");
          },
      });
  const auto client = f.create_http_client_blocking(TlsType::Plain, false);
  EXPECT_EQ(capture.count_exact(vmk_common::log::Level::Error,
                                "proxy lookup task ended with an exception: resolver exploded"),
            1u);
  // The failed lookup does not fail the creation: the caller still gets a client, with no proxy
  // set.
  EXPECT_TRUE(client.settings().proxy_url.empty());
}

// Sends three requests in a fixed order: a zstd download, an async POST, and a GET with its own
// Accept-Encoding. The checks at the end index the server's record by that order, so a request
// added in between shifts them.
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
  // The server was handed the compressed file, so equality with the 5000 original bytes shows that
  // the client decoded it.
  EXPECT_EQ(decoded->body, original);

  // The coroutine captures by reference. That holds because run returns the finished result, and
  // the lambda object lives until the end of this full expression.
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
  // A header given by the caller replaces the default "gzip, zstd" instead of being added to it.
  EXPECT_EQ(seen[2].headers.at("accept-encoding"), "identity");
}

// Pairs each failure with the kind callers branch on. A refused connection and a failed TLS
// handshake are Request, a URL that cannot be used at all is Builder, and trouble after an answer
// has begun is Redirect or Decode.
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
  // Nothing is expected to listen on port 1, so the connection fails and the error has a URL to
  // show. The password is looked for in the display text and the query in the debug text.
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().display().find("pw"), std::string::npos) << secret.error().display();
  EXPECT_EQ(secret.error().debug().find("token"), std::string::npos) << secret.error().debug();
}

// Runs the async client to its end and returns the result, so r and f, captured by reference,
// outlive the coroutine. Invalid certificates are not accepted here.
HttpResult post_async(const HttpClientFactory& f, TlsType tls, HttpRequest r) {
  return korvane::testing::run([&]() -> boost::asio::awaitable<HttpResult> {
    auto c = co_await f.create_http_client_async(tls, false);
    auto send = c.send(std::move(r));
    co_return co_await std::move(send);
  }());
}

// An HTTPS server of the test CA and a plain one beside it: redirects from the first to the second.
struct RedirectPeers {
  // Returns the certificate's name so that it can run inside the initializer of tls_server: the
  // certificate then exists before the server that needs it starts.
  static std::string issue(TestCa& ca) {
    ca.issue("api", "DNS:api.test");
    return "api";
  }
  std::string secure(const std::string& path) const {
    return "https://api.test:" + tls_server.port_text() + path;
  }
  std::string clear(const std::string& path) const { return "http://127.0.0.1:" + plain.port_text() + path; }
  std::string redirect(int status, const std::string& to) const {
    return secure("/redirect/" + std::to_string(status) + "?to=" + to);
  }
  HttpClientFactory clients() const {
    return factory(std::nullopt, ca.cert().string(), {mapping("api.test", tls_server.port())});
  }
  // The order of these members matters. Each initializer uses the ones above it, the directory
  // first, then the CA, then the servers; destruction runs in reverse, so the servers go before
  // the directory that holds their files.
  TempDir dir;
  TestCa ca{dir.path()};
  HttpTestServer tls_server{dir, "secure", issue(ca)};
  HttpTestServer plain{dir, "plain", ""};
};

// Where a redirect may lead: a request that starts on https never continues in the clear (its body,
// or an answer trusted for its origin), and no request follows more than 10.
struct RedirectCase {
  std::string name;
  std::string url;  // filled per case from the peers
  bool followed;
};

// The URLs contain ports chosen at run time, so the table is built from running peers. The tests
// select cases by the start of the name, so a changed name must be changed there too.
std::vector<RedirectCase> redirect_cases(const RedirectPeers& p) {
  std::vector<RedirectCase> cases;
  // All five codes are covered because clients treat them differently: 307 and 308 repeat the
  // method and body, while 301, 302 and 303 commonly turn a POST into a GET. None may leave https.
  for (const int status : {301, 302, 303, 307, 308})
    cases.push_back({"https to http " + std::to_string(status), p.redirect(status, p.clear("/leak")), false});
  cases.push_back({"https to https 307", p.redirect(307, p.secure("/kept")), true});
  cases.push_back({"https to https 308", p.redirect(308, p.secure("/kept")), true});
  cases.push_back({"http to http 307", p.clear("/redirect/307?to=" + p.clear("/plain-again")), true});
  // This case and the next pin the limit from both sides: the tenth redirect is followed, the
  // eleventh ends in an error.
  cases.push_back({"10 redirects", p.secure("/chain/10"), true});
  cases.push_back({"11 redirects", p.secure("/chain/11"), false});
  return cases;
}

// Sends a POST with a recognisable body through each case and checks both the outcome and what
// reached the plain server. A refusal alone would not be enough, since the body could have been
// sent before the error.
TEST(HttpClient, PostRedirectsStayOnHttps) {
  RedirectPeers p;
  const auto f = p.clients();
  for (const auto& c : redirect_cases(p)) {
    SCOPED_TRACE(c.name);
    // The plain server's record grows over the whole test, and the http to http case adds to it,
    // so each case compares with its own starting count.
    const auto before = p.plain.requests().size();
    auto r = request("POST", c.url, {{"Content-Type", "application/json"}}, R"({"secret":"fingerprint"})");
    const auto result = post_async(f, TlsType::PlatformTls, std::move(r));
    EXPECT_EQ(result.has_value(), c.followed) << (result ? "" : result.error().debug());
    if (!result) {
      EXPECT_EQ(result.error().kind(), HttpError::Kind::Redirect) << result.error().debug();
    } else {
      EXPECT_EQ(result->status, 200);
    }
    // This prefix also matches the "https to https" names, which is right: they must leave the
    // plain server untouched too.
    if (c.name.starts_with("https to http")) {
      EXPECT_EQ(p.plain.requests().size(), before) << "the request went out in the clear";
    }
  }
  // A kept 307 sends the body again, over TLS.
  bool resent = false;
  for (const auto& seen : p.tls_server.requests())
    resent = resent || (seen.path == "/kept" && seen.method == "POST" &&
                        seen.body.find("fingerprint") != std::string::npos);
  EXPECT_TRUE(resent);
}

// The same redirects through the TLS probe, which remembers a TLS type for a URL once it has had
// an answer. The check is on that memory: it must be filled for a followed chain and empty for a
// refused one.
TEST(HttpClient, HeadProbeRedirectsStayOnHttps) {
  RedirectPeers p;
  const auto f = p.clients();
  vmk_common::testing::TestContext context;
  for (const auto& c : redirect_cases(p)) {
    if (c.name.starts_with("http to http")) continue;  // the probe is for https downloads
    SCOPED_TRACE(c.name);
    // One context serves all cases, so without the reset an answer remembered from an earlier case
    // could make a refused one look accepted.
    context->tls.reset_tls_cache();
    const auto before = p.plain.requests().size();
    // Both flags given: a probe that fails is not retried with another setup. Its outcome is not the
    // point here, only what it leaves remembered.
    (void)connect_with_tls_fallback(f, context->tls, c.url, c.url, TlsType::PlatformTls, false, false, false);
    // Only an answer is remembered: a refused redirect leaves the memory empty.
    EXPECT_EQ(context->tls.get_cached_tls_type(c.url).has_value(), c.followed);
    EXPECT_EQ(p.plain.requests().size(), before) << "the probe went out in the clear";
  }
}

// The same redirects through the whole version check, which posts the fingerprint. A refused
// redirect must fail the check and leave the pending update as it was.
TEST(HttpClient, VersionCheckRedirectsStayOnHttps) {
  RedirectPeers p;
  auto f = p.clients();
  for (const auto& c : redirect_cases(p)) {
    if (c.name.starts_with("http to http")) continue;  // the version service is https only
    SCOPED_TRACE(c.name);
    // A new context for each case keeps the remembered TLS type of one from steering the next.
    vmk_common::testing::TestContext context;
    updater::PendingUpdateUrl pending;
    // A marker that tells the outcomes apart: an accepted answer replaces it with an empty string,
    // a failed check leaves it.
    pending.set("before");
    updater::EventStreamRegistry events;
    updater::VersionCheckDeps deps;
    // deps takes plain pointers to f, the context, pending and events, so these must outlive the
    // call below.
    deps.clients = &f;
    deps.tls = &context->tls;
    deps.pending = &pending;
    deps.events = &events;
    deps.url = c.url;
    deps.running_version = "1.5.0";
    deps.fingerprint = [] { return std::vector<std::uint8_t>{1, 2, 3}; };
    deps.os_version = [] { return std::string("12"); };
    const auto before = p.plain.requests().size();
    const auto checked = updater::check_software_update_blocking(deps);
    EXPECT_EQ(checked.has_value(), c.followed) << (checked ? "" : checked.error().text);
    // The echoed request has no "url": an accepted answer reads as "no newer release".
    EXPECT_EQ(pending.get(), c.followed ? "" : "before");
    EXPECT_EQ(p.plain.requests().size(), before) << "the fingerprint went out in the clear";
  }
}

// Bodies without a sink stop at their limit, however they are encoded: an endless body, a small gzip
// or zstd reply that decodes to far more.
TEST(HttpClient, BodiesWithoutASinkAreBounded) {
  TempDir dir;
  const auto zeros = dir.path() / "zeros";
  { std::ofstream(zeros).close(); }
  // Extends the empty file to 64 MiB of zeros (64 << 20 is 67108864 bytes) without writing them
  // out.
  std::filesystem::resize_file(zeros, std::uintmax_t{64} << 20);
  const std::string zstd = korvane::testing::require_program({"/usr/bin/zstd"});
  ASSERT_EQ(korvane::testing::run_process(
                {zstd, "-q", "-f", "-19", zeros.string(), "-o", (dir.path() / "bomb.zst").string()})
                .exit_code,
            0);
  // Checks the premise: under 65536 bytes on the wire for 64 MiB decoded, more than a
  // thousandfold. A limit that counted the bytes received would let this reply pass.
  ASSERT_LT(std::filesystem::file_size(dir.path() / "bomb.zst"), 64u * 1024);
  HttpTestServer server(dir, "server", "", (dir.path() / "bomb.zst").string());
  const auto f = factory(std::nullopt);
  const std::string base = "http://127.0.0.1:" + server.port_text();
  // 1 MiB, 1048576 bytes, so a gzip reply of mib=1 decodes to exactly the limit and passes, while
  // mib=2 is over it.
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    std::string path;
    std::size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"/endless", kLimit, false},
      {"/gzip-bomb?mib=64", kLimit, false},
      {"/zstd", kLimit, false},
      {"/gzip-bomb?mib=1", kLimit, true},  // exactly at the limit
      {"/gzip-bomb?mib=2", kLimit, false},
      {"/endless", kDefaultMaxBodyBytes, false},  // the default holds too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto r = request("POST", base + c.path, {}, "{}");
    r.max_body_bytes = c.limit;
    const auto result = post_async(f, TlsType::Plain, std::move(r));
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().debug());
    if (c.ok) {
      // Comparing the full content shows that a body at the limit arrives whole, not cut short by
      // the last chunk.
      EXPECT_EQ(result->body, std::string(c.limit, '\0'));
      continue;
    }
    EXPECT_EQ(result.error().kind(), HttpError::Kind::Decode);
    EXPECT_FALSE(result.error().is_request());  // no other TLS setup would change this
    EXPECT_NE(result.error().display().find("error decoding response body for url (" + base),
              std::string::npos)
        << result.error().display();
    // The message names the limit in force, so the last case also shows that kDefaultMaxBodyBytes
    // itself was applied.
    EXPECT_NE(result.error().display().find("response body exceeds " + std::to_string(c.limit) + " bytes"),
              std::string::npos)
        << result.error().display();
  }
  // The blocking client has the same limit.
  auto client = f.create_http_client_blocking(TlsType::Plain, false);
  auto r = request("GET", base + "/endless");
  // Set on the request, as in the async cases: the limit travels with the request, not with the
  // client.
  r.max_body_bytes = kLimit;
  const auto blocking = client.send(std::move(r));
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().kind(), HttpError::Kind::Decode);
}

// The server takes the request but does not answer, so the call can return only through the
// client's own timeout. The test lasts as long as that timeout.
TEST(HttpClient, BlockingClientGivesUpOnASilentServer) {
  TempDir dir;
  HttpTestServer server(dir, "server", "");
  const auto r =
      get(factory(std::nullopt), TlsType::Plain, false, "http://127.0.0.1:" + server.port_text() + "/silent");
  ASSERT_FALSE(r);
  // A timeout counts as a request error, the same class as a refused connection.
  EXPECT_TRUE(r.error().is_request()) << r.error().debug();
  EXPECT_NE(r.error().display().find("Timeout was reached"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace korvane::http
