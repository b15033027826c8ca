/*
 * Checks how the launchd property lists get from compiled-in templates to files on disk. The tests
 * follow that path: the embedded table is compared with the resource files, the templates are
 * filled with application names, and the daemon and agent files are written into a temporary
 * directory and read back by independent property-list readers. Failure cases then pin down which
 * files may exist after an error, which depends on both templates being prepared before the first
 * write and on the daemon file being written before the agent file. The last tests cover the
 * atomic write underneath, including its file mode and its temporary file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/atomic_file.hpp"
#include "platform/embedded_resources.hpp"
#include "platform/fake/main_bundle.hpp"
#include "platform/launchd_plists.hpp"
#include "process.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::platform::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vmk_common::ErrorKind;
using vmk_common::config::AppNames;
using vmk_common::testing::file_mode;
using vmk_common::testing::read_file;
using vmk_common::testing::TempDir;
using vmk_common::testing::write_file;

// Reads the file from the resource directory on disk, giving a reference that does not pass
// through the embedded table.
std::string resource_file(std::string_view name) {
  return read_file(fs::path(KORVANE_RESOURCE_DIR) / name);
}

std::set<std::string> dir_entries(const fs::path& dir) {
  std::set<std::string> names;
  // With the error code, a directory that cannot be opened yields an empty set instead of an
  // exception. An empty result therefore does not prove that the directory exists.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.insert(entry.path().filename().native());
  return names;
}

// ---- compiled-in resources ----

TEST(EmbeddedResources, TableHoldsTheFilesUnchangedInOrder) {
  const std::vector<std::string> expected = {"agent.plist",    "daemon.plist", "install.scpt",
                                             "uninstall.scpt", "update.scpt",  "update_script.sh"};
  const auto table = embedded_resources();
  // Stops the test on a size mismatch, because the loop indexes both lists with the same position.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i]);
    EXPECT_EQ(table[i].data, resource_file(expected[i])) << expected[i];
    EXPECT_FALSE(table[i].data.empty());
  }
}

TEST(EmbeddedResources, LookupComparesNamesAsRelativePaths) {
  struct Case {
    std::string name;
    const char* found;  // resource expected, or null
  };
  // Trailing slashes are ignored, but a leading "./" or "/" makes a different path, and letter
  // case counts.
  const Case cases[] = {
      {"agent.plist", "agent.plist"},
      {"agent.plist/", "agent.plist"},
      {"agent.plist//", "agent.plist"},
      {"update.scpt", "update.scpt"},
      {"Agent.plist", nullptr},
      {"AGENT.PLIST", nullptr},
      {"./agent.plist", nullptr},
      {"/agent.plist", nullptr},
      {"agent.plist/x", nullptr},
      {"agent", nullptr},
      {"", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = get_embedded_resource(c.name);
    if (c.found == nullptr) {
      EXPECT_FALSE(got.has_value()) << '"' << c.name << '"';
    } else {
      ASSERT_TRUE(got.has_value()) << '"' << c.name << '"';
      EXPECT_EQ(*got, resource_file(c.found)) << '"' << c.name << '"';
    }
  }
}

// ---- filling the templates ----

TEST(FillAppNames, ReplacesThePlaceholdersInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> bundle_id;
    std::string text;
    std::string expected;
  };
  // The identifier placeholder is replaced first, and later steps also see the inserted text. For
  // "org.korvane.Korvane" with the name Acme, the text "com.pellam.korvane" first becomes
  // "org.korvane.Korvane", and the two name steps then turn it into "org.acme.Acme". Swapping the
  // identifier step with the lower-case one would leave no identifier placeholder to find.
  const Case cases[] = {
      // The stock product fills to itself.
      {"Korvane", std::nullopt, "com.pellam.korvane|korvane|Korvane", "com.pellam.korvane|korvane|Korvane"},
      {"Acme Desk", "org.example.desk", "com.pellam.korvane /var/log/korvane_service.err Korvane.app",
       "org.example.desk /var/log/acme desk_service.err Acme Desk.app"},
      // Without a bundle identifier the lower-case step reaches the identifier placeholder.
      {"Acme", std::nullopt, "<string>com.pellam.korvane</string>", "<string>com.pellam.acme</string>"},
      // An identifier equal to the placeholder, or holding the lower-case one, is rewritten too.
      {"Acme", "com.pellam.korvane", "com.pellam.korvane", "com.pellam.acme"},
      {"Acme", "org.korvane.Korvane", "com.pellam.korvane", "org.acme.Acme"},
      // An empty identifier still replaces.
      {"Acme", "", "[com.pellam.korvane]", "[]"},
      // Upper-case letters survive except where the lower-case placeholder stood.
      {"MyApp", std::nullopt, "com.pellam.Korvane_service /var/log/korvane_service.out",
       "com.pellam.MyApp_service /var/log/myapp_service.out"},
      // Full Unicode mapping: one letter may become two, and a word-final sigma becomes "ς".
      {"İSTANBUL ΟΔΟΣ", std::nullopt, "korvane", "i\u0307stanbul οδος"},
      // Replacement goes left to right and continues after the inserted text.
      {"KorvaneKorvane", std::nullopt, "Korvane-korvane", "KorvaneKorvane-korvanekorvane"},
  };
  for (const auto& c : cases) {
    AppNames names(c.name, "com.pellam");
    LaunchdPlists plists(names, std::make_shared<FakeMainBundle>(c.bundle_id));
    EXPECT_EQ(plists.fill_app_names(c.text), c.expected) << c.name;
  }
}

// ---- reading the written files back with real property-list readers ----

// The file as libplist sees it: converted to the binary format and back to XML. Empty when libplist
// cannot read it.
std::string libplist_round_trip(const fs::path& file, const fs::path& work) {
  const fs::path bin = work / "round-trip.bin";
  const fs::path xml = work / "round-trip.xml";
  // Both outputs have fixed names, so the results of an earlier call must go first or they could
  // be taken for this one's.
  fs::remove(bin);
  fs::remove(xml);
  testing::run_process({"/usr/bin/plistutil", "-i", file.native(), "-f", "bin", "-o", bin.native()});
  // plistutil exits 0 even when it cannot parse; a missing output tells.
  if (read_file(bin).rfind("bplist00", 0) != 0) return {};
  // Converting back from the binary form means the XML is libplist's own rendering, so equality
  // with the source also covers its layout.
  testing::run_process({"/usr/bin/plistutil", "-i", bin.native(), "-f", "xml", "-o", xml.native()});
  return read_file(xml);
}

// The file's contents as Python's plistlib reads them, keys in document order.
ordered_json plistlib_read(const fs::path& file) {
  // Key order survives the whole way: plistlib fills its dictionary in document order, json.dumps
  // keeps that order, and ordered_json stores and compares keys in sequence.
  const auto result = testing::run_process({KORVANE_PYTHON, "-c",
                                            "import json, plistlib, sys\n"
                                            "with open(sys.argv[1], 'rb') as f:\n"
                                            "    print(json.dumps(plistlib.load(f)))\n",
                                            file.native()});
  // A failed read becomes a JSON string holding the error text. It then differs from any expected
  // object, and the failure message shows why.
  if (result.exit_code != 0) return ordered_json("unreadable: " + result.err);
  return ordered_json::parse(result.out);
}

// Keys are added in the order the file must have, since ordered_json treats a different order as
// unequal. The shell command comes from the caller because its quoting depends on the name. The
// log paths use the lower-case name; the label and the working directory keep the original case.
ordered_json expected_daemon(const std::string& name, const std::string& lower, const std::string& bundle_id,
                             const std::string& shell_command) {
  ordered_json d = ordered_json::object();
  d["Label"] = "com.pellam." + name + "_service";
  d["AssociatedBundleIdentifiers"] = bundle_id;
  d["KeepAlive"] = true;
  d["ThrottleInterval"] = 1;
  d["ProgramArguments"] = {"/bin/sh", "-c", shell_command};
  d["RunAtLoad"] = true;
  d["WorkingDirectory"] = "/Applications/" + name + ".app/Contents/MacOS/";
  d["StandardErrorPath"] = "/var/log/" + lower + "_service.err";
  d["StandardOutPath"] = "/var/log/" + lower + "_service.out";
  return d;
}

ordered_json expected_agent(const std::string& name, const std::string& bundle_id) {
  ordered_json a = ordered_json::object();
  a["Label"] = "com.pellam." + name + "_server";
  a["AssociatedBundleIdentifiers"] = bundle_id;
  // Two plain strings in braces give an array. The library builds an object only when every
  // element is itself a pair that starts with a string.
  a["LimitLoadToSessionType"] = {"LoginWindow", "Aqua"};
  ordered_json keep_alive = ordered_json::object();
  keep_alive["SuccessfulExit"] = false;
  keep_alive["AfterInitialDemand"] = false;
  a["KeepAlive"] = keep_alive;
  a["ThrottleInterval"] = 1;
  a["RunAtLoad"] = true;
  a["ProgramArguments"] = {"/Applications/" + name + ".app/Contents/MacOS/" + name, "--server"};
  a["WorkingDirectory"] = "/Applications/" + name + ".app/Contents/MacOS/";
  a["ProcessType"] = "Interactive";
  return a;
}

// Gives each test its own empty daemon and agent directories under a temporary root, and builds
// writers that point at them, optionally with a substitute template lookup.
class WritePlists : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dirs.daemons);
    fs::create_directories(dirs.agents);
  }
  void require_readers() {
    if (::access("/usr/bin/plistutil", X_OK) != 0) GTEST_SKIP() << "plistutil (libplist-utils) is missing";
    if (::access(KORVANE_PYTHON, X_OK) != 0) GTEST_SKIP() << KORVANE_PYTHON " is missing";
  }
  LaunchdPlists plists(const std::string& name, std::optional<std::string> bundle_id = std::nullopt,
                       ResourceLookup resources = get_embedded_resource) {
    // The names live in the fixture and so outlast the returned writer within a test. Each call
    // destroys the names of the call before, so the tests finish with one writer before asking for
    // another.
    names = std::make_unique<AppNames>(name, "com.pellam");
    return LaunchdPlists(*names, std::make_shared<FakeMainBundle>(std::move(bundle_id)), dirs,
                         std::move(resources));
  }

  TempDir tmp;
  // Initialised from tmp, which must therefore stay declared above it: members are initialised in
  // declaration order.
  LaunchdDirs dirs{tmp.path() / "LaunchDaemons", tmp.path() / "LaunchAgents"};
  std::unique_ptr<AppNames> names;
};

TEST_F(WritePlists, StockNameWritesTheTemplatesUnchanged) {
  require_readers();
  // Created before the write so that the log line is captured.
  vmk_common::log::LogCapture log;
  const auto writer = plists("Korvane");
  ASSERT_TRUE(writer.write_plists());

  const fs::path daemon = dirs.daemons / "com.pellam.Korvane_service.plist";
  const fs::path agent = dirs.agents / "com.pellam.Korvane_server.plist";
  EXPECT_EQ(writer.daemon_plist_path(), daemon);
  EXPECT_EQ(writer.agent_plist_path(), agent);
  // The stock name fills each placeholder with itself, so the output can be compared byte for byte
  // with the unfilled template.
  EXPECT_EQ(read_file(daemon), resource_file("daemon.plist"));
  EXPECT_EQ(read_file(agent), resource_file("agent.plist"));
  EXPECT_EQ(dir_entries(dirs.daemons), std::set<std::string>{daemon.filename()});
  EXPECT_EQ(dir_entries(dirs.agents), std::set<std::string>{agent.filename()});
  EXPECT_EQ(log.count_exact(vmk_common::log::Level::Info, "[write-plists] Wrote daemon and agent plists"),
            1u);

  // libplist reads both and writes them back byte for byte; plistlib sees the keys in order.
  EXPECT_EQ(libplist_round_trip(daemon, tmp.path()), read_file(daemon));
  EXPECT_EQ(libplist_round_trip(agent, tmp.path()), read_file(agent));
  // The stock path has no character that needs shell quoting, so the command is the bare path.
  EXPECT_EQ(plistlib_read(daemon), expected_daemon("Korvane", "korvane", "com.pellam.korvane",
                                                   "/Applications/Korvane.app/Contents/MacOS/service"));
  EXPECT_EQ(plistlib_read(agent), expected_agent("Korvane", "com.pellam.korvane"));
}

TEST_F(WritePlists, NamesWithMarkupAndShellCharactersStayWellFormed) {
  require_readers();
  struct Case {
    std::string name;
    std::string lower;
    std::optional<std::string> bundle_id;
  };
  // Each name carries characters special to XML, to the shell, or to both. Unquoted, "A & <B> C"
  // would split into words and start redirections, the apostrophe would open a string, and $(id)
  // would run a command even inside double quotes.
  const Case cases[] = {
      {"A & <B> C", "a & <b> c", "org.example.a&b<c"},
      {"O'Brien Desk", "o'brien desk", std::nullopt},
      {"Ünïcode \"Remote\" $(id)", "ünïcode \"remote\" $(id)", "com.example.ü"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with empty directories; SetUp creates them again.
    fs::remove_all(dirs.daemons);
    fs::remove_all(dirs.agents);
    SetUp();
    ASSERT_TRUE(plists(c.name, c.bundle_id).write_plists());
    const fs::path daemon = dirs.daemons / ("com.pellam." + c.name + "_service.plist");
    const fs::path agent = dirs.agents / ("com.pellam." + c.name + "_server.plist");
    // Without a bundle identifier the expected one is the prefix followed by the lower-case name,
    // for example "com.pellam.o'brien desk".
    const std::string bundle = c.bundle_id.value_or("com.pellam." + c.lower);

    EXPECT_FALSE(libplist_round_trip(daemon, tmp.path()).empty());
    EXPECT_FALSE(libplist_round_trip(agent, tmp.path()).empty());
    const ordered_json d = plistlib_read(daemon);
    const std::string program = "/Applications/" + c.name + ".app/Contents/MacOS/service";
    // A file that plistlib could not read arrives as a string, so this check has to come before
    // the lookup by key.
    ASSERT_TRUE(d.is_object()) << d.dump();
    // The command is taken from the file itself, so the comparison below proves everything except
    // the command. The shell run further down checks that part.
    const std::string command = d["ProgramArguments"][2].get<std::string>();
    EXPECT_EQ(d, expected_daemon(c.name, c.lower, bundle, command));
    EXPECT_EQ(plistlib_read(agent), expected_agent(c.name, bundle));

    // launchd hands the command to /bin/sh -c: it must come out as the one program path.
    // (From inside the temporary directory, so a broken quoting cannot touch anything else.)
    const auto words = testing::run_process(
        {"/bin/sh", "-c", "cd \"$0\" || exit 1; set -- " + command + "; printf '%s|' \"$#\" \"$@\"",
         tmp.path().native()});
    // printf repeats its format for each argument, printing the word count first and then the
    // words. The second name must give "1|/Applications/O'Brien Desk.app/Contents/MacOS/service|";
    // a path split at its space would begin with "2|".
    EXPECT_EQ(words.out, "1|" + program + "|") << command;
  }
}

TEST_F(WritePlists, RefusesNamesThatAreNotOneFileNameOrNotXmlText) {
  // The explicit length of 8 keeps the NUL inside the name. The last three names would make a
  // single path component, but the bell and escape characters are not allowed in XML 1.0 and
  // \xff\xfe is not valid UTF-8.
  const std::string refused[] = {
      "",       ".",        "..",        "a/b", "../../etc/x", "/abs", std::string("Kor\0vane", 8),
      "bell\a", "\xff\xfe", "esc\x1b[0m"};
  for (const auto& name : refused) {
    const auto result = plists(name).write_plists();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().text, "The application name cannot be used in the launchd property lists");
    // An empty directory also rules out a leftover temporary file.
    EXPECT_TRUE(dir_entries(dirs.daemons).empty()) << name;
    EXPECT_TRUE(dir_entries(dirs.agents).empty()) << name;
  }
}

TEST_F(WritePlists, BrokenTemplatesFailBeforeAnyFileIsWritten) {
  struct Case {
    std::string broken;  // template name
    std::optional<std::string_view> replacement;
    std::string error;
  };
  // An absent template and an unreadable one give different errors. \xc3 must be followed by a
  // continuation byte, which \x28 is not, and \xed\xa0\x80 encodes a surrogate, which UTF-8
  // forbids.
  const Case cases[] = {
      {"daemon.plist", std::nullopt, "daemon.plist not found in embedded resources"},
      {"daemon.plist", "<plist>\xc3\x28</plist>", "Failed to read daemon.plist"},
      {"agent.plist", std::nullopt, "agent.plist not found in embedded resources"},
      {"agent.plist", "\xed\xa0\x80", "Failed to read agent.plist"},
  };
  for (const auto& c : cases) {
    // Replaces only the template under test and passes other names on to the real table. An empty
    // replacement plays a resource that does not exist.
    const ResourceLookup lookup = [&c](std::string_view name) -> std::optional<std::string_view> {
      if (name == c.broken) return c.replacement;
      return get_embedded_resource(name);
    };
    const auto result = plists("Korvane", std::nullopt, lookup).write_plists();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text, c.error);
    // For the two agent cases this shows that the agent template is checked before the daemon file
    // is written.
    EXPECT_TRUE(dir_entries(dirs.daemons).empty()) << c.error;
    EXPECT_TRUE(dir_entries(dirs.agents).empty()) << c.error;
  }
}

TEST_F(WritePlists, MissingAgentDirectoryKeepsTheDaemonFile) {
  // SetUp has just created this directory empty, which fs::remove needs.
  fs::remove(dirs.agents);
  const auto result = plists("Korvane").write_plists();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
  // The daemon file is written first and is not rolled back when the agent write fails, so a
  // caller can be left with one file of the two.
  EXPECT_EQ(read_file(dirs.daemons / "com.pellam.Korvane_service.plist"), resource_file("daemon.plist"));
  EXPECT_EQ(dir_entries(dirs.daemons), std::set<std::string>{"com.pellam.Korvane_service.plist"});
  // The write does not create a missing directory.
  EXPECT_FALSE(fs::exists(dirs.agents));
}

TEST_F(WritePlists, MissingDaemonDirectoryWritesNothing) {
  fs::remove(dirs.daemons);
  const auto result = plists("Korvane").write_plists();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
  // The message names the directory, not the file that was to be written in it.
  EXPECT_EQ(result.error().text, dirs.daemons.native() + ": No such file or directory");
  EXPECT_TRUE(dir_entries(dirs.agents).empty());
}

// ---- the atomic write ----

class UmaskGuard {
 public:
  // umask() sets the new mask and returns the old one, which is kept for the destructor. The mask
  // belongs to the whole process, so without the restore it would leak into later tests.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Must match the name write_file_atomic uses, or the planted leftover would not collide. Process
// 4242 writing "a.plist" uses "a.plist.tmp.4242".
std::string temporary_name_for(const fs::path& target) {
  return target.filename().native() + ".tmp." + std::to_string(::getpid());
}

TEST(WriteFileAtomic, WritesMode0644WhateverTheUmask) {
  TempDir tmp;
  // The umask removes bits from the mode given when a file is created, and 0777 removes them all.
  // The result can be 0644 under each mask only if the mode is set separately.
  for (const mode_t mask : {mode_t{077}, mode_t{0}, mode_t{0777}}) {
    UmaskGuard guard(mask);
    // The mask is printed in decimal, so the three files are file-63, file-0 and file-511.
    const fs::path target = tmp.path() / ("file-" + std::to_string(mask));
    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(file_mode(target), 0644u) << std::oct << mask;
    // Replacing keeps the mode and leaves no temporary file behind.
    ASSERT_TRUE(write_file_atomic(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(file_mode(target), 0644u);
  }
  // One file for each mask; a temporary file left behind would raise the count.
  EXPECT_EQ(dir_entries(tmp.path()).size(), 3u);
}

TEST(WriteFileAtomic, LeftoverTemporaryFailsOnceAndIsRemoved) {
  TempDir tmp;
  const fs::path target = tmp.path() / "com.pellam.Korvane_service.plist";
  write_file(target, "old");
  write_file(tmp.path() / temporary_name_for(target), "leftover of an earlier run");

  // An existing temporary file is not overwritten. The call fails and the old target stays, but
  // the leftover is removed on the way out, which is why the same call succeeds the second time.
  const auto first = write_file_atomic(target, "new");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(dir_entries(tmp.path()), std::set<std::string>{target.filename()});

  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(dir_entries(tmp.path()), std::set<std::string>{target.filename()});
}

TEST(WriteFileAtomic, FailuresLeaveNoTemporaryAndTheTargetUnchanged) {
  TempDir tmp;
  // A missing directory.
  const auto missing = write_file_atomic(tmp.path() / "absent" / "file", "data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(dir_entries(tmp.path()).empty());

  // The rename fails: the target is a directory with something in it.
  const fs::path target = tmp.path() / "occupied";
  // A file cannot be renamed over a directory, so the failure comes at the last step, after the
  // temporary file has been written. The file inside shows whether the directory was disturbed.
  write_file(target / "inside", "keep");
  const auto renamed = write_file_atomic(target, "data");
  ASSERT_FALSE(renamed);
  // The temporary file is created beside its target, so a missed cleanup would show up here.
  EXPECT_EQ(dir_entries(tmp.path()), std::set<std::string>{"occupied"});
  EXPECT_EQ(read_file(target / "inside"), "keep");
}

}  // namespace
}  // namespace korvane::platform::macos
