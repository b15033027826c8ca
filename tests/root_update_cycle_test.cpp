// One whole update cycle with the real installer: version check and download from the loopback release
// server, then the signed image checked, staged and its update script written and handed to the
// launcher. (The script's own run is the end-to-end suite's part.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bundle_fixture.hpp"
#include "scheduler_deps.hpp"
#include "updater/download.hpp"
#include "updater/scheduler.hpp"
#include "updater/silent_root_update.hpp"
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

// Only this path is served, so the download URL worked out from the release tag 1.5.1 has to match
// it exactly.
const std::string kPath = "/korvane/korvane/releases/download/1.5.1/korvane-1.5.1-aarch64.dmg";

// Owns what a cycle borrows. The scheduler from make() refers back to these members, so it must
// not outlive this object. `root` comes first because the server is built from it, and it is
// therefore destroyed last.
struct InstallCycle {
  TempDir root;
  UpdateServer server{root};
  http::HttpClientFactory clients = server.clients();
  vmk_common::testing::TestContext context;
  PendingUpdateUrl pending;
  EventStreamRegistry events;
  testing::BundleKeys keys = testing::test_bundle_keys();
  std::shared_ptr<testing::ToolRunner> tools = std::make_shared<testing::ToolRunner>();
  // Paths of the scripts handed over; the tests read the files back from here.
  std::vector<std::string> launched;

  InstallCycle() {
    for (const char* dir :
         {"tmp", "run", "Applications", "Library/LaunchDaemons", "Library/LaunchAgents", "image"}) {
      fs::create_directories(root.path() / dir);
    }
    testing::write_text(root.path() / "Library/LaunchDaemons/com.pellam.Korvane_service.plist", "<plist/>\n");
    testing::write_text(root.path() / "Library/LaunchAgents/com.pellam.Korvane_server.plist", "<plist/>\n");
  }

  // Serves a signed image of `version`; `tamper` runs between signing and packing.
  void serve_image(const std::string& version, const std::function<void(const fs::path&)>& tamper = {}) {
    const fs::path app = testing::write_fixture_bundle(root.path() / "image", "Korvane", version);
    ASSERT_TRUE(testing::sign_bundle(app, keys));
    // A change made here leaves the signed list of files as it was, while the file's content no
    // longer matches it.
    if (tamper) tamper(app);
    // A plain tar stands behind the .dmg path, which is why the hdiutil handler below unpacks with
    // tar.
    const fs::path image = root.path() / "image.tar";
    ASSERT_TRUE(testing::pack_image(app, image));
    // The version check gets a release page whose last part is the tag. That tag is fixed at
    // 1.5.1, whereas `version` goes only into the bundle, so the two agree only when 1.5.1 is
    // passed.
    server.set_routes(
        R"({"POST /version/latest": {"body": "{\"url\":\"https://github.test/korvane/korvane/releases/tag/1.5.1\"}"},
            "GET )" +
        kPath + R"(": {"file": ")" + image.native() + "\"}}");
  }

  UpdateScheduler make() {
    auto deps =
        testing::scheduler_deps_for_test(root.path(), std::make_shared<vmk_common::platform::FakeClock>());
    deps.paths.applications = root.path() / "Applications";
    deps.paths.launch_daemons = root.path() / "Library/LaunchDaemons";
    deps.paths.launch_agents = root.path() / "Library/LaunchAgents";
    deps.paths.ipc_base = root.path() / "tmp";
    deps.paths.bundle_owner = "root:root";
    testing::check_and_fetch_through(deps, clients, context->tls, pending, events);

    RootUpdateDeps installer;
    // Copied after the overrides above, so that installer and scheduler work on the same
    // directories under the temporary root.
    installer.paths = deps.paths;
    installer.app_name = deps.app_name;
    installer.runner = tools;
    // Trusts the public half of the same keys that serve_image signs with.
    installer.verifier = std::make_shared<ManifestSignatureVerifier>(ManifestTrust{
        keys.public_base64(), std::string(testing::kBundleIdentifier), std::string(testing::kBundleTeam)});
    installer.file_attributes = platform::platform_file_attributes();
    installer.no_active_session = deps.no_active_session;
    installer.gui_session_uids = [] { return std::vector<std::uint32_t>{0}; };
    installer.clock = deps.clock;
    // Records the script without starting it; returning a pid is what tells the installer that the
    // launch worked.
    installer.launch_script = [this](const UpdaterPaths&,
                                     const std::string& script) -> vmk_common::Result<pid_t> {
      launched.push_back(script);
      return 1;
    };
    // The handlers are keyed by the configured tool path and replace the macOS tools with ones
    // found on Linux. They pick arguments by position, so a changed argument order in the
    // installer has to be followed here.
    tools->handlers[deps.paths.mktemp] = [](const auto& args) {
      return testing::run_tool("/usr/bin/mktemp", args);
    };
    tools->handlers[deps.paths.chmod] = [](const auto& args) {
      return testing::run_tool("/bin/chmod", args);
    };
    tools->handlers[deps.paths.ditto] = [](const auto& args) {
      return testing::run_tool("/bin/cp", {"-a", args.at(0), args.at(1)});
    };
    tools->handlers[deps.paths.hdiutil] =
        [](const auto& args) -> vmk_common::Result<vmk_common::ProcessOutput> {
      // Attaching unpacks the image, argument 6, into the mount directory, argument 5.
      if (args.at(0) == "attach") return testing::run_tool("/bin/tar", {"-xf", args.at(6), "-C", args.at(5)});
      // Any other call counts as a detach and empties the directory. The minimum depth of 1 keeps
      // the directory itself, as an unmount leaves its mount point.
      return testing::run_tool("/usr/bin/find", {args.at(1), "-mindepth", "1", "-delete"});
    };
    tools->handlers[deps.paths.plist_buddy] = [](const auto& args) {
      return testing::print_bundle_version(args.at(2));
    };
    // The installer is captured by value, because this local is gone by the time the cycle runs.
    deps.silent_root_update = [installer](const std::string& package, const std::string& version) {
      return silent_root_update(installer, package, version);
    };
    return UpdateScheduler(std::move(deps));
  }

  // Looks only at the top level of tmp. Directory order is unspecified, so compare the result
  // directly only when at most one match is expected.
  std::vector<fs::path> dirs(std::string_view prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root.path() / "tmp")) {
      if (e.path().filename().native().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
  }
};

TEST(RootUpdateCycle, ASignedReleaseIsDownloadedCheckedStagedAndHandedToItsScript) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  InstallCycle f;
  f.serve_image("1.5.1");
  auto scheduler = f.make();
  EXPECT_EQ(scheduler.run_cycle(), UpdateCycleOutcome::HandedOff);

  // An ASSERT, because the lines below read the first entry.
  ASSERT_EQ(f.launched.size(), 1u);
  // The script lies inside the staging directory, so its parent is that directory.
  const fs::path tmp = fs::path(f.launched[0]).parent_path();
  // The staging directory must survive the cycle, since the script still needs the staged app; the
  // download and mount directories must not.
  EXPECT_EQ(f.dirs(".korvaneupdate-root-"), std::vector<fs::path>{tmp});
  EXPECT_TRUE(f.dirs(".korvanedownload-").empty())
      << "the download directory is removed after the installer ran";
  EXPECT_TRUE(f.dirs(".korvanemount-").empty());
  EXPECT_NE(read_file(tmp / "Korvane.app/Contents/Info.plist").find("<string>1.5.1</string>"),
            std::string::npos);
  // Ties the script to the very copy that was staged in this cycle.
  EXPECT_NE(read_file(f.launched[0]).find("STAGED_APP='" + (tmp / "Korvane.app").native() + "'"),
            std::string::npos);
}

TEST(RootUpdateCycle, AReleaseChangedAfterSigningEndsTheCycleWithTheSignatureError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  InstallCycle f;
  // Only one file's content changes, so the image still downloads, mounts and stages, and the
  // cycle gets as far as the signature check.
  f.serve_image("1.5.1", [](const fs::path& app) {
    testing::write_text(app / "Contents/MacOS/service", "#!/bin/sh\nevil\n", 0755);
  });
  vmk_common::log::LogCapture logs;
  auto scheduler = f.make();
  EXPECT_EQ(scheduler.run_cycle(), UpdateCycleOutcome::Error);
  EXPECT_TRUE(f.launched.empty());
  // Unlike after a success, the staging directory is removed too, so the refused bundle does not
  // stay on disk.
  EXPECT_TRUE(f.dirs(".korvaneupdate-root-").empty());
  EXPECT_TRUE(f.dirs(".korvanedownload-").empty());
  // The prefix appears twice because the cycle's message wraps the installer's own. The count of
  // one also shows that the failure is not logged again on its way up.
  EXPECT_EQ(logs.count_exact(
                vmk_common::log::Level::Error,
                "[root-update] Update check failed: [root-update] staged bundle signature check failed: "
                "file modified: Contents/MacOS/service"),
            1u);
}

}  // namespace
}  // namespace korvane::updater
