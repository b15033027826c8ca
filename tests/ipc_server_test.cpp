#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "asio_support.hpp"
#include "ipc/ipc_workers.hpp"
#include "ipc/reply.hpp"
#include "ipc/server.hpp"
#include "service_components.hpp"
#include "vmk_common/config/permanent_password.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::ipc {
namespace {

namespace asio = boost::asio;
using korvane::testing::frame;

// One connection task over a socket pair; the test plays the peer.
class ConnectionTask : public ::testing::Test {
 protected:
  ConnectionTask() {
    env = IpcEnvironment{ipc_config(t.context()), nullptr, nullptr, &mediator, &audio, nullptr};
  }

  // Runs the task for `postfix` on `input` (the peer then closes its sending side) and returns what it sent.
  std::string serve(std::string_view postfix, std::string_view input, bool peer_leaves = false) {
    // Before the runtime, and joined before it goes, as the server does it.
    std::optional<IpcWorkers> workers;
    if (with_workers) {
      workers.emplace();
      env.blocking_work = workers->work();
      env.stores = workers->stores();
    }
    // A strand refers to its pool: the environment lets go of both before the pool goes.
    Finally forget{[&] { env.blocking_work = env.stores = nullptr; }};
    asio::io_context io(1);
    Finally finish_steps{[&] {
      if (workers) workers->join();
    }};
    UnixSocket ours(io), peer(io);
    asio::local::connect_pair(ours, peer);
    bool done = false;
    asio::co_spawn(io, handle_connection(std::string(postfix), ConnectionClient(std::move(ours)), env),
                   [&](std::exception_ptr) { done = true; });
    asio::write(peer, asio::buffer(input.data(), input.size()));
    peer.shutdown(UnixSocket::shutdown_send);
    if (peer_leaves) peer.close();
    while (!done && io.run_one() > 0) {
    }
    if (peer_leaves) return {};
    std::string out(65536, '\0');
    boost::system::error_code ec;
    peer.non_blocking(true);
    const std::size_t n = peer.read_some(asio::buffer(out), ec);
    out.resize(ec ? 0 : n);
    return out;
  }

  // Whether serve() runs the steps that leave the IPC thread on worker threads, as the service does.
  bool with_workers = false;
  vmk_common::testing::TestContext t;
  RendezvousMediator mediator;
  server::AudioService audio;
  IpcEnvironment env;

  void pushed_pair_is_applied_even_when_the_peer_is_gone(const std::string& value);
  void pair_reply_follows_every_write(const std::string& round);
};

TEST_F(ConnectionTask, AdmissionPerChannel) {
  const std::string request = frame(data_to_json(Data{Data::SyncConfig{}}));
  const std::string reply = frame(
      data_to_json(Data{Data::SyncConfig{std::pair{t->config.get_config(), t->config2.get_config2()}}}));
  vmk_common::log::LogCapture capture;
  // On "_service" an undecodable frame ends the connection without a line; elsewhere it is skipped.
  EXPECT_EQ(serve("_service", frame("not json") + request), "");
  EXPECT_FALSE(capture.contains("Rejected"));
  EXPECT_EQ(serve("_uinput_1", frame("not json") + request), reply);
  // A message of another kind ends "_service" with the warning; other channels hand it to the handler.
  EXPECT_EQ(serve("_service", frame(data_to_json(Data{Data::Close{}})) + request), "");
  EXPECT_TRUE(
      capture.contains("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                       "data_kind=Discriminant(7), peer_uid=Some(" +
                       std::to_string(::geteuid()) + ")"));
  EXPECT_EQ(serve("_uinput_1", frame(data_to_json(Data{Data::Close{}})) + request), reply);
  EXPECT_TRUE(capture.contains("ipc '_uinput_1' connection closed: reset by the peer"));
}

TEST_F(ConnectionTask, PushedPairIsAppliedEvenWhenThePeerIsGone) {
  for (const bool workers : {false, true}) {
    SCOPED_TRACE(workers ? "stored by the workers" : "stored on the IPC thread");
    with_workers = workers;
    pushed_pair_is_applied_even_when_the_peer_is_gone(workers ? "W" : "Y");
  }
}

TEST_F(ConnectionTask, PairReplyFollowsEveryWriteToEitherRecord) {
  for (const bool workers : {false, true}) {
    SCOPED_TRACE(workers ? "encoded by the workers" : "encoded on the IPC thread");
    with_workers = workers;
    pair_reply_follows_every_write(workers ? "2" : "1");
  }
}

// Bytes waiting on `socket`, taken without blocking.
std::string take_available(UnixSocket& socket) {
  std::string out;
  char buf[65536];
  for (;;) {
    ::pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLIN)) return out;
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(ConnectionTask, AnotherConnectionIsAnsweredWhileALargeFrameIsDecoded) {
  asio::io_context io(1);
  // Stands in for the worker threads; it runs only when the test lets the decode happen.
  asio::io_context decoder(1);
  env.blocking_work = decoder.get_executor();
  UnixSocket big(io), big_peer(io), small(io), small_peer(io);
  asio::local::connect_pair(big, big_peer);
  asio::local::connect_pair(small, small_peer);
  big_peer.non_blocking(true);
  bool big_done = false, small_done = false;
  asio::co_spawn(io, handle_connection("_service", ConnectionClient(std::move(big)), env),
                 [&](std::exception_ptr) { big_done = true; });
  asio::co_spawn(io, handle_connection("_service", ConnectionClient(std::move(small)), env),
                 [&](std::exception_ptr) { small_done = true; });
  // Turns of both runtimes until `done`, within a bound that only a hang reaches.
  const auto turn_until = [&](const std::function<bool()>& done, bool decode) {
    for (int i = 0; i < 200'000 && !done(); ++i) {
      io.poll();
      if (decode) {
        decoder.restart();
        decoder.poll();
      }
    }
    return done();
  };

  // The first answer is encoded elsewhere too (nothing is kept yet); every later one is the kept frame.
  const std::string request = frame(data_to_json(Data{Data::SyncConfig{}}));
  asio::write(small_peer, asio::buffer(request));
  std::string answers;
  ASSERT_TRUE(turn_until([&] { return !(answers += take_available(small_peer)).empty(); }, true));
  const std::string answer = answers;

  // A message of 2 MiB that "_service" refuses once decoded, then sixteen requests on the other connection.
  const std::string large = frame(data_to_json(Data{Data::ChatMessage{std::string(2 << 20, 'x')}}));
  std::size_t written = 0;
  vmk_common::log::LogCapture capture;
  ASSERT_TRUE(turn_until(
      [&] {
        boost::system::error_code ec;
        written += big_peer.write_some(asio::buffer(large.data() + written, large.size() - written), ec);
        return written == large.size();
      },
      false));
  for (int i = 0; i < 16; ++i)
    asio::write(small_peer, asio::buffer(request));
  answers.clear();
  ASSERT_TRUE(turn_until([&] { return (answers += take_available(small_peer)).size() >= 16 * answer.size(); },
                         false));
  EXPECT_EQ(answers.size(), 16 * answer.size());
  // Reading the frame took a few turns; sixteen answers later its decode has still not happened.
  EXPECT_FALSE(big_done);
  EXPECT_FALSE(capture.contains("Rejected non-sync data"));

  ASSERT_TRUE(turn_until([&] { return big_done; }, true));
  EXPECT_TRUE(
      capture.contains("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                       "data_kind=Discriminant(1)"));
  EXPECT_FALSE(small_done);
  env.blocking_work = nullptr;
}

void ConnectionTask::pushed_pair_is_applied_even_when_the_peer_is_gone(const std::string& value) {
  auto pair = std::pair{t->config.get_config(), t->config2.get_config2()};
  pair.second.options["stop-service"] = value;
  const Data pushed{Data::SyncConfig{pair}};
  vmk_common::log::LogCapture capture;
  // The peer sends and leaves at once; the acknowledgement may fail, the change and its effects still happen.
  serve("_service", frame(data_to_json(pushed)), true);
  EXPECT_EQ(t->config2.get_option("stop-service"), value);
  EXPECT_TRUE(mediator.restart_flag(0));
  EXPECT_EQ(capture.count_exact(vmk_common::log::Level::Info, "server restart"), 1u);

  // The same pair again: stored nothing new, no side effect, still acknowledged.
  capture.clear();
  EXPECT_EQ(serve("_service", frame(data_to_json(pushed))), frame(data_to_json(Data{Data::SyncConfig{}})));
  EXPECT_FALSE(capture.contains("server restart"));
}

void ConnectionTask::pair_reply_follows_every_write(const std::string& round) {
  const std::string request = frame(data_to_json(Data{Data::SyncConfig{}}));
  const auto current = [&] {
    return frame(
        data_to_json(Data{Data::SyncConfig{std::pair{t->config.get_config(), t->config2.get_config2()}}}));
  };
  auto pushed = std::pair{t->config.get_config(), t->config2.get_config2()};
  pushed.first.id = "555444333" + round;
  pushed.second.options["pushed"] = round;
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"option", [&] { t->config2.set_option("reply-cache", round); }},
      {"id", [&] { t->config.set_id("987654321" + round); }},
      {"permanent password",
       [&] {
         vmk_common::config::set_permanent_password({t->settings, t->config, t->sealer, t->trusted_devices},
                                                    "Secret-123" + round);
       }},
      {"proxy",
       [&] {
         vmk_common::config::set_socks(t->config2, t->settings,
                                       vmk_common::config::Socks5Server{"p:1", "u", round});
       }},
      {"unlock pin", [&] { vmk_common::config::set_unlock_pin(t->config2, t->settings, "135" + round); }},
      {"pushed pair", [&] { serve("_service", frame(data_to_json(Data{Data::SyncConfig{pushed}}))); }},
  };
  std::string previous = serve("_service", request);
  EXPECT_EQ(previous, current());
  for (const auto& [what, write] : writes) {
    write();
    const std::string reply = serve("_service", request);
    EXPECT_EQ(reply, current()) << what;
    EXPECT_NE(reply, previous) << what << " left the reply as it was";
    // Asked again without a change: the same bytes.
    EXPECT_EQ(serve("_service", request + request), reply + reply) << what;
    previous = reply;
  }
}

}  // namespace
}  // namespace korvane::ipc
