/*
 * Runs service_main with scripted steps and checks three results for each argument list: the steps
 * that ran and their order, the exit status, and the text on the error stream. Recorder hands out
 * steps that append their own names to one list, so an empty list proves that no step ran. The
 * table test walks through argument lists with these steps, and the later tests swap out a single
 * step: once for no service body, once for the launchd plist writer working in a temporary
 * directory.
 */
#include "service_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/fake/main_bundle.hpp"
#include "platform/launchd_plists.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane {
namespace {

using vmk_common::ErrorKind;

// Steps that record what ran, in order.
struct Recorder {
  std::vector<std::string> calls;
  vmk_common::Result<void> plists_result;

  // The returned steps capture this recorder by pointer, so it must outlive them. plists_result is
  // read when the step runs, not here, so a test may still set it after this call.
  ServiceSteps steps() {
    ServiceSteps s;
    s.write_plists = [this]() -> vmk_common::Result<void> {
      calls.push_back("write_plists");
      return plists_result;
    };
    s.load_custom_client_config = [this] { calls.push_back("load_custom_client_config"); };
    s.init_log = [this] { calls.push_back("init_log"); };
    s.start_service = [this] { calls.push_back("start_service"); };
    return s;
  }
};

// Compared as whole vectors, so a changed order fails a test just as a missing step does.
const std::vector<std::string> kServiceMode = {"load_custom_client_config", "init_log", "start_service"};
const std::vector<std::string> kPlistMode = {"write_plists"};

// The mode depends on an exact match of the argument right after the program path. A different
// case, a trailing "=" or space, or a single dash falls through to service mode, as does the right
// flag in second place; extra arguments after a matching flag change nothing.
TEST(ServiceEntry, FirstArgumentChoosesTheMode) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    bool plists_fail;
    std::vector<std::string> calls;
    int exit_code;
    std::string err;
  };
  const std::string failed = "Failed to write plists: /Library/LaunchDaemons: Permission denied\n";
  const Case cases[] = {
      {{}, false, kServiceMode, 0, ""},
      {{"--write-plists"}, false, kPlistMode, 0, ""},
      {{"--write-plists"}, true, kPlistMode, 1, failed},
      {{"--write-plists", "extra"}, false, kPlistMode, 0, ""},
      {{"--write-plists", "extra", "more"}, true, kPlistMode, 1, failed},
      {{"x", "--write-plists"}, false, kServiceMode, 0, ""},
      {{"--WRITE-PLISTS"}, false, kServiceMode, 0, ""},
      {{"--write-plists="}, false, kServiceMode, 0, ""},
      {{"--write-plists "}, false, kServiceMode, 0, ""},
      {{"-write-plists"}, false, kServiceMode, 0, ""},
      {{"--check-hwcodec-config"}, false, {}, 0, ""},
      {{"--check-hwcodec-config", "extra"}, false, {}, 0, ""},
      {{"x", "--check-hwcodec-config"}, false, kServiceMode, 0, ""},
      {{"--check-hwcodec-config="}, false, kServiceMode, 0, ""},
      {{""}, false, kServiceMode, 0, ""},
  };
  for (const auto& c : cases) {
    // The program path takes index 0, so the first entry of c.args lands at index 1, where the
    // mode is looked for.
    std::vector<std::string> argv = {"/Applications/Korvane.app/Contents/MacOS/service"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    // The brackets keep an empty argument and a trailing space visible in a failure trace:
    // {"--write-plists "} shows as [--write-plists ].
    for (const auto& a : c.args)
      shown += "[" + a + "]";
    SCOPED_TRACE(shown + (c.plists_fail ? " (write fails)" : ""));

    Recorder recorder;
    if (c.plists_fail) {
      recorder.plists_result =
          vmk_common::fail(ErrorKind::PermissionDenied, "/Library/LaunchDaemons: Permission denied");
    }
    std::ostringstream err;
    EXPECT_EQ(service_main(argv, recorder.steps(), err), c.exit_code);
    EXPECT_EQ(recorder.calls, c.calls);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(ServiceEntry, NoArgumentsAtAllRunsTheService) {
  Recorder recorder;
  std::ostringstream err;
  // Not even a program path is given, so the entry may not assume that index 0 exists.
  EXPECT_EQ(service_main(std::vector<std::string>{}, recorder.steps(), err), 0);
  EXPECT_EQ(recorder.calls, kServiceMode);
  EXPECT_EQ(err.str(), "");
}

TEST(ServiceEntry, WithoutAServiceBodyTheEntryEndsAfterLogging) {
  Recorder recorder;
  ServiceSteps steps = recorder.steps();
  steps.start_service = nullptr;
  std::ostringstream err;
  EXPECT_EQ(service_main(std::vector<std::string>{"service"}, steps, err), 0);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"load_custom_client_config", "init_log"}));
}

TEST(ServiceEntry, WritePlistsModeWritesBothFilesWithTheLaunchdWriter) {
  vmk_common::testing::TempDir tmp;
  const platform::macos::LaunchdDirs dirs{tmp.path() / "LaunchDaemons", tmp.path() / "LaunchAgents"};
  std::filesystem::create_directories(dirs.daemons);
  vmk_common::config::AppNames names("Korvane", "com.pellam");
  const platform::macos::LaunchdPlists plists(names, std::make_shared<platform::FakeMainBundle>(), dirs);

  Recorder recorder;
  ServiceSteps steps = recorder.steps();
  // Replaces the recording step, so recorder.calls stays empty unless a service-mode step runs by
  // mistake; the last check relies on this.
  steps.write_plists = [&] { return plists.write_plists(); };
  std::ostringstream err;

  // The agent directory is missing: one line, status 1, the daemon file stays.
  EXPECT_EQ(service_main(std::vector<std::string>{"service", "--write-plists"}, steps, err), 1);
  EXPECT_EQ(err.str(), "Failed to write plists: " + dirs.agents.native() + ": No such file or directory\n");
  EXPECT_TRUE(std::filesystem::exists(dirs.daemons / "com.pellam.Korvane_service.plist"));

  std::filesystem::create_directories(dirs.agents);
  // Drops the first run's message, so that the next check sees only what the second run writes.
  err.str("");
  EXPECT_EQ(service_main(std::vector<std::string>{"service", "--write-plists", "extra"}, steps, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(std::filesystem::exists(dirs.agents / "com.pellam.Korvane_server.plist"));
  EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace
}  // namespace korvane
