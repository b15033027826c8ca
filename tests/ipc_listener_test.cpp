/*
 * Runs the IPC listener and server on real Unix sockets and checks the file system state, logged
 * lines, errors and replies that result. A shared fixture derives the paths and builds the
 * environment, and a test that needs a different member changes a copy of it. Tests that need a
 * running server put it on a thread of its own, poll until a file it creates appears, and only
 * then connect. The objects such a thread refers to are declared before it, and the thread is
 * joined before they go out of scope. The last test turns to the client side, asking first a real
 * server and then scripted peers.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "asio_support.hpp"
#include "ipc/handler.hpp"
#include "ipc/ipc_fs.hpp"
#include "ipc/reply.hpp"
#include "ipc/server.hpp"
#include "platform/fake/process.hpp"
#include "platform/linux/process.hpp"
#include "service_components.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"
#include "vmk_common/unique_fd.hpp"

namespace korvane::ipc {
namespace {

using korvane::testing::run;
using vmk_common::testing::file_mode;
using vmk_common::testing::write_file;

struct Stat {
  // The default member initializers run before this body, so the values stored here stand. lstat
  // reports a symlink itself instead of its target, and ok is false when nothing exists at the
  // path.
  explicit Stat(const std::string& path) { ok = ::lstat(path.c_str(), &st) == 0; }
  struct stat st {};
  bool ok = false;
};

// A real service channel in /tmp under a name of its own, served by this test process.
class Listener : public ::testing::Test {
 protected:
  Listener() {
    t.fakes.users->uid = ::geteuid();
    t.fakes.executable->path = std::filesystem::read_symlink("/proc/self/exe");
    // The pid in the name keeps test processes that run side by side apart. The name has to be set
    // before the paths below are asked for, because they are meant to depend on it.
    t->names.set_application_name("KorvaneTest" + std::to_string(::getpid()));
    console->uid = ::geteuid();
    env = IpcEnvironment{ipc_config(t.context()),
                         std::make_shared<platform::LinuxProcessTable>(),
                         console,
                         &mediator,
                         &audio,
                         &limiter};
    dir = t->paths.get_ipc_dir(0, "_service");
    socket = t->paths.get_ipc_path("_service");
    // Files left by an earlier process that had the same pid would otherwise be taken for this
    // test's own.
    std::filesystem::remove_all(dir);
  }
  ~Listener() override {
    // The error_code overload reports failure without throwing a filesystem error; an exception
    // that left this destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  vmk_common::testing::TestContext t;
  std::shared_ptr<platform::FakeConsoleUser> console = std::make_shared<platform::FakeConsoleUser>();
  // The environment is given the addresses of this member and the next two. They are declared
  // before env and so destroyed after it, and a copy of env in a test points at the same three
  // objects.
  RendezvousMediator mediator;
  server::AudioService audio;
  vmk_common::RateLimitedCounter limiter{std::chrono::seconds(5)};
  IpcEnvironment env;
  std::string dir, socket;
};

// Starts from a directory with another owner and a wider mode, with regular files where the socket
// and pid file belong. The listener has to take the directory over and replace both files. Handing
// the directory to another owner is what needs root.
TEST_F(Listener, HardensTheDirectoryThenBinds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  write_file(socket, "planted");
  write_file(socket + ".pid", "1");

  vmk_common::log::LogCapture capture;
  boost::asio::io_context io(1);
  auto listener = run(io, new_listener("_service", env));
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_TRUE(capture.contains("Started protected ipc service server: postfix=_service"));

  const Stat d(dir), s(socket), p(socket + ".pid");
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
  // stray special bit fails the check too. Mode 0711 lets other users reach a name inside the
  // directory but not list it.
  EXPECT_EQ(d.st.st_mode & 07777, 0711u);
  EXPECT_EQ(d.st.st_uid, 0u);
  EXPECT_TRUE(S_ISSOCK(s.st.st_mode));
  // On Linux, connecting to a Unix socket takes write permission on its file, which 0666 grants to
  // all users.
  EXPECT_EQ(s.st.st_mode & 07777, 0666u);
  EXPECT_EQ(p.st.st_mode & 07777, 0600u);
  EXPECT_EQ(vmk_common::testing::read_file(socket + ".pid"), std::to_string(::getpid()));
}

TEST_F(Listener, SymlinkedParentFailsAndPidLinkIsNotFollowed) {
  vmk_common::testing::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), dir);
  boost::asio::io_context io(1);
  auto refused = run(io, new_listener("_service", env));
  ASSERT_FALSE(refused);
  // Only the start of the text is compared, since the system's own error description follows
  // "err=".
  EXPECT_TRUE(refused.error().text.starts_with(
      "failed to open ipc parent dir (no-follow): postfix=_service, parent=" + dir + ", err="));
  // Removes the link itself; the directory it points to stays and is used again below.
  std::filesystem::remove(dir);

  // A pid file planted as a link: the server runs, the link's target is untouched.
  ASSERT_TRUE(prepare_ipc_parent_dir("_service", socket, ::geteuid()));
  const auto target = elsewhere.path() / "target";
  write_file(target, "keep");
  std::filesystem::create_symlink(target, socket + ".pid");
  vmk_common::log::LogCapture capture;
  auto listener = run(io, new_listener("_service", env));
  ASSERT_TRUE(listener) << listener.error().text;
  // A pid file that cannot be written costs a log line only: the listener was still returned
  // above.
  EXPECT_TRUE(capture.contains("Failed to write pid file for postfix '_service', path='" + socket +
                               ".pid', err=failed to open pid file with no-follow '"));
  EXPECT_EQ(vmk_common::testing::read_file(target), "keep");
}

TEST_F(Listener, StaleSocketIsReplacedLiveServerKeepsIt) {
  {
    boost::asio::io_context io(1);
    auto first = run(io, new_listener("_service", env));
    ASSERT_TRUE(first);
  }  // closed without removing the socket file, as a crashed server leaves it
  // Confirms that the leftover file is really there, so that the next start has something to
  // replace.
  ASSERT_TRUE(Stat(socket).ok);
  boost::asio::io_context io(1);
  auto again = run(io, new_listener("_service", env));
  ASSERT_TRUE(again) << again.error().text;

  // A running server answers the probe: the second start fails and leaves its socket alone.
  boost::asio::io_context served(1);
  auto server_env = env;
  std::thread server([&] {
    boost::asio::co_spawn(served, start_ipc_server("_service", server_env), boost::asio::detached);
    served.run();
  });
  again->close();  // make room for the running server
  std::filesystem::remove(socket);
  for (int i = 0; i < 400 && !Stat(socket).ok; ++i)
    ::usleep(5000);
  const ino_t inode = Stat(socket).st.st_ino;

  vmk_common::log::LogCapture capture;
  auto second = run(io, new_listener("_service", env));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, vmk_common::ErrorKind::AddrInUse);
  EXPECT_TRUE(capture.contains("Failed to start ipc_service server at path " + socket + ": "));
  // The same inode as before shows that the refused start did not unlink the socket and bind a new
  // one.
  EXPECT_EQ(Stat(socket).st.st_ino, inode);
  served.stop();
  server.join();
}

// A peer lookup that throws instead of answering.
class ThrowingPeers final : public platform::PeerIdentity {
 public:
  // The exception leaves through the server's own call for the peer's credentials, so it arises
  // only once a client has connected.
  vmk_common::Result<platform::PeerCredentials> peer_credentials(int) override {
    throw std::runtime_error("peer lookup exploded");
  }
  vmk_common::Result<std::filesystem::path> process_executable(pid_t) override {
    throw std::runtime_error("peer lookup exploded");
  }
};

TEST_F(Listener, AServerStoppedByAnExceptionSaysWhichOne) {
  auto server_env = env;
  server_env.peers = std::make_shared<ThrowingPeers>();
  // Written by the server thread and read only after join(), which orders the two without a lock.
  // It stays empty if the call never returns a result.
  std::optional<vmk_common::Result<void>> served;
  std::thread server([&] { served = start_ipc_server_blocking("_service", server_env); });
  // Waits for the socket file for up to 400 rounds of 5 ms, about two seconds.
  for (int i = 0; i < 400 && !Stat(socket).ok; ++i)
    ::usleep(5000);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const vmk_common::UniqueFd client(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the array is copied, and addr starts zeroed, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // Nothing stops the server here: the join returns because the exception ends the blocking call,
  // which hands it back as an error result.
  server.join();
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().text, "IPC server stopped by an exception: peer lookup exploded");
}

TEST_F(Listener, MemoryIsHandedBackAfterALargeFrameWhileAnotherConnectionStaysOpen) {
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> releases{0};
  auto server_env = env;
  server_env.release_memory = [&] { ++releases; };
  boost::asio::io_context served(1);
  std::thread server([&] {
    boost::asio::co_spawn(served, start_ipc_server("_service", server_env), boost::asio::detached);
    served.run();
  });
  for (int i = 0; i < 400 && !Stat(socket).ok; ++i)
    ::usleep(5000);
  const auto connected = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    return vmk_common::UniqueFd(fd);
  };
  // send may take only part of a large frame, so the rest is offered again until nothing is left.
  // MSG_NOSIGNAL turns a connection closed by the server into a failed call instead of a SIGPIPE
  // that would kill the test.
  const auto send_all = [](int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  // One client asks for the pair and stays.
  const auto staying = connected();
  ASSERT_TRUE(send_all(staying.get(), korvane::testing::frame(data_to_json(Data{Data::SyncConfig{}}))));
  char byte;
  // One byte of the answer is enough to show that the server has accepted this connection and is
  // serving it.
  ASSERT_EQ(::recv(staying.get(), &byte, 1, 0), 1);
  // The count is compared with this sample, not with zero, because the exchange so far may already
  // have raised it.
  const int before = releases.load();

  // Another sends a message of 2 MiB, which is refused: its connection ends, the first stays open.
  {
    const auto large = connected();
    // 2 << 20 is 2,097,152 characters of payload, before the JSON and framing around it.
    ASSERT_TRUE(send_all(large.get(), korvane::testing::frame(
                                          data_to_json(Data{Data::ChatMessage{std::string(2 << 20, 'x')}}))));
    // Ends on an orderly close (0) as well as on an error such as a reset (-1).
    while (::recv(large.get(), &byte, 1, 0) > 0) {
    }
  }
  // The client may see the close before the server thread reaches the release, hence a wait of up
  // to 1000 rounds of 5 ms.
  for (int i = 0; i < 1000 && releases.load() == before; ++i)
    ::usleep(5000);
  EXPECT_GT(releases.load(), before);
  // The first client is still open at this point, so the release did not depend on the last
  // connection closing.
  served.stop();
  server.join();
}

// The option query of the user-side processes, against the console user's main channel served by a real
// server of its own, then by peers that answer something else.
TEST_F(Listener, GetOptionsTakesTheUserServersMapElseTheLocalOne) {
  // The asking process: its own records and environment; no --server process runs, so the console owner's
  // channel is the one asked.
  vmk_common::testing::TestContext asking;
  asking.fakes.users->uid = ::geteuid();
  asking.fakes.executable->path = std::filesystem::read_symlink("/proc/self/exe");
  // Both contexts need the same application name to arrive at the same channel path.
  asking->names.set_application_name(t->names.application_name());
  IpcEnvironment asking_env{ipc_config(asking.context()),
                            std::make_shared<platform::FakeProcessTable>(),
                            console,
                            nullptr,
                            nullptr,
                            nullptr};
  // The key "a" also occurs in the server's map with another value, so the result shows which side
  // supplied it.
  const vmk_common::config::OptionMap local{{"a", "local"}};
  asking->config2.set_options(local);

  const std::string path = t->paths.get_ipc_path("");
  const std::string main_dir = std::filesystem::path(path).parent_path();
  // Runs on an early return from a failed assertion too. The fixture clears only the "_service"
  // directory, not this one.
  Finally cleanup{[&] {
    std::error_code ec;
    std::filesystem::remove_all(main_dir, ec);
  }};
  std::filesystem::remove_all(main_dir);

  // Nobody serves the channel: the local map, at once.
  EXPECT_EQ(run(ipc_get_options(asking_env)), local);

  // The user's server answers with the map it holds, which the asking process keeps as its own.
  const vmk_common::config::OptionMap held{{"a", "user"}, {"b", "Y"}};
  t->config2.set_options(held);
  server::ConnectionRegistries registries{t->platform.clock};
  HandlerCollaborators handler;
  handler.stores = handler_stores(t.context());
  handler.registries = &registries;
  auto server_env = env;
  server_env.handler = &handler;
  {
    boost::asio::io_context served(1);
    std::thread server([&] {
      boost::asio::co_spawn(served, start_ipc_server("", server_env), boost::asio::detached);
      served.run();
    });
    // The pid file is written once the socket listens.
    for (int i = 0; i < 400 && !Stat(get_pid_file_path(path)).ok; ++i)
      ::usleep(5000);
    // The query runs on this thread while the server thread answers it.
    const auto answered = run(ipc_get_options(asking_env));
    served.stop();
    server.join();
    EXPECT_EQ(answered, held);
    EXPECT_EQ(asking->config2.get_options(), held);
  }

  // A peer that answers something else, or nothing: the local map, unchanged.
  asking->config2.set_options(local);
  // bind fails when the path already exists, and a stopped server may leave its socket file
  // behind.
  std::filesystem::remove(path);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  const vmk_common::UniqueFd listener(listening);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  // From here the kernel queues a connection even before the peer thread calls accept, so the
  // query cannot arrive too early.
  ASSERT_EQ(::listen(listening, 4), 0);
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"options without a map", korvane::testing::frame(R"({"t":"Options","c":null})")},
      {"another message", korvane::testing::frame(R"({"t":"SocksWs","c":[null,"Y"]})")},
      {"a frame that is no message", korvane::testing::frame("not json")},
      {"no answer before the close", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread peer([&] {
      // The time limit of five seconds lets the thread finish, and the join below return, if the
      // query never connects.
      pollfd waiting{listening, POLLIN, 0};
      if (::poll(&waiting, 1, 5000) != 1) return;
      const vmk_common::UniqueFd conn(::accept(listening, nullptr, nullptr));
      char buf[256];
      (void)!::read(conn.get(), buf, sizeof buf);  // the request; what it holds does not matter
      // The client is waiting for it; a lost one would only repeat the last case.
      (void)!::write(conn.get(), c.reply.data(), c.reply.size());
    });
    const auto got = run(ipc_get_options(asking_env));
    peer.join();
    EXPECT_EQ(got, local);
    // The stored map is checked as well as the returned one: a useless answer must not overwrite
    // what the asking process holds.
    EXPECT_EQ(asking->config2.get_options(), local);
  }
}

}  // namespace
}  // namespace korvane::ipc
