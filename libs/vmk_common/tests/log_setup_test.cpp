/*
 * Checks which records reach the log and where: how filter text turns into levels per target and a
 * message pattern, what applies when the environment value is unusable, and how the log folder is
 * put together. These tests work on filters and paths alone. The last test joins the parts: it
 * sets the environment variable, starts the logger from several threads at once, logs through the
 * macros and reads the resulting file.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>
#include <vector>

#include "vmk_common/context.hpp"
#include "vmk_common/log/log_setup.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/platform/fake.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common {
namespace {

using namespace std::chrono_literals;
using log::Level;

struct Expect {
  const char* target;
  Level level;
};

void expect_levels(const log::Filter& filter, std::initializer_list<Expect> expected) {
  for (const auto& e : expected) {
    SCOPED_TRACE(e.target);
    EXPECT_EQ(filter.level_for(e.target), e.level);
  }
}

// An invalid text yields no filter, so those rows list no levels. Level words may be in upper or
// lower case, and blanks around parts and empty parts are ignored. An empty text is valid and
// leaves the tested target off.
TEST(LogFilterText, Table) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<Expect> levels;
  } cases[] = {
      {"info", true, {{"libkorvane::ipc", Level::Info}, {"vmk_common", Level::Info}}},
      {"TRACE", true, {{"x", Level::Trace}}},
      {"warn,vmk_common=debug,vmk_common::config=trace",
       true,
       {{"vmk_common::config::permanent_password", Level::Trace},
        {"vmk_common::proxy", Level::Debug},
        {"vmk_common", Level::Debug},
        {"libkorvane::ipc", Level::Warn}}},
      // The longest prefix wins whatever the order.
      {"vmk_common::config=trace,vmk_common=error",
       true,
       {{"vmk_common::config", Level::Trace}, {"vmk_common::verifier", Level::Error}}},
      // Without an overall level, other targets are not logged.
      {"libkorvane=info", true, {{"libkorvane::updater", Level::Info}, {"vmk_common", Level::Off}}},
      {" debug , vmk_common = off ,, ", true, {{"vmk_common::config", Level::Off}, {"tessel", Level::Debug}}},
      {"", true, {{"vmk_common", Level::Off}}},
      {"verbose", false, {}},                             // not a level
      {"vmk_common", false, {}},                          // a bare word must be a level
      {"vmk_common=loud", false, {}},                     // not a level
      {"vmk_common=", false, {}},                         // no level
      {"=debug", false, {}},                              // no target
      {"vmk_common=debug=info", false, {}},               // more than one "="
      {"vmk common=debug", false, {}},                    // blank inside a target
      {"debug,vmk_common::config=trace,bad", false, {}},  // one bad part spoils the whole text
      {"debug/a/b", false, {}},                           // more than one "/"
      {"debug/(unclosed", false, {}},                     // bad pattern
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto filter = parse_log_filter(c.text);
    ASSERT_EQ(filter.has_value(), c.valid);
    if (filter) {
      for (const auto& e : c.levels) {
        SCOPED_TRACE(e.target);
        EXPECT_EQ(filter->level_for(e.target), e.level);
      }
      // No valid row has a "/" part, so there is no pattern to hold a message back.
      EXPECT_TRUE(filter->message_passes("anything"));
    }
  }
}

// The part after "/" is a regular expression searched for in the message, not matched against the
// whole of it, so what follows "load" does not matter. The ^ ties it to the start, which is why
// "Oh, Failed to load" is refused.
TEST(LogFilterText, MessagePattern) {
  const auto filter = parse_log_filter("info/^Failed to (load|store)");
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->level_for("vmk_common::config"), Level::Info);
  EXPECT_TRUE(filter->message_passes("Failed to load config '/x': bad"));
  EXPECT_TRUE(filter->message_passes("Failed to store  config: no"));
  EXPECT_FALSE(filter->message_passes("Username: root"));
  EXPECT_FALSE(filter->message_passes("Oh, Failed to load"));
}

// The maximum is the most talkative level of any target, here Debug. The ICE agent's Error does
// not spread to the gatherer beside it, which stays at Debug.
TEST(LogFilterText, DefaultFilter) {
  const auto filter = default_log_filter();
  EXPECT_EQ(filter.max_level(), Level::Debug);
  EXPECT_TRUE(filter.message_passes("anything"));
  expect_levels(filter, {
                            {"vmk_common", Level::Debug},
                            {"vmk_common::config", Level::Debug},
                            {"vmk_common::webrtc", Level::Debug},  // our own WebRTC transport
                            {"libkorvane::ipc", Level::Debug},
                            {log_targets::http_client.data(), Level::Warn},
                            {log_targets::http_connection.data(), Level::Warn},
                            {log_targets::tls.data(), Level::Warn},
                            {log_targets::webrtc.data(), Level::Warn},
                            {"vmk_common::ext::webrtc::ice_transport", Level::Warn},
                            {log_targets::sctp.data(), Level::Warn},
                            {log_targets::ice_agent.data(), Level::Error},
                            {"vmk_common::ext::ice::gatherer", Level::Debug},
                            {log_targets::webrtc_peer_connection.data(), Level::Error},
                        });
}

// A value with one bad part is dropped whole: the spoiled text still asks for Trace on the config
// target, yet the result is the default Debug. A blank value means the default too, unlike an
// empty text given to parse_log_filter, which is valid and means Off.
TEST(LogFilterText, EnvironmentValue) {
  const char* valid = "info,vmk_common::config=trace";
  const std::string spoiled = std::string(valid) + ",vmk_common::proxy=chatty";
  const auto from_valid = log_filter_from_env(valid);
  expect_levels(from_valid, {{"vmk_common::config", Level::Trace}, {"vmk_common::ext::tls", Level::Info}});
  // The cast gives the elements one type; with a bare nullptr beside const char* the list's type
  // could not be deduced.
  for (const char* fallback : {static_cast<const char*>(nullptr), "", "  ", spoiled.c_str()}) {
    SCOPED_TRACE(fallback ? fallback : "(unset)");
    const auto filter = log_filter_from_env(fallback);
    expect_levels(filter, {{"vmk_common::config", Level::Debug},
                           {"vmk_common::ext::tls", Level::Warn},
                           {"vmk_common::ext::ice::agent", Level::Error}});
  }
}

// An empty name must give the base unchanged, where a plain path join would add a trailing slash.
// An absolute name replaces the base altogether.
TEST(LogDirectory, Join) {
  struct Case {
    const char* base;
    const char* name;
    const char* expected;
  } cases[] = {
      {"/home/u/Library/Logs/Korvane", "service", "/home/u/Library/Logs/Korvane/service"},
      {"/home/u/Library/Logs/Korvane/", "service", "/home/u/Library/Logs/Korvane/service"},
      {"/home/u/Library/Logs/Korvane", "", "/home/u/Library/Logs/Korvane"},
      {"/home/u/Library/Logs/Korvane", "/var/log/k", "/var/log/k"},
      {"", "service", "service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(log_directory(c.base, c.name).native(), c.expected);
  }
}

// Starting is once per process, so this test needs its own process (as every test here has); the
// context is its own, with a temporary home and the fake executable "service".
TEST(InitLog, StartsOnceInTheNamedFolderWithTheEnvironmentFilter) {
  testing::TestContext t;
  // Set before any thread starts, because setenv must not run while another thread may read the
  // environment.
  ASSERT_EQ(::setenv(log_filter_env_var, "info,vmk_common::test=warn", 1), 0);
  const LogEnvironment env{t->paths, *t->platform.executable, t->platform.clock};

  std::vector<std::thread> threads;
  // The calls race with a different folder name each, so the folder that appears tells which one
  // won. The counter is captured by value because it changes while the threads run; env is shared
  // by reference and outlives them, as they are joined below.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i, &env] { init_log("run" + std::to_string(i), env); });
  for (auto& thread : threads)
    thread.join();
  // A call after the race must change nothing either: a folder named "later" would raise the count
  // below to two.
  init_log("later", env);
  ::unsetenv(log_filter_env_var);

  const auto logs = t.home() / "Library/Logs/Korvane";
  std::vector<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(logs))
    folders.push_back(entry.path().filename().native());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].starts_with("run"));

  EXPECT_EQ(log::max_level(), Level::Info);
  VMK_INFO("libkorvane::ipc", "shown {}", 1);
  VMK_DEBUG("libkorvane::ipc", "below info");
  VMK_INFO("vmk_common::test", "below warn");
  VMK_WARN("vmk_common::test", "shown {}", 2);

  const std::string text = testing::read_file(logs / folders[0] / "service_rCURRENT.log");
  EXPECT_NE(text.find("] INFO [libs/vmk_common/tests/log_setup_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("] shown 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] WARN [libs/vmk_common/tests/log_setup_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("] shown 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below"), std::string::npos) << text;
  // Takes the process-wide logger away before the temporary home of the context is destroyed.
  log::uninstall();
}

}  // namespace
}  // namespace vmk_common
