// 1 MiB messages through two of our WebRTC transports on loopback, beside a bare webrtcbin pair sending
// the same fragments. Run it in a private network namespace:
//   unshare -n sh -c 'ip link set lo up && exec build/bench/bench/webrtc_bench [--messages=N]'
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vmk_common/net/webrtc_gst.hpp"
#include "vmk_common/net/webrtc_transport.hpp"
#include "vmk_common/threads.hpp"
#include "webrtc_raw_peer.hpp"

namespace asio = boost::asio;
using namespace vmk_common;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Drives io on the calling thread until the task has its result. Other coroutines queued on io,
// such as the candidate pumps, advance during the same calls.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  auto body = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  asio::co_spawn(io, body(), asio::detached);
  io.restart();
  while (!result && io.run_one() > 0) {
  }
  return std::move(*result);
}

// Runs until there is no further local candidate. One pump serves one direction, so a connection
// needs two.
asio::awaitable<void> pump(WebRtcTransport from, WebRtcTransport to) {
  while (auto c = co_await from.next_local_candidate()) {
    auto task = webrtc_add_remote_candidate(to, *c);
    (void)co_await std::move(task);  // a candidate the peer refuses only costs a path
  }
}

double ours(WebRtcTransports& webrtc, int messages) {
  asio::io_context io;
  auto a = run(io, webrtc.connect_webrtc("webrtc://", 30000, false));
  if (!a) return 0;
  auto b = run(io, webrtc.connect_webrtc(a->local_endpoint(), 30000, false));
  if (!b) return 0;
  // Completes the exchange: b was created from a's endpoint, and now a takes b's. A failure at any
  // step of the setup returns 0 as the rate.
  if (!run(io, webrtc_set_remote_description(*a, b->local_endpoint()))) return 0;
  // The pumps have to be queued before the waits below, because it is those waits that turn io and
  // so carry the candidates across.
  asio::co_spawn(io, pump(*a, *b), asio::detached);
  asio::co_spawn(io, pump(*b, *a), asio::detached);
  if (!run(io, a->wait_connected()) || !run(io, b->wait_connected())) return 0;
  std::vector<std::uint8_t> message(1u << 20, 0x5a);
  std::size_t received = 0;
  bool done = false;
  auto reader = [&](WebRtcTransport t) -> asio::awaitable<void> {
    for (int i = 0; i < messages; ++i) {
      auto m = co_await t.next();
      if (!m || !*m) break;
      received += (*m)->size();
    }
    // Also reached when the stream fails or ends early, so the loop below stops. The rate then
    // rests on the bytes that really arrived.
    done = true;
  };
  auto writer = [&](WebRtcTransport t) -> asio::awaitable<void> {
    for (int i = 0; i < messages; ++i) {
      auto copy = message;
      auto r = co_await t.send(std::move(copy));
      if (!r) break;
    }
  };
  // Timing starts once both sides are connected, so negotiation is not counted.
  const auto start = Clock::now();
  asio::co_spawn(io, reader(*b), asio::detached);
  asio::co_spawn(io, writer(*a), asio::detached);
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return received / secs / 1e6;
}

double raw(int messages) {
  testing::RawPeer x;
  testing::RawPeer y;
  // The channel exists before x makes its description, since webrtcbin describes a data section
  // only if there is a channel to describe. y must take that description before it makes its own.
  GstWebRTCDataChannel* ch = x.create_channel("bootstrap");
  y.set_remote(x.make(true), true);
  x.set_remote(y.make(false), false);
  std::atomic<bool> stop{false};
  // Carries candidates both ways while the main thread waits for the channels. The 10 ms waits
  // bound how long the thread takes to notice stop, about 20 ms.
  std::thread trade([&] {
    while (!stop) {
      if (auto c = x.next_candidate(10ms)) y.add_candidate(*c);
      if (auto c = y.next_candidate(10ms)) x.add_candidate(*c);
    }
  });
  if (x.wait_open(30s) == nullptr || y.wait_open(30s) == nullptr) {
    // The thread must be joined on this path too, because destroying a joinable std::thread
    // terminates the program.
    stop = true;
    trade.join();
    return 0;
  }
  std::vector<std::uint8_t> message(1u << 20, 0x5a);
  const auto start = Clock::now();
  std::thread reader([&] {
    for (int i = 0; i < messages; ++i) {
      while (true) {
        auto f = y.next_message(30s);
        // Fragments are skipped until one whose first byte marks the end of a message. A timeout
        // or an empty fragment also ends the wait for this message.
        if (!f || f->empty() || (*f)[0] == FRAG_END) break;
      }
    }
  });
  for (int i = 0; i < messages; ++i) {
    for (std::size_t k = 0; k < webrtc_fragment_count(message.size()); ++k) {
      // Holds the sender while more than 1 MiB is queued in the channel, looking again every 200
      // us, so the backlog stays bounded.
      while (x.buffered(ch) > (1u << 20))
        std::this_thread::sleep_for(200us);
      (void)x.send(ch, webrtc_fragment(message, k));  // the sender's own pacing keeps it accepted
    }
  }
  // Joined before the clock is read, so the time includes delivery and not just queuing. The trade
  // thread is stopped afterwards to keep its wait out of the figure.
  reader.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  trade.join();
  return static_cast<double>(messages) * message.size() / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 64;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--messages=", 11) == 0) messages = std::atoi(argv[i] + 11);
  WebRtcTransports webrtc(WebRtcEnvironment{
                              gst_webrtc_stack(),
                              [](std::string_view key) {
                                return key == "ice-servers" ? std::string("stun:127.0.0.1:3478")
                                                            : std::string();
                              },
                              [] { return std::vector<std::string>{"127.0.0.1"}; },
                          },
                          system_threads());
  // The two measurements run one after the other, so they do not compete for the CPU.
  const double raw_mbs = raw(messages);
  const double our_mbs = ours(webrtc, messages);
  // A raw rate of 0 means that pair never opened; the ratio is then printed as 0 instead of
  // dividing by zero.
  std::printf("raw webrtcbin pair: %.1f MB/s\nour transports:     %.1f MB/s\nratio:              %.2f\n",
              raw_mbs, our_mbs, raw_mbs > 0 ? our_mbs / raw_mbs : 0.0);
  return 0;
}
