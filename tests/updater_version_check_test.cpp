/*
 * Runs the software update check against a local HTTPS server and looks at what it leaves behind:
 * the pending URL, the pushed event, the remembered TLS flavour and the request the server saw.
 * Each test sets the server's routes first, then runs the check with dependencies that point into
 * the fixture. The pending URL starts as "old", which tells the outcomes apart: a newer release
 * replaces it, a reply without one empties it, and a failed check leaves it alone. Smaller helpers
 * for the request body and the system version are tested at the end.
 */
#include <gtest/gtest.h>

#include "updater/version_check.hpp"
#include "updater_peers.hpp"
#include "vmk_common/json_writer.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::updater {
namespace {

using korvane::testing::TempDir;
using korvane::testing::UpdateServer;
using vmk_common::TlsType;

// Also the key under which the TLS flavour is remembered, so tests that seed or read that cache
// must use this exact string.
const std::string kUrl = "https://api.korvane.test/version/latest";
const std::string kPage = "https://github.test/korvane/korvane/releases/tag/";

// Quotes and escapes the text, so {"url":null} becomes "{\"url\":null}" and a JSON body can sit
// inside the JSON of a route.
std::string json_text(std::string_view text) {
  vmk_common::json::Writer w;
  w.string(text);
  return w.take();
}

// The version-check route answering `body` with `status`.
std::string reply_route(const std::string& body, int status = 200) {
  return R"({"POST /version/latest": {"status": )" + std::to_string(status) + R"(, "body": )" +
         json_text(body) + "}}";
}

// The members depend on their order: the server needs the directory, and the client factory comes
// from the server. The listener captures this, so the fixture must stay where it was built.
struct CheckFixture {
  TempDir dir;
  UpdateServer server{dir};
  http::HttpClientFactory clients = server.clients();
  vmk_common::testing::TestContext context;
  PendingUpdateUrl pending;
  EventStreamRegistry events;
  std::vector<std::string> pushed;

  CheckFixture() {
    // A value no reply contains, so an untouched URL cannot be mistaken for one that was set or
    // cleared.
    pending.set("old");
    events.add("main", [this](const std::string& text) {
      pushed.push_back(text);
      return true;
    });
  }
  VersionCheckDeps deps() {
    VersionCheckDeps d;
    d.clients = &clients;
    d.tls = &context->tls;
    d.pending = &pending;
    d.events = &events;
    d.url = kUrl;
    // The version that releases are compared with: 1.5.1 and 1.5.0-1 count as newer, 1.5.0 does
    // not.
    d.running_version = "1.5.0";
    // Includes both ends of the byte range, to show that the id is sent as an array of numbers,
    // [0,7,255], and not as text.
    d.fingerprint = [] { return std::vector<std::uint8_t>{0, 7, 255}; };
    d.os_version = [] { return std::string("12"); };
    return d;
  }
  vmk_common::Result<void> check() { return check_software_update_blocking(deps()); }
};

TEST(VersionCheck, RepliesThatAreAccepted) {
  struct Case {
    std::string body;
    int status;
    std::string pending;
  } cases[] = {
      {R"({"name":"x","url":")" + kPage + R"(1.5.1","notes":[1,2]})", 200, kPage + "1.5.1"},
      {R"({"url":")" + kPage + R"(1.5.0"})", 200, ""},
      {R"({"url":")" + kPage + R"(1.5.0-1"})", 200, kPage + "1.5.0-1"},
      {R"({"url":")" + kPage + R"(v1.6.0"})", 200, ""},
      {R"( [")" + kPage + R"(1.6.0"] )", 200, kPage + "1.6.0"},
      {R"({"other":1})", 200, ""},
      {R"({"url":null})", 200, ""},
      {"[]", 200, ""},
      {R"({"url":")" + kPage + R"(2.0.0"})", 500, kPage + "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CheckFixture f;
    f.server.set_routes(reply_route(c.body, c.status));
    auto checked = f.check();
    ASSERT_TRUE(checked) << checked.error().text;
    EXPECT_EQ(f.pending.get(), c.pending);
    // Clearing the pending URL is silent; listeners hear only of a new release.
    if (c.pending.empty()) {
      EXPECT_TRUE(f.pushed.empty());
    } else {
      ASSERT_EQ(f.pushed.size(), 1u);
      EXPECT_EQ(f.pushed[0], R"({"name":"check_software_update_finish","url":)" + json_text(c.pending) + "}");
    }
    // Nothing was cached: the built-in flavour (which does not trust the test CA) failed, the platform
    // one was tried once more and is remembered.
    const auto cached = f.context->tls.get_cached_tls(kUrl);
    EXPECT_EQ(cached.type, TlsType::PlatformTls);
    const auto seen = f.server.requests();
    // The failed built-in attempt ended before any HTTP request was sent, so the server saw just
    // the second one.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].host, "api.korvane.test");
    EXPECT_EQ(
        seen[0].body,
        R"({"os":"macos","os_version":"12","arch":"aarch64","device_id":[0,7,255],"typ":"korvane-client"})");
  }
}

// A malformed reply must not be taken for "no update", which would clear the URL. Note the
// contrast with the accepted forms: null is fine as the value of `url` but not as an array
// element, and an array may hold one element at most.
TEST(VersionCheck, RepliesThatFailLeaveThePendingUrl) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"url":5})", "invalid version check reply: `url` is not a string"},
      {"<html>oops</html>", "invalid version check reply: not JSON"},
      {R"({"url":"a","url":"b"})", "invalid version check reply: duplicate field `url`"},
      {R"(["a","b"])", "invalid version check reply: more than one element"},
      {R"([null])", "invalid version check reply: `url` is not a string"},
      {R"("https://x/1.6.0")", "invalid version check reply: neither an object nor an array"},
      {R"({"url":"x"} {})", "invalid version check reply: not JSON"},
      {"", "invalid version check reply: not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CheckFixture f;
    f.server.set_routes(reply_route(c.body));
    auto checked = f.check();
    ASSERT_FALSE(checked);
    // The whole text is compared, so rewording an error in the checker means changing this table
    // too.
    EXPECT_EQ(checked.error().text, c.error);
    EXPECT_EQ(f.pending.get(), "old");
    EXPECT_TRUE(f.pushed.empty());
  }
}

// With a flavour remembered, its failure is final: the platform one, which would have worked here,
// is not tried and the cache keeps its entry.
TEST(VersionCheck, ARememberedFlavourIsTheOnlyAttempt) {
  CheckFixture f;
  f.server.set_routes(reply_route(R"({"url":")" + kPage + R"(1.5.1"})"));
  f.context->tls.set_cached_tls_type(kUrl, TlsType::BuiltinTls, false);
  auto checked = f.check();
  ASSERT_FALSE(checked);
  // Only the beginning is compared, which leaves the transport's own detail after the URL free to
  // vary.
  EXPECT_TRUE(checked.error().text.starts_with(
      "error sending request for url (https://api.korvane.test/version/latest)"))
      << checked.error().text;
  EXPECT_TRUE(f.server.requests().empty());
  EXPECT_EQ(f.context->tls.get_cached_tls(kUrl).type, TlsType::BuiltinTls);
  EXPECT_EQ(f.pending.get(), "old");

  // The same server and route now succeed, so the earlier failure came from the remembered flavour
  // alone.
  f.context->tls.set_cached_tls_type(kUrl, TlsType::PlatformTls, false);
  ASSERT_TRUE(f.check());
  EXPECT_EQ(f.pending.get(), kPage + "1.5.1");
  EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(VersionCheck, ASilentOrFloodingServerFailsWithinItsLimits) {
  CheckFixture f;
  f.server.set_routes(R"({"POST /version/latest": {"silent": true}})");
  auto deps = f.deps();
  // Shortened so that a server which never answers does not hold up the test.
  deps.attempt_timeout = std::chrono::milliseconds(1500);
  auto checked = check_software_update_blocking(deps);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().text.find("Timeout was reached"), std::string::npos) << checked.error().text;
  EXPECT_EQ(f.pending.get(), "old");

  // The same deps are used again, so the short timeout still applies. A body of 2000 bytes passes
  // the 1024 limit, and the error names the limit, not the size received.
  f.server.set_routes(R"({"POST /version/latest": {"size": 2000}})");
  deps.max_reply_bytes = 1024;
  checked = check_software_update_blocking(deps);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "version check reply exceeds 1024 bytes");
  EXPECT_EQ(f.pending.get(), "old");
}

TEST(VersionCheck, AnnouncingWithoutListenersAndTheRequestParts) {
  EventStreamRegistry empty;
  // With no listener registered the push reports false and does not fail.
  EXPECT_FALSE(empty.push_update_event("main", "{}"));
  // An empty fingerprint and version still appear in the body, as [] and "", so the set of fields
  // stays the same.
  EXPECT_EQ(version_check_body({}, ""),
            R"({"os":"macos","os_version":"","arch":"aarch64","device_id":[],"typ":"korvane-client"})");
  TempDir dir;
  // VERSION_ID is picked from among the other keys and loses its quotes.
  const auto release = dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  EXPECT_EQ(os_product_version(release.string()), "12");
  // The byte 0xff cannot occur in UTF-8. Such a value gives an empty version, just as an absent
  // file does, so callers get no error to handle.
  EXPECT_EQ(os_product_version(dir.write("bad", "VERSION_ID=\xff\n").string()), "");
  EXPECT_EQ(os_product_version((dir.path() / "absent").string()), "");
  // Production talks https to the build's API host.
  const auto production = VersionCheckDeps::production();
  // Only the scheme and the path are checked, since the host depends on the build.
  EXPECT_TRUE(production.url.starts_with("https://")) << production.url;
  EXPECT_TRUE(production.url.ends_with("/version/latest")) << production.url;
}

}  // namespace
}  // namespace korvane::updater
