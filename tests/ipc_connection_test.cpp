/*
 * Tests framed messages, connect deadlines and the choice of the main channel's user over real
 * Unix sockets. Pair joins a raw peer socket to a ConnectionClient on one io_context, so a test
 * puts bytes in at one end and drives the other with run. Listener provides a socket file for the
 * connect tests. The MainChannel fixture replaces the process table, console user and current user
 * with fakes that its IpcEnvironment refers to. Where a test expects an answer, the peer has to be
 * listening before the code under test connects.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "asio_support.hpp"
#include "ipc/connection.hpp"
#include "platform/fake/process.hpp"
#include "service_components.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::ipc {
namespace {

namespace asio = boost::asio;
using korvane::testing::frame;
using korvane::testing::run;
using vmk_common::testing::TempDir;

// The context is declared first because both sockets depend on it: members are destroyed in
// reverse order, so it goes last. The client is optional because it takes a socket that is already
// connected.
struct Pair {
  asio::io_context io{1};
  UnixSocket peer{io};
  std::optional<ConnectionClient> conn;
  Pair() {
    UnixSocket ours(io);
    asio::local::connect_pair(ours, peer);
    conn.emplace(std::move(ours));
  }
  // Blocks until all bytes are in the socket. Nothing reads on this thread meanwhile, so they have
  // to fit into its buffer.
  void write(std::string_view bytes) { asio::write(peer, asio::buffer(bytes.data(), bytes.size())); }
};

TEST(IpcConnection, ReceiveWithDeadlines) {
  Pair p;
  const std::string close_json = data_to_json(Data{Data::Close{}});

  // A frame already there comes back even with a limit of 0.
  p.write(frame(close_json));
  auto ready = run(p.io, p.conn->next_timeout(0));
  // The outer result fails on a time-out or a closed stream; the inner one is empty when a frame
  // arrived but could not be decoded. Both are checked before the value is used.
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(**ready, Data{Data::Close{}});

  // Half a frame, a time-out, then the rest: decoded whole.
  const std::string whole = frame(data_to_json(Data{Data::ChatMessage{"hello"}}));
  // The JSON alone is 40 bytes, so 5 bytes end inside the frame. They have to survive the
  // time-out, or the remaining bytes would be taken for the start of a new frame.
  p.write(whole.substr(0, 5));
  auto timed_out = run(p.io, p.conn->next_timeout(30));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, vmk_common::ErrorKind::TimedOut);
  EXPECT_EQ(timed_out.error().text, "deadline has elapsed");
  p.write(whole.substr(5));
  auto rest = run(p.io, p.conn->next_timeout(1000));
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(**rest, Data{Data::ChatMessage{"hello"}});

  // An undecodable frame is none, and the connection stays usable.
  p.write(frame("\xff\xfe not json"));
  // All three frames are queued before the first read, so next() has to stop at each frame's end.
  // Text after the JSON value makes a frame undecodable, but trailing white space is accepted.
  p.write(frame(close_json + " x"));
  p.write(frame(close_json + " \t\r\n"));
  auto bad = run(p.io, p.conn->next());
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  auto trailing = run(p.io, p.conn->next());
  ASSERT_TRUE(trailing);
  EXPECT_FALSE(*trailing);
  auto good = run(p.io, p.conn->next());
  ASSERT_TRUE(good && *good);

  // Our own frames read back on the other end.
  ASSERT_TRUE(run(p.io, p.conn->send(Data{Data::Test{}})));
  char buf[64];
  const std::size_t n = p.peer.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), frame(data_to_json(Data{Data::Test{}})));
}

// The most one non-blocking send puts into a socket pair whose sending side has `sndbuf`.
std::size_t one_send_capacity(int sndbuf) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // SO_SNDBUFFORCE can pass the system limit but needs CAP_NET_ADMIN. The fallback is silently
  // capped by the kernel, so the capacity is measured rather than taken from sndbuf.
  if (::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const std::vector<char> zeros(std::size_t{16} << 20);
  const ssize_t n = ::send(fds[0], zeros.data(), zeros.size(), MSG_DONTWAIT);
  ::close(fds[0]);
  ::close(fds[1]);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

TEST(IpcConnection, ALargeFrameLetsOtherTasksRun) {
  // A frame that is wholly in the socket when the receive starts: nothing ever makes it wait.
  constexpr int kSndbuf = 8 << 20;
  const std::size_t capacity = one_send_capacity(kSndbuf);
  ASSERT_GT(capacity, 64u * 1024);
  Pair p;
  const int fd = p.peer.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSndbuf, sizeof kSndbuf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSndbuf, sizeof kSndbuf);
  // Half the capacity leaves room for the JSON around the text and the frame header. A capacity of
  // 212992, for example, gives 106496 characters; 2 MiB is the upper limit.
  const Data big{Data::ChatMessage{std::string(std::min(capacity / 2, std::size_t{2} << 20), 'x')}};
  const std::string bytes = frame(data_to_json(big));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT), static_cast<ssize_t>(bytes.size()));

  // Another task on the same runtime keeps running while the frame is read.
  bool received = false;
  int ticks_while_receiving = 0;
  // Each post queues the ticker again behind other ready work, so the count rises only if the
  // receiver gives up the thread before its frame is complete. The lambda is named because the
  // coroutine reaches its captures through the lambda object, which has to outlive it.
  auto ticker = [&]() -> asio::awaitable<void> {
    while (!received) {
      co_await asio::post(p.io, asio::use_awaitable);
      if (!received) ++ticks_while_receiving;
    }
  };
  asio::co_spawn(p.io, ticker(), [](std::exception_ptr thrown) {
    if (thrown) std::rethrow_exception(thrown);
  });
  auto got = run(p.io, [&]() -> asio::awaitable<Received> {
    auto r = co_await p.conn->next();
    received = true;
    co_return r;
  }());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big);
  EXPECT_GT(ticks_while_receiving, 0);
  p.io.run();
}

TEST(IpcConnection, EndOfStreamTexts) {
  {
    Pair p;
    p.peer.close();
    auto end = run(p.io, p.conn->next());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text, "reset by the peer");
  }
  {
    Pair p;
    // A close inside a frame has its own text, unlike the close on a frame boundary above. Four
    // bytes cannot complete a frame with 13 bytes of JSON.
    p.write(frame("{\"t\":\"Close\"}").substr(0, 4));
    p.peer.close();
    auto end = run(p.io, p.conn->next_timeout(1000));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text, "bytes remaining on stream");
  }
}

// Owns a listening socket bound to a path. The destructor closes the descriptor but leaves the
// socket file, so a later connect is refused rather than not found, and the path cannot be bound
// again until the file is removed.
class Listener {
 public:
  explicit Listener(const std::string& path, int backlog = 16) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(IpcConnection, ConnectWithTimeout) {
  TempDir tmp;
  const std::string path = (tmp.path() / "s").native();
  auto missing = run(connect_with_timeout(path, 5000));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, vmk_common::ErrorKind::NotFound);

  {
    Listener listener(path);
    asio::io_context io(1);
    // Nobody calls accept here: the kernel completes a Unix stream connect once it is in the
    // backlog. The context is declared before the result and so outlives it.
    auto ok = run(io, connect_with_timeout(path, 1000));
    ASSERT_TRUE(ok) << ok.error().text;
  }
  auto refused = run(connect_with_timeout(path, 1000));  // the socket file stays, nobody listens
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, vmk_common::ErrorKind::ConnectionRefused);
  std::filesystem::remove(path);

  // A full backlog: the connect cannot complete, and only the deadline ends it.
  Listener full(path, 0);
  // These connections are never accepted, so those that get in keep the queue full. The sockets
  // are non-blocking so that the attempts which find no room return at once.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  auto late = run(connect_with_timeout(path, 100));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, vmk_common::ErrorKind::TimedOut);
  EXPECT_EQ(late.error().text, "deadline has elapsed");
  for (int fd : fillers)
    ::close(fd);

  auto too_long = run(connect_with_timeout(std::string(200, 'x'), 100));
  EXPECT_FALSE(too_long);
}

class MainChannel : public ::testing::Test {
 protected:
  MainChannel() {
    t.fakes.users->uid = 0;
    own = tmp.path() / "bin" / "service";
    std::filesystem::create_directories(own.parent_path());
    vmk_common::testing::write_file(own, "");
    std::filesystem::create_symlink(own, tmp.path() / "link-to-service");
    t.fakes.executable->path = tmp.path() / "link-to-service";  // as reported; canonicalised for the match
    env = IpcEnvironment{ipc_config(t.context()), processes, console, nullptr, nullptr, nullptr};
  }
  platform::ProcessEntry server(pid_t pid, std::optional<uid_t> uid, std::filesystem::path exe,
                                std::vector<std::string> args = {"service", "--server"}) {
    return platform::ProcessEntry{pid, uid, "service", std::move(exe), std::move(args)};
  }

  vmk_common::testing::TestContext t;
  TempDir tmp;
  std::filesystem::path own;
  std::shared_ptr<platform::FakeProcessTable> processes = std::make_shared<platform::FakeProcessTable>();
  std::shared_ptr<platform::FakeConsoleUser> console = std::make_shared<platform::FakeConsoleUser>();
  IpcEnvironment env;
};

// Matching server processes are reduced to distinct uids. A single uid wins, even over the console
// owner. With none, the console owner is taken; with several, the console owner is taken only if
// it is among them. A matching process whose uid cannot be read is an error, not a process to
// skip.
TEST_F(MainChannel, ConsoleUserChoiceTable) {
  const auto other = tmp.path() / "bin" / "other";
  vmk_common::testing::write_file(other, "");
  // Pids 10 and 11 under 502 are one user, so 502 beats console 501, while 502 and 503 give an
  // error. In the row of non-matches, 10 has another executable, 11 and 12 lack --server, and 13
  // names a file that was never created, so the console's 501 remains.
  struct Case {
    const char* name;
    std::vector<platform::ProcessEntry> processes;
    vmk_common::Result<uid_t> console;
    vmk_common::Result<uid_t> expected;
  } cases[] = {
      {"no server process: the console owner", {}, uid_t{501}, uid_t{501}},
      {"no server process, no console",
       {},
       vmk_common::fail(vmk_common::ErrorKind::NotFound, "x"),
       vmk_common::fail(vmk_common::ErrorKind::Other, "No --server process found for user main IPC")},
      {"one user twice, not the console owner",
       {server(10, 502, own), server(11, 502, own)},
       uid_t{501},
       uid_t{502}},
      {"two users, one owns the console",
       {server(10, 502, own), server(11, 501, own)},
       uid_t{501},
       uid_t{501}},
      {"two users, neither owns the console",
       {server(10, 502, own), server(11, 503, own)},
       uid_t{501},
       vmk_common::fail(vmk_common::ErrorKind::Other, "Multiple --server processes found for user main IPC")},
      {"other executables and arguments do not count",
       {server(10, 502, other), server(11, 503, own, {"service", "--service"}),
        server(12, 504, own, {"service"}), server(13, 505, tmp.path() / "gone")},
       uid_t{501},
       uid_t{501}},
      {"a matching process without a uid",
       {server(10, std::nullopt, own)},
       uid_t{501},
       vmk_common::fail(vmk_common::ErrorKind::Other, "Failed to read --server process uid")},
      {"our own process is skipped", {server(::getpid(), 502, own)}, uid_t{501}, uid_t{501}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processes->set(c.processes);
    console->uid = c.console;
    auto chosen = choose_main_channel_uid(env);
    ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << (chosen ? "" : chosen.error().text);
    if (chosen) {
      EXPECT_EQ(*chosen, *c.expected);
    } else {
      EXPECT_EQ(chosen.error().text, c.expected.error().text);
    }
  }
}

TEST_F(MainChannel, RootRefusesAPeerOfTheWrongUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  t->names.set_application_name("KorvaneTest" + std::to_string(::getpid()));
  console->uid = uid_t{501};
  const std::string dir = t->paths.get_ipc_dir(501, "");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const std::string path = dir + "/ipc";
  // The child sends one byte after listen, so the parent does not connect before the socket
  // exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The uid has to change before listen, because the credentials a connecting Unix stream client
    // sees are those the listener had at that call.
    if (::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);  // a lost byte fails the parent's read
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      // Whether the answer gets out does not matter: it must not be adopted either way.
      (void)!::write(c, "\x1c{\"t\":\"SocksWs\",\"c\":[null,\"Y\"]}", 30);
    }
  }
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  auto conn = run(connect(1000, "", env));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text, "main IPC peer uid 65534 is neither uid 501 nor root");

  // The answer of such a peer is never adopted: the local values stand.
  t->config2.set_option("allow-websocket", "N");
  const auto [socks, websocket] = run(get_socks_ws(env));
  EXPECT_EQ(websocket, "N");
  EXPECT_FALSE(socks);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(MainChannel, SocksWsAdoptsTheUserAnswer) {
  t->names.set_application_name("KorvaneTest" + std::to_string(::getpid()));
  t.fakes.users->uid = 1000;  // an ordinary user talks to its own main channel
  const std::string dir = t->paths.get_ipc_dir(1000, "");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/ipc";
  Listener listener(path);
  // The peer needs its own thread because get_socks_ws holds this one until it is done. The poll
  // limit of 5 seconds lets the thread end, and join return, even if no connection comes.
  std::thread peer([&] {
    pollfd waiting{listener.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return;
    const int c = ::accept(listener.fd(), nullptr, nullptr);
    char buf[256];
    (void)!::read(c, buf, sizeof buf);  // the request; what it holds does not matter
    const std::string reply =
        frame(R"({"t":"SocksWs","c":[{"proxy":"socks5://p:1","username":"u","password":"pw"},"Y"]})");
    (void)!::write(c, reply.data(), reply.size());  // a lost reply fails the checks below
    ::close(c);
  });
  const auto [socks, websocket] = run(get_socks_ws(env));
  peer.join();
  EXPECT_EQ(websocket, "Y");
  EXPECT_EQ(socks, (vmk_common::config::Socks5Server{"socks5://p:1", "u", "pw"}));
  EXPECT_EQ(t->config2.get_option("allow-websocket"), "Y");
  EXPECT_EQ(vmk_common::config::get_socks(t->config2, t->settings), socks);
  // With the socket file gone, a new connect cannot reach the listener although its descriptor is
  // still open. The values expected below are the ones the first call stored.
  std::filesystem::remove_all(dir);

  // Nobody listening: the local values, at once.
  const auto [local_socks, local_ws] = run(get_socks_ws(env));
  EXPECT_EQ(local_ws, "Y");
  EXPECT_EQ(local_socks, socks);
}

// The two predicates are not opposites: --service is neither a server nor a main process. A lone
// dash or a plain word still counts as main.
TEST(IpcConnection, ProcessKinds) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool server, main;
  } cases[] = {{{"app"}, false, true},
               {{"app", "--server"}, true, false},
               {{"app", "--service"}, false, false},
               {{"app", "-"}, false, true},
               {{"app", "x"}, false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_server_process(c.args), c.server);
    EXPECT_EQ(is_main_process(c.args), c.main);
  }
}

}  // namespace
}  // namespace korvane::ipc
