/*
 * Checks where configuration, log and socket paths land, how TOML text is rendered, and how a
 * record reaches disk and comes back. Path cases run on a fake account whose home can be changed
 * or removed while a Paths object is in use. Record cases send the small Sample struct through
 * write_record_file and read_record_file, then look at the content, the mode, the folder listing
 * and the captured log. The last case plants leftover temporaries and relies on the first load of
 * a record to sweep them.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "vmk_common/config/record_file.hpp"
#include "vmk_common/config/toml_writer.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common::config {
namespace {

using testing::TestContext;

// The suffix goes straight between the application name and .toml. Spaces turn into hyphens in the
// folder only: "My App" lives in com.pellam.My-App but its file is still "My App.toml". Dots stay
// as they are, and an empty organisation drops its separating dot as well.
TEST(ConfigPaths, Table) {
  struct Case {
    const char* app;
    const char* org;
    const char* suffix;
    const char* expected_file;  // relative to home
  } cases[] = {
      {"Korvane", "com.pellam", "", "Library/Preferences/com.pellam.Korvane/Korvane.toml"},
      {"Korvane", "com.pellam", "2", "Library/Preferences/com.pellam.Korvane/Korvane2.toml"},
      {"Korvane", "com.pellam", "_local", "Library/Preferences/com.pellam.Korvane/Korvane_local.toml"},
      {"My App", "com.pellam", "", "Library/Preferences/com.pellam.My-App/My App.toml"},
      {"Foo.Bar", "com.pellam", "2", "Library/Preferences/com.pellam.Foo.Bar/Foo.Bar2.toml"},
      {"Korvane", "", "_hwcodec", "Library/Preferences/Korvane/Korvane_hwcodec.toml"},
      {"Application Support", "com.pellam", "",
       "Library/Preferences/com.pellam.Application-Support/Application Support.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    auto users = std::make_shared<platform::FakeUserAccounts>();
    users->home = "/home/u";
    AppNames names(c.app, c.org);
    Paths paths(names, users);
    // The expected path has to stay relative: joining an absolute one with "/" would throw the
    // home part away.
    EXPECT_EQ(paths.get_config_file_path(c.suffix), std::filesystem::path("/home/u") / c.expected_file);
  }
}

TEST(ConfigPaths, LogAndIpcAndNoHome) {
  auto users = std::make_shared<platform::FakeUserAccounts>();
  users->home = "/home/u/";
  users->uid = 501;
  AppNames names("Korvane", "com.pellam");
  Paths paths(names, users);
  EXPECT_EQ(paths.get_log_dir(), "/home/u/Library/Logs/Korvane");
  // An absolute argument comes back as given, without the home folder in front.
  EXPECT_EQ(paths.get_config_dir("/abs/x"), "/abs/x");

  // Only the exact postfix "_service" and those beginning with "_uinput_" go to the shared service
  // folder. Near misses such as "_uinput" and "_service2" go to the folder named after the user
  // id, here 501.
  struct Ipc {
    const char* postfix;
    const char* path;
  } ipc[] = {
      {"_service", "/tmp/Korvane-service/ipc_service"},   {"_uinput_", "/tmp/Korvane-service/ipc_uinput_"},
      {"_uinput_1", "/tmp/Korvane-service/ipc_uinput_1"}, {"_uinput", "/tmp/Korvane-501/ipc_uinput"},
      {"_service2", "/tmp/Korvane-501/ipc_service2"},     {"", "/tmp/Korvane-501/ipc"},
  };
  for (const auto& c : ipc)
    EXPECT_EQ(paths.get_ipc_path(c.postfix), c.path) << c.postfix;
  // For a service postfix the user id passed in has no effect on the folder.
  EXPECT_EQ(paths.get_ipc_dir(0, "_service"), "/tmp/Korvane-service");

  // Without a home the result is an empty path, not a relative one that would land in the working
  // directory. The paths object sees the change because it shares this account object.
  users->home.reset();
  EXPECT_EQ(paths.get_config_dir("x"), "");
  EXPECT_EQ(paths.get_config_file_path(""), "");
  EXPECT_EQ(paths.get_log_dir(), "");

  // The name set at start-up reaches every later path.
  users->home = "/h";
  // Folder and file name both switch, so a copy of the name taken when paths was built would fail
  // here.
  names.set_application_name("Other");
  EXPECT_EQ(paths.get_config_file_path("2"), "/h/Library/Preferences/com.pellam.Other/Other2.toml");
}

// Strings use the literal single-quoted form unless an apostrophe or a line feed forces the basic
// form with escapes. The two-item array at top level is spread over lines with trailing commas,
// while the arrays nested in it stay on one line.
TEST(TomlWriter, Layout) {
  TomlDocument doc;
  doc.set("plain", "text")
      .set("quote", "it's")
      .set("newline", "a\nb")
      .set("num", 42)
      .set("flag", true)
      .set("one", TomlArray{1})
      .set("none", TomlArray{})
      .set("pair", TomlArray{TomlArray{1, 2}, TomlArray{}});
  // Bare TOML keys allow only ASCII letters, digits, underscores and hyphens, so a key with a
  // space and the empty key must be quoted.
  doc.table("t").set("bare-key_1", "v").set("needs quote", false).set("", "e");
  // A table without entries must still leave its header in the output.
  doc.table("empty");
  EXPECT_EQ(doc.render(),
            "plain = 'text'\n"
            "quote = \"it's\"\n"
            "newline = \"a\\nb\"\n"
            "num = 42\n"
            "flag = true\n"
            "one = [1]\n"
            "none = []\n"
            "pair = [\n"
            "    [1, 2],\n"
            "    [],\n"
            "]\n"
            "\n"
            "[t]\n"
            "bare-key_1 = 'v'\n"
            "\"needs quote\" = false\n"
            "\"\" = 'e'\n"
            "\n"
            "[empty]\n");
  // Whatever we write, a TOML reader reads back.
  auto parsed = parse_record_text(doc.render());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at_path("t.needs quote").value<bool>(), false);
  EXPECT_EQ(parsed->at_path("newline").value<std::string>(), "a\nb");
}

// The texts cover the quoting choices for keys and values: plain, apostrophe, line feed, tab, a
// key that is itself a double quote, and the DEL control character. Both documents take the
// entries in map order, so their renderings can be compared as whole strings.
TEST(TomlWriter, TextTableRendersLikeItsEntriesSetOneByOne) {
  const std::map<std::string, std::string> texts = {
      {"bare-key_1", "v"}, {"needs quote", "it's"}, {"", "a\nb"}, {"tab", "a\tb"}, {"\"", "\x7F"}};
  TomlDocument borrowed;
  borrowed.set("plain", "x").text_table("t", texts);
  // A further table after the text table shows that the document still accepts and separates later
  // tables.
  borrowed.table("after").set("k", 1);
  TomlDocument copied;
  copied.set("plain", "x");
  auto& t = copied.table("t");
  for (const auto& [key, value] : texts)
    t.set(key, value);
  copied.table("after").set("k", 1);
  EXPECT_EQ(borrowed.render(), copied.render());
  auto parsed = parse_record_text(borrowed.render());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(toml_text_table(*parsed, "t"), texts);
}

// Long texts are checked in blocks: a byte that rules out the literal form counts wherever it is.
TEST(TomlWriter, LongTextsTakeTheBasicFormForAByteAnywhere) {
  // The positions lie on both sides of offsets 64 and 128, with 0 as the first byte and 200 as the
  // last of 201, past the last full 64 bytes.
  for (const std::size_t at : {0, 63, 64, 127, 128, 200}) {
    // Tab is the counterexample: TOML allows it in a literal string, so it must not force the
    // basic form as the other three bytes do.
    for (const char byte : {'\'', '\n', '\x7F', '\t'}) {
      SCOPED_TRACE(std::to_string(at) + " " + std::to_string(static_cast<int>(byte)));
      std::string text(201, 'x');
      text[at] = byte;
      const std::string rendered = toml_string(text);
      EXPECT_EQ(rendered.front(), byte == '\t' ? '\'' : '"');
      auto parsed = parse_record_text("v = " + rendered + "\n");
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->at_path("v").value<std::string>(), text);
    }
  }
}

// A new Sample holds an empty text, while an accepted file without a usable "a" gives "default".
// That lets the tests tell a failed read from a successful one that fell back.
struct Sample {
  std::string a;
};
// Returning false refuses the whole record: the reader then logs bad TOML data and hands back a
// fresh Sample.
bool record_from_toml(const toml::table& t, Sample& out) {
  if (t.contains("reject")) return false;
  out.a = toml_text(t, "a").value_or("default");
  return true;
}
std::string record_to_toml(const Sample& s) {
  TomlDocument doc;
  doc.set("a", s.a);
  return doc.render();
}

// A missing file is a normal first start and logs nothing. Syntax errors and refused records share
// one message, while bytes that are not valid UTF-8 count as a read failure. A leading byte order
// mark, an unknown key and a value of the wrong type are accepted silently.
TEST(RecordFile, ReadOutcomes) {
  testing::TempDir dir;
  log::LogCapture capture;
  const auto path = dir.path() / "r.toml";

  EXPECT_EQ(read_record_file<Sample>(dir.path() / "missing" / "r.toml").a, "");
  EXPECT_TRUE(capture.messages().empty());

  struct Case {
    std::string content;
    std::string a;
    std::string error;  // empty: no log
  } cases[] = {
      {"a = 'x'\nunknown = 1\n", "x", ""},
      {"\xEF\xBB\xBF"
       "a = 'bom'\n",
       "bom", ""},
      {"a = 5\n", "default", ""},
      {"a = [unclosed\n", "", "Bad TOML data"},
      {"reject = 1\n", "", "Bad TOML data"},
      {"a = '\xff'\n", "", "Failed to read configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    capture.clear();
    testing::write_file(path, c.content);
    EXPECT_EQ(read_record_file<Sample>(path).a, c.a);
    if (c.error.empty()) {
      EXPECT_TRUE(capture.messages().empty());
    } else {
      // Comparing the whole list also proves that the failure is logged exactly once.
      EXPECT_EQ(capture.messages(),
                std::vector<std::string>{"Failed to load config '" + path.native() + "': " + c.error});
    }
    EXPECT_EQ(testing::read_file(path), c.content) << "reading never rewrites the file";
  }

  // A directory in place of the file cannot be read.
  capture.clear();
  // The file has to go first, since a directory cannot be created under a name already in use.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(read_record_file<Sample>(path).a, "");
  EXPECT_EQ(capture.count("Failed to read configuration file"), 1u);
}

// Names are sorted because directory iteration has no fixed order. Subfolders are listed by name
// but not entered.
std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A umask of 0277 takes away the owner's write bit too: a file created with 0600 would end up as
// 0400, and a folder created with 0777 as 0500, where an ordinary user cannot create files. The
// writer therefore cannot depend on creation modes alone.
TEST(RecordFile, WritesMode0600WhateverTheUmask) {
  testing::TempDir dir;
  const auto path = dir.path() / "sub" / "deeper" / "r.toml";
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  const mode_t old = ::umask(0277);
  auto done = write_record_file(path, Sample{"one"});
  ::umask(old);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(testing::file_mode(path), 0600u);
  EXPECT_EQ(testing::read_file(path), "a = 'one'\n");

  ::chmod(path.c_str(), 0644);
  // Overwriting must tighten the mode again instead of carrying over the 0644 of the replaced
  // file.
  ASSERT_TRUE(write_record_file(path, Sample{"two"}));
  EXPECT_EQ(testing::file_mode(path), 0600u);
  EXPECT_EQ(dir_entries(path.parent_path()), std::vector<std::string>{"r.toml"});
}

// The hook is asked about a stage and makes it fail by returning true. Whichever stage fails, the
// old content must survive and the folder must hold nothing but r.toml.
TEST(RecordFile, InjectedFailureKeepsOldFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto path = dir.path() / "r.toml";
  ASSERT_TRUE(write_record_file(path, Sample{"old"}));

  struct Case {
    WriteStage stage;
    const char* text;
  } cases[] = {
      {WriteStage::CreateTemporary, "Failed to open configuration file"},
      {WriteStage::SetMode, "Failed to set configuration file permissions"},
      {WriteStage::Write, "Failed to write configuration file"},
      {WriteStage::Sync, "Failed to write configuration file"},
      {WriteStage::Rename, "Failed to write configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto done = write_record_file(path, Sample{"new"}, [&](WriteStage s) { return s == c.stage; });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.text);
    EXPECT_EQ(testing::read_file(path), "a = 'old'\n");
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"r.toml"});
  }
}

// Storing returns no error here, so the log is the only sign of failure. The suffix is part of the
// message: an empty one leaves two spaces in "store  config", and "2" gives "store 2 config".
TEST(RecordFile, StoreFailuresAreLogged) {
  TestContext t;
  t.fakes.users->home.reset();
  log::LogCapture capture;
  store_record(t->paths, Sample{"x"}, "");
  EXPECT_EQ(
      capture.messages(),
      std::vector<std::string>{"Failed to store  config: Bad configuration directory:  is a root or prefix"});

  capture.clear();
  t.fakes.users->home = t.home();
  // A file where the configuration folder should be.
  testing::write_file(t.home() / "Library" / "Preferences", "x");
  store_record(t->paths, Sample{"x"}, "2");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Failed to store 2 config: Failed to create directory"});
}

// The id of a process that has ended (and been reaped).
pid_t ended_pid() {
  pid_t pid = 0;
  // The argument list takes pointers to writable characters, so the name is held in an array and
  // not passed as a literal.
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, nullptr) != 0) return 0;
  // Until the child is waited for, its id still belongs to a zombie and would look like an
  // existing process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A temporary is named after the record's file stem, then a dot, the writer's process id and two
// numbers. It may be removed only if the stem belongs to the record being loaded, the rest fits
// that pattern, and the process has ended.
TEST(RecordFile, FirstLoadsRemoveTemporariesOfEndedWriters) {
  const pid_t gone = ended_pid();
  ASSERT_GT(gone, 0);
  TestContext t;
  const auto dir = t->paths.get_config_file_path("").parent_path();
  const std::string app = t->names.application_name();
  const auto dead = [&](const std::string& stem) { return stem + "." + std::to_string(gone) + "_12_345"; };
  testing::write_file(dir / (app + ".toml"), "id = 'kept'\n");
  // Left by a store that died before its rename.
  const std::vector<std::string> stale = {dead(app), dead(app + "2"), dead(app + "_local"),
                                          app + "." + std::to_string(gone) + "_1_0"};
  const std::vector<std::string> kept = {
      app + "." + std::to_string(::getpid()) + "_12_345",  // a writer of this process
      app + ".1_12_345",                                   // a running process
      app + "." + std::to_string(gone) + "_x_345",         // not our naming
      app + "." + std::to_string(gone) + "_12",
      app + ".0_12_345",
      dead(app) + ".toml",
      dead("Other"),
      dead(app + "_hwcodec"),  // another record's: its own first load removes it
  };
  for (const auto& name : stale)
    testing::write_file(dir / name, "secret = 'x'\n");
  for (const auto& name : kept)
    testing::write_file(dir / name, "x");
  // Adding a 0 turns the last number into 3450, so the name still fits the pattern and only its
  // being a directory protects it.
  std::filesystem::create_directory(dir / (dead(app + "2") + "0"));  // not a file: stays

  log::LogCapture capture;
  // These three calls are the first loads of the main, "2" and "_local" records, and each one
  // sweeps only its own stem. No call touches "_hwcodec", so that leftover stays.
  EXPECT_EQ(t->config.get_config().id, "kept");
  t->config2.get_options();
  t->local_config.get_local_option("x");

  std::vector<std::string> expected = kept;
  expected.push_back(app + ".toml");
  expected.push_back(dead(app + "2") + "0");
  std::sort(expected.begin(), expected.end());
  auto entries = dir_entries(dir);
  // Loading may create these two files. This test makes no claim about that, so they are left out
  // of the comparison.
  std::erase_if(entries,
                [&](const std::string& e) { return e == app + "2.toml" || e == app + "_local.toml"; });
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(capture.count("left by an interrupted store"), stale.size());
}

}  // namespace
}  // namespace vmk_common::config
