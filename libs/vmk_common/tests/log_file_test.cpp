/*
 * Checks how records become text lines and how the file sink names, rotates and prunes its files,
 * by writing to a temporary folder and comparing what is left on disk. Tests set a fake clock and
 * a UTC offset, open a sink, then log through the process-wide logger or straight into the sink.
 * Clock and offset are shared with the open sink, so a test can move the local time between two
 * records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vmk_common/lines.hpp"
#include "vmk_common/log/log_file.hpp"
#include "vmk_common/log/log_setup.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/platform/fake.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 2026-12-21 09:05:03 UTC.
const system_clock::time_point fixed_time{std::chrono::seconds(1'797'843'903)};

std::vector<std::string> lines_of(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.ends_with('\n')) << "text after the last line end";
  const auto lines = split_lines(text);
  return std::vector<std::string>(lines.begin(), lines.end());
}

std::set<std::string> file_names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    out.insert(entry.path().filename().native());
  return out;
}

// The offset moves the printed wall clock and is also printed itself. At -05:30 the instant
// 09:05:03 UTC reads 03:35:03, and +15:00 or -10:00 carries the date to the day after or before. A
// null and an empty file name both become <unnamed>, while the line number is kept.
TEST(LogLine, Format) {
  const auto t = fixed_time + 250us + 999ns;  // sub-microseconds are cut, not rounded
  struct Case {
    std::chrono::seconds offset;
    Level level;
    const char* file;
    int line;
    const char* expected;
  } cases[] = {
      {0s, Level::Error, "src/a.cpp", 12, "[2026-12-21 09:05:03.000250 +00:00] ERROR [src/a.cpp:12] hi\n"},
      {1h, Level::Warn, "src/a.cpp", 7, "[2026-12-21 10:05:03.000250 +01:00] WARN [src/a.cpp:7] hi\n"},
      {-(5h + 30min), Level::Info, "b.cpp", 1, "[2026-12-21 03:35:03.000250 -05:30] INFO [b.cpp:1] hi\n"},
      {15h, Level::Debug, "b.cpp", 3, "[2026-12-22 00:05:03.000250 +15:00] DEBUG [b.cpp:3] hi\n"},
      {-10h, Level::Trace, nullptr, 0, "[2026-12-20 23:05:03.000250 -10:00] TRACE [<unnamed>:0] hi\n"},
      {0s, Level::Info, "", 5, "[2026-12-21 09:05:03.000250 +00:00] INFO [<unnamed>:5] hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_record_line(t, c.offset, c.level, c.file, c.line, "hi"), c.expected);
  }
  // File name stamps use the same local time but drop the fraction, so two rotations within one
  // second ask for the same name.
  EXPECT_EQ(rotation_stamp(t, 1h), "2026-12-21_10-05-03");
  EXPECT_EQ(rotation_stamp(t, -10h), "2026-12-20_23-05-03");
}

TEST(LogFile, DefaultsAreSixteenMebibytesAndNinetyFiles) {
  const LogFileOptions options;
  EXPECT_EQ(options.max_size, 16'777'216u);
  EXPECT_EQ(options.keep, 90u);
  EXPECT_EQ(options.extension, "log");
}

// A log file in a temporary folder with a fake clock and a settable UTC offset.
struct LogDir {
  TempDir tmp;
  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  // Held by pointer, as the callback in options() reads it when called: an offset set after
  // opening still takes effect. The callback keeps its own copy of the pointer, so it does not
  // depend on this object's lifetime.
  std::shared_ptr<std::chrono::seconds> offset = std::make_shared<std::chrono::seconds>(0);

  LogDir() { clock->set_system(fixed_time); }

  std::filesystem::path dir() const { return tmp.path() / "service"; }
  std::filesystem::path current() const { return dir() / "service_rCURRENT.log"; }

  LogFileOptions options(std::uint64_t max_size = default_max_log_file_size) const {
    LogFileOptions o;
    o.directory = dir();
    o.base_name = "service";
    o.max_size = max_size;
    o.clock = clock;
    o.utc_offset = [off = offset](system_clock::time_point) { return *off; };
    return o;
  }

  // Returns null after recording a failure, so callers must check the result before logging.
  std::shared_ptr<LogFileSink> open(std::uint64_t max_size = default_max_log_file_size) const {
    auto sink = LogFileSink::open(options(max_size));
    EXPECT_TRUE(sink.has_value()) << (sink ? "" : sink.error().text);
    return sink ? *sink : nullptr;
  }
};

TEST(LogFile, WritesTheExactLineOfEachRecordAtOnce) {
  LogDir logs;
  *logs.offset = 2h;
  logs.clock->set_system(fixed_time + 123456us);
  auto sink = logs.open();
  ASSERT_TRUE(sink);
  install({sink}, Filter({Directive{"", Level::Trace}}));
  // Must stay directly above the macro call: the expected record contains the line of that call,
  // worked out here as the next one.
  const int line = __LINE__ + 1;
  VMK_WARN("vmk_common::test", "disk {} is full", "A");
  // Written in the calling thread, with nothing held back: readable before the logger goes away.
  EXPECT_EQ(read_file(logs.current()),
            "[2026-12-21 11:05:03.123456 +02:00] WARN [libs/vmk_common/tests/log_file_test.cpp:" +
                std::to_string(line) + "] disk A is full\n");
  emit(Level::Info, "vmk_common::test", nullptr, 0, "no place");
  EXPECT_EQ(lines_of(read_file(logs.current())).back(),
            "[2026-12-21 11:05:03.123456 +02:00] INFO [<unnamed>:0] no place");
  // The logger is process-wide and would otherwise keep this sink after the test's folder object
  // is gone.
  uninstall();
}

// Hands a record straight to the sink, past the installed logger and its filter. Place and level
// are fixed, so messages of equal length give lines of equal length, which the size limit in the
// next test relies on.
void log_line(LogFileSink& sink, std::string_view message) {
  const spdlog::details::log_msg msg(spdlog::source_loc{"f.cpp", 1, nullptr}, "t", spdlog::level::info,
                                     spdlog::string_view_t(message.data(), message.size()));
  sink.log(msg);
}

TEST(LogFile, RotatesOnceGrownBeyondTheLimitWithRestartSuffixOnCollision) {
  LogDir logs;
  // The messages here have two characters, so each line is as long as this one. With a limit of
  // two lines, m0 and m1 fill the file exactly, m2 takes it to three, and m3 finds it over the
  // limit and starts a new one.
  const std::string one = format_record_line(fixed_time, 0s, Level::Info, "f.cpp", 1, "m0");
  auto sink = logs.open(2 * one.size());
  ASSERT_TRUE(sink);
  // Exactly at the limit is not beyond it: the third record still joins the first file.
  for (const char* m : {"m0", "m1", "m2"})
    log_line(*sink, m);
  EXPECT_EQ(lines_of(read_file(logs.current())).size(), 3u);
  EXPECT_EQ(file_names(logs.dir()), (std::set<std::string>{"service_rCURRENT.log"}));

  // Every further third record finds the file beyond the limit; all in one second, so the names collide.
  for (const char* m : {"m3", "m4", "m5", "m6", "m7", "m8", "m9"})
    log_line(*sink, m);
  const std::string stem = logs.dir() / "service_r2026-12-21_09-05-03";
  EXPECT_EQ(file_names(logs.dir()),
            (std::set<std::string>{"service_rCURRENT.log", "service_r2026-12-21_09-05-03.log",
                                   "service_r2026-12-21_09-05-03.restart-0000.log",
                                   "service_r2026-12-21_09-05-03.restart-0001.log"}));
  // Takes the message as the last two characters of each line. A shorter line would make the start
  // position wrap round and substr throw.
  auto messages = [](const std::filesystem::path& p) {
    std::string out;
    for (const auto& l : lines_of(read_file(p)))
      out += l.substr(l.size() - 2) + " ";
    return out;
  };
  EXPECT_EQ(messages(stem + ".log"), "m0 m1 m2 ");
  EXPECT_EQ(messages(stem + ".restart-0000.log"), "m3 m4 m5 ");
  EXPECT_EQ(messages(stem + ".restart-0001.log"), "m6 m7 m8 ");
  EXPECT_EQ(messages(logs.current()), "m9 ");
}

// The rotated file is named after the moment of rotation, not after its content: m0 was written at
// 23:59:59 on the 21st, yet its file carries the 22nd, because m1 at 00:00:00 set it aside.
TEST(LogFile, RotatesWhenTheLocalDateChanges) {
  struct Case {
    std::chrono::seconds offset;
    system_clock::time_point first, second;
    const char* rotated;  // null: no rotation
  } cases[] = {
      // 23:59:59 and 00:00:00 local at +02:00, both on the same UTC date.
      {2h, fixed_time + 12h + 54min + 56s, fixed_time + 12h + 54min + 57s,
       "service_r2026-12-22_00-00-00.log"},
      // The UTC date changes, the local date (-05:00) does not.
      {-5h, fixed_time + 14h + 54min + 56s, fixed_time + 14h + 54min + 58s, nullptr},
      // The same local date hours apart.
      {0s, fixed_time, fixed_time + 14h, nullptr},
  };
  for (const auto& c : cases) {
    LogDir logs;
    *logs.offset = c.offset;
    logs.clock->set_system(c.first);
    auto sink = logs.open();
    ASSERT_TRUE(sink);
    log_line(*sink, "m0");
    logs.clock->set_system(c.second);
    log_line(*sink, "m1");
    if (c.rotated == nullptr) {
      EXPECT_EQ(file_names(logs.dir()), (std::set<std::string>{"service_rCURRENT.log"}));
      EXPECT_EQ(lines_of(read_file(logs.current())).size(), 2u);
    } else {
      EXPECT_EQ(file_names(logs.dir()), (std::set<std::string>{"service_rCURRENT.log", c.rotated}));
      EXPECT_TRUE(read_file(logs.dir() / c.rotated).ends_with("m0\n"));
      EXPECT_TRUE(read_file(logs.current()).ends_with("m1\n"));
    }
  }
}

TEST(LogFile, AnEarlierRunsFileIsSetAsideAndNothingIsOverwritten) {
  LogDir logs;
  write_file(logs.current(), "earlier run\n");
  // Takes the very name that setting aside the earlier run's file would use at this clock time,
  // which forces the .restart-0000 ending.
  write_file(logs.dir() / "service_r2026-12-21_09-05-03.log", "older file\n");
  {
    auto sink = logs.open();
    ASSERT_TRUE(sink);
    log_line(*sink, "new run");
  }
  EXPECT_EQ(read_file(logs.dir() / "service_r2026-12-21_09-05-03.log"), "older file\n");
  EXPECT_EQ(read_file(logs.dir() / "service_r2026-12-21_09-05-03.restart-0000.log"), "earlier run\n");
  EXPECT_TRUE(read_file(logs.current()).ends_with("] INFO [f.cpp:1] new run\n"));

  // An empty current file is simply used.
  std::filesystem::remove(logs.current());
  write_file(logs.current(), "");
  auto sink = logs.open();
  ASSERT_TRUE(sink);
  // The older file, the set-aside one and the current one; rotating the empty file would have made
  // a fourth.
  EXPECT_EQ(file_names(logs.dir()).size(), 3u);
}

TEST(LogFile, KeepsTheNinetyNewestRotatedFiles) {
  LogDir logs;
  std::vector<std::string> old;  // oldest first
  for (int i = 0; i < 95; ++i) {
    // Four names per day: the plain one, then .restart-0000 to .restart-0002. For example, i = 5
    // gives day 2 with .restart-0000.
    const std::string stem = fmt::format("service_r2025-01-{:02}_10-00-00", i / 4 + 1);
    old.push_back(i % 4 == 0 ? stem + ".log" : fmt::format("{}.restart-{:04}.log", stem, i % 4 - 1));
  }
  // None of these has the full form of a rotated file: the stamp is missing, the base name or
  // extension differs, or the restart number is not four digits. They must be neither deleted nor
  // counted, although some carry dates older than the rest.
  const std::vector<std::string> unrelated = {"service_rfoo.log", "client_r2020-01-01_00-00-00.log",
                                              "service_r2020-01-01_00-00-00.txt", "notes.log",
                                              "service_r2020-01-01_00-00-00.restart-1.log"};
  for (const auto& name : old)
    write_file(logs.dir() / name, name);
  for (const auto& name : unrelated)
    write_file(logs.dir() / name, name);

  auto sink = logs.open(1);
  ASSERT_TRUE(sink);
  log_line(*sink, "a");
  log_line(*sink, "b");  // rotates: 96 rotated files, the 6 oldest go

  // The plain name of a second is older than its ".restart-" successors.
  std::set<std::string> expected(old.begin() + 6, old.end());
  // The six removed are the four files of 1 January and the first two of the 2nd, so the oldest
  // survivor is .restart-0001 of the 2nd.
  expected.insert(unrelated.begin(), unrelated.end());
  expected.insert("service_r2026-12-21_09-05-03.log");
  expected.insert("service_rCURRENT.log");
  EXPECT_EQ(file_names(logs.dir()), expected);
}

// A plain file stands where a parent folder is needed, so creation fails whatever rights the test
// runs with; removing permissions would not stop root.
TEST(LogFile, FailsToOpenWhenTheFolderCannotBeMade) {
  LogDir logs;
  write_file(logs.tmp.path() / "blocker", "a file, not a folder");
  auto options = logs.options();
  options.directory = logs.tmp.path() / "blocker" / "service";
  EXPECT_FALSE(LogFileSink::open(options).has_value());
}

}  // namespace
}  // namespace vmk_common::log
