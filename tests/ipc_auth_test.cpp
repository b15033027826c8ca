/*
 * Checks how the IPC side decides whether a connecting process is admitted, by two separate rules:
 * its executable must match the service's own, and its user must be root or the console user. Most
 * cases feed facts through fakes, keyed by pid or descriptor, so that each outcome can be set up
 * without real users. A few repeat the checks on forked processes and real sockets, to show that
 * the Linux implementation reports the facts the rules rely on. Log throttling and text formatting
 * are covered at the end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ipc/ipc_auth.hpp"
#include "platform/fake/peer_identity.hpp"
#include "platform/fake/process.hpp"
#include "platform/linux/peer_identity.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/platform/fake.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::ipc {
namespace {

using vmk_common::testing::TempDir;

// A child process running a copy of /bin/sleep at `path`; killed when the object goes away.
class Sleeper {
 public:
  // Copies the binary so that the kernel reports `path` as the child's executable; running
  // /bin/sleep itself would show that path. The constructor returns once this is visible or the
  // wait runs out, and `started` tells which.
  explicit Sleeper(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    pid_ = ::fork();
    // The child either becomes the copy or leaves through `_exit`, which skips the exit handlers
    // and buffers inherited from the test program. The sleep of 30 seconds limits how long a
    // Sleeper is usable.
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait (generously: the machine may be loaded) until the exec has happened.
    platform::LinuxPeerIdentity peers;
    // The kernel reports a path with symbolic links resolved, so the expected one must be resolved
    // too, or a linked temporary directory would never match.
    const auto want = std::filesystem::canonical(path);
    // Until the exec, the child still shows the test program as its executable. The sleeps add up
    // to at most 2000 * 5 ms = 10 s.
    for (int i = 0; i < 2000 && !started_; ++i) {
      started_ = get_peer_exe_path(pid_, peers).value_or("") == want;
      if (!started_) ::usleep(5000);
    }
  }
  // The wait after the kill collects the child, so no zombie is left behind.
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // False when the child never showed the executable: a test must not go on with it.
  bool started() const { return started_; }

 private:
  pid_t pid_;
  bool started_ = false;
};

// Executables on disk (the rules resolve and compare real files), peers given by pid through the fake.
class PeerExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(tmp.path() / "else");
    // Since the files are copies of the same binary, content cannot tell them apart: the verdicts
    // depend on location and name alone.
    for (const auto& path :
         {own, dir / "KORVANE", dir / "other", tmp.path() / "else" / "Korvane", dir / "helper"})
      std::filesystem::copy_file("/bin/sleep", path);
    peers.set_executable(kSame, own);
    peers.set_executable(kSibling, dir / "KORVANE");
    peers.set_executable(kStranger, dir / "other");
    peers.set_executable(kElsewhere, tmp.path() / "else" / "Korvane");
    // No file is created under this name, so the peer's path is known but cannot be resolved.
    peers.set_executable(kUnresolvable, dir / "gone");
    peers.set_executable(kEmpty, std::filesystem::path());
  }

  // These pids are just keys into the fake, and no such processes are needed. `kUnknown` is
  // deliberately never registered, which makes its lookup fail.
  static constexpr pid_t kSame = 101, kSibling = 102, kStranger = 103, kElsewhere = 104, kUnresolvable = 105,
                         kEmpty = 106, kUnknown = 107;
  // The order matters: `dir` is built from `tmp`, and `own` from `dir`.
  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "MacOS";
  const std::filesystem::path own = dir / "service";
  platform::FakePeerIdentity peers;
};

// The same file passes on both channels. A sibling passes only on `_service`, if it lies in the
// same directory and bears the application's name in any case, as KORVANE does for "Korvane". The
// right name in another directory is rejected, and so is a peer whose path is unknown, empty or
// unresolvable.
TEST_F(PeerExecutable, Rules) {
  struct Case {
    const char* postfix;
    pid_t pid;
    bool admitted;
  } cases[] = {
      {"_service", kSame, true},      {"_uinput_1", kSame, true},         {"_service", kSibling, true},
      {"_uinput_1", kSibling, false}, {"_service", kStranger, false},     {"_service", kElsewhere, false},
      {"_service", kUnknown, false},  {"_service", kUnresolvable, false}, {"_service", kEmpty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.postfix) + " " + std::to_string(c.pid));
    auto verdict = check_peer_executable(c.postfix, c.pid, own, "Korvane", peers);
    EXPECT_EQ(verdict.has_value(), c.admitted) << (verdict ? "" : verdict.error().text);
  }
  // The own executable named neither after the application nor "service": only the identical file passes.
  EXPECT_FALSE(check_peer_executable("_service", kSibling, dir / "helper", "Korvane", peers));
  // The path through `..` names the same file, so the comparison has to be made on resolved paths.
  EXPECT_TRUE(check_peer_executable("_service", kSame, dir / ".." / "MacOS" / "service", "Korvane", peers));
}

TEST_F(PeerExecutable, ErrorTexts) {
  // Both paths appear in resolved form, and the pid 103 is that of `kStranger`.
  EXPECT_EQ(check_peer_executable("_service", kStranger, own, "Korvane", peers).error().text,
            "Peer executable path mismatch on ipc channel '_service': peer_pid=103, peer_exe='" +
                std::filesystem::canonical(dir / "other").native() + "', current_exe='" +
                std::filesystem::canonical(own).native() + "'");
  EXPECT_EQ(check_peer_executable("_service", std::nullopt, own, "Korvane", peers).error().text,
            "Failed to resolve peer pid on ipc channel '_service'");
  // The own path is passed as a failed result. Its error is reported with a prefix, although this
  // peer would be admitted if the path were known.
  EXPECT_EQ(check_peer_executable("_service", kSame,
                                  vmk_common::fail(vmk_common::ErrorKind::NotFound, "gone"), "Korvane", peers)
                .error()
                .text,
            "Failed to resolve current executable path: gone");
  EXPECT_EQ(check_peer_executable("_service", kUnknown, own, "Korvane", peers).error().text,
            "Failed to query peer process path from pid 107");
  // An empty path is treated like a failed lookup and gives the same text as an unknown pid.
  EXPECT_EQ(check_peer_executable("_service", kEmpty, own, "Korvane", peers).error().text,
            "Failed to query peer process path from pid 106");
  // Here the text shows the path as reported, since there is no resolved form, followed by the
  // system's reason.
  EXPECT_EQ(check_peer_executable("_service", kUnresolvable, own, "Korvane", peers).error().text,
            "Failed to canonicalize peer executable path '" + (dir / "gone").native() +
                "': No such file or directory");
}

// The same rules on real processes, as the kernel reports them.
TEST(IpcAuth, PeerExecutableOfRunningProcesses) {
  TempDir tmp;
  const auto dir = tmp.path() / "MacOS";
  const std::filesystem::path own = dir / "service";
  // Declared after `tmp`, so the children are killed before the directory goes away.
  Sleeper same(own);
  Sleeper stranger(dir / "other");
  ASSERT_TRUE(same.started());
  ASSERT_TRUE(stranger.started());
  platform::LinuxPeerIdentity peers;
  EXPECT_TRUE(check_peer_executable("_service", same.pid(), own, "Korvane", peers));
  EXPECT_FALSE(check_peer_executable("_service", stranger.pid(), own, "Korvane", peers));
}

TEST(IpcAuth, UidRule) {
  platform::FakePeerIdentity peers;
  platform::FakeConsoleUser console;
  struct Case {
    vmk_common::Result<platform::PeerCredentials> peer;
    vmk_common::Result<uid_t> console;
    // Root is admitted even when no console user is known; any other user needs a uid equal to the
    // console's. Pid 0 is turned into "no pid" without affecting the verdict, and missing
    // credentials are rejected.
    PeerFacts want;
  } cases[] = {
      {platform::PeerCredentials{40, 0}, uid_t{501}, {40, 0, 501, true}},
      {platform::PeerCredentials{41, 501}, uid_t{501}, {41, 501, 501, true}},
      {platform::PeerCredentials{42, 502}, uid_t{501}, {42, 502, 501, false}},
      {platform::PeerCredentials{43, 0},
       vmk_common::fail(vmk_common::ErrorKind::NotFound, "none"),
       {43, 0, std::nullopt, true}},
      {platform::PeerCredentials{44, 501},
       vmk_common::fail(vmk_common::ErrorKind::NotFound, "none"),
       {44, 501, std::nullopt, false}},
      {platform::PeerCredentials{0, 501}, uid_t{501}, {std::nullopt, 501, 501, true}},
      {vmk_common::fail(vmk_common::ErrorKind::NotConnected, "gone"),
       uid_t{501},
       {std::nullopt, std::nullopt, 501, false}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // 7 is a made-up descriptor under which the fake files the credentials. Both fakes are
    // overwritten in each round.
    peers.set_peer(7, c.peer);
    console.uid = c.console;
    const PeerFacts facts = check_peer_uid(7, console, peers);
    EXPECT_EQ(facts.peer_pid, c.want.peer_pid);
    EXPECT_EQ(facts.peer_uid, c.want.peer_uid);
    EXPECT_EQ(facts.console_uid, c.want.console_uid);
    EXPECT_EQ(facts.admitted, c.want.admitted);
  }
}

TEST(IpcAuth, KernelReportsOurOwnCredentials) {
  int pair[2];
  // Both ends belong to this process, so the peer of either end is the test itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  platform::LinuxPeerIdentity peers;
  const auto self = peers.peer_credentials(pair[0]);
  ASSERT_TRUE(self) << self.error().text;
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->uid, ::geteuid());
  const auto exe = peers.process_executable(::getpid());
  ASSERT_TRUE(exe) << exe.error().text;
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe"));
  ::close(pair[0]);
  ::close(pair[1]);
  // A closed descriptor must give an error, not the credentials read earlier.
  EXPECT_FALSE(peers.peer_credentials(pair[0]));
}

TEST(IpcAuth, ThrottledRejection) {
  vmk_common::log::LogCapture capture;
  vmk_common::platform::FakeClock clock;
  vmk_common::RateLimitedCounter limiter(std::chrono::seconds(5));
  const PeerFacts facts{std::nullopt, 501, std::nullopt, false};
  // The calls happen at 0, 1, 2 and 6 s, as the clock advances by 1, 1 and 4. The first is logged,
  // the next two fall within the 5 s interval, and the one at 6 s is logged with "(x3)": itself
  // plus the two held back.
  for (int at : {0, 1, 2, 6}) {
    log_uid_rejection(limiter, clock, "_service", facts);
    clock.advance(std::chrono::seconds(at == 2 ? 4 : 1));
  }
  const std::string line =
      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
      "peer_uid=Some(501), active_uid=None";
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{line, line + " (x3)"}));
}

TEST(IpcAuth, RejectsAnotherUser) {
  // Only root can switch the child to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TempDir tmp;
  const auto path = (tmp.path() / "s").native();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // `bind` creates the socket file with modes cut by the umask. The two mode changes after it let
  // uid 65534 pass through the directory and connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0666);
  ::chmod(tmp.path().c_str(), 0755);
  // Listening starts before the fork, so the child's connect cannot come too early and be refused.
  ASSERT_EQ(::listen(listener, 1), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The uid must change before the connect, because the kernel records the peer's credentials at
    // that moment. The child then pauses, which keeps it alive while it is examined.
    if (::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  platform::FakeConsoleUser console;
  // With console user 501, uid 65534 is neither root nor the console user, so neither ground for
  // admission applies.
  console.uid = uid_t{501};
  platform::LinuxPeerIdentity peers;
  const auto facts = check_peer_uid(conn, console, peers);
  EXPECT_FALSE(facts.admitted);
  EXPECT_EQ(facts.peer_uid, 65534u);
  EXPECT_EQ(facts.peer_pid, child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(conn);
  ::close(listener);
}

TEST(IpcAuth, UsernameAndOptionalForm) {
  if (::geteuid() == 0) {
    EXPECT_EQ(get_username(), "root");
  }
  // This is the form in which optional ids appear in the rejection message above.
  EXPECT_EQ(optional_text(std::optional<std::uint32_t>(7)), "Some(7)");
  EXPECT_EQ(optional_text(std::optional<std::uint32_t>()), "None");
}

}  // namespace
}  // namespace korvane::ipc
