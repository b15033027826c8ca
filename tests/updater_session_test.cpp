/*
 * Checks when the updater may conclude that no session is active, and which user ids it would ask.
 * A fixture scripts the outputs of the system commands and installs a link as the application's
 * main program, while a thread listens on a real Unix socket and plays the user's process. The
 * query under test connects to that socket, checks who is on the other end, sends one frame and
 * judges the reply. The listener must exist before the query runs and must be gone before the
 * fixture removes its socket directory, so tests declare the fixture first.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "asio_support.hpp"
#include "ipc/data.hpp"
#include "ipc/ipc_auth.hpp"
#include "peers/peer.hpp"
#include "updater/session.hpp"

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vmk_common::FakeProcessRunner;

// A user-side process stand-in on the main channel of `uid`: answers the first frame it reads with
// `reply` (nothing when empty) and records what it read.
class FakeUserSide {
 public:
  // Listening is set up before the thread starts, so a client can connect as soon as the
  // constructor returns, even if serve() has not run yet.
  FakeUserSide(const std::string& socket_path, std::string reply) : reply_(std::move(reply)) {
    fs::create_directories(fs::path(socket_path).parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + socket_path);
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The flag ends only the wait for a first client. Once one is connected, serve() returns when
  // that client closes or stays quiet for ten seconds.
  ~FakeUserSide() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  // Waits until the client went away.
  std::string received() {
    // Joining also makes it safe to read received_ without a lock, since the serving thread has
    // finished writing. Call this only after a client has connected, because serve() otherwise
    // keeps waiting.
    thread_.join();
    // An empty thread takes the place of the joined one, so the destructor, or another call here,
    // can join again; joining a non-joinable thread throws.
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // Waking every 50 ms lets the loop notice stop_ when no client ever comes.
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    bool replied = false;
    while (true) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 10'000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
      // The bytes are not parsed: the first chunk of any size triggers the reply, and later chunks
      // are only recorded. received_ therefore holds raw frames, header included.
      if (!replied && !reply_.empty()) {
        const std::string out = testing::frame(reply_);
        if (::write(conn, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
        replied = true;
      }
    }
    ::close(conn);
  }

  std::string reply_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::string received_;
  std::thread thread_;
};

// Describes a machine where the current user owns the console and has the application installed.
// The process id in the name keeps test processes running at the same time apart under /tmp.
struct SessionFixture {
  TempDir root;
  std::string name = "KvSession" + std::to_string(::getpid());
  vmk_common::config::AppNames names{name, "com.pellam"};
  vmk_common::config::Paths ipc_paths{names, vmk_common::platform::linux_platform().users};
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::uint32_t uid = ::geteuid();

  SessionFixture() {
    // Nobody at the console but this user; who lists nobody.
    runner->on_output({"/usr/bin/who"}, "");
    // The third column is the numeric owner, here the test's own uid, which makes it the one user
    // to ask.
    runner->on_output({"/bin/ls", "-n", "/dev/console"},
                      "crw------- 1 " + std::to_string(uid) + " 0 0, 0 Dec 1 /dev/console\n");
    runner->on_output({"/bin/launchctl", "print", "gui/" + std::to_string(uid)}, "");
    install_app(fs::read_symlink("/proc/self/exe"));
  }
  // Fixtures in one process share the same socket path, and bind fails on an existing file, so the
  // directory has to go before the next one. The error code keeps a directory that was never
  // created from throwing.
  ~SessionFixture() {
    std::error_code ec;
    fs::remove_all(socket_dir(), ec);
  }
  // The installed application's main program, a link to `target`.
  void install_app(const fs::path& target) {
    const fs::path exe = root.path() / "Applications" / (name + ".app") / "Contents" / "MacOS" / name;
    fs::create_directories(exe.parent_path());
    // The constructor has already put a link here, and create_symlink fails on an existing path.
    // Removing affects the link, not its target.
    fs::remove(exe);
    fs::create_symlink(target, exe);
  }
  std::string socket_dir() const { return "/tmp/" + name + "-" + std::to_string(uid); }
  // The result points into this fixture, which must outlive it.
  SessionQueryDeps deps() const {
    SessionQueryDeps d;
    d.names = &names;
    d.ipc_paths = &ipc_paths;
    d.runner = runner;
    d.paths.applications = root.path() / "Applications";
    d.peer_credentials = platform::peer_credentials;
    d.peer_exe_path = ipc::get_peer_exe_path;
    return d;
  }
};

// Only a JSON true in `c` counts. False, null, the string "true", another message type and silence
// all mean that a session may be active.
TEST(ActiveSessionQuery, OnlyAConfirmedNoConnectionCounts) {
  struct Case {
    const char* reply;
    bool expected;
  } cases[] = {
      {R"({"t":"HasNoActiveConns","c":true})", true},    {R"({"t":"HasNoActiveConns","c":false})", false},
      {R"({"t":"HasNoActiveConns","c":null})", false},   {R"({"t":"Close"})", false},
      {R"({"t":"HasNoActiveConns","c":"true"})", false}, {"", false},  // silence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    SessionFixture f;
    FakeUserSide user(f.socket_dir() + "/ipc", c.reply);
    auto deps = f.deps();
    // The silent case has to wait out the whole timeout, so it gets a short one; the others get
    // plenty, so a slow machine does not turn a reply into silence.
    deps.reply_timeout_ms = std::string_view(c.reply).empty() ? 200 : 10'000;
    EXPECT_EQ(no_active_session(deps), c.expected);
    EXPECT_EQ(user.received(), testing::frame(R"({"t":"HasNoActiveConns","c":null})"));
  }
}

TEST(ActiveSessionQuery, AWrongPeerIsToldNothing) {
  {
    SessionFixture f;
    // The link now names another program than the one listening, so the executable check fails
    // while the uid still matches.
    f.install_app("/bin/true");
    FakeUserSide user(f.socket_dir() + "/ipc", R"({"t":"HasNoActiveConns","c":true})");
    EXPECT_FALSE(no_active_session(f.deps()));
    EXPECT_EQ(user.received(), "");
  }
  {
    SessionFixture f;
    FakeUserSide user(f.socket_dir() + "/ipc", R"({"t":"HasNoActiveConns","c":true})");
    auto deps = f.deps();
    // Real credentials with the uid shifted by one make the peer look like another user, while its
    // executable still matches.
    deps.peer_credentials = [](int fd) -> vmk_common::Result<platform::PeerCredentials> {
      auto creds = platform::peer_credentials(fd);
      if (creds) creds->uid += 1;
      return creds;
    };
    EXPECT_FALSE(no_active_session(deps));
    EXPECT_EQ(user.received(), "");
  }
  {
    SessionFixture f;  // nobody listening
    EXPECT_FALSE(no_active_session(f.deps()));
  }
}

TEST(ActiveSessionQuery, ADifferentApplicationNameAsksAnotherSocket) {
  SessionFixture f;
  FakeUserSide user(f.socket_dir() + "/ipc", R"({"t":"HasNoActiveConns","c":true})");
  f.names.set_application_name(f.name + "Other");
  EXPECT_FALSE(no_active_session(f.deps()));
  f.names.set_application_name(f.name);
  EXPECT_TRUE(no_active_session(f.deps()));
}

// In the third case alice maps to 501 and the console adds 503, both with a gui domain. Bob is
// dropped, as 502 has none, and carol because "x501" is not a number. When no uid is left, the
// result is 0 alone, as for console owner 504.
TEST(GuiSessionUids, FromWhoAndTheConsoleOwner) {
  struct Case {
    const char* name;
    std::optional<std::string> who;  // none: cannot start
    std::string console;             // ls -n output
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"nobody logged in", "", "crw------- 1 0 0 0, 0 Dec 1 /dev/console\n", {0}},
      {"nothing works", std::nullopt, "", {0}},
      {"users and console",
       "alice console  Dec  1 10:00\r\nbob ttys000 Dec 1\n-rf ttys001\n\ncarol x\n",
       "crw------- 1 503 0 0, 0 Dec 1 /dev/console\n",
       {501, 503}},
      {"console owner without a gui domain", "", "crw------- 1 504 0 0, 0 Dec 1 /dev/console\n", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeProcessRunner>();
    // Leaving the command unscripted stands for a program that cannot be started, unlike one that
    // runs and prints nothing.
    if (c.who) runner->on_output({"/usr/bin/who"}, *c.who);
    runner->on_output({"/bin/ls", "-n", "/dev/console"}, c.console);
    runner->on_output({"/usr/bin/id", "-u", "alice"}, "501\n");
    runner->on_output({"/usr/bin/id", "-u", "bob"}, "+502\n");
    runner->on_output({"/usr/bin/id", "-u", "carol"}, "x501\n");
    runner->on_output({"/bin/launchctl", "print", "gui/501"}, "");
    // A non-zero exit status means the uid has no gui domain.
    runner->on_output({"/bin/launchctl", "print", "gui/502"}, "", 113);
    runner->on_output({"/bin/launchctl", "print", "gui/503"}, "");
    runner->on_output({"/bin/launchctl", "print", "gui/504"}, "", 113);
    SessionQueryDeps deps;
    deps.runner = runner;
    EXPECT_EQ(gui_session_uids(deps), c.expected);
    // The name comes last on the command line of id, where "-rf" would be read as options.
    for (const auto& call : runner->calls()) {
      EXPECT_NE(call.back(), "-rf") << "an option-like name reached id";
    }
  }
}

}  // namespace
}  // namespace korvane::updater
