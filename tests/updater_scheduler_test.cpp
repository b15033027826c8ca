/*
 * Tests the parts of the updater's scheduler one at a time (failure marker, update lock, stale
 * sweep, private directory, download URL) and then the cycle that strings them together.
 * RecordingClock holds wall time at kNow and moves it by the length of a sleep, so waits are
 * compared exactly and take no real time; set_mtime() gives files a chosen age against that clock.
 * CycleFixture scripts the cycle's collaborators: a test changes its fields, calls make(), and
 * then reads back what was fetched, installed and logged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "peers/peer.hpp"
#include "scheduler_deps.hpp"
#include "updater/download.hpp"
#include "updater/private_dir.hpp"
#include "updater/scheduler.hpp"
#include "vmk_common/log/log_sinks.hpp"

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::TempDir;
using vmk_common::log::Level;

// In whole seconds, so a fraction in a file's time comes from the case's age alone.
const system_clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// Wall-clock time stands still except while sleeping; every sleep is recorded.
class RecordingClock final : public vmk_common::platform::Clock {
 public:
  system_clock::time_point system_now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Steady time does not move, not even by sleeping; a wait measured with it would come out as
  // zero.
  std::chrono::steady_clock::time_point steady_now() override { return {}; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    // Recorded in nanoseconds before the cast below, which may round to a coarser system_clock
    // tick.
    sleeps_.push_back(duration);
    now_ += std::chrono::duration_cast<system_clock::duration>(duration);
  }
  // Hands out a copy made under the lock, so the caller can compare it while the clock stays in
  // use.
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  system_clock::time_point now_ = kNow;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Sets access and modification time alike, and on a symbolic link changes the link itself. The
// time must not lie before the epoch: the cast truncates towards zero, which would leave a
// negative nanosecond part that utimensat() rejects. The assertion inside ends this helper, not
// the calling test.
void set_mtime(const fs::path& path, system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // For kNow - 100.5 s this gives 1'699'999'899 seconds and 500'000'000 nanoseconds.
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), static_cast<long>((since - secs) / 1ns)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Giving files to another user needs root, and so do the checks that expect root as the owner of
// what the test creates.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root"

TEST(FailureMarker, BackOffCountsFromTheModificationTime) {
  // The wait is 1800 s minus the marker's age, so 100.5 s leaves 1699.5 s; the log line rounds
  // that down to 1699 while the sleep keeps the half second. A marker from the future waits 1800 s
  // and not 1860 s. At exactly 1800 s nothing is left, so there is neither a sleep nor a retry
  // line.
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    std::vector<std::chrono::nanoseconds> sleeps;
    const char* line;  // nullptr: no retry line
  } cases[] = {
      {"100 s", 100s, {1700s}, "[root-update] Previous update failed; retrying in 1700 seconds."},
      {"100.5 s", 100500ms, {1699500ms}, "[root-update] Previous update failed; retrying in 1699 seconds."},
      {"in the future", -60s, {1800s}, "[root-update] Previous update failed; retrying in 1800 seconds."},
      {"older than the back-off", 1801s, {}, nullptr},
      {"exactly the back-off", 1800s, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path marker = tmp.path() / ".korvaneupdate_failed";
    std::ofstream(marker) << "";
    // A negative age puts the time after kNow: -60 s gives kNow + 60 s.
    set_mtime(marker, kNow - std::chrono::duration_cast<system_clock::duration>(c.age));
    vmk_common::log::LogCapture logs;
    RecordingClock clock;
    wait_out_failure_marker(marker, clock);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    // Searches for a fragment, so a retry line with a wrong number of seconds is caught in the
    // cases that expect none.
    EXPECT_EQ(logs.count("retrying in"), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(logs.count_exact(Level::Info, c.line), 1u);
    }
    // Expected in all five cases: the elapsed line and the removal of the marker do not depend on
    // whether there was a wait.
    EXPECT_EQ(logs.count_exact(Level::Info, "[root-update] Previous update retry interval elapsed."), 1u);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(FailureMarker, AbsentOrUndeletable) {
  TempDir tmp;
  vmk_common::log::LogCapture logs;
  RecordingClock clock;
  // Without a marker the call does nothing, and nothing is logged either.
  wait_out_failure_marker(tmp.path() / "absent", clock);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(logs.messages().empty());

  const fs::path marker = tmp.path() / "stuck";
  fs::create_directory(marker);  // unlink refuses a directory
  // Older than 1800 s, so no wait comes first and the failing removal is what gets tested.
  set_mtime(marker, kNow - 2000s);
  wait_out_failure_marker(marker, clock);
  EXPECT_EQ(logs.count("[root-update] Failed to clear failure marker: "), 1u);
  // A marker that could not be cleared must not be reported as if the interval had ended normally.
  EXPECT_FALSE(logs.contains("interval elapsed"));
}

TEST(UpdateLock, ExclusiveAndReleasedWhenDropped) {
  REQUIRE_ROOT();
  TempDir tmp;
  const fs::path lock_path = tmp.path() / "korvane-update.lock";
  {
    // The lock lasts as long as this variable. A second attempt is refused even from the same
    // process, so the rule does not depend on who is asking.
    auto held = acquire_update_lock(lock_path);
    ASSERT_TRUE(held) << held.error().text;
    auto second = acquire_update_lock(lock_path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "[root-update] another update is already running");
  }
  // The result is a temporary, so this lock is dropped again at the end of the statement.
  EXPECT_TRUE(acquire_update_lock(lock_path)) << "dropping the lock releases it";
}

// Root's own plain file is taken whatever its mode and left at 0600; anything else is refused as it is.
TEST(UpdateLock, TakesRootsPlainFileInAnyModeAndRefusesTheRest) {
  REQUIRE_ROOT();
  TempDir tmp;
  const fs::path other = tmp.path() / "other";
  // Target of both link cases below. Its mode differs from the 0600 that a taken lock gets, so a
  // change made through a link would show at the end.
  std::ofstream(other) << "";
  ::chmod(other.c_str(), 0644);
  // Returns a function that makes a plain file with the given mode. The mode is set by chmod()
  // after creation, because the umask would strip bits such as those of 0666.
  const auto plain = [](mode_t mode) {
    return [mode](const fs::path& p) {
      std::ofstream(p) << "";
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
  };
  const std::string refused = "[root-update] update lock is not a root-owned regular file: ";
  // Marks for the table rather than messages: kTaken for a lock that is granted, kSystemError for
  // a refusal whose wording comes from the operating system and is not compared.
  constexpr const char* kTaken = "";
  constexpr const char* kSystemError = "system error";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  } cases[] = {
      {"absent", [](const fs::path&) {}, kTaken},
      {"0600", plain(0600), kTaken},
      {"0644", plain(0644), kTaken},
      {"0666", plain(0666), kTaken},
      {"0000", plain(0000), kTaken},
      {"set-id and sticky bits", plain(07777), kTaken},
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(other, p); }, kSystemError},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(other, p); },
       "[root-update] update lock has 2 links, not one"},
      {"another user's",
       [&](const fs::path& p) {
         // Made by root first and then given away, so that the owner is the one thing wrong with
         // it.
         plain(0644)(p);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       refused + "owned by uid 65534"},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       refused + "not a regular file"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, kSystemError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own per case, so one case's file cannot influence the next.
    const fs::path path = tmp.path() / (std::string("lock-") + c.name);
    c.make(path);
    struct stat before {};
    // "absent" is the one case without a file here, and it expects success, so the refusal checks
    // further down have a filled `before`.
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    auto lock = acquire_update_lock(path);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    if (c.error == kTaken) {
      ASSERT_TRUE(lock) << lock.error().text;
      // Holds for 0000 and 07777 too: the mode is narrowed or widened to 0600, and the set-id and
      // sticky bits are cleared.
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      // Shows that the lock is really held, not merely that the file was accepted. `lock` must
      // still be in scope for this.
      auto second = acquire_update_lock(path);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text, "[root-update] another update is already running");
      continue;
    }
    ASSERT_FALSE(lock);
    if (c.error != kSystemError) {
      EXPECT_EQ(lock.error().text, c.error);
    } else {
      // The updater's own messages start with "[root-update]", so a text without it comes from the
      // failed system call.
      EXPECT_FALSE(lock.error().text.starts_with("[root-update]")) << lock.error().text;
    }
    ASSERT_TRUE(existed);
    // Compares the whole st_mode, the file type included, so replacing the entry with one of
    // another type would also be noticed.
    EXPECT_EQ(after.st_mode, before.st_mode) << "a refused file is left as it was";
  }
  struct stat st {};
  // A hard link shares its inode with `other`, so a chmod through the lock path would be visible
  // here, as would one that followed the symbolic link.
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "neither link case changed the file it leads to";
}

TEST(StaleSweep, RemovesOnlyRootsOwnOldPrivateDirectories) {
  REQUIRE_ROOT();
  TempDir tmp;
  const fs::path outside = tmp.path() / "elsewhere";
  fs::create_directory(outside);
  // Each kept row misses one condition. The age limit is inclusive, so 1800 s is removed and 1799
  // s is kept, and a directory from the future counts as young. The mode must be exactly 0700,
  // which rules out 02700 as well as 0755. The name needs one of the two known prefixes, with its
  // leading dot.
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {".korvanedownload-aaaaaa", 0700, 0, 1800s, true},
      {".korvaneupdate-root-bbbbbb", 0700, 0, 7200s, true},
      {".korvanedownload-young1", 0700, 0, 1799s, false},
      {".korvanedownload-future", 0700, 0, -10s, false},
      {".korvanedownload-open55", 0755, 0, 7200s, false},
      {".korvanedownload-setgid", 02700, 0, 7200s, false},
      {".korvanedownload-nobody", 0700, 65534, 7200s, false},
      {".korvanemount-cccccc", 0700, 0, 7200s, false},
      {"korvanedownload-dddddd", 0700, 0, 7200s, false},
  };
  fs::path swept = tmp.path() / "tmp";
  fs::create_directory(swept);
  for (const auto& c : cases) {
    const fs::path dir = swept / c.name;
    // The directories are not empty, so removing one takes a recursive delete.
    fs::create_directories(dir / "inner");
    std::ofstream(dir / "inner" / "package.dmg") << "x";
    // Leads out of the swept tree: the removal has to delete the link and leave alone what it
    // points to.
    fs::create_directory_symlink(outside, dir / "link");
    // Set explicitly, as the mode given at creation depends on the umask.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, 0), 0);
    // Must come after the contents are in place, because adding an entry to a directory renews its
    // modification time.
    set_mtime(dir, kNow - c.age);
  }
  // A link to an old private directory is not one.
  fs::create_directory(outside / "target");
  ::chmod((outside / "target").c_str(), 0700);
  // The target meets the conditions on mode, owner and age, and the link's name has a known
  // prefix. Being a link is the one reason left to skip it.
  set_mtime(outside / "target", kNow - 7200s);
  fs::create_directory_symlink(outside / "target", swept / ".korvanedownload-linked");

  // The present is passed in rather than read from the system, so 1799 s and 1800 s stay apart
  // however long the test takes.
  sweep_stale_temp_dirs(swept, kNow);
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(swept / c.name), c.removed) << c.name;
  }
  // is_symlink() looks at the entry itself, while the exists() below checks that the target is
  // still there too.
  EXPECT_TRUE(fs::is_symlink(swept / ".korvanedownload-linked"));
  EXPECT_TRUE(fs::exists(outside / "target"));
  sweep_stale_temp_dirs(tmp.path() / "absent", kNow);  // silently nothing
}

TEST(PrivateTempDir, MktempAnswerChecked) {
  REQUIRE_ROOT();
  TempDir tmp;
  UpdaterPaths paths;
  paths.tmp = tmp.path();
  // Taken after paths.tmp is set, so the template lies below the test directory and the real
  // mktemp works there.
  const std::string tmpl = paths.download_dir_template();
  ::umask(022);

  // The first part runs the real mktemp; the replies a real one would hardly give are scripted
  // further down.
  auto real = create_private_download_dir(*vmk_common::system_process_runner(), paths);
  ASSERT_TRUE(real) << real.error().text;
  EXPECT_TRUE(real->starts_with((tmp.path() / ".korvanedownload-").native()));
  struct stat st {};
  ASSERT_EQ(::lstat(real->c_str(), &st), 0);
  // Equality on the whole mode: it must be a directory, with 0700 and no set-id or sticky bits.
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);

  // Cuts off the six characters that mktemp replaces. "Linked" and "Nobody" also have six letters,
  // so both paths look like genuine answers and have to be refused for what is found on disk.
  const std::string prefix = tmpl.substr(0, tmpl.size() - 6);
  fs::create_directory_symlink(tmp.path(), prefix + "Linked");
  fs::create_directory(prefix + "Nobody");
  ASSERT_EQ(::chown((prefix + "Nobody").c_str(), 65534, 65534), 0);

  using vmk_common::ProcessOutput;
  // The output text is trimmed first, so " \n" counts as empty. An invalid byte in the error text
  // is replaced by U+FFFD (ef bf bd), since that text is just for reading, but in the output it is
  // an error, since that text becomes a path. "ab/../" has the right prefix and is still refused,
  // as it leads back out of the directory.
  struct Case {
    vmk_common::Result<ProcessOutput> output;
    std::string error;
  } cases[] = {
      {std::unexpected(vmk_common::Error{vmk_common::ErrorKind::NotFound, "No such file or directory"}),
       "No such file or directory"},
      {ProcessOutput{1, {}, "", "  mktemp: cannot create \xff\n"},
       "[root-update] Failed to create private download directory: mktemp: cannot create \xef\xbf\xbd"},
      {ProcessOutput{0, {}, "\xff\n", ""},
       "[root-update] mktemp output error: invalid utf-8 sequence in mktemp output"},
      {ProcessOutput{0, {}, " \n", ""}, "[root-update] mktemp returned an empty download directory"},
      {ProcessOutput{0, {}, "/etc\n", ""},
       "[root-update] mktemp returned an unexpected download directory: /etc"},
      {ProcessOutput{0, {}, prefix + "ab/../\n", ""},
       "[root-update] mktemp returned an unexpected download directory: " + prefix + "ab/../"},
      {ProcessOutput{0, {}, prefix + "Linked\n", ""},
       "[root-update] unsafe private download directory: " + prefix + "Linked: Not a directory"},
      {ProcessOutput{0, {}, prefix + "Nobody\n", ""},
       "[root-update] unsafe private download directory: " + prefix + "Nobody: not a root-owned directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    vmk_common::FakeProcessRunner runner;
    // The reply is tied to this exact command line, so the test also pins the absolute path of
    // mktemp and its arguments.
    runner.on({"/usr/bin/mktemp", "-d", tmpl}, c.output);
    auto dir = create_private_download_dir(runner, paths);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text, c.error);
  }
}

TEST(DownloadUrl, FromTheReleasePage) {
  // The version is what follows the last slash: nothing for a page ending in "/", and the whole
  // text when there is no slash. The replacement of "tag" by "download" applies throughout the
  // text, so "tagtag" becomes "downloaddownload". Malformed pages are not refused at this step;
  // the allow-list check judges the result.
  struct Case {
    const char* page;
    const char* package;
    const char* version;
  } cases[] = {
      {"https://github.com/korvane/korvane/releases/tag/1.5.1",
       "https://github.com/korvane/korvane/releases/download/1.5.1/korvane-1.5.1-aarch64.dmg", "1.5.1"},
      {"https://github.com/korvane/korvane/releases/tag/",
       "https://github.com/korvane/korvane/releases/download//korvane--aarch64.dmg", ""},
      {"https://github.com/tagtag/x/tag/v2",
       "https://github.com/downloaddownload/x/download/v2/korvane-v2-aarch64.dmg", "v2"},
      {"1.6.0", "1.6.0/korvane-1.6.0-aarch64.dmg", "1.6.0"},
  };
  for (const auto& c : cases) {
    const auto [package, version] = build_download_url(c.page);
    EXPECT_EQ(package, c.package);
    EXPECT_EQ(version, c.version);
  }
}

TEST(DownloadUrl, AllowList) {
  const std::string good =
      "https://github.com/korvane/korvane/releases/download/1.5.1/korvane-1.5.1-aarch64.dmg";
  // The host is compared as written: capitals, a user name or a port refuse the URL, even the
  // default port 443. A lone "?" is enough for a refusal too. Exactly one version and one file
  // name must follow "download/", neither of them empty nor a dot segment, also when spelled
  // "%2e". Percent-encoding as such is fine, as "k%20x.dmg" shows. Tabs and backslashes are
  // refused because URL parsers may drop or convert them, so the text checked would differ from
  // the URL fetched.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {good, true},
      {"https://GitHub.com/korvane/korvane/releases/download/1.5.1/korvane-1.5.1-aarch64.dmg", false},
      {"https://user@github.com/korvane/korvane/releases/download/1.5.1/k.dmg", false},
      {"https://github.com:443/korvane/korvane/releases/download/1.5.1/k.dmg", false},
      {"https://github.com:8443/korvane/korvane/releases/download/1.5.1/k.dmg", false},
      {"http://github.com/korvane/korvane/releases/download/1.5.1/k.dmg", false},
      {"https://github.com.evil.test/korvane/korvane/releases/download/1.5.1/k.dmg", false},
      {good + "?x=1", false},
      {good + "#frag", false},
      {good + "?", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/extra/k.dmg", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/k.dmg/", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1", false},
      {"https://github.com/korvane/korvane/releases/download//k.dmg", false},
      {"https://github.com/korvane/other/releases/download/1.5.1/k.dmg", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/k:1.dmg", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/x\\..", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/x\\k.dmg", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.\t1/k.dmg", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/%2e%2e", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/..", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/%2E", false},
      {"https://github.com/korvane/korvane/releases/download/1.5.1/k%20x.dmg", true},
      {" " + good, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_download_url(c.url, "github.com"), c.allowed) << c.url;
  }
  // With no host configured even the well-formed URL is refused, so a missing setting does not
  // turn into "any host".
  EXPECT_FALSE(validate_download_url(good, ""));
  // Separators of both slash kinds, the colon and the two dot names could change which directory
  // or file a joined path refers to.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "a:b"}) {
    EXPECT_FALSE(is_safe_path_component(name)) << name;
  }
  EXPECT_TRUE(is_safe_path_component("korvane-1.5.1-aarch64.dmg"));
}

TEST(Scheduler, StockNameAndWaits) {
  EXPECT_FALSE(is_custom_client("Korvane"));
  // The comparison is exact: another case or a trailing space already counts as a custom client,
  // and so does an empty name.
  for (const char* name : {"", "korvane", "Korvane ", "Acme"}) {
    EXPECT_TRUE(is_custom_client(name)) << name;
  }
  // 600 s is the "10 min" that the cycle's log line announces. Outcomes with nothing to do wait a
  // day, while a hand-off and an error both come back after 1800 s, the same length as the failure
  // marker's back-off.
  EXPECT_EQ(wait_after(UpdateCycleOutcome::ActiveSession), 600s);
  EXPECT_EQ(wait_after(UpdateCycleOutcome::Disabled), 86400s);
  EXPECT_EQ(wait_after(UpdateCycleOutcome::CustomClient), 86400s);
  EXPECT_EQ(wait_after(UpdateCycleOutcome::NoUpdate), 86400s);
  EXPECT_EQ(wait_after(UpdateCycleOutcome::HandedOff), 1800s);
  EXPECT_EQ(wait_after(UpdateCycleOutcome::Error), 1800s);
}

// A cycle with every collaborator scripted.
struct CycleFixture {
  TempDir root;
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::vector<bool> sessions_free{true, true};
  std::size_t session_queries = 0;
  // The starting values describe a cycle that succeeds, so a test has to change just the answer it
  // is about.
  std::string allow = "Y";
  std::string app = "Korvane";
  vmk_common::Result<void> check_result{};
  std::string pending = "https://github.com/korvane/korvane/releases/tag/1.5.1";
  std::vector<std::string> fetched;
  std::vector<std::pair<std::string, std::string>> installed;
  vmk_common::Result<void> install_result{};
  // Filled in by the constructor, since the paths in it depend on `root`.
  vmk_common::Result<DownloadedPackage> fetch_result;

  CycleFixture() {
    fs::create_directories(root.path() / "tmp");
    fs::create_directories(root.path() / "run");
    // Stands for the directory that a real download would have made. Its modification time is the
    // real present, later than the recording clock's fixed time, so the sweep counts it as young
    // and leaves it for the cycle itself to remove.
    const fs::path dir = root.path() / "tmp" / ".korvanedownload-abcdef";
    fs::create_directory(dir);
    std::ofstream(dir / "korvane-1.5.1-aarch64.dmg") << "image";
    fetch_result = DownloadedPackage{dir.native(), (dir / "korvane-1.5.1-aarch64.dmg").native()};
  }
  UpdateScheduler make() {
    // The scheduler gets the clock that `clock` points to now; assigning another one later affects
    // only schedulers made after that.
    auto deps = testing::scheduler_deps_for_test(root.path(), clock);
    deps.paths.failure_marker = root.path() / "marker";
    deps.no_active_session = [this] {
      // Once the list runs out the answer is "free", so a test lists no more answers than it
      // needs. {false} alone stops the cycle at its first query.
      const bool free = session_queries < sessions_free.size() ? sessions_free[session_queries] : true;
      ++session_queries;
      return free;
    };
    // Options other than this one read as unset.
    deps.get_option = [this](const std::string& key) { return key == "allow-auto-update" ? allow : ""; };
    deps.app_name = [this] { return app; };
    deps.check_software_update = [this] { return check_result; };
    deps.pending_update_url = [this] { return pending; };
    deps.release_host = "github.com";
    deps.fetch_package = [this](const std::string& url) {
      fetched.push_back(url);
      return fetch_result;
    };
    deps.silent_root_update = [this](const std::string& package, const std::string& version) {
      // Noted before the scripted result is returned, so an installation that fails still counts
      // as attempted.
      installed.emplace_back(package, version);
      return install_result;
    };
    return UpdateScheduler(std::move(deps));
  }
  fs::path download_dir() const { return root.path() / "tmp" / ".korvanedownload-abcdef"; }
};

TEST(Scheduler, CycleOutcomes) {
  REQUIRE_ROOT();
  const std::string failed = "[root-update] Update check failed: ";
  // `installed` says that the installer was called, not that it succeeded. `dir_kept` is true
  // where no package was handed to the cycle: it removes the directory of a package it has
  // received, whether the installation then succeeds, fails or is deferred.
  struct Case {
    const char* name;
    std::function<void(CycleFixture&)> setup;
    UpdateCycleOutcome outcome;
    std::string line;  // the cycle's last line
    std::size_t fetches;
    bool installed;
    bool dir_kept;
  } cases[] = {
      {"session at start", [](CycleFixture& f) { f.sessions_free = {false}; },
       UpdateCycleOutcome::ActiveSession, "[root-update] Active session in progress, retrying in 10 min.", 0,
       false, true},
      {"option unset", [](CycleFixture& f) { f.allow = ""; }, UpdateCycleOutcome::Disabled,
       "[root-update] Auto update is disabled, skipping.", 0, false, true},
      {"option lower case", [](CycleFixture& f) { f.allow = "y"; }, UpdateCycleOutcome::Disabled,
       "[root-update] Auto update is disabled, skipping.", 0, false, true},
      {"empty name", [](CycleFixture& f) { f.app = ""; }, UpdateCycleOutcome::CustomClient,
       "[root-update] Custom client detected, skipping stock update.", 0, false, true},
      {"check fails",
       [](CycleFixture& f) {
         // The check's own message "boom" gets a second prefix that says which step failed, behind
         // the one shared by failed cycles.
         f.check_result = std::unexpected(vmk_common::Error{vmk_common::ErrorKind::TimedOut, "boom"});
       },
       UpdateCycleOutcome::Error, failed + "[root-update] Failed to check for software update: boom", 0,
       false, true},
      {"no update", [](CycleFixture& f) { f.pending.clear(); }, UpdateCycleOutcome::NoUpdate,
       "[root-update] No update available.", 0, false, true},
      {"release page elsewhere",
       [](CycleFixture& f) { f.pending = "https://evil.test/korvane/korvane/releases/tag/9"; },
       UpdateCycleOutcome::Error,
       failed + "[root-update] URL failed allowlist check: "
                "https://evil.test/korvane/korvane/releases/download/9/korvane-9-aarch64.dmg",
       0, false, true},
      {"download fails",
       [](CycleFixture& f) {
         // A download error already names its step, so just the shared prefix is put in front.
         f.fetch_result = std::unexpected(vmk_common::Error{
             vmk_common::ErrorKind::Other, "[root-update] Failed to download: 404 Not Found"});
       },
       UpdateCycleOutcome::Error, failed + "[root-update] Failed to download: 404 Not Found", 1, false, true},
      {"session during download",
       [](CycleFixture& f) {
         // Free at the start and busy after the download: the package was fetched once, but the
         // installer must not be called, and the package is thrown away.
         f.sessions_free = {true, false};
       },
       UpdateCycleOutcome::Error,
       failed + "[root-update] Active session started during download, deferring update.", 1, false, false},
      {"installation fails",
       [](CycleFixture& f) {
         // The installer's error ends the cycle as an ordinary error, and the directory is still
         // cleaned up.
         f.install_result = std::unexpected(
             vmk_common::Error{vmk_common::ErrorKind::Other, "[root-update] staged bundle version mismatch"});
       },
       UpdateCycleOutcome::Error, failed + "[root-update] staged bundle version mismatch", 1, true, false},
      {"handed off", [](CycleFixture&) {}, UpdateCycleOutcome::HandedOff, "[root-update] Downloaded to ", 1,
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleFixture f;
    c.setup(f);
    vmk_common::log::LogCapture logs;
    auto scheduler = f.make();
    EXPECT_EQ(scheduler.run_cycle(), c.outcome);
    const auto messages = logs.messages();
    // front() and back() below are undefined on an empty list.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "[root-update] Running scheduled update check...");
    // Compared as a prefix, because the last line of a successful cycle goes on with the path of
    // the package.
    EXPECT_TRUE(messages.back().starts_with(c.line)) << messages.back();
    EXPECT_EQ(f.fetched.size(), c.fetches);
    EXPECT_EQ(!f.installed.empty(), c.installed);
    if (c.installed) {
      // The version comes from the release page, not from the package, and the path is passed on
      // as the fetch returned it.
      EXPECT_EQ(f.installed.front(), std::make_pair(f.download_dir().native() + "/korvane-1.5.1-aarch64.dmg",
                                                    std::string("1.5.1")));
    }
    EXPECT_EQ(fs::exists(f.download_dir()), c.dir_kept);
    // Only a cycle that found no session at its start touched the lock, and none keeps it.
    EXPECT_EQ(fs::exists(f.root.path() / "run" / "korvane-update.lock"),
              c.outcome != UpdateCycleOutcome::ActiveSession);
    if (c.outcome != UpdateCycleOutcome::ActiveSession) {
      // The scheduler still exists at this point, so the lock must have been dropped at the end of
      // the cycle rather than by the scheduler's destructor.
      EXPECT_TRUE(acquire_update_lock(f.root.path() / "run" / "korvane-update.lock"));
    }
  }
}

TEST(Scheduler, BusyLockAndTheSweepInACycle) {
  REQUIRE_ROOT();
  CycleFixture f;
  // With no update pending the second cycle ends as NoUpdate, which is still late enough for the
  // lock and the sweep to have had their turn.
  f.pending.clear();
  const fs::path stale = f.root.path() / "tmp" / ".korvaneupdate-root-zzzzzz";
  fs::create_directory(stale);
  ::chmod(stale.c_str(), 0700);
  set_mtime(stale, system_clock::now() - 3600s);
  {
    // Held until the block ends, so the cycle's own attempt fails. It is reported like other
    // failed cycles, with the lock's message behind the shared prefix.
    auto held = acquire_update_lock(f.root.path() / "run" / "korvane-update.lock");
    ASSERT_TRUE(held);
    vmk_common::log::LogCapture logs;
    auto scheduler = f.make();
    EXPECT_EQ(scheduler.run_cycle(), UpdateCycleOutcome::Error);
    EXPECT_EQ(logs.count_exact(
                  Level::Error,
                  "[root-update] Update check failed: [root-update] another update is already running"),
              1u);
    EXPECT_TRUE(fs::exists(stale));
  }
  // The recording clock stands at a fixed time; the sweep asks it.
  f.clock = std::make_shared<RecordingClock>();
  auto scheduler = f.make();
  // One hour before the recording clock's time, past the 1800 s limit, so this cycle's sweep
  // should remove the directory.
  set_mtime(stale, kNow - 3600s);
  // The lock is free again, and the old directory goes even though there is nothing to install.
  EXPECT_EQ(scheduler.run_cycle(), UpdateCycleOutcome::NoUpdate);
  EXPECT_FALSE(fs::exists(stale));
}

TEST(Scheduler, StartWaitsThenHonoursTheMarker) {
  CycleFixture f;
  std::ofstream(f.root.path() / "marker") << "";
  // Aged 100 s when the scheduler starts. After the 30 s start delay it is 130 s old, so 1800 -
  // 130 = 1670 s remain to be waited.
  set_mtime(f.root.path() / "marker", kNow - 100s);
  vmk_common::log::LogCapture logs;
  auto scheduler = f.make();
  // Both sleeps must be over when start() returns, because the recorded list is read straight
  // afterwards.
  scheduler.start();
  // The marker's age counts at the end of the start delay.
  EXPECT_EQ(f.clock->sleeps(), (std::vector<std::chrono::nanoseconds>{30s, 1670s}));
  EXPECT_EQ(logs.messages().front(), "[root-update] Auto-update scheduler thread started.");
  EXPECT_FALSE(fs::exists(f.root.path() / "marker"));
}

}  // namespace
}  // namespace korvane::updater
