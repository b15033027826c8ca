// 64 KiB frames, sealed, echoed over loopback: through TcpFramedStream beside a plain Asio loop that
// seals with crypto_secretbox_easy and writes the same bytes over a raw socket, and through
// WebSocketTransport beside the TCP figure. The echo servers run on their own thread; the CPU figures
// are the client thread's (getrusage), user and system time per MB echoed.
//   build/bench/bench/transport_bench [--seconds=2] [--repetitions=3] [--only=plain|tcp|websocket]
//                                     [--frames=N]
// --frames=N ends each loop after N frames instead (for instruction counts under callgrind).
#include <sodium.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vmk_common/exception_text.hpp"
#include "vmk_common/net/stream.hpp"
#include "vmk_common/net/websocket.hpp"
#include "vmk_common/sodium.hpp"
#include "vmk_common/wire/bytes_codec.hpp"
#include "vmk_common/wire/frame_crypto.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace vmk_common;
using Clock = std::chrono::steady_clock;

namespace {

// A sealed frame is 65536 + 16 = 65552 bytes, too long for the one- and two-byte length headers,
// so it travels behind a three-byte one.
constexpr std::size_t kFrame = 64 * 1024;
// The client loops use this one key for both directions. The echo servers never need it, because
// they return the sealed bytes untouched and the client opens its own ciphertext.
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// How long one loop runs: until `seconds` pass, or for `frames` frames when that is not 0.
struct Length {
  double seconds = 2;
  std::size_t frames = 0;
};

// Ends a loop's `while`.
struct Until {
  // The deadline counts from construction, so build this right before the loop it ends. The cast
  // is needed because a duration in double seconds does not convert implicitly to the clock's
  // integer ticks.
  explicit Until(const Length& l)
      : stop(Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(l.seconds))),
        frames(l.frames) {}
  // Call it exactly once per frame, since it does the counting. With frames = 3 it returns true
  // for done = 1, 2 and 3 and false at 4. In timed mode the clock is read before a frame starts,
  // so the last frame may finish after the deadline; its bytes and its time both count.
  bool more() {
    ++done;
    return frames != 0 ? done <= frames : Clock::now() < stop;
  }
  Clock::time_point stop;
  std::size_t frames;
  std::size_t done = 0;
};

// What one timed loop achieved.
struct Figures {
  // An MB is 10^6 bytes of plaintext, counted once per round trip although it crosses the loopback
  // twice.
  double mb_per_s = 0;
  double cpu_us_per_mb = 0;  // the client thread's user + system time
};

double thread_cpu_seconds() {
  // RUSAGE_THREAD covers the calling thread alone, which keeps the echo server's work out. It must
  // therefore be called on the thread that runs the client's io_context.
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Times `loop`, which returns the bytes it moved; the clock and the CPU counters bracket the whole run.
template <class Loop>
Figures measure(Loop loop) {
  // The CPU reading is taken outside the wall clock on both sides. As an example, 1000 frames are
  // 65.536 MB; echoed in 0.5 s of wall time with 0.1 s of CPU they give 131.1 MB/s and about 1526
  // us per MB.
  const double cpu_before = thread_cpu_seconds();
  const auto start = Clock::now();
  const std::size_t bytes = loop();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double mb = static_cast<double>(bytes) / 1e6;
  return Figures{mb / wall, (thread_cpu_seconds() - cpu_before) * 1e6 / mb};
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // An optional lets T be a type without a default constructor, and also tells the loop below
  // whether the task has finished.
  std::optional<T> result;
  std::exception_ptr error;
  auto body = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { error = e; });
  // An io_context that ran out of work stays stopped, and run_one would then return 0 at once. The
  // restart lets the same context serve one call after another.
  io.restart();
  while (!result && !error && io.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Runs when an echo coroutine ends, with a null pointer after a normal return. A client that
// disconnects is such a normal end, because the echo loops take errors as codes and return.
void log_escape(std::exception_ptr e) {
  if (e) std::fprintf(stderr, "echo task ended: %s\n", vmk_common::exception_text(e).c_str());
}

// Echoes every byte as it comes.
asio::awaitable<void> tcp_echo(tcp::socket s) {
  // Frame boundaries mean nothing here: a read returns whatever has arrived, part of a frame or
  // several. The client puts its frames together again from the lengths in their headers.
  std::vector<std::uint8_t> buf(256 * 1024);
  boost::system::error_code ec;
  while (true) {
    const auto n =
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Echoes every message as a binary message.
asio::awaitable<void> ws_echo(tcp::socket s) {
  beast::websocket::stream<tcp::socket> ws(std::move(s));
  // Beast fails a read whose message exceeds this limit, so it has to admit a whole sealed frame.
  ws.read_message_max(kWebSocketMessageLimit);
  // Sends each echo as one WebSocket frame instead of splitting it by the size of the write
  // buffer.
  ws.auto_fragment(false);
  ws.binary(true);
  boost::system::error_code ec;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  while (true) {
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await ws.async_write(buf.cdata(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // async_read appends to the buffer. Without this the second echo would carry the first message
    // as well, 128 KiB of payload in place of 64, and the client would reject it.
    buf.consume(buf.size());
  }
}

// Accepts until the acceptor fails and gives each connection its own coroutine, so a new client
// need not wait for an earlier one to leave. The acceptor is held by reference and must outlive
// this coroutine.
template <class Session>
asio::awaitable<void> serve(tcp::acceptor& acceptor, Session session) {
  while (true) {
    boost::system::error_code ec;
    auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Turns off Nagle's algorithm, which could hold back the short tail of a frame until earlier
    // data is acknowledged and so distort a ping-pong measurement. The client side does the same
    // in connect.
    s.set_option(tcp::no_delay(true));
    // The session runs on the acceptor's executor, so both kinds of echo share the single server
    // thread.
    asio::co_spawn(acceptor.get_executor(), session(std::move(s)), log_escape);
  }
}

// Connects synchronously and throws on failure. Callers do this before measure, so the connection
// setup is not timed.
tcp::socket connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.set_option(tcp::no_delay(true));
  return s;
}

// The bytes start 7, 38, 69. As 31 is odd, any 256 consecutive bytes hold each value once.
std::vector<std::uint8_t> message() {
  std::vector<std::uint8_t> m(kFrame);
  for (std::size_t i = 0; i < m.size(); ++i)
    m[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return m;
}

// Puts the counter little-endian into the first 8 of the 24 bytes and leaves the rest zero: 258
// gives 2, 1, 0 and so on. Sealing and opening must use the same counter for the same frame.
std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> n{};
  for (std::size_t i = 0; i < 8; ++i)
    n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

// Plaintext bytes echoed within `length`.
Figures plain_loop(asio::io_context& io, std::uint16_t port, Length length) {
  auto body = [](tcp::socket s, Length length) -> asio::awaitable<std::size_t> {
    const auto plain = message();
    // Reserves 4 bytes for the longest possible header, though this frame size takes 3. The
    // receive buffer below has no room for a header, which is read separately, so its size is
    // exactly the length to expect.
    std::vector<std::uint8_t> out(kFrame + crypto_secretbox_MACBYTES + 4);
    std::vector<std::uint8_t> in(kFrame + crypto_secretbox_MACBYTES);
    std::vector<std::uint8_t> opened(kFrame);
    std::uint64_t send_counter = 0;
    std::uint64_t receive_counter = 0;
    std::size_t bytes = 0;
    Until until(length);
    while (until.more()) {
      // The header holds the length shifted left by two, with its own size minus one in the low
      // two bits: 65552 * 4 + 2 = 262210, sent as the bytes 0x42, 0x00, 0x04.
      const auto header = *frame_header(kFrame + crypto_secretbox_MACBYTES);
      std::memcpy(out.data(), header.bytes.data(), header.size);
      // Both counters start at 1 and advance once per round trip. The server returns frames in
      // order, so frame k is opened with the nonce that sealed it; if they drifted apart the open
      // would fail.
      const auto n = nonce(++send_counter);
      // Writes the 16-byte tag and then the ciphertext right after the header, so that one write
      // can send all 65555 bytes. The header itself is not sealed.
      crypto_secretbox_easy(out.data() + header.size, plain.data(), plain.size(), n.data(), kKey.data());
      co_await asio::async_write(
          s, asio::buffer(out.data(), header.size + kFrame + crypto_secretbox_MACBYTES), asio::use_awaitable);
      std::array<std::uint8_t, 4> h{};
      // The first byte alone tells how long the header is. Reading more at once could run into the
      // payload when the header is short.
      co_await asio::async_read(s, asio::buffer(h.data(), 1), asio::use_awaitable);
      const std::size_t header_size = (h[0] & 3u) + 1;
      if (header_size > 1)
        co_await asio::async_read(s, asio::buffer(h.data() + 1, header_size - 1), asio::use_awaitable);
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < header_size; ++i)
        v |= std::uint32_t{h[i]} << (8 * i);
      // Undoes the packing: 0x42, 0x00, 0x04 give v = 262210, and shifting right by two gives
      // 65552. The check that follows keeps the next read within step with the stream. This name
      // hides the loop's Length parameter, which until has already taken in.
      const std::size_t length = v >> 2;
      if (length != in.size()) throw std::runtime_error("plain loop: unexpected frame length");
      co_await asio::async_read(s, asio::buffer(in), asio::use_awaitable);
      const auto rn = nonce(++receive_counter);
      // The tag check is what verifies the echo; the opened text is not compared with the
      // original.
      if (crypto_secretbox_open_easy(opened.data(), in.data(), in.size(), rn.data(), kKey.data()) != 0)
        throw std::runtime_error("plain loop: open failed");
      bytes += kFrame;
    }
    co_return bytes;
  };
  auto s = connect(io, port);
  return measure([&] { return run(io, body(std::move(s), length)); });
}

// Sends one frame and takes its echo, through the transport's own send and receive.
template <class Transport>
asio::awaitable<std::size_t> echo_loop(Transport& t, Length length) {
  const auto plain = message();
  std::size_t bytes = 0;
  Until until(length);
  while (until.more()) {
    // send takes its buffer by move, so each frame needs a fresh copy. The copying falls inside
    // the measured time, and the plain loop has no counterpart to it.
    auto copy = plain;
    auto sent = co_await t.send(std::move(copy));
    if (!sent) throw std::runtime_error("send: " + sent.error().text);
    // The latest time the clock can express stands for no deadline. The result has two layers: a
    // failed outer one is an error, and an empty inner one is the end of the stream.
    auto got = co_await t.recv_until(Clock::time_point::max());
    if (!got || !*got) throw std::runtime_error(got ? "end of stream" : "receive: " + got.error().text);
    if ((*got)->size() != kFrame) throw std::runtime_error("echo of the wrong size");
    bytes += kFrame;
  }
  co_return bytes;
}

Figures framed_tcp(asio::io_context& io, std::uint16_t port, Length length) {
  auto s = connect(io, port);
  // Must be read before the socket is moved into the byte stream on the next line.
  const auto local = s.local_endpoint();
  TcpFramedStream stream(make_tcp_byte_stream(std::move(s)), local);
  // Set before the first frame, so that this loop seals all its traffic as the plain one does.
  stream.encryption.emplace(std::span<const std::uint8_t, 32>(kKey));
  return measure([&] { return run(io, echo_loop(stream, length)); });
}

Figures websocket(asio::io_context& io, std::uint16_t port, Length length) {
  // The WebSocket handshake completes here, outside the measured part.
  auto t = run(io, connect_websocket("ws://127.0.0.1:" + std::to_string(port), 5000, nullptr));
  if (!t) throw std::runtime_error("WebSocket connect: " + t.error().text);
  t->encryption.emplace(std::span<const std::uint8_t, 32>(kKey));
  return measure([&] { return run(io, echo_loop(*t, length)); });
}

// Takes a copy because it sorts. With an even count it picks the upper of the two middle values:
// 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Series {
  std::vector<Figures> runs;
  bool empty() const { return runs.empty(); }
  // Each field is sorted on its own, so the median throughput and the median CPU cost may come
  // from different runs.
  double median_of(double Figures::*field) const {
    std::vector<double> v;
    for (const auto& f : runs)
      v.push_back(f.*field);
    return median(v);
  }
  double mb_per_s() const { return median_of(&Figures::mb_per_s); }
  double cpu() const { return median_of(&Figures::cpu_us_per_mb); }
};

// Leaves the line open so that the caller can append ratios before it prints the newline.
void print_line(const char* name, const Figures& f) {
  std::printf("  %-42s %8.1f MB/s %8.1f us CPU/MB", name, f.mb_per_s, f.cpu_us_per_mb);
}

// Throughput and CPU of `f` against `base`, each with its goal.
void print_ratio(const Figures& f, const Figures& base, const char* against, double throughput_goal,
                 double cpu_goal) {
  std::printf("  %.2fx %s (goal >= %.2f), CPU %.2fx", f.mb_per_s / base.mb_per_s, against, throughput_goal,
              f.cpu_us_per_mb / base.cpu_us_per_mb);
  // A goal of 0 means there is none, as for WebSocket's CPU.
  if (cpu_goal > 0) std::printf(" (goal <= %.2f)", cpu_goal);
}

// One line per transport measured, with its ratios and their goals.
void report(const Figures* plain, const Figures* framed, const Figures* ws) {
  if (plain) {
    print_line("plain Asio loop + crypto_secretbox_easy", *plain);
    std::printf("\n");
  }
  if (framed) {
    print_line("TcpFramedStream", *framed);
    if (plain) print_ratio(*framed, *plain, "plain", 0.95, 1.10);
    std::printf("\n");
  }
  if (ws) {
    print_line("WebSocketTransport", *ws);
    if (framed) print_ratio(*ws, *framed, "TCP  ", 0.70, 0);
    std::printf("\n");
  }
}

// `series` with its medians and, when `base` was measured too, the per-run ratios against it.
void summary(const char* name, const Series& series, const Series* base, const char* against,
             double throughput_goal, double cpu_goal) {
  std::printf("  %-42s %8.1f MB/s %8.1f us CPU/MB", name, series.mb_per_s(), series.cpu());
  // Runs are paired by index, which is why the counts must match.
  if (base && !base->empty() && base->runs.size() == series.runs.size()) {
    // Ratios are taken run by run and then reduced, which differs from dividing the medians. Runs
    // of 100, 200, 150 against 100, 100, 300 give ratios 1, 2, 0.5 with median 1, while the
    // medians 150 and 100 would give 1.5.
    std::vector<double> throughput, cpu;
    for (std::size_t i = 0; i < series.runs.size(); ++i) {
      throughput.push_back(series.runs[i].mb_per_s / base->runs[i].mb_per_s);
      cpu.push_back(series.runs[i].cpu_us_per_mb / base->runs[i].cpu_us_per_mb);
    }
    // The bracketed worst run is the lowest ratio for throughput but the highest for CPU, where
    // more is worse.
    std::printf("  %.2fx [%.2f] %s (goal >= %.2f), CPU %.2fx [%.2f]", median(throughput),
                *std::min_element(throughput.begin(), throughput.end()), against, throughput_goal,
                median(cpu), *std::max_element(cpu.begin(), cpu.end()));
    if (cpu_goal > 0) std::printf(" (goal <= %.2f)", cpu_goal);
  }
  std::printf("\n");
}

// The first matching argument wins, and the "=" belongs to the prefix: "--seconds=5" drops ten
// characters and parses "5". Numbers come back as double, so callers cast counts.
double flag(int argc, char** argv, std::string_view name, double fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::stod(std::string(a.substr(prefix.size())));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const Length length{flag(argc, argv, "seconds", 2),
                      static_cast<std::size_t>(flag(argc, argv, "frames", 0))};
  const int repetitions = std::max(1, static_cast<int>(flag(argc, argv, "repetitions", 3)));
  ensure_sodium();

  asio::io_context server_io;
  // Port 0 lets the system choose a free port, which is read back below for the clients.
  tcp::acceptor tcp_acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor ws_acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Both accept loops are queued before the thread starts; otherwise run() could find no work and
  // return at once.
  asio::co_spawn(server_io, serve(tcp_acceptor, tcp_echo), log_escape);
  asio::co_spawn(server_io, serve(ws_acceptor, ws_echo), log_escape);
  std::thread server([&] { server_io.run(); });

  // The client has its own context, driven from this thread by run(), which is what lets the
  // per-thread CPU figures leave the server out.
  asio::io_context io;
  const auto tcp_port = tcp_acceptor.local_endpoint().port();
  const auto ws_port = ws_acceptor.local_endpoint().port();
  // --only=plain|tcp|websocket runs one of them, for a profiler.
  std::string only;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--only=")) only = argv[i] + 7;
  Series plain, framed, ws;
  if (length.frames != 0) {
    std::printf("64 KiB sealed frames echoed over loopback, %d runs of %zu frames\n", repetitions,
                length.frames);
  } else {
    std::printf("64 KiB sealed frames echoed over loopback, %d runs of %.1f s\n", repetitions,
                length.seconds);
  }
  // The loops alternate within a repetition, so the ratios compare measurements made close
  // together in time.
  for (int r = 0; r < repetitions; ++r) {
    if (only.empty() || only == "plain") plain.runs.push_back(plain_loop(io, tcp_port, length));
    if (only.empty() || only == "tcp") framed.runs.push_back(framed_tcp(io, tcp_port, length));
    if (only.empty() || only == "websocket") ws.runs.push_back(websocket(io, ws_port, length));
    std::printf("run %d\n", r + 1);
    report(plain.empty() ? nullptr : &plain.runs.back(), framed.empty() ? nullptr : &framed.runs.back(),
           ws.empty() ? nullptr : &ws.runs.back());
  }
  // Over all runs: each figure's median, and the ratios of the runs (each against the other loop of
  // the same run) as median and worst run.
  std::printf("over %d runs: medians; ratios of the runs as median [worst]\n", repetitions);
  if (!plain.empty()) summary("plain Asio loop + crypto_secretbox_easy", plain, nullptr, "", 0, 0);
  if (!framed.empty()) summary("TcpFramedStream", framed, &plain, "plain", 0.95, 1.10);
  if (!ws.empty()) summary("WebSocketTransport", ws, &framed, "TCP  ", 0.70, 0);

  // The accept loops would wait for clients forever; stopping the context makes run() return so
  // that the join can finish.
  server_io.stop();
  server.join();
  return 0;
}
