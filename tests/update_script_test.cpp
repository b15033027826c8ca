// The update script generator: the production rendering against its golden copy, refusal of values that
// could change what the root script does, and bash -n / shellcheck on renderings. The script's
// behaviour is tested end to end under tests/e2e/update_script.
#include "updater/update_script.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process.hpp"
#include "vmk_common/testing/files.hpp"

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using vmk_common::testing::read_file;

// The golden copy is reached by climbing out of the resource directory, so KORVANE_RESOURCE_DIR
// has to be a sibling of tests/.
const fs::path kGolden = fs::path(KORVANE_RESOURCE_DIR) / ".." / "tests" / "e2e" / "update_script" /
                         "golden" / "korvane_update.sh";

// The golden copy was rendered from these exact arguments. Changing one of them means regenerating
// it, even if the generator is untouched.
UpdateScriptValues production() {
  return production_update_script_values("Korvane", "0 501", "/tmp/.korvaneupdate-root-Ab12Cd");
}

// The values the end-to-end tests use: everything below one test root.
UpdateScriptValues test_root() {
  // Fields not reassigned below keep what the production function derives from these three
  // arguments.
  auto v = production_update_script_values("Kv1", "0 65534", "/tmp/kvu.x/tmp/.korvaneupdate-root-x");
  v.app_path = "/tmp/kvu.x/Applications/Kv1.app";
  v.daemon_plist = "/tmp/kvu.x/Library/LaunchDaemons/com.pellam.Kv1_service.plist";
  v.agent_plist = "/tmp/kvu.x/Library/LaunchAgents/com.pellam.Kv1_server.plist";
  v.path = "/tmp/kvu.x/shims:/usr/bin:/bin";
  v.marker = "/tmp/kvu.x/var/root/.korvaneupdate_failed";
  v.socket_base = "/tmp/kvu.x/tmp";
  v.owner = "root";
  return v;
}

TEST(UpdateScript, ProductionRenderingMatchesTheGoldenCopy) {
  const auto text = update_script_text(production());
  // An assertion rather than an expectation, since dereferencing the result below is undefined
  // when it holds an error.
  ASSERT_TRUE(text.has_value()) << text.error().text;
  const std::string golden = read_file(kGolden);
  // An empty golden copy stops the test here with its path instead of showing up as one long text
  // difference.
  ASSERT_FALSE(golden.empty()) << kGolden;
  EXPECT_EQ(*text, golden) << "regenerate " << kGolden
                           << " with update_script_render when the change is meant";
}

TEST(UpdateScript, EachValueIsAssignedOnceInSingleQuotes) {
  const auto v = test_root();
  const auto text = update_script_text(v);
  ASSERT_TRUE(text.has_value()) << text.error().text;
  EXPECT_TRUE(text->starts_with("#!/bin/sh\n"));
  // One unbroken run of lines, so it also pins the order: the search path is set and exported
  // before the script goes on to umask and cd.
  EXPECT_NE(text->find("\nPATH='/tmp/kvu.x/shims:/usr/bin:/bin'\nexport PATH\numask 022\ncd / || exit 1\n"),
            std::string::npos);
  for (const auto& [assignment, value] :
       std::vector<std::pair<std::string, std::string>>{{"APP_NAME", v.name},
                                                        {"UID_LIST", v.uid_list},
                                                        {"APP_PATH", v.app_path},
                                                        {"SOCKET_BASE", v.socket_base},
                                                        {"FAILURE_MARKER", v.marker},
                                                        {"OWNER", v.owner},
                                                        {"STAGED_APP", v.staged_app}}) {
    // The newlines on both sides make this a whole-line match, for example "\nAPP_NAME='Kv1'\n". A
    // value with different quoting or trailing text would not be found.
    EXPECT_NE(text->find("\n" + assignment + "='" + value + "'\n"), std::string::npos) << assignment;
  }
  // Only the assignments hold inserted text; the rest of the script names the variables.
  std::size_t count = 0;
  // Counts occurrences by restarting one character after the last hit. The application path should
  // turn up once, in its assignment; a second hit would mean that it was also pasted into the body
  // of the script.
  for (auto at = text->find(v.app_path); at != std::string::npos; at = text->find(v.app_path, at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  // The values set in test_root() contain no '@', so one found here would come from elsewhere in
  // the rendering.
  EXPECT_EQ(text->find('@'), std::string::npos);
}

TEST(UpdateScript, UnsafeValuesAreRefusedByField) {
  struct Case {
    // A pointer to member lets one loop overwrite a different field per case; `field` is the name
    // that the error must report for it.
    std::string UpdateScriptValues::*member;
    const char* field;
    std::string value;
  };
  // The values cover text that ends a quoted string or starts an expansion, a leading '-' that a
  // command would read as an option, separators with nothing between them ("/usr/bin::/bin", "0
  // 501"), and paths that are relative, hold ".." or end in a slash. Empty values and non-ASCII
  // letters are refused as well.
  const Case cases[] = {
      {&UpdateScriptValues::name, "name", "Kor'vane"},
      {&UpdateScriptValues::name, "name", "Kor vane"},
      {&UpdateScriptValues::name, "name", "K$(id)"},
      {&UpdateScriptValues::name, "name", "-Korvane"},
      {&UpdateScriptValues::name, "name", ".Korvane"},
      {&UpdateScriptValues::name, "name", "Kor/vane"},
      {&UpdateScriptValues::name, "name", ""},
      {&UpdateScriptValues::name, "name", "K\xc3\xb6rvane"},
      {&UpdateScriptValues::uid_list, "uid_list", "0;1"},
      {&UpdateScriptValues::uid_list, "uid_list", ""},
      {&UpdateScriptValues::uid_list, "uid_list", "0  501"},
      {&UpdateScriptValues::uid_list, "uid_list", " 0"},
      {&UpdateScriptValues::uid_list, "uid_list", "0 "},
      {&UpdateScriptValues::uid_list, "uid_list", "-1"},
      {&UpdateScriptValues::agent_label, "agent_label", "com.pellam.Korvane_server/x"},
      {&UpdateScriptValues::daemon_label, "daemon_label", "-com.pellam"},
      {&UpdateScriptValues::app_path, "app_path", "/Applications/../Korvane.app"},
      {&UpdateScriptValues::app_path, "app_path", "/Applications/Korvane.app/"},
      {&UpdateScriptValues::app_path, "app_path", "Applications/Korvane.app"},
      {&UpdateScriptValues::app_path, "app_path", "/Applications//Korvane.app"},
      {&UpdateScriptValues::app_path, "app_path", "/Applications/Kor vane.app"},
      {&UpdateScriptValues::app_path, "app_path", "/"},
      {&UpdateScriptValues::tmp, "tmp", "-rf"},
      {&UpdateScriptValues::tmp, "tmp", "/tmp/x'y"},
      {&UpdateScriptValues::daemon_plist, "daemon_plist", "/Library/LaunchDaemons/..plist/.."},
      {&UpdateScriptValues::agent_plist, "agent_plist", "/Library/$(id)"},
      {&UpdateScriptValues::daemon_plist_backup, "daemon_plist_backup", "/tmp/a\nb"},
      {&UpdateScriptValues::agent_plist_backup, "agent_plist_backup", ""},
      {&UpdateScriptValues::staged_app, "staged_app", "/tmp/a`id`"},
      {&UpdateScriptValues::marker, "marker", "/var/root/*"},
      {&UpdateScriptValues::socket_base, "socket_base", "/tmp/.."},
      {&UpdateScriptValues::path, "path", "/usr/bin:"},
      {&UpdateScriptValues::path, "path", "/usr/bin::/bin"},
      {&UpdateScriptValues::path, "path", ".:/usr/bin"},
      {&UpdateScriptValues::path, "path", "/usr/bin;id"},
      {&UpdateScriptValues::owner, "owner", "root:wheel;id"},
      {&UpdateScriptValues::owner, "owner", "root:"},
      {&UpdateScriptValues::owner, "owner", "-R"},
      {&UpdateScriptValues::owner, "owner", "root:wheel:x"},
  };
  for (const auto& c : cases) {
    // Starts afresh from values that are known to render, so the one replaced field is the sole
    // reason for the refusal.
    auto v = production();
    v.*c.member = c.value;
    const auto text = update_script_text(v);
    ASSERT_FALSE(text.has_value()) << c.field << " = " << c.value;
    // The comparison is exact: the message names the field and does not repeat the refused value.
    EXPECT_EQ(text.error().text, std::string("[root-update] unsafe update script value: ") + c.field);
  }
}

TEST(UpdateScript, UsualValuesAreAccepted) {
  // The accepted side of the same rules: '-', '_' and '.' are fine inside a name, user ids may be
  // a list with single spaces, an owner may start with '_' and name a group, and a search path may
  // have a single entry.
  auto v = production();
  v.name = "Korvane-Beta_2.1";
  v.uid_list = "0 501 502";
  v.owner = "_korvane:staff";
  v.path = "/usr/bin";
  EXPECT_TRUE(update_script_text(v).has_value());
}

TEST(UpdateScript, RenderingsPassBashAndShellcheck) {
  // The skip covers the bash check too, as both run in the same loop.
  if (::access("/usr/bin/shellcheck", X_OK) != 0) GTEST_SKIP() << "shellcheck is missing";
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("update_script_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& [file, values] :
       {std::pair{"production.sh", production()}, std::pair{"test.sh", test_root()}}) {
    const auto text = update_script_text(values);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    const fs::path path = dir / file;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before bash reads it.
    std::ofstream(path, std::ios::binary) << *text;
    // With -n bash parses the script without running it, so the root script has no effect on the
    // machine under test.
    const auto syntax = testing::run_process({"/bin/bash", "-n", path.native()});
    EXPECT_EQ(syntax.exit_code, 0) << file << ": " << syntax.err;
    // "style" is shellcheck's lowest severity, so even a stylistic remark gives a non-zero exit
    // code.
    const auto lint = testing::run_process({"/usr/bin/shellcheck", "-S", "style", path.native()});
    EXPECT_EQ(lint.exit_code, 0) << file << ":\n" << lint.out << lint.err;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::updater
