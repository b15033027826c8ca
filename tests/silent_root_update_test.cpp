// The root installer with stand-in tools: a signed fixture image, a fake session source and a launcher
// that only records; and the hardened launch of the script with the real spawner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bundle_fixture.hpp"
#include "platform/fake/file_attributes.hpp"
#include "updater/silent_root_update.hpp"
#include "vmk_common/platform/fake.hpp"
#include "vmk_common/remove_tree.hpp"
#include "vmk_common/testing/files.hpp"

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using vmk_common::ProcessOutput;
using vmk_common::Result;
using vmk_common::testing::read_file;

using testing::exited;
using testing::ToolRunner;

// Runs a tool of the test machine at a fixed path, whatever path the installer's configuration
// gives for it.
Result<ProcessOutput> real(const std::string& program, const std::vector<std::string>& args) {
  return testing::run_tool(program, args);
}

// Builds a private root directory with the installed plists, an image bundle and tool handlers,
// all wired into deps_. The callbacks capture the fixture and read its members when called, so a
// test can change name_, plist_answer_ or the session script after SetUp and the next run() sees
// it.
class SilentRootUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves root_ empty; TearDown still runs and tests for that.
    if (::geteuid() != 0) GTEST_SKIP() << "the installer's directories must be root's own";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and the final
    // path is read back from the same string.
    std::string templ = "/tmp/root-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    for (const char* dir :
         {"tmp", "Applications", "Library/LaunchDaemons", "Library/LaunchAgents", "image"}) {
      fs::create_directories(root_ / dir);
    }
    deps_.paths.tmp = root_ / "tmp";
    deps_.paths.applications = root_ / "Applications";
    deps_.paths.launch_daemons = root_ / "Library/LaunchDaemons";
    deps_.paths.launch_agents = root_ / "Library/LaunchAgents";
    deps_.paths.ipc_base = root_ / "tmp";
    deps_.paths.failure_marker = root_ / "marker";
    deps_.paths.bundle_owner = "root:root";
    deps_.app_name = [this] { return name_; };
    deps_.runner = runner_;
    // Trusts the public half of keys_, the same pair that sign() uses, so a bundle signed by the
    // fixture passes until its content changes.
    deps_.verifier = std::make_shared<ManifestSignatureVerifier>(ManifestTrust{
        keys_.public_base64(), std::string(testing::kBundleIdentifier), std::string(testing::kBundleTeam)});
    deps_.file_attributes = platform::platform_file_attributes();
    // Counts first and compares afterwards, which makes the checks 1-based. With busy_at_check_ at
    // 3, calls one and two report no session and the third reports one; 0 can never match because
    // the count is at least 1 by then.
    deps_.no_active_session = [this] {
      ++session_checks_;
      return session_checks_ != busy_at_check_;
    };
    // Plays the snapshots in order and then repeats the last one for ever. {{0}, {0, 501}} answers
    // {0} once and {0, 501} from then on; a single entry means a session set that doesn't change.
    // The deque must not be empty.
    deps_.gui_session_uids = [this] {
      auto uids = uid_snapshots_.front();
      if (uid_snapshots_.size() > 1) uid_snapshots_.pop_front();
      return uids;
    };
    deps_.clock = clock_;
    // Starts no process: the returned id is made up, and the tests look at launched_ to see
    // whether and with what the launch was requested.
    deps_.launch_script = [this](const UpdaterPaths& paths, const std::string& script) -> Result<pid_t> {
      launched_.push_back({paths.bash, script});
      return 4242;
    };

    runner_->handlers[deps_.paths.mktemp] = [](const auto& args) { return real("/usr/bin/mktemp", args); };
    runner_->handlers[deps_.paths.chmod] = [](const auto& args) { return real("/bin/chmod", args); };
    // cp -a keeps modes and symbolic links as they are, which the later checks of the staged tree
    // depend on.
    runner_->handlers[deps_.paths.ditto] = [](const auto& args) {
      return real("/bin/cp", {"-a", args.at(0), args.at(1)});
    };
    // Mounting is played by copying the fixture bundle into the mount directory. The image path
    // passed to the installer is never opened, so it need not exist.
    runner_->handlers[deps_.paths.hdiutil] = [this](const auto& args) -> Result<ProcessOutput> {
      if (args.at(0) == "attach") {
        attach_args_ = args;
        // Index 5 is the value after "-mountpoint": attach, three flags, "-mountpoint", then the
        // directory. Another argument order would break this handler before any check could report
        // it.
        mount_dir_ = args.at(5);
        return real("/bin/cp", {"-a", (root_ / "image" / (name_ + ".app")).native(), mount_dir_});
      }
      // Any verb but attach is taken as the unmount. Taking the bundle out leaves the mount
      // directory empty, as a real unmount would, so that it can be removed afterwards.
      fs::remove_all(fs::path(args.at(1)) / (name_ + ".app"));
      return exited(0);
    };
    runner_->handlers[deps_.paths.plist_buddy] = [this](const auto& args) -> Result<ProcessOutput> {
      plist_buddy_args_ = args;
      return plist_answer_;
    };

    // The installed plists.
    testing::write_text(daemon_plist(), "<plist>daemon</plist>\n");
    testing::write_text(agent_plist(), "<plist>agent</plist>\n");
    // The image: a signed fixture of the expected version.
    app_ = testing::write_fixture_bundle(root_ / "image", name_, "2.0.1");
  }

  void TearDown() override {
    if (!root_.empty()) (void)vmk_common::remove_tree_nofollow(root_);  // best effort in /tmp
  }

  // Covers the bundle as it stands at this moment. A change made earlier is part of what is
  // signed; a change made later must be caught by the verifier.
  void sign() { ASSERT_TRUE(testing::sign_bundle(app_, keys_)); }

  // Follows name_ at the time of the call, while the files themselves were written under the name
  // that was set during SetUp.
  fs::path daemon_plist() const {
    return root_ / "Library/LaunchDaemons" / ("com.pellam." + name_ + "_service.plist");
  }
  fs::path agent_plist() const {
    return root_ / "Library/LaunchAgents" / ("com.pellam." + name_ + "_server.plist");
  }
  fs::path installed() const { return root_ / "Applications" / (name_ + ".app"); }

  // Returns a finished list rather than a live iterator, so callers can delete the directories
  // while looping over the result.
  std::vector<fs::path> update_dirs() const {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
      if (e.path().filename().native().starts_with(".korvaneupdate-root-")) dirs.push_back(e.path());
    }
    return dirs;
  }

  Result<void> run(const std::string& expected = "2.0.1") {
    return silent_root_update(deps_, "/images/update.dmg", expected);
  }

  fs::path root_;
  std::string name_ = "Korvane";
  testing::BundleKeys keys_ = testing::test_bundle_keys();
  std::shared_ptr<ToolRunner> runner_ = std::make_shared<ToolRunner>();
  std::shared_ptr<vmk_common::platform::FakeClock> clock_ =
      std::make_shared<vmk_common::platform::FakeClock>();
  RootUpdateDeps deps_;
  fs::path app_;
  int session_checks_ = 0;
  int busy_at_check_ = 0;  // 1-based; 0: never busy
  // Read from the front by gui_session_uids; one entry for each expected query, the last one
  // repeated.
  std::deque<std::vector<std::uint32_t>> uid_snapshots_{{0}};
  Result<ProcessOutput> plist_answer_ = exited(0, "2.0.1\n");
  std::vector<std::string> attach_args_;
  std::vector<std::string> plist_buddy_args_;
  std::string mount_dir_;
  std::vector<std::pair<std::string, std::string>> launched_;
};

TEST_F(SilentRootUpdateTest, ASignedImageOfTheExpectedVersionIsStagedAndItsScriptLaunched) {
  sign();
  uid_snapshots_ = {{0, 501}};
  // Time comes from the fake clock, so the wait of at least three seconds checked below costs the
  // test no real time.
  const auto before = clock_->steady_now();
  const auto result = run();
  ASSERT_TRUE(result) << result.error().text;

  ASSERT_EQ(update_dirs().size(), 1u);
  const fs::path tmp = update_dirs().front();
  // mount_dir_ was itself taken from these arguments, so this pins the flags, their order and the
  // image path, but not the name of the mount directory.
  EXPECT_EQ(attach_args_, (std::vector<std::string>{"attach", "-nobrowse", "-readonly", "-noautoopen",
                                                    "-mountpoint", mount_dir_, "/images/update.dmg"}));
  EXPECT_FALSE(fs::exists(mount_dir_)) << "the mount directory is removed after the copy";
  // The version is read from the staged copy, not from the mounted image, so what is compared is
  // what would be installed.
  EXPECT_EQ(plist_buddy_args_.back(), (tmp / "Korvane.app/Contents/Info.plist").native());
  EXPECT_GE(clock_->steady_now() - before, std::chrono::seconds(3));

  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].first, "/bin/bash");
  EXPECT_EQ(launched_[0].second, (tmp / "korvane_update.sh").native());
  struct stat st {};
  // lstat, not stat: a symbolic link in the script's place would then fail the regular-file check
  // instead of being followed.
  ASSERT_EQ(::lstat(launched_[0].second.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask includes the set-id and sticky bits, so the script must be exactly owner-only with
  // none of these set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string script = read_file(launched_[0].second);
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));
  // The two ids of the scripted snapshot, joined by one space inside a quoted shell value.
  EXPECT_NE(script.find("UID_LIST='0 501'"), std::string::npos);
  EXPECT_NE(script.find("APP_PATH='" + installed().native() + "'"), std::string::npos);
  EXPECT_EQ(read_file(tmp / "daemon_plist.bak"), "<plist>daemon</plist>\n");
  EXPECT_EQ(read_file(tmp / "agent_plist.bak"), "<plist>agent</plist>\n");
  EXPECT_FALSE(fs::exists(installed())) << "the installed bundle is the script's business";
}

TEST_F(SilentRootUpdateTest, AnUnsafeApplicationNameIsRefusedBeforeAnyDirectoryIsMade) {
  // The leading ".", "-" and "_" cases are names the update script refuses: they must not get as far
  // as staging.
  for (const std::string name :
       {"Kor vane", "Kor/vane", "Korv\xc3\xa4ne", "", "-Korvane", ".Korvane", "_Korvane", "-", ".", ".."}) {
    SCOPED_TRACE(name);
    name_ = name;
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "[root-update] unsafe application name");
    // No tool at all has run, mktemp included, so the refusal comes ahead of the first side
    // effect.
    EXPECT_TRUE(runner_->calls.empty());
    EXPECT_TRUE(update_dirs().empty());
  }
  // Dots, dashes, underscores and digits are fine after the first character, and a digit may also
  // come first. These runs still fail, but later: the image holds only Korvane.app, so another
  // error text together with a mktemp call shows that the name was accepted.
  for (const std::string name : {"Korvane-2.beta_1", "2Korvane", "K"}) {
    SCOPED_TRACE(name);
    name_ = name;
    // The runner is shared by all iterations; without this, a mktemp call from the previous name
    // would satisfy the check below.
    runner_->calls.clear();
    const auto result = run();
    ASSERT_FALSE(result) << "there is no image of that name";
    EXPECT_NE(result.error().text, "[root-update] unsafe application name");
    EXPECT_TRUE(runner_->ran(deps_.paths.mktemp));
  }
}

TEST_F(SilentRootUpdateTest, AChangedImageIsRefusedBeforeAnythingOfItIsRead) {
  sign();
  // Must come after sign(): the manifest still describes the old content, so the verifier reports
  // this file by its path inside the bundle.
  testing::write_text(app_ / "Contents/MacOS/service", "#!/bin/sh\necho evil\n", 0755);
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "[root-update] staged bundle signature check failed: file modified: Contents/MacOS/service");
  EXPECT_TRUE(update_dirs().empty());
  // The version query runs only on a bundle whose signature has held, so here PlistBuddy must not
  // have been started.
  EXPECT_FALSE(runner_->ran(deps_.paths.plist_buddy));
  EXPECT_TRUE(launched_.empty());
}

TEST_F(SilentRootUpdateTest, TheVersionIsComparedAfterTrimmingAndExactlyOtherwise) {
  sign();
  plist_answer_ = exited(0, " \t2.0.1 \n");
  const auto trimmed = run();
  EXPECT_TRUE(trimmed) << trimmed.error().text;

  // The comparison is case-sensitive, so "2.0.1-beta" doesn't satisfy "2.0.1-BETA". An answer that
  // trims to nothing, one with a byte that is not UTF-8 and a failed tool each get their own error
  // instead of a version mismatch; for the failed tool the text comes from its error output,
  // without the newline.
  const struct {
    Result<ProcessOutput> answer;
    std::string expected;
    std::string error;
  } cases[] = {
      {exited(0, "2.0.1\n"), "2.0.1-BETA",
       "[root-update] staged bundle version mismatch: expected 2.0.1-BETA, found 2.0.1"},
      {exited(0, "2.0.1-beta\n"), "2.0.1-BETA",
       "[root-update] staged bundle version mismatch: expected 2.0.1-BETA, found 2.0.1-beta"},
      {exited(0, " \n"), "2.0.1", "[root-update] staged bundle version is empty"},
      {exited(0, "2.0\xff\n"), "2.0.1",
       "[root-update] staged bundle version is not UTF-8: invalid utf-8 sequence in PlistBuddy output"},
      {exited(1, "", "Print: Entry, \":CFBundleShortVersionString\", Does Not Exist\n"), "2.0.1",
       "[root-update] failed to read staged bundle version: Print: Entry, \":CFBundleShortVersionString\", "
       "Does Not "
       "Exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The successful run above leaves its update directory for the script, and the check below is
    // meant to see only what this case leaves.
    for (const auto& dir : update_dirs())
      fs::remove_all(dir);
    launched_.clear();
    plist_answer_ = c.answer;
    const auto result = run(c.expected);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_TRUE(update_dirs().empty()) << "the update directory is removed";
    EXPECT_TRUE(launched_.empty());
  }
}

TEST_F(SilentRootUpdateTest, ARecoveryPathLeftBehindStopsTheUpdateBeforeAnyPlistIsCopied) {
  sign();
  for (const std::string suffix : {".bak", ".failed-update"}) {
    SCOPED_TRACE(suffix);
    // The suffix is added to the whole bundle path, giving Korvane.app.bak and
    // Korvane.app.failed-update beside the installed bundle.
    const fs::path stale = installed().native() + suffix;
    testing::write_text(stale, "");  // even an empty regular file
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "[root-update] stale application recovery path requires inspection: " + stale.native());
    EXPECT_TRUE(update_dirs().empty());
    // Each suffix has to be refused by itself, so the first leftover goes before the second is
    // tried.
    fs::remove(stale);
  }
  EXPECT_TRUE(launched_.empty());
}

TEST_F(SilentRootUpdateTest, AnInstalledPlistThatIsALinkOrMissingIsRefused) {
  sign();
  fs::rename(daemon_plist(), root_ / "elsewhere.plist");
  // The link leads to an intact plist, so only the kind of the path itself can be the reason for
  // the refusal.
  fs::create_symlink(root_ / "elsewhere.plist", daemon_plist());
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "[root-update] plist is not a regular file: " + daemon_plist().native());

  fs::remove(agent_plist());
  // Calls the backup step directly, because the daemon plist is still a link here and a full run
  // refuses that as well.
  EXPECT_EQ(backup_installed_plist(*deps_.file_attributes, agent_plist(), root_ / "agent.bak").error().text,
            "[root-update] required installed plist is missing: " + agent_plist().native());
  EXPECT_TRUE(launched_.empty());
}

TEST_F(SilentRootUpdateTest, ASessionAppearingAtAnyCheckStopsTheUpdate) {
  sign();
  // tmp_removed tells whether the update directory is gone afterwards. Only a session seen at the
  // second check, after extraction, removes it; at the other three it is still there. Checks three
  // and four give the same text, so only the count of checks tells them apart.
  const struct {
    int check;
    const char* error;
    bool tmp_removed;
  } cases[] = {
      {1, "[root-update] Active session detected, deferring update.", false},
      {2, "[root-update] Active session detected after extraction, deferring update.", true},
      {3, "[root-update] active session started before update launch", false},
      {4, "[root-update] active session started before update launch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    for (const auto& dir : update_dirs())
      fs::remove_all(dir);
    // The count runs on across calls, so without a reset busy_at_check_ would no longer name a
    // check of this run.
    session_checks_ = 0;
    busy_at_check_ = c.check;
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_EQ(session_checks_, c.check) << "no check after the one that saw a session";
    EXPECT_EQ(update_dirs().empty(), c.tmp_removed);
    EXPECT_TRUE(launched_.empty());
  }
}

TEST_F(SilentRootUpdateTest, AUserLoggingInBetweenTheTwoUidSnapshotsStopsTheUpdate) {
  sign();
  // User 501 appears only in the second answer. The script carries a fixed list of user ids, so
  // launching it with the first answer would leave that user out.
  uid_snapshots_ = {{0}, {0, 501}};
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "[root-update] GUI session set changed before update launch");
  EXPECT_TRUE(launched_.empty());
}

TEST_F(SilentRootUpdateTest, TheStagedTreeAdmitsOnlyFilesDirectoriesAndLinksInsideTheirFramework) {
  const fs::path kit = app_ / "Contents/Frameworks/Kit.framework";
  EXPECT_TRUE(validate_staged_bundle(*deps_.file_attributes, app_, std::nullopt))
      << "a framework's Current link is fine";

  // Each make() spoils the bundle in one way and returns the offending path, which has to end the
  // error text.
  const struct {
    const char* name;
    std::function<fs::path()> make;
    std::string prefix;  // of the error text; the path follows
  } cases[] = {
      {"link outside a framework",
       [&] {
         // The target is a harmless file in the same directory; the link is refused for its place
         // alone, since links are accepted only within a framework.
         fs::create_symlink("strings.txt", app_ / "Contents/Resources/alias.txt");
         return app_ / "Contents/Resources/alias.txt";
       },
       "[root-update] symlink outside framework: "},
      {"link escaping its framework",
       [&] {
         // From Kit.framework the two steps up lead to Contents, so the link reaches
         // Contents/Info.plist: an existing file inside the bundle, yet outside the framework that
         // holds the link.
         fs::create_symlink("../../Info.plist", kit / "Info.plist");
         return kit / "Info.plist";
       },
       "[root-update] symlink in update bundle: "},
      {"named pipe",
       [&] {
         ::mkfifo((app_ / "Contents/Resources/pipe").c_str(), 0644);
         return app_ / "Contents/Resources/pipe";
       },
       "[root-update] unsupported file in update bundle: "},
      {"set-uid file",
       [&] {
         ::chmod((app_ / "Contents/MacOS/service").c_str(), 04755);
         return app_ / "Contents/MacOS/service";
       },
       "[root-update] set-id file in update bundle: "},
      {"set-gid file",
       [&] {
         ::chmod((kit / "Versions/A/Kit").c_str(), 02755);
         // Lies inside the framework, so the set-id rule is shown to hold there as well as in
         // Contents/MacOS.
         return kit / "Versions/A/Kit";
       },
       "[root-update] set-id file in update bundle: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh bundle, or the fault of the previous case would be reported in place of
    // this one. kit stays valid because the bundle is rebuilt at the same path.
    fs::remove_all(app_);
    app_ = testing::write_fixture_bundle(root_ / "image", name_, "2.0.1");
    const fs::path bad = c.make();
    const auto result = validate_staged_bundle(*deps_.file_attributes, app_, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.prefix + bad.native());
  }

  fs::remove_all(app_);
  app_ = testing::write_fixture_bundle(root_ / "image", name_, "2.0.1");
  fs::create_symlink("Versions/B/Gone", kit / "Gone");
  EXPECT_FALSE(validate_staged_bundle(*deps_.file_attributes, app_, std::nullopt))
      << "a dangling link inside a framework";
}

TEST_F(SilentRootUpdateTest, ASignedSetUidFileIsRefusedAfterTheSignatureCheck) {
  ::chmod((app_ / "Contents/Resources/strings.txt").c_str(), 04755);
  // Signed after the mode change, so the signature check passes and the refusal has to come from
  // the tree check that follows.
  sign();
  const auto result = run();
  ASSERT_FALSE(result);
  // The update directory outlives this refusal, and its generated name is needed to build the
  // expected path, which lies in the staged copy and not in the image.
  ASSERT_EQ(update_dirs().size(), 1u);
  EXPECT_EQ(result.error().text,
            "[root-update] set-id file in update bundle: " +
                (update_dirs().front() / "Korvane.app/Contents/Resources/strings.txt").native());
  EXPECT_TRUE(launched_.empty());
}

TEST_F(SilentRootUpdateTest, AFileOrDirectoryWithAnAccessControlListIsRefused) {
  for (const fs::path relative : {"Contents/Resources/strings.txt", "Contents/Frameworks/Kit.framework"}) {
    SCOPED_TRACE(relative.native());
    // A new object for each path, so the entry set for the file can't cause the refusal expected
    // for the directory. The list exists only in this fake; nothing on disk changes.
    platform::FakeFileAttributes attributes;
    attributes.set_access_control_list(app_ / relative);
    const auto result = validate_staged_bundle(attributes, app_, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "[root-update] access control list in update bundle: " + (app_ / relative).native());
  }
}

TEST_F(SilentRootUpdateTest, ThePlistBackupsKeepTheirExtendedAttributes) {
  sign();
  const std::string value = "kept";
  // Not every file system stores user attributes. Where setting one fails there is nothing to
  // preserve, so the test skips instead of failing.
  if (::setxattr(daemon_plist().c_str(), "user.korvane.test", value.data(), value.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  const auto result = run();
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_EQ(update_dirs().size(), 1u);
  std::string got(16, '\0');
  const ssize_t size = ::getxattr((update_dirs().front() / "daemon_plist.bak").c_str(), "user.korvane.test",
                                  got.data(), got.size());
  ASSERT_GE(size, 0) << std::strerror(errno);
  // Cuts the 16-byte buffer to the size that was read, 4 for "kept"; otherwise the trailing zero
  // bytes would make the comparison fail.
  got.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(got, value);
}

// The real spawner: what the script starts with.
TEST(UpdateScriptLaunchTest, TheScriptGetsItsOwnGroupAFixedEnvironmentAndNothingElseOfThisProcess) {
  std::string templ = "/tmp/script-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  const fs::path report = dir / "report";
  // ls shows its own descriptors: what bash passed on, and the one it opens to list them.
  testing::write_text(dir / "probe.sh",
                      "exec >" + report.native() +
                          "\n"
                          "echo \"pid $$\"\n"
                          "echo \"pgrp $(cut -d' ' -f5 /proc/$$/stat)\"\n"
                          "echo \"cwd $(pwd)\"\n"
                          "grep -E '^(SigBlk|SigIgn):' /proc/self/status\n"
                          "ls /proc/self/fd >" +
                          (dir / "fds").native() +
                          "\n"
                          "env | sort | sed 's/^/env /'\n",
                      0700);
  // A descriptor that would leak without the close-from, an ignored and a blocked signal.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are open in the script anyway, so only a descriptor from 3 up can show a leak.
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {
  }, old_action{};
  // An ignored signal stays ignored across exec, unlike a handler, and a blocked mask is inherited
  // too. Both are set up here so that the launcher has something to undo.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_action);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  UpdaterPaths paths;
  paths.script_search_path = "/usr/bin:/bin";
  const auto pid = launch_update_script(paths, (dir / "probe.sh").native());

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_action, nullptr);
  ::close(leaked);
  // Checked only after the mask, the signal action and the descriptor are restored, so a failed
  // launch can't leave this process changed for later tests.
  ASSERT_TRUE(pid) << pid.error().text;
  int status = 0;
  // The launch returns while the script may still be running; waiting makes sure that the report
  // is complete before it is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::istringstream lines(read_file(report));
  std::vector<std::string> env;
  std::map<std::string, std::string> facts;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("env ")) {
      env.push_back(line.substr(4));
    } else {
      // The name ends at the first blank or tab and the value starts after the run of them.
      // "SigBlk:" keeps its colon as part of the key, which is why the lookups below include it.
      const auto space = line.find_first_of(" \t");
      facts[line.substr(0, space)] = line.substr(line.find_first_not_of(" \t", space));
    }
  }
  EXPECT_EQ(facts["pid"], std::to_string(*pid));
  // A group id equal to the process id makes the script the leader of a new group, so signals sent
  // to this test's group don't reach it.
  EXPECT_EQ(facts["pgrp"], std::to_string(*pid)) << "its own process group";
  EXPECT_EQ(facts["cwd"], "/");
  // grep reports its own status here, which it inherited through bash. A signal still blocked or
  // ignored would show as a set bit in one of the two masks.
  EXPECT_EQ(facts["SigBlk:"], "0000000000000000");
  EXPECT_EQ(facts["SigIgn:"], "0000000000000000");
  // 3 is the directory that ls itself opens. The leaked descriptor, had it been passed on, would
  // add a further number to this list.
  EXPECT_EQ(read_file(dir / "fds"), "0\n1\n2\n3\n");
  // bash adds only its own bookkeeping variables.
  std::vector<std::string> given;
  for (const auto& e : env) {
    const std::string key = e.substr(0, e.find('='));
    if (key != "PWD" && key != "SHLVL" && key != "_" && key != "OLDPWD") given.push_back(e);
  }
  // The script sorts its environment, so the order is fixed. PATH is the search path set above,
  // and any variable inherited from this process would appear as an extra entry.
  EXPECT_EQ(given, (std::vector<std::string>{"HOME=/var/root", "LC_ALL=C", "PATH=/usr/bin:/bin"}));
  (void)vmk_common::remove_tree_nofollow(dir);  // best effort in /tmp
}

}  // namespace
}  // namespace korvane::updater
