// Two real webrtcbin peers on loopback: our transport against a bare webrtcbin. Runs inside a private
// network namespace with only lo up (see CMakeLists), so nothing gathers a real address.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "vmk_common/net/webrtc_gst.hpp"
#include "vmk_common/net/webrtc_transport.hpp"
#include "vmk_common/threads.hpp"
#include "webrtc_raw_peer.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawPeer;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return out;
}

class WebRtcIntegration : public ::testing::Test {
 protected:
  // The "webrtc-io" threads drop their work-counting copies of `io`'s executor only after the
  // awaiting task resumed; run() returns once the last is gone.
  ~WebRtcIntegration() override {
    io.restart();
    io.run_for(std::chrono::seconds(30));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    auto body = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
    asio::co_spawn(io, body(), asio::detached);
    io.restart();
    while (!result && io.run_one() > 0) {
    }
    return std::move(*result);
  }

  // Trades candidates both ways until our side is connected.
  void link(WebRtcTransport& t, RawPeer& raw) {
    std::atomic<bool> stop{false};
    auto ours = [&raw](WebRtcTransport tr) -> asio::awaitable<void> {
      while (auto c = co_await tr.next_local_candidate()) {
        const auto attr = ice_candidate_from_json(*c);
        if (attr) raw.add_candidate(*attr);
      }
    };
    asio::co_spawn(io, ours(t), asio::detached);
    std::thread theirs([&] {
      while (!stop) {
        if (auto c = raw.next_candidate(50ms)) {
          auto task = webrtc_add_remote_candidate(t, ice_candidate_json(*c));
          asio::co_spawn(io, std::move(task), [](std::exception_ptr, Result<void>) {});
        }
      }
    });
    const auto connected = run(t.wait_connected());
    stop = true;
    theirs.join();
    ASSERT_TRUE(connected) << connected.error().text;
  }

  // Our offer answered by the raw peer.
  WebRtcTransport offer_to(RawPeer& raw, std::uint64_t timeout_ms = 20000) {
    auto t = run(webrtc.connect_webrtc("webrtc://", timeout_ms, false));
    EXPECT_TRUE(t);
    const auto json = decode_webrtc_endpoint(t->local_endpoint());
    raw.set_remote(parse_session_description(*json)->sdp, true);
    const std::string answer = raw.make(false);
    const auto applied =
        run(webrtc_set_remote_description(*t, *encode_webrtc_endpoint({SdpType::Answer, answer}, false)));
    EXPECT_TRUE(applied);
    link(*t, raw);
    return std::move(*t);
  }

  // The raw peer's message, reassembled from fragments.
  static std::optional<std::vector<std::uint8_t>> raw_receive(RawPeer& raw) {
    std::vector<std::uint8_t> out;
    while (true) {
      auto f = raw.next_message(20s);
      if (!f || f->empty()) return std::nullopt;
      out.insert(out.end(), f->begin() + 1, f->end());
      if ((*f)[0] == FRAG_END) return out;
    }
  }
  static void raw_send(RawPeer& raw, GstWebRTCDataChannel* ch, const std::vector<std::uint8_t>& message) {
    for (std::size_t i = 0; i < webrtc_fragment_count(message.size()); ++i) {
      while (raw.buffered(ch) > (1u << 20))
        std::this_thread::sleep_for(1ms);  // the raw peer's own pacing
      ASSERT_TRUE(raw.send(ch, webrtc_fragment(message, i)));
    }
  }

  void exchange(WebRtcTransport& t, RawPeer& raw) {
    GstWebRTCDataChannel* ch = raw.wait_open(20s);
    ASSERT_NE(ch, nullptr);
    const std::vector<std::size_t> sizes = {0, 1, 60'000, 60'001, 120'001, 1u << 20};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto message = pattern(sizes[i], static_cast<std::uint8_t>(i));
      const auto sent = run(t.send(message));
      ASSERT_TRUE(sent) << sent.error().text;
      const auto got = raw_receive(raw);
      ASSERT_TRUE(got) << sizes[i];
      EXPECT_EQ(*got, message) << sizes[i];
    }
    for (std::size_t i = 0; i < sizes.size(); ++i)
      raw_send(raw, ch, pattern(sizes[i], static_cast<std::uint8_t>(i + 50)));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto got = run(t.next_timeout(20000));
      ASSERT_TRUE(got && *got) << sizes[i];
      EXPECT_EQ(std::vector<std::uint8_t>((*got)->begin(), (*got)->end()),
                pattern(sizes[i], static_cast<std::uint8_t>(i + 50)));
    }
  }

  asio::io_context io;
  // After `io`: the transports, and with them their runtime, go first.
  TrackedThreads threads;
  WebRtcTransports webrtc{WebRtcEnvironment{
                              gst_webrtc_stack(),
                              [](std::string_view key) {
                                return key == "ice-servers" ? std::string("stun:127.0.0.1:3478")
                                                            : std::string();
                              },
                              [] { return std::vector<std::string>{"127.0.0.1"}; },
                          },
                          threads};
};

TEST_F(WebRtcIntegration, ProductionOfferCarriesMessagesBothWays) {
  RawPeer raw;
  auto t = offer_to(raw);
  exchange(t, raw);
}

TEST_F(WebRtcIntegration, ProductionAnswerRejectsExtraChannelsAndIsReused) {
  RawPeer raw;
  raw.create_channel("bootstrap");
  const std::string offer = *encode_webrtc_endpoint({SdpType::Offer, raw.make(true)}, false);
  auto t = run(webrtc.connect_webrtc(offer, 20000, false));
  ASSERT_TRUE(t) << t.error().text;
  raw.set_remote(parse_session_description(*decode_webrtc_endpoint(t->local_endpoint()))->sdp, false);
  link(*t, raw);
  exchange(*t, raw);

  auto again = run(webrtc.connect_webrtc(offer, 20000, false));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_session(*t));

  raw.create_channel("extra");
  raw.create_channel("lossy", gst_structure_new("options", "max-retransmits", G_TYPE_INT, 0, nullptr));
  EXPECT_TRUE(raw.wait_closed(2, 20s));
  // The accepted channel still works.
  auto message = pattern(70'000, 9);
  ASSERT_TRUE(run(t->send(message)));
  EXPECT_EQ(raw_receive(raw), message);
}

TEST_F(WebRtcIntegration, BadFragmentHeaderClosesTheSession) {
  RawPeer raw;
  auto t = offer_to(raw);
  GstWebRTCDataChannel* ch = raw.wait_open(20s);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(raw.send(ch, {7, 1, 2}));
  const auto r = run(t.next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "WebRTC fragment header 7 is neither FRAG_END nor FRAG_MORE");
  EXPECT_TRUE(raw.wait_closed(1, 20s));
  std::optional<Result<void>> sent;
  for (int i = 0; i < 200; ++i) {
    sent = run(t.send({1}));
    if (!*sent && sent->error().text == "WebRTC connection closed: closed") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().text, "WebRTC connection closed: closed");
}

TEST_F(WebRtcIntegration, TwoOfferersAtOnce) {
  RawPeer raw_a;
  RawPeer raw_b;
  auto a = offer_to(raw_a);
  auto b = offer_to(raw_b);
  EXPECT_FALSE(a.same_session(b));
  auto ma = pattern(100'000, 1);
  auto mb = pattern(100'000, 2);
  ASSERT_TRUE(run(a.send(ma)));
  ASSERT_TRUE(run(b.send(mb)));
  EXPECT_EQ(raw_receive(raw_a), ma);
  EXPECT_EQ(raw_receive(raw_b), mb);
}

TEST_F(WebRtcIntegration, UnansweredOfferTimesOut) {
  auto t = run(webrtc.connect_webrtc("webrtc://", 500, false));
  ASSERT_TRUE(t);
  const auto start = std::chrono::steady_clock::now();
  const auto r = run(t->send({1}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "WebRTC connect timeout");
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 10s);
}

}  // namespace
}  // namespace vmk_common
