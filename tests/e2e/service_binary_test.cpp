// Runs the built "service" executable with each kind of command line.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/service_bundle.hpp"
#include "process.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::vector<std::string> args;
  bool service_mode;
  int exit_code;
  std::string err;
};

void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& a : row.args)
      shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    vmk_common::testing::TempDir home;
    std::vector<std::string> argv = {KORVANE_SERVICE_BIN};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto result = testing::run_process(
        argv, testing::environment_with({{"HOME", home.path().native()}, {"KORVANE_LOG", {}}}));
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.out, "");
    // Only a service start gets as far as logging, which opens its file under the home directory.
    const fs::path log = home.path() / "Library/Logs/Korvane/service/service_rCURRENT.log";
    EXPECT_EQ(fs::exists(log), row.service_mode);
    if (!row.service_mode) {
      EXPECT_FALSE(fs::exists(home.path() / "Library"));
    }
  }
}

TEST(ServiceBinary, AnyOtherCommandLineStartsTheService) {
  if (!testing::TestSigner().build_accepts()) GTEST_SKIP() << "this build does not take the test signing key";
  const std::vector<std::vector<std::string>> rows = {
      {}, {"x", "--write-plists"}, {"--WRITE-PLISTS"}, {"x", "--check-hwcodec-config"}};
  int n = 0;
  for (const auto& args : rows) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    // A name of its own, so the service's channel is apart from any other.
    testing::ServiceBundle bundle(testing::unique_app_name("Args" + std::to_string(n++)));
    bundle.start(args);
    // It loads the custom-client file (its name shows in the log path), starts logging and serves.
    for (int i = 0; i < 500 && !fs::exists(bundle.log_file()); ++i)
      ::usleep(10000);
    EXPECT_TRUE(fs::exists(bundle.log_file()));
    if (::geteuid() == 0) {
      EXPECT_TRUE(bundle.wait_until_serving()) << bundle.log();
    }
    EXPECT_TRUE(bundle.running());
  }
}

TEST(ServiceBinary, WritePlistsWithoutLaunchdDirectoriesFailsWithOneLine) {
  // Never let a test write into a real launchd directory.
  if (fs::exists("/Library/LaunchDaemons") || fs::exists("/Library/LaunchAgents")) {
    GTEST_SKIP() << "this machine has launchd directories";
  }
  const std::string failed = "Failed to write plists: /Library/LaunchDaemons: No such file or directory\n";
  run_rows({
      {{"--write-plists"}, false, 1, failed},
      {{"--write-plists", "extra"}, false, 1, failed},
  });
}

TEST(ServiceBinary, HwcodecProbeChildExitsAtOnceWithoutTheService) {
  testing::ServiceBundle bundle(testing::unique_app_name("Hwcodec"));
  const auto result =
      testing::run_process({bundle.exe().native(), "--check-hwcodec-config"}, bundle.environment());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // Neither logging nor the protected channel was started.
  EXPECT_FALSE(fs::exists(bundle.home() / "Library"));
  EXPECT_FALSE(fs::exists(bundle.ipc_dir()));
}

}  // namespace
}  // namespace korvane
