/*
 * Runs the package download against a loopback HTTPS server, then drives a whole update cycle
 * through the same server. DownloadFixture joins the server to a client factory, a TLS cache and
 * an owner-only target directory; a test sets the routes first and then calls download().
 * FullCycle replaces the scheduler's session query and installer with lambdas of its own, while
 * the version check and the package come from the server. The cycle tests need root, the plain
 * download tests do not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scheduler_deps.hpp"
#include "updater/download.hpp"
#include "updater/scheduler.hpp"
#include "updater/version_check.hpp"
#include "updater_peers.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/files.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using korvane::testing::UpdateServer;
using vmk_common::testing::read_file;

// The last segment doubles as the name of the downloaded file, and the whole path is what the
// 1.5.1 release page in FullCycle turns into.
const std::string kPath = "/korvane/korvane/releases/download/1.5.1/korvane-1.5.1-aarch64.dmg";
const std::string kPackageUrl = "https://github.test" + kPath;

// Has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a helper it
// would not leave the test.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root"

struct DownloadFixture {
  // Declaration order matters: the server keeps its files in `dir` and `clients` is made from the
  // server, so `dir` must be built first and destroyed last.
  TempDir dir;
  UpdateServer server{dir};
  http::HttpClientFactory clients = server.clients();
  vmk_common::testing::TestContext context;
  fs::path download_dir = dir.path() / ".korvanedownload-test01";

  DownloadFixture() {
    fs::create_directory(download_dir);
    fs::permissions(download_dir, fs::perms::owner_all);
  }
  vmk_common::Result<std::string> download(const std::string& url, const DownloadLimits& limits = {}) {
    // A URL the strict client refuses ends here, with its error passed on unchanged and no
    // download attempted.
    auto client = create_strict_http_client(url, clients, context->tls);
    if (!client) return std::unexpected(client.error());
    return download_to_file(*client, url, download_dir.native(), limits);
  }
};

TEST(PackageDownload, StreamsIntoAPrivateFile) {
  DownloadFixture f;
  // The pieces join into {"GET /korvane/...dmg": {"body": "the image"}}; a route key is the method
  // and the path, without a host.
  f.server.set_routes(R"({"GET )" + kPath + R"(": {"body": "the image"}})");
  vmk_common::log::LogCapture logs;
  auto path = f.download(kPackageUrl);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, (f.download_dir / "korvane-1.5.1-aarch64.dmg").native());
  EXPECT_EQ(read_file(*path), "the image");
  // lstat() does not follow a link, so the mode is that of the entry itself. The mask drops the
  // file type but keeps the set-id and sticky bits, which must be clear too.
  struct stat st {};
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The built-in flavour does not trust the test CA; the verified platform flavour does and is kept.
  EXPECT_EQ(logs.count("Failed to connect to server https://github.test" + kPath), 1u);
  EXPECT_EQ(logs.count("Successfully connected to server https://github.test" + kPath + " with PlatformTls"),
            1u);
  EXPECT_EQ(f.context->tls.get_cached_tls(kPackageUrl),
            (vmk_common::CachedTls{vmk_common::TlsType::PlatformTls, false}));
}

TEST(PackageDownload, FailuresAndWhatTheyRemove) {
  // `before` runs after the fixture has made the directory and before the download, which is how
  // "file exists" plants its old copy. The size case serves 300000 bytes against a cap of 100000,
  // and the stalled one sets a floor of 1024 bytes per second over 2 seconds.
  struct Case {
    const char* name;
    std::string routes;
    std::string url;
    DownloadLimits limits;
    std::function<void(const fs::path&)> before;
    std::string error;  // the whole text, or its start when it ends in "*"
    bool dir_removed;
  } cases[] = {
      {"404", "{}", kPackageUrl, {}, nullptr, "[root-update] Failed to download: 404 Not Found", true},
      {"503 with a body",
       R"({"GET )" + kPath + R"(": {"status": 503, "body": "busy"}})",
       kPackageUrl,
       {},
       nullptr,
       "[root-update] Failed to download: 503 Service Unavailable",
       true},
      {"file exists",
       R"({"GET )" + kPath + R"(": {"body": "x"}})",
       kPackageUrl,
       {},
       [](const fs::path& d) { std::ofstream(d / "korvane-1.5.1-aarch64.dmg") << "old"; },
       "File exists",
       true},
      {"redirect to http",
       R"({"GET )" + kPath + R"(": {"status": 302, "location": "http://objects.test/p.dmg"}})",
       kPackageUrl,
       {},
       nullptr,
       "error following redirect for url (https://github.test" + kPath + ")*",
       true},
      {"eleven hops", "{}", "https://github.test/hop/11", {}, nullptr, "error following redirect*", true},
      {"over the size cap", R"({"GET )" + kPath + R"(": {"size": 300000}})", kPackageUrl,
       DownloadLimits{.max_bytes = 100000}, nullptr, "[root-update] update package exceeds 100000 bytes",
       true},
      {"stalled body", R"({"GET )" + kPath + R"(": {"stall_after": 100}})", kPackageUrl,
       DownloadLimits{.min_bytes_per_second = 1024, .slow_for = std::chrono::seconds(2)}, nullptr,
       "error reading response body for url*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, because a failed download takes its directory with it.
    DownloadFixture f;
    f.server.set_routes(c.routes);
    if (c.before) c.before(f.download_dir);
    auto path = f.download(c.url, c.limits);
    ASSERT_FALSE(path);
    // The star is a mark, not part of the text: "error following redirect*" compares the first 24
    // characters and ignores the rest, which would depend on the HTTP library's wording.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(path.error().text.starts_with(c.error.substr(0, c.error.size() - 1))) << path.error().text;
    } else {
      EXPECT_EQ(path.error().text, c.error);
    }
    // The whole directory goes, even when it already held a file that this download did not write.
    EXPECT_EQ(!fs::exists(f.download_dir), c.dir_removed);
  }
}

TEST(PackageDownload, RedirectsOverHttpsAreFollowedUpToTen) {
  DownloadFixture f;
  // "GET /blob" answers for objects.test, since the test hosts map to one server. Together with
  // /hop/11 in the failures above, /hop/10 below marks the limit from both sides.
  f.server.set_routes(R"({"GET )" + kPath + R"(": {"status": 302, "location": "https://objects.test/blob"},
                          "GET /blob": {"body": "moved image"},
                          "GET /hop/0": {"body": "ten hops"}})");
  auto path = f.download(kPackageUrl);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(read_file(*path), "moved image");
  fs::remove(*path);
  auto hops = f.download("https://github.test/hop/10");
  ASSERT_TRUE(hops) << hops.error().text;
  EXPECT_EQ(read_file(*hops), "ten hops");
  // The file is named after the URL that was asked for, "10", not after the "/hop/0" where the
  // redirects end.
  EXPECT_EQ(*hops, (f.download_dir / "10").native());
}

TEST(PackageDownload, StrictClientWantsHttps) {
  DownloadFixture f;
  // Both URLs are refused while the client is being created, so no route is set. The second has a
  // valid scheme and fails on the space in its host.
  auto plain = create_strict_http_client("http://github.test/x", f.clients, f.context->tls);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, "Strict HTTP client requires HTTPS: http://github.test/x");
  auto junk = create_strict_http_client("https://exa mple.test/", f.clients, f.context->tls);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text, "invalid domain character");
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code without a known phrase still gives a readable text instead of an empty one.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// One whole cycle against the loopback servers, up to the installer.
struct FullCycle {
  TempDir root;
  UpdateServer server{root};
  http::HttpClientFactory clients = server.clients();
  vmk_common::testing::TestContext context;
  PendingUpdateUrl pending;
  EventStreamRegistry events;
  // One answer per query, in order: the first at the start of the cycle, the second after the
  // download.
  std::vector<bool> sessions_free{true, true};
  std::size_t session_queries = 0;
  std::vector<std::string> installed;  // what the package held when the installer ran

  FullCycle() {
    fs::create_directories(root.path() / "tmp");
    fs::create_directories(root.path() / "run");
    // The version reply is JSON inside a JSON string, hence the escaped quotes. Its release page
    // leads to kPath once "tag" becomes "download" and the file name is added.
    server.set_routes(
        R"({"POST /version/latest": {"body": "{\"url\":\"https://github.test/korvane/korvane/releases/tag/1.5.1\"}"},
                          "GET )" +
        kPath + R"(": {"body": "signed image"}})");
  }
  // The lambdas capture `this`, so the fixture must outlive the scheduler and must not be moved.
  UpdateScheduler make() {
    auto deps = testing::scheduler_deps_for_test(root.path(), vmk_common::platform::system_clock());
    // at() throws on a query past the end of the list, so a session check that the test does not
    // expect cannot go unnoticed.
    deps.no_active_session = [this] { return sessions_free.at(session_queries++); };
    testing::check_and_fetch_through(deps, clients, context->tls, pending, events);
    deps.silent_root_update = [this](const std::string& package, const std::string& version) {
      // The package has to be read during the call, because the cycle deletes its directory as
      // soon as the installer returns.
      installed.push_back(version + ":" + read_file(package));
      return vmk_common::Result<void>{};
    };
    return UpdateScheduler(std::move(deps));
  }
  // Lists whatever is in tmp without filtering by name, so an empty result means that nothing at
  // all was left behind.
  std::vector<fs::path> download_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root.path() / "tmp"))
      out.push_back(e.path());
    return out;
  }
};

TEST(UpdateCycle, FromTheVersionCheckToTheInstaller) {
  REQUIRE_ROOT();
  FullCycle f;
  vmk_common::log::LogCapture logs;
  auto scheduler = f.make();
  EXPECT_EQ(scheduler.run_cycle(), UpdateCycleOutcome::HandedOff);
  EXPECT_EQ(f.installed, (std::vector<std::string>{"1.5.1:signed image"}));
  EXPECT_TRUE(f.download_dirs().empty()) << "the download directory is removed after the installer ran";
  EXPECT_EQ(logs.count_exact(vmk_common::log::Level::Info,
                             "[root-update] New version: 1.5.1, downloading from " + kPackageUrl),
            1u);
  // mktemp picks the end of the directory name, so the line is matched up to the prefix.
  EXPECT_EQ(
      logs.count("[root-update] Downloaded to " + (f.root.path() / "tmp" / ".korvanedownload-").native()),
      1u);
}

TEST(UpdateCycle, ASessionStartingDuringTheDownloadDefers) {
  REQUIRE_ROOT();
  FullCycle f;
  // Free at the start, so that the cycle goes ahead, and busy when asked again after the download.
  f.sessions_free = {true, false};
  vmk_common::log::LogCapture logs;
  auto scheduler = f.make();
  EXPECT_EQ(scheduler.run_cycle(), UpdateCycleOutcome::Error);
  EXPECT_TRUE(f.installed.empty());
  EXPECT_TRUE(f.download_dirs().empty());
  EXPECT_EQ(logs.count_exact(vmk_common::log::Level::Error,
                             "[root-update] Update check failed: [root-update] Active session started during "
                             "download, deferring update."),
            1u);
  const auto seen = f.server.requests();
  ASSERT_FALSE(seen.empty());
  // The package request being the last one shows that the cycle got as far as the download before
  // it deferred.
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().path, kPath);
}

}  // namespace
}  // namespace korvane::updater
