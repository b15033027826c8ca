#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ipc/ipc_auth.hpp"
#include "vmk_common/log_sinks.hpp"
#include "vmk_common/platform/fake.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::ipc {
namespace {

using vmk_common::testing::TempDir;

// A child process running a copy of /bin/sleep at `path`; killed when the object goes away.
class Sleeper {
 public:
  explicit Sleeper(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the exec has happened.
    for (int i = 0; i < 200 && get_peer_exe_path(pid_).value_or("") != std::filesystem::canonical(path);
         ++i) {
      ::usleep(5000);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(IpcAuth, PeerExecutableRules) {
  TempDir tmp;
  const auto dir = tmp.path() / "MacOS";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/bin/sleep", dir / "service");
  const std::filesystem::path own = dir / "service";

  Sleeper same(own);
  Sleeper sibling(dir / "KORVANE");
  Sleeper stranger(dir / "other");
  Sleeper elsewhere(tmp.path() / "else" / "Korvane");

  struct Case {
    const char* postfix;
    pid_t pid;
    bool admitted;
  } cases[] = {
      {"_service", same.pid(), true},      {"_uinput_1", same.pid(), true},
      {"_service", sibling.pid(), true},   {"_uinput_1", sibling.pid(), false},
      {"_service", stranger.pid(), false}, {"_service", elsewhere.pid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.postfix) + " " + std::to_string(c.pid));
    auto verdict = check_peer_executable(c.postfix, c.pid, own, "Korvane");
    EXPECT_EQ(verdict.has_value(), c.admitted) << (verdict ? "" : verdict.error().text);
  }
  auto mismatch = check_peer_executable("_service", stranger.pid(), own, "Korvane");
  EXPECT_EQ(mismatch.error().text, "Peer executable path mismatch on ipc channel '_service': peer_pid=" +
                                       std::to_string(stranger.pid()) + ", peer_exe='" +
                                       std::filesystem::canonical(dir / "other").native() +
                                       "', current_exe='" + std::filesystem::canonical(own).native() + "'");
  EXPECT_EQ(check_peer_executable("_service", std::nullopt, own, "Korvane").error().text,
            "Failed to resolve peer pid on ipc channel '_service'");
  EXPECT_EQ(check_peer_executable("_service", same.pid(),
                                  vmk_common::fail(vmk_common::ErrorKind::NotFound, "gone"), "Korvane")
                .error()
                .text,
            "Failed to resolve current executable path: gone");
  // The own executable named neither after the application nor "service": only the identical file passes.
  std::filesystem::copy_file("/bin/sleep", dir / "helper");
  EXPECT_FALSE(check_peer_executable("_service", sibling.pid(), dir / "helper", "Korvane"));
}

TEST(IpcAuth, UidRuleAndThrottledRejection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  platform::FakeConsoleUser console;
  console.uid = uid_t{4242};
  const auto self = check_peer_uid(pair[0], console);
  EXPECT_EQ(self.peer_pid, ::getpid());
  EXPECT_EQ(self.peer_uid, ::geteuid());
  EXPECT_EQ(self.console_uid, 4242u);
  EXPECT_EQ(self.admitted, ::geteuid() == 0);
  console.uid = ::geteuid();
  EXPECT_TRUE(check_peer_uid(pair[0], console).admitted) << "the console owner is admitted";
  console.uid = vmk_common::fail(vmk_common::ErrorKind::NotFound, "no console");
  EXPECT_EQ(check_peer_uid(pair[0], console).admitted, ::geteuid() == 0) << "root needs no console";
  ::close(pair[0]);
  ::close(pair[1]);

  vmk_common::log::LogCapture capture;
  vmk_common::platform::FakeClock clock;
  vmk_common::RateLimitedCounter limiter(std::chrono::seconds(5));
  const PeerFacts facts{std::nullopt, 501, std::nullopt, false};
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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TempDir tmp;
  const auto path = (tmp.path() / "s").native();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0666);
  ::chmod(tmp.path().c_str(), 0755);
  ASSERT_EQ(::listen(listener, 1), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  platform::FakeConsoleUser console;
  console.uid = uid_t{501};
  const auto facts = check_peer_uid(conn, console);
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
  EXPECT_EQ(optional_text(std::optional<std::uint32_t>(7)), "Some(7)");
  EXPECT_EQ(optional_text(std::optional<std::uint32_t>()), "None");
}

}  // namespace
}  // namespace korvane::ipc
