#include "vmk_common/net/webrtc_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <mutex>
#include <thread>

#include "vmk_common/base64.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/net/stream.hpp"
#include "vmk_common/testing/webrtc_fake_stack.hpp"
#include "vmk_common/threads.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
using testing::FakeChannel;
using testing::FakeOp;
using testing::FakeStack;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

std::vector<std::uint8_t> frag(std::uint8_t header, std::vector<std::uint8_t> payload) {
  payload.insert(payload.begin(), header);
  return payload;
}

std::string offer_endpoint(const std::string& ufrag, const std::string& fingerprint = "sha-256 RR:RR") {
  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP "
      "webrtc-datachannel\r\na=ice-ufrag:" +
      ufrag + "\r\na=fingerprint:" + fingerprint + "\r\n";
  return *encode_webrtc_endpoint({SdpType::Offer, sdp}, false);
}

class WebRtcFakeTest : public ::testing::Test {
 protected:
  // The "webrtc-io" threads hand results back through work-counting executors of `io` and drop them
  // only after the awaiting task resumed: `io` must outlive those copies, and run() returns once the
  // last is gone.
  ~WebRtcFakeTest() override {
    io.restart();
    io.run_for(std::chrono::seconds(30));
  }
  void SetUp() override {
    ASSERT_TRUE(webrtc.webrtc_registry_keys().empty());
    options["ice-servers"] = "stun:127.0.0.1:3478";
  }

  WebRtcEnvironment environment(std::shared_ptr<FakeStack> fake) {
    return WebRtcEnvironment{
        std::move(fake),
        [this](std::string_view key) {
          std::lock_guard lock(options_mutex);
          const auto it = options.find(std::string(key));
          return it == options.end() ? std::string() : it->second;
        },
        [] { return std::vector<std::string>{"127.0.0.1"}; },
    };
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto body = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void run(asio::awaitable<void> task) {
    auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    };
    (void)run(wrapped(std::move(task)));  // its true only says that the task ended, which run() waited for
  }

  Result<WebRtcTransport> connect(std::string target, std::uint64_t t = 200, bool relay = false) {
    return run(webrtc.connect_webrtc(std::move(target), t, relay));
  }
  WebRtcTransport offerer(std::uint64_t t = 200) {
    auto r = connect("webrtc://", t);
    EXPECT_TRUE(r) << r.error().text;
    return std::move(*r);
  }
  // Lets every queued event, and the closes they start, run.
  void flush(const WebRtcTransport& t) {
    for (int i = 0; i < 4; ++i)
      run(webrtc_flush_events(t));
  }
  // The stack's peer `i`; fails the test (by exception) when the set-ups built fewer.
  std::shared_ptr<testing::FakePeer> peer(std::size_t i) {
    auto p = stack->peer(i);
    if (!p)
      throw std::runtime_error("no peer " + std::to_string(i) + " of " + std::to_string(stack->peer_count()));
    return p;
  }
  std::shared_ptr<FakeChannel> bootstrap(std::size_t i = 0) {
    auto channel = peer(i)->channel(0);
    if (!channel) throw std::runtime_error("peer " + std::to_string(i) + " has no channel");
    return channel;
  }
  // An offerer whose bootstrap channel is open.
  WebRtcTransport open_offerer(std::uint64_t t = 200) {
    auto tr = offerer(t);
    if (stack->peer_count() == 0) throw std::runtime_error("the offer built no peer");
    bootstrap(stack->peer_count() - 1)->open();
    flush(tr);
    return tr;
  }

  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>();
  std::mutex options_mutex;
  std::map<std::string, std::string> options;
  asio::io_context io;
  // After `io`: the transports, and with them their runtime, go first.
  TrackedThreads threads;
  WebRtcTransports webrtc{environment(stack), threads};
};

TEST_F(WebRtcFakeTest, OffererSetUp) {
  log::LogCapture capture;
  options["allow-webrtc-congestion-control"] = "Y";
  auto t = offerer(1234);
  EXPECT_EQ(t.role(), WebRtcRole::Offerer);
  EXPECT_EQ(t.send_timeout_ms(), 1234u);
  EXPECT_EQ(t.session_key(), "sha-256 AA:BB:CC");
  const auto p0 = peer(0);
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->config.ice_servers, (std::vector<IceServer>{{{"stun:127.0.0.1:3478"}, "", ""}}));
  EXPECT_EQ(p0->config.local_addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(p0->config.relay_only);
  EXPECT_EQ(bootstrap()->label(), "bootstrap");
  ASSERT_TRUE(p0->local_description);
  EXPECT_EQ(p0->local_description->type, SdpType::Offer);
  EXPECT_FALSE(webrtc.webrtc_sctp_congestion_control_off());
  EXPECT_FALSE(stack->congestion_off);
  // The endpoint carries the offer without candidates.
  const auto json = decode_webrtc_endpoint(t.local_endpoint());
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("a=candidate"), std::string::npos);
  EXPECT_NE(json->find("\"type\":\"offer\""), std::string::npos);
  EXPECT_EQ(webrtc.webrtc_registry_keys(), std::vector<std::string>{"sha-256 AA:BB:CC:ufrag1:offer"});
  EXPECT_TRUE(capture.contains("Start webrtc with local key: sha-256 AA:BB:CC"));
  for (const auto& m : capture.messages())
    EXPECT_EQ(m.find("secretpwd"), std::string::npos) << m;
}

TEST_F(WebRtcFakeTest, SetUpFailuresCloseOnceAndRegisterNothing) {
  struct Case {
    bool answerer;
    FakeOp op;
    int closes;
  };
  const std::vector<Case> cases = {
      {false, FakeOp::CreatePeer, 0},  {false, FakeOp::CreateChannel, 1}, {false, FakeOp::CreateOffer, 1},
      {false, FakeOp::SetLocal, 1},    {true, FakeOp::CreatePeer, 0},     {true, FakeOp::SetRemote, 1},
      {true, FakeOp::CreateAnswer, 1}, {true, FakeOp::SetLocal, 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = stack->peer_count();
    stack->clear_failures();
    stack->fail_op(c.op);
    const auto r = connect(c.answerer ? offer_endpoint("f" + std::to_string(before)) : "webrtc://");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "injected failure");
    if (c.closes == 0) {
      EXPECT_EQ(stack->peer_count(), before);
    } else {
      ASSERT_EQ(stack->peer_count(), before + 1);
      EXPECT_EQ(peer(before)->close_calls(), 1);
    }
    EXPECT_TRUE(webrtc.webrtc_registry_keys().empty());
  }
}

TEST_F(WebRtcFakeTest, BadTargetsBuildNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"webrtc:", "Invalid WebRTC endpoint format"},
      {"webrtc://***", "Failed to decode Base64 SDP"},
      {"webrtc://" + base64_encode(std::string_view(R"({"type":"offer","sdp":"v=0\r\nm=audio 9\r\n"})")),
       "SDP fingerprint attribute not found"},
  };
  for (const auto& [target, text] : cases) {
    const auto r = connect(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, text);
  }
  EXPECT_FALSE(connect("webrtc://" + base64_encode(std::string_view("[1]"))));
  EXPECT_EQ(stack->peer_count(), 0u);
}

TEST_F(WebRtcFakeTest, DroppedOffererIsClosedAndRemoved) {
  auto t = offerer();
  auto clone = std::make_unique<WebRtcTransport>(t);
  EXPECT_EQ(webrtc_handle_count(t), 2u);
  clone.reset();
  flush(t);
  EXPECT_EQ(peer(0)->close_calls(), 0);
  auto watcher = std::make_unique<WebRtcTransport>(t);  // keeps the session to look at
  const auto session = watcher->session();
  watcher.reset();
  { WebRtcTransport gone = std::move(t); }
  // The last handle went: the abandoned close runs on the runtime.
  for (int i = 0; i < 500 && peer(0)->close_calls() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer(0)->close_calls(), 1);
  EXPECT_TRUE(webrtc_session_abandoned(session));
  EXPECT_TRUE(webrtc.webrtc_registry_keys().empty());
}

TEST_F(WebRtcFakeTest, AnswererReuseAndReplacement) {
  log::LogCapture capture;
  const std::string remote = offer_endpoint("remote1");
  auto first = connect(remote);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role(), WebRtcRole::Answerer);
  EXPECT_EQ(first->session_key(), "sha-256 RR:RR");
  EXPECT_EQ(webrtc.webrtc_registry_keys(), std::vector<std::string>{"sha-256 RR:RR:remote1:answer"});

  // Claimed answerers outlive their handles.
  const std::string endpoint = first->local_endpoint();
  first = fail(ErrorKind::Other, "dropped");
  EXPECT_EQ(peer(0)->close_calls(), 0);

  auto again = connect(remote);
  ASSERT_TRUE(again);
  EXPECT_EQ(stack->peer_count(), 1u);
  EXPECT_EQ(again->local_endpoint(), endpoint);
  EXPECT_TRUE(capture.contains("Start webrtc with cached peer"));

  // Another remote of the same process (same certificate, other user fragment) gets its own session.
  auto other = connect(offer_endpoint("remote2"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->same_session(*again));
  EXPECT_EQ(stack->peer_count(), 2u);

  // The other relay-only wish builds a new session that replaces the first, whose peer is closed.
  auto relay = connect(remote, 200, true);
  ASSERT_TRUE(relay);
  EXPECT_TRUE(capture.contains("Ignoring cached webrtc peer (relay_only false, wanted true)"));
  EXPECT_EQ(stack->peer_count(), 3u);
  EXPECT_TRUE(peer(2)->config.relay_only);
  flush(*again);
  EXPECT_EQ(peer(0)->close_calls(), 1);
  EXPECT_TRUE(webrtc.webrtc_registry_holds(*relay));
  EXPECT_FALSE(webrtc.webrtc_registry_holds(*again));
}

TEST_F(WebRtcFakeTest, DisconnectedOrClosedSessionsAreNotReused) {
  const std::string remote = offer_endpoint("r");
  auto first = connect(remote);
  ASSERT_TRUE(first);
  peer(0)->fire_state(RtcPeerState::Disconnected);
  flush(*first);
  auto second = connect(remote);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->same_session(*first));
  peer(1)->fire_state(RtcPeerState::Failed);
  flush(*second);
  EXPECT_TRUE(webrtc.webrtc_registry_keys().empty());
  auto third = connect(remote);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->same_session(*second));
}

TEST_F(WebRtcFakeTest, RetainedAnswererClosesWithItsChannel) {
  auto t = connect(offer_endpoint("r"));
  ASSERT_TRUE(t);
  auto channel = std::make_shared<FakeChannel>("bootstrap");
  peer(0)->fire_data_channel(channel);
  channel->open();
  flush(*t);
  channel->remote_close();
  flush(*t);
  EXPECT_EQ(peer(0)->close_calls(), 1);
  EXPECT_TRUE(webrtc.webrtc_registry_keys().empty());
}

TEST_F(WebRtcFakeTest, StateHandler) {
  log::LogCapture capture;
  auto t = open_offerer();
  const auto p0 = peer(0);
  for (auto s : {RtcPeerState::New, RtcPeerState::Connecting, RtcPeerState::Connected,
                 RtcPeerState::Disconnected, RtcPeerState::Connected})
    p0->fire_state(s);
  flush(t);
  EXPECT_EQ(bootstrap()->close_calls(), 0);
  EXPECT_EQ(webrtc.webrtc_registry_keys().size(), 1u);
  EXPECT_TRUE(run(t.send({1, 2, 3})));

  p0->fire_state(RtcPeerState::Failed);
  flush(t);
  EXPECT_EQ(bootstrap()->close_calls(), 1);
  EXPECT_TRUE(webrtc.webrtc_registry_keys().empty());
  EXPECT_EQ(capture.count("WebRTC session removed key: sha-256 AA:BB:CC:ufrag1:offer"), 1u);
  const auto sent = run(t.send({1}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "WebRTC connection closed: failed");
  // A later closed only updates the reason; a later open changes nothing.
  p0->fire_state(RtcPeerState::Closed);
  bootstrap()->open();
  flush(t);
  EXPECT_EQ(run(t.send({1})).error().text, "WebRTC connection closed: closed");
  EXPECT_EQ(capture.count("WebRTC session removed key:"), 1u);
  EXPECT_EQ(capture.count("WebRTC session peer connection state: "), 7u);
}

TEST_F(WebRtcFakeTest, ChannelAcceptance) {
  log::LogCapture capture;
  auto t = connect(offer_endpoint("r"));
  ASSERT_TRUE(t);
  const auto p0 = peer(0);
  auto unordered = std::make_shared<FakeChannel>("u", false);
  auto limited = std::make_shared<FakeChannel>("l", true, 0u);
  auto lifetime = std::make_shared<FakeChannel>("t", true, std::nullopt, 100u);
  auto good = std::make_shared<FakeChannel>("bootstrap");
  good->open();  // arrives already open
  auto extra = std::make_shared<FakeChannel>("bootstrap");
  for (const auto& c : {unordered, limited, lifetime, good, extra})
    p0->fire_data_channel(c);
  flush(*t);
  EXPECT_EQ(capture.count("Rejecting WebRTC data channel u: not ordered and fully reliable"), 1u);
  EXPECT_EQ(capture.count("Rejecting WebRTC data channel l: not ordered and fully reliable"), 1u);
  EXPECT_EQ(capture.count("Rejecting WebRTC data channel t: not ordered and fully reliable"), 1u);
  EXPECT_EQ(capture.count("Remote data channel bootstrap ready"), 1u);
  EXPECT_EQ(capture.count("Ignoring extra WebRTC data channel bootstrap"), 1u);
  // Rejected channels are closed when they open; they never open the gate.
  for (const auto& c : {unordered, limited, lifetime, extra})
    c->open();
  flush(*t);
  for (const auto& c : {unordered, limited, lifetime, extra})
    EXPECT_EQ(c->close_calls(), 1);
  EXPECT_FALSE(run(t->next_timeout(50)).value().has_value());
  // The accepted channel, open on arrival, opened the gate.
  good->receive(frag(0, {9}));
  const auto m = run(t->next_timeout(2000));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(std::vector<std::uint8_t>((*m)->begin(), (*m)->end()), std::vector<std::uint8_t>{9});
  EXPECT_EQ(good->close_calls(), 0);
}

TEST_F(WebRtcFakeTest, LocalCandidates) {
  auto t = offerer();
  const auto p0 = peer(0);
  p0->fire_candidate("candidate:1 1 UDP 2 127.0.0.1 5000 typ host");
  p0->fire_candidate(std::nullopt);
  p0->fire_candidate("candidate:2 1 UDP 2 127.0.0.1 5001 typ host");
  EXPECT_EQ(
      run(t.next_local_candidate()),
      R"({"candidate":"candidate:1 1 UDP 2 127.0.0.1 5000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_EQ(run(t.next_local_candidate()), std::nullopt);
}

TEST_F(WebRtcFakeTest, SendsFragmentsAndClonesNeverInterleave) {
  auto t = open_offerer();
  ASSERT_TRUE(run(t.send({})));
  ASSERT_TRUE(run(t.send(bytes_of(60'001, 1))));
  auto sent = bootstrap()->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::vector<std::uint8_t>{0});
  EXPECT_EQ(sent[1].size(), 60'001u);
  EXPECT_EQ(sent[1][0], 1);
  EXPECT_EQ(sent[2].size(), 2u);
  EXPECT_EQ(sent[2][0], 0);

  WebRtcTransport clone = t;
  int done = 0;
  auto sender = [&](WebRtcTransport tr, std::uint8_t seed) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto message = bytes_of(150'000, seed);
      auto r = co_await tr.send(std::move(message));
      EXPECT_TRUE(r);
    }
    ++done;
  };
  asio::co_spawn(io, sender(t, 10), asio::detached);
  asio::co_spawn(io, sender(clone, 20), asio::detached);
  io.restart();
  while (done < 2 && io.run_one() > 0) {
  }
  sent = bootstrap()->sent();
  ASSERT_EQ(sent.size(), 3u + 30u);
  for (std::size_t i = 3; i < sent.size(); i += 3) {
    const std::uint8_t seed = sent[i][1];
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(sent[i + k][1], static_cast<std::uint8_t>(seed + k * 60'000 * 13));
    EXPECT_EQ(sent[i + 2][0], 0);
  }
}

TEST_F(WebRtcFakeTest, ReceivesWholeMessages) {
  auto t = open_offerer();
  const auto channel = bootstrap();
  const auto big = bytes_of(120'001, 3);
  for (std::size_t i = 0; i < webrtc_fragment_count(big.size()); ++i)
    channel->receive(webrtc_fragment(big, i));
  channel->receive(frag(0, {}));
  auto m = run(t.next());
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(std::vector<std::uint8_t>((*m)->begin(), (*m)->end()), big);
  m = run(t.next());
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE((*m)->empty());
  EXPECT_EQ(t.received_bytes(), 120'001u + 3u + 1u);
}

TEST_F(WebRtcFakeTest, ReceiveErrorsResetAndCloseOnce) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> messages;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{frag(1, {1, 2}), frag(7, {1})},
       ErrorKind::InvalidData,
       "WebRTC fragment header 7 is neither FRAG_END nor FRAG_MORE"},
      {{frag(1, {})}, ErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload"},
      {{frag(1, bytes_of(600, 1)), frag(0, bytes_of(500, 1))},
       ErrorKind::InvalidData,
       "WebRTC reassembled message exceeded maximum frame size"},
      {{std::vector<std::uint8_t>(65'537, 0)},
       ErrorKind::Other,
       "data channel read error: message of 65537 bytes exceeds the 65536-byte read buffer"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto t = open_offerer();
    webrtc_set_max_frame_size(t, 1000);
    const auto channel = peer(i)->channel(0);
    for (const auto& m : cases[i].messages)
      channel->receive(m);
    const auto r = run(t.next());
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind, cases[i].kind);
    EXPECT_EQ(r.error().text, cases[i].text);
    flush(t);
    EXPECT_EQ(peer(i)->close_calls(), 1) << i;
    const auto after = run(t.send({1}));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "WebRTC connection closed: closed");
  }
}

TEST_F(WebRtcFakeTest, ReadErrorAndEndOfChannel) {
  auto t = open_offerer();
  bootstrap()->receive_error("boom");
  const auto r = run(t.next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "data channel read error: boom");

  auto u = open_offerer();
  peer(1)->channel(0)->remote_close();
  // The end of the channel closes the session: the receive ends, at the latest through the closed gate.
  const auto end = run(u.next());
  if (end) {
    EXPECT_FALSE(end->has_value());
  } else {
    EXPECT_EQ(end.error().text, "WebRTC connection closed: closed");
  }
  flush(u);
  EXPECT_GE(peer(1)->close_calls(), 1);
}

TEST_F(WebRtcFakeTest, CancelledReceiveKeepsFragments) {
  auto t = open_offerer();
  const auto channel = bootstrap();
  const auto message = bytes_of(150'000, 5);
  channel->receive(webrtc_fragment(message, 0));
  channel->receive(webrtc_fragment(message, 1));
  const auto timed_out = run(t.next_timeout(100));
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(timed_out->has_value());
  channel->receive(webrtc_fragment(message, 2));
  const auto m = run(t.next());
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(std::vector<std::uint8_t>((*m)->begin(), (*m)->end()), message);
}

TEST_F(WebRtcFakeTest, SendTimeouts) {
  // Not connected within T.
  auto pending = offerer(100);
  auto r = run(pending.send({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(r.error().text, "WebRTC connect timeout");

  // Fragments not written within T: the peer is closed, the lock held until then.
  auto t = open_offerer(100);
  const auto channel = peer(1)->channel(0);
  channel->block_writes(true);
  stack->close_delay_ms = 400;
  int finished = 0;
  Result<void> first;
  Result<void> second;
  auto send = [&](WebRtcTransport tr, Result<void>& out) -> asio::awaitable<void> {
    auto message = bytes_of(10, 1);
    out = co_await tr.send(std::move(message));
    ++finished;
  };
  asio::co_spawn(io, send(t, first), asio::detached);
  asio::co_spawn(io, send(t, second), asio::detached);
  io.restart();
  while (finished < 2 && io.run_one() > 0) {
  }
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "WebRTC send timeout");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(second.error().text, "WebRTC send gate timeout");
  EXPECT_EQ(peer(1)->close_calls(), 1);
  EXPECT_TRUE(channel->sent().empty());
}

TEST_F(WebRtcFakeTest, FailedWriteAfterAFragmentClosesThePeer) {
  auto t = open_offerer();
  bootstrap()->fail_sends_after(1);
  const auto r = run(t.send(bytes_of(60'001, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "injected send failure");
  flush(t);
  EXPECT_EQ(peer(0)->close_calls(), 1);
  const auto overflow = run(open_offerer().send(std::vector<std::uint8_t>(webrtc_max_frame_size + 1)));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(overflow.error().text, "Overflow");
}

TEST_F(WebRtcFakeTest, ZeroTimeoutWaitsForTheChannel) {
  auto t = offerer(0);
  bool done = false;
  Result<void> r;
  auto send = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> message{4};
    r = co_await t.send(std::move(message));
    done = true;
  };
  asio::co_spawn(io, send(), asio::detached);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until)
    io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  bootstrap()->open();
  while (!done && io.run_one() > 0) {
  }
  EXPECT_TRUE(r);
  EXPECT_EQ(bootstrap()->sent().size(), 1u);
}

// Starts the first `allowed` threads and refuses the rest.
class RationedThreads final : public ThreadStarter {
 public:
  explicit RationedThreads(int allowed) : allowed_(allowed) {}
  Result<void> start(std::string name, std::function<void()> body, ThreadOptions options) override {
    ++calls;
    if (allowed_-- <= 0) return fail(ErrorKind::Other, "no thread for " + name);
    return started.start(std::move(name), std::move(body), options);
  }
  TrackedThreads started;
  int calls = 0;

 private:
  int allowed_;
};

TEST_F(WebRtcFakeTest, RuntimeStartsOnTheFirstSetUpAndEndsWithItsOwner) {
  TrackedThreads own;
  auto owner = std::make_unique<WebRtcTransports>(environment(std::make_shared<FakeStack>()), own);
  EXPECT_TRUE(own.names().empty());
  auto t = run(owner->connect_webrtc("webrtc://", 200, false));
  ASSERT_TRUE(t) << t.error().text;
  ASSERT_TRUE(run(owner->connect_webrtc("webrtc://", 200, false)));
  EXPECT_EQ(own.names(), (std::vector<std::string>{"webrtc-io", "webrtc-io"}));
  t = fail(ErrorKind::Other, "dropped");
  owner.reset();
  own.wait_all();  // returns only once both threads ended
  EXPECT_EQ(own.names().size(), 2u);
}

TEST_F(WebRtcFakeTest, RuntimeThatCannotStartIsNeverTriedAgain) {
  for (const int allowed : {0, 1}) {
    log::LogCapture capture;
    RationedThreads rationed(allowed);
    auto other = std::make_shared<FakeStack>();
    WebRtcTransports owner(environment(other), rationed);
    for (int i = 0; i < 2; ++i) {
      const auto r = run(owner.connect_webrtc("webrtc://", 200, false));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "WebRTC I/O runtime unavailable");
    }
    EXPECT_EQ(rationed.calls, allowed + 1);
    EXPECT_EQ(capture.count("failed to build the WebRTC I/O runtime: no thread for webrtc-io"), 1u);
    EXPECT_EQ(other->peer_count(), 0u);
  }
}

TEST_F(WebRtcFakeTest, OwnersKeepTheirSessionsApart) {
  const std::string remote = offer_endpoint("remote1");
  auto first = connect(remote);
  ASSERT_TRUE(first);
  auto other_stack = std::make_shared<FakeStack>();
  TrackedThreads own;
  WebRtcTransports other(environment(other_stack), own);
  // The same remote offer answered by another owner is a session of its own.
  auto second = run(other.connect_webrtc(remote, 200, false));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->same_session(*first));
  EXPECT_EQ(stack->peer_count(), 1u);
  EXPECT_EQ(other_stack->peer_count(), 1u);
  EXPECT_TRUE(webrtc.webrtc_registry_holds(*first));
  EXPECT_FALSE(webrtc.webrtc_registry_holds(*second));
  EXPECT_TRUE(other.webrtc_registry_holds(*second));
  EXPECT_EQ(other.webrtc_registry_keys(), std::vector<std::string>{"sha-256 RR:RR:remote1:answer"});
}

TEST_F(WebRtcFakeTest, HandleOutlivingItsOwnerFailsAndDropsSafely) {
  auto other_stack = std::make_shared<FakeStack>();
  TrackedThreads own;
  auto owner = std::make_unique<WebRtcTransports>(environment(other_stack), own);
  auto r = run(owner->connect_webrtc("webrtc://", 200, false));
  ASSERT_TRUE(r);
  WebRtcTransport t = std::move(*r);
  other_stack->peer(0)->channel(0)->open();
  flush(t);
  ASSERT_TRUE(run(t.send({1})));
  owner.reset();
  // The owner closed the peer its registry held.
  EXPECT_EQ(other_stack->peer(0)->close_calls(), 1);
  const auto sent = run(t.send({2}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "WebRTC I/O runtime unavailable");
  const auto received = run(t.next_timeout(50));
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text, "WebRTC I/O runtime unavailable");
  EXPECT_EQ(run(t.next_local_candidate()), std::nullopt);
  // Late events of the stack find the runtime stopped.
  other_stack->peer(0)->fire_state(RtcPeerState::Failed);
  other_stack->peer(0)->channel(0)->receive(frag(0, {3}));
  { WebRtcTransport last = std::move(t); }
  EXPECT_EQ(other_stack->peer(0)->close_calls(), 1);
}

TEST_F(WebRtcFakeTest, ConnectTransportUsesTheEnvironmentsTransports) {
  TransportEnvironment env;
  const auto none = run(connect_transport(env, "webrtc://", 200));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no WebRTC transports for a webrtc:// target");
  EXPECT_EQ(stack->peer_count(), 0u);
  env.webrtc = &webrtc;
  auto opened = run(connect_transport(env, "webrtc://", 1234));
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_NE(opened->webrtc(), nullptr);
  EXPECT_EQ(opened->webrtc()->send_timeout_ms(), 1234u);
  EXPECT_EQ(opened->webrtc()->role(), WebRtcRole::Offerer);
  EXPECT_EQ(stack->peer_count(), 1u);
}

}  // namespace
}  // namespace vmk_common
