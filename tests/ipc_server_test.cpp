#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "asio_support.hpp"
#include "ipc/server.hpp"
#include "vmk_common/config/permanent_password.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::ipc {
namespace {

namespace asio = boost::asio;
using korvane::testing::frame;

// One connection task over a socket pair; the test plays the peer.
class ConnectionTask : public ::testing::Test {
 protected:
  ConnectionTask() { env = IpcEnvironment{&t.context(), nullptr, nullptr, &mediator, &audio, nullptr}; }

  // Runs the task for `postfix` on `input` (the peer then closes its sending side) and returns what it sent.
  std::string serve(std::string_view postfix, std::string_view input, bool peer_leaves = false) {
    asio::io_context io(1);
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

  vmk_common::testing::TestContext t;
  RendezvousMediator mediator;
  server::AudioService audio;
  IpcEnvironment env;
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
  auto pair = std::pair{t->config.get_config(), t->config2.get_config2()};
  pair.second.options["stop-service"] = "Y";
  const Data pushed{Data::SyncConfig{pair}};
  vmk_common::log::LogCapture capture;
  // The peer sends and leaves at once; the acknowledgement may fail, the change and its effects still happen.
  serve("_service", frame(data_to_json(pushed)), true);
  EXPECT_EQ(t->config2.get_option("stop-service"), "Y");
  EXPECT_TRUE(mediator.restart_flag(0));
  EXPECT_EQ(capture.count_exact(vmk_common::log::Level::Info, "server restart"), 1u);

  // The same pair again: stored nothing new, no side effect, still acknowledged.
  capture.clear();
  EXPECT_EQ(serve("_service", frame(data_to_json(pushed))), frame(data_to_json(Data{Data::SyncConfig{}})));
  EXPECT_FALSE(capture.contains("server restart"));
}

TEST_F(ConnectionTask, PairReplyFollowsEveryWriteToEitherRecord) {
  const std::string request = frame(data_to_json(Data{Data::SyncConfig{}}));
  const auto current = [&] {
    return frame(
        data_to_json(Data{Data::SyncConfig{std::pair{t->config.get_config(), t->config2.get_config2()}}}));
  };
  auto pushed = std::pair{t->config.get_config(), t->config2.get_config2()};
  pushed.first.id = "555444333";
  pushed.second.options["pushed"] = "Y";
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"option", [&] { t->config2.set_option("reply-cache", "1"); }},
      {"id", [&] { t->config.set_id("987654321"); }},
      {"permanent password", [&] { vmk_common::config::set_permanent_password(t.context(), "Secret-123"); }},
      {"proxy",
       [&] {
         vmk_common::config::set_socks(t.context(), vmk_common::config::Socks5Server{"p:1", "u", "x"});
       }},
      {"unlock pin", [&] { vmk_common::config::set_unlock_pin(t.context(), "1357"); }},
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
