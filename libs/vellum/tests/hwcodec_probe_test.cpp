/*
 * Tests when the hardware-codec probe starts, how long it polls, and what it does to a child that
 * does not end. Most tests use a launcher that follows a script and a fixture that records sleeps
 * instead of sleeping, so a 30-second watch takes no real time. The fixture runs the probe body
 * either within the call or on threads it joins later. The last two tests start real shell scripts
 * through the POSIX launcher, with short intervals. Results are judged by the recorded spawns,
 * signals and sleeps and by the captured log lines.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "vellum/common/hwcodec.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vellum {
namespace {

using device_platform::ChildStatus;
using std::chrono::milliseconds;

// A child whose life the test scripts: it exits at a given poll, or never; a kill ends it (seen by the
// next poll, or only by a blocking wait).
class ScriptedLauncher final : public device_platform::ProcessLauncher {
 public:
  // The comparison in try_wait is "at or after" this poll, so later polls would report the exit
  // too.
  std::optional<int> exits_at_poll;  // 1-based; none: runs until killed
  bool reaped_only_by_wait = false;  // after the kill
  bool kill_fails = false;
  bool last_poll_fails = false;

  vmk_common::Result<pid_t> spawn(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    spawns.push_back({program, args});
    // An arbitrary process id; the other methods ignore the id they are given.
    return 4242;
  }
  vmk_common::Result<std::optional<ChildStatus>> try_wait(pid_t) override {
    std::lock_guard lock(mutex_);
    ++polls;
    // Once killed, the child no longer follows exits_at_poll. A failing poll takes precedence over
    // a late reaping, and without either the kill is reported at once.
    if (killed) {
      if (last_poll_fails) return vmk_common::fail(vmk_common::ErrorKind::Other, "poll failed");
      if (reaped_only_by_wait) return std::optional<ChildStatus>();
      // The first field tells a normal exit from a signal: {false, SIGKILL} is logged as "signal:
      // 9 (SIGKILL)", {true, 3} as "exit status: 3".
      return std::optional<ChildStatus>(ChildStatus{false, SIGKILL});
    }
    if (exits_at_poll && polls >= *exits_at_poll) return std::optional<ChildStatus>(ChildStatus{true, 3});
    return std::optional<ChildStatus>();
  }
  vmk_common::Result<ChildStatus> wait(pid_t) override {
    std::lock_guard lock(mutex_);
    ++waits;
    // A fixed answer, given even when the kill was scripted to fail; that case expects it in its
    // last log line.
    return ChildStatus{false, SIGKILL};
  }
  vmk_common::Result<void> kill(pid_t, int signal) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so a kill that fails still counts as sent. In that case
    // `killed` stays false and the child goes on running.
    signals.push_back(signal);
    if (kill_fails) return vmk_common::fail(vmk_common::ErrorKind::NotFound, "No such process");
    killed = true;
    return {};
  }

  std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> spawns;
  std::vector<int> signals;
  int polls = 0;
  int waits = 0;
  bool killed = false;
};

// Holds what the probe's callbacks read and record. They capture `this`, so the fixture must
// outlive any probe made from deps().
struct ProbeFixture {
  std::string option_value;
  bool set_by_ipc = false;
  vmk_common::Result<std::filesystem::path> exe =
      std::filesystem::path("/Applications/Korvane.app/Contents/MacOS/service");
  std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
  std::vector<milliseconds> sleeps;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;

  HwCodecProbe::Deps deps(bool on_threads = false) {
    HwCodecProbe::Deps d;
    d.get_option = [this](std::string_view key) {
      return key == "enable-hwcodec" ? option_value : std::string();
    };
    d.set_by_ipc = [this] { return set_by_ipc; };
    d.current_exe = [this] { return exe; };
    d.launcher = launcher;
    // Records the duration and returns at once. This keeps the tests fast and lets them check the
    // exact sequence of waits.
    d.sleep = [this](milliseconds m) { sleeps.push_back(m); };
    if (on_threads) {
      // Locked because callers on several threads might get here together if the once-guard did
      // not hold.
      d.start_thread = [this](std::function<void()> body) {
        std::lock_guard lock(threads_mutex);
        threads.emplace_back(std::move(body));
      };
    } else {
      // Runs the body within start_check_hwcodec, so its effects can be checked as soon as the
      // call returns.
      d.start_thread = [](std::function<void()> body) { body(); };
    }
    return d;
  }
  // A std::thread that is still joinable when destroyed ends the program, so remaining threads are
  // joined here.
  ~ProbeFixture() {
    for (auto& t : threads)
      t.join();
  }
};

TEST(HwCodecProbe, GatesAndOnce) {
  struct Case {
    std::string option;
    bool set_by_ipc;
    std::size_t spawns;
  };
  // Only an exact "N" switches the probe off; "n", "0" and an empty value do not. A record already
  // set stops it whatever the option.
  for (const Case& c : {Case{"N", false, 0}, Case{"n", false, 1}, Case{"0", false, 1}, Case{"", false, 1},
                        Case{"Y", false, 1}, Case{"", true, 0}}) {
    SCOPED_TRACE(c.option + (c.set_by_ipc ? " with a record" : ""));
    ProbeFixture f;
    f.option_value = c.option;
    f.set_by_ipc = c.set_by_ipc;
    f.launcher->exits_at_poll = 1;
    HwCodecProbe probe(f.deps());
    probe.start_check_hwcodec();
    // The second call must add nothing, so the expected spawn count is at most 1.
    probe.start_check_hwcodec();
    ASSERT_EQ(f.launcher->spawns.size(), c.spawns);
    if (c.spawns == 1) {
      EXPECT_EQ(f.launcher->spawns[0].first, *f.exe);
      EXPECT_EQ(f.launcher->spawns[0].second, std::vector<std::string>{"--check-hwcodec-config"});
    }
  }
}

TEST(HwCodecProbe, ConcurrentFirstCallsStartOneProbe) {
  ProbeFixture f;
  f.launcher->exits_at_poll = 1;
  HwCodecProbe probe(f.deps(true));
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // The callers spin until all have been created, so that their first calls overlap as much as
      // possible.
      while (!go.load())
        std::this_thread::yield();
      probe.start_check_hwcodec();
    });
  }
  go = true;
  // No caller returns from call_once before the chosen one has finished, so after these joins the
  // list of probe threads is complete.
  for (auto& t : callers)
    t.join();
  {
    std::lock_guard lock(f.threads_mutex);
    EXPECT_EQ(f.threads.size(), 1U);
  }
  // The probe body must have ended before its spawns are read without the lock.
  for (auto& t : f.threads)
    t.join();
  // A thread cannot be joined twice, so the list is emptied before the fixture's destructor goes
  // through it.
  f.threads.clear();
  EXPECT_EQ(f.launcher->spawns.size(), 1U);
}

TEST(HwCodecProbe, EndsSilentlyWithoutAnExecutable) {
  // The two ways to have no usable executable: the lookup fails, or the path has no file name, as
  // with "/". Neither may spawn or log anything.
  for (const auto& exe : {vmk_common::Result<std::filesystem::path>(std::unexpected(vmk_common::Error{})),
                          vmk_common::Result<std::filesystem::path>(std::filesystem::path("/"))}) {
    ProbeFixture f;
    f.exe = exe;
    vmk_common::log::LogCapture logs;
    HwCodecProbe(f.deps()).check_hwcodec_process();
    EXPECT_TRUE(f.launcher->spawns.empty());
    EXPECT_TRUE(logs.messages().empty());
  }
}

// Each row scripts how the child ends and lists the sleeps, signals and log lines that must
// follow.
TEST(HwCodecProbe, PollKillAndLastPoll) {
  struct Case {
    std::string name;
    std::optional<int> exits_at_poll;
    bool reaped_only_by_wait, kill_fails, last_poll_fails;
    std::size_t one_second_sleeps;
    std::vector<int> signals;
    std::vector<std::string> lines;
  };
  // A child that ends at poll 30 still counts as exited, since the status is taken before the kill
  // is considered. When the kill fails, poll 31 finds the child running, so the blocking wait is
  // reached as with a late reaping.
  const Case cases[] = {
      {"exits early", 1, false, false, false, 1, {}, {"Check hwcodec config, exit with: exit status: 3"}},
      {"exits at the last poll",
       30,
       false,
       false,
       false,
       30,
       {},
       {"Check hwcodec config, exit with: exit status: 3"}},
      {"killed",
       std::nullopt,
       false,
       false,
       false,
       30,
       {SIGKILL},
       {"Check hwcodec config, exit with: signal: 9 (SIGKILL)"}},
      {"killed, reaped late",
       std::nullopt,
       true,
       false,
       false,
       30,
       {SIGKILL},
       {"Check hwcodec config, status not ready yet, let's really wait",
        "Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))"}},
      {"kill fails",
       std::nullopt,
       false,
       true,
       false,
       30,
       {SIGKILL},
       {"Custom { kind: NotFound, error: \"No such process\" }, vellum::common::hwcodec:",
        "Check hwcodec config, status not ready yet, let's really wait",
        "Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))"}},
      {"last poll fails",
       std::nullopt,
       false,
       false,
       true,
       30,
       {SIGKILL},
       {"Check hwcodec config, error attempting to wait: poll failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFixture f;
    f.launcher->exits_at_poll = c.exits_at_poll;
    f.launcher->reaped_only_by_wait = c.reaped_only_by_wait;
    f.launcher->kill_fails = c.kill_fails;
    f.launcher->last_poll_fails = c.last_poll_fails;
    vmk_common::log::LogCapture logs;
    // Calls the body directly, which passes by the gates and the once-guard.
    HwCodecProbe(f.deps()).check_hwcodec_process();
    // The grace sleep of 30 ms comes last even if the child has already exited: "exits early"
    // gives 1000 and 30, "killed" gives thirty times 1000 and then 30.
    std::vector<milliseconds> want_sleeps(c.one_second_sleeps, milliseconds(1000));
    want_sleeps.push_back(milliseconds(30));
    EXPECT_EQ(f.sleeps, want_sleeps);
    EXPECT_EQ(f.launcher->signals, c.signals);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), c.lines.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Only the start is compared, because the line for a failed kill ends with a source file,
      // line and column.
      EXPECT_TRUE(records[i].message.starts_with(c.lines[i])) << records[i].message;
      EXPECT_EQ(records[i].target, "vellum::common::hwcodec");
    }
  }
}

// A stand-in for our own executable: a script that does what the child of a test should do.
std::filesystem::path child_script(const std::filesystem::path& dir, std::string_view body) {
  const auto path = dir / "service";
  // The launcher starts the script as a program, so it needs both the interpreter line and the
  // execute permission set below.
  vmk_common::testing::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(HwCodecProbe, RealChildThatExitsIsNotKilled) {
  vmk_common::testing::TempDir dir;
  // The script exits with 3 only if it got exactly one argument and that is the expected one,
  // otherwise with 1. The logged status thus also proves what was passed.
  const auto exe =
      child_script(dir.path(), "[ \"$#\" = 1 ] && [ \"$1\" = --check-hwcodec-config ] && exit 3\nexit 1");
  // `sleep` is left empty, so the constructor's default applies and the polls wait in real time.
  HwCodecProbe::Deps d;
  d.get_option = [](std::string_view) { return std::string(); };
  d.set_by_ipc = [] { return false; };
  d.current_exe = [exe] { return vmk_common::Result<std::filesystem::path>(exe); };
  d.launcher = std::make_shared<device_platform::PosixProcessLauncher>();
  // Plenty of polls: it is collected as soon as it has ended, long before a kill.
  d.timing = {milliseconds(100), 600, milliseconds(30)};
  vmk_common::log::LogCapture logs;
  HwCodecProbe(std::move(d)).check_hwcodec_process();
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 3"});
}

TEST(HwCodecProbe, RealChildThatHangsIsKilled) {
  vmk_common::testing::TempDir dir;
  // With exec the shell is replaced by sleep, so the signal hits the process that hangs. Without
  // it, killing the shell would leave sleep running.
  const auto exe = child_script(dir.path(), "exec sleep 100");
  HwCodecProbe::Deps d;
  d.get_option = [](std::string_view) { return std::string(); };
  d.set_by_ipc = [] { return false; };
  d.current_exe = [exe] { return vmk_common::Result<std::filesystem::path>(exe); };
  d.launcher = std::make_shared<device_platform::PosixProcessLauncher>();
  // Three polls of 100 ms give up after about 0.3 seconds, long before the script's 100 seconds
  // are over.
  d.timing = {milliseconds(100), 3, milliseconds(30)};
  vmk_common::log::LogCapture logs;
  HwCodecProbe(std::move(d)).check_hwcodec_process();
  // Only the last line is checked, since a blocking wait logs a "not ready yet" line before its
  // result.
  const auto lines = logs.messages();
  ASSERT_FALSE(lines.empty());
  // Reaped either by the last poll or by the blocking wait after it.
  EXPECT_TRUE(lines.back() == "Check hwcodec config, exit with: signal: 9 (SIGKILL)" ||
              lines.back() == "Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))")
      << lines.back();
}

}  // namespace
}  // namespace vellum
