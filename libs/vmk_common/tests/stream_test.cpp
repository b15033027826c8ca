// Framed TCP streams and the transport dispatch over loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "asio_support.hpp"
#include "vmk_common/net/deadline.hpp"
#include "vmk_common/net/stream.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using korvane::testing::run;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text_of(const BytesMut& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An environment with no options set and no proxy. resolve is left unset, so tests that need name
// lookup under their control assign it themselves.
TransportEnvironment plain_env() {
  TransportEnvironment env;
  env.get_option = [](std::string_view) { return std::string(); };
  env.get_socks = [] { return std::optional<config::Socks5Server>(); };
  env.get_rendezvous_server = [] { return std::string("127.0.0.1:21116"); };
  return env;
}

// A listener on 127.0.0.1 whose accepted sockets the test drives by hand.
struct Listener {
  // Port 0 lets the system pick a free port, which port() then reports, so tests do not collide
  // over a fixed number.
  explicit Listener(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
  // The acceptor already listens, so a client can finish connecting before this is called; the
  // connection waits in the backlog until then.
  tcp::socket accept(asio::io_context& io) {
    // The coroutine reads this through the lambda object, so the lambda needs a name and has to
    // live until run returns.
    auto op = [this]() -> asio::awaitable<tcp::socket> {
      co_return co_await acceptor.async_accept(asio::use_awaitable);
    };
    return run(io, op());
  }
  tcp::acceptor acceptor;
};

void write_raw(tcp::socket& s, std::vector<std::uint8_t> bytes) {
  asio::write(s, asio::buffer(bytes));
}

// Throws on failure because gtest's fatal assertions cannot be used in a function that returns a
// value. The exception fails the calling test.
TransportStream connect_to(asio::io_context& io, const Listener& l, TransportEnvironment env = plain_env()) {
  auto s = run(io, connect_tcp(std::move(env), l.target(), std::nullopt, 5000));
  if (!s) throw std::runtime_error(s.error().text);
  return std::move(*s);
}

// A bare IPv6 address gains brackets before the port is added, since its own colons would
// otherwise run into it. A host that already carries a port is left as it is, and an empty host
// still gets the port.
TEST(WithDefaultPort, Table) {
  const struct {
    const char* host;
    const char* want;
  } cases[] = {
      {"fe80::1", "[fe80::1]:21116"},
      {"[fe80::1]:5000", "[fe80::1]:5000"},
      {"10.0.0.1", "10.0.0.1:21116"},
      {"relay:443", "relay:443"},
      {"::1", "[::1]:21116"},
      {"2001:db8::", "[2001:db8::]:21116"},
      {"rs.example.org", "rs.example.org:21116"},
      {"", ":21116"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_default_port(c.host, 21116), c.want) << c.host;
}

// A header holds the length shifted left by two, with the number of extra header bytes in the low
// two bits. For "hello" that is one byte, 5 << 2 = 20.
TEST(TcpStream, FramesBothWaysAndEndAfterWholeFrame) {
  asio::io_context io;
  Listener l(io);
  auto stream = connect_to(io, l);
  auto server = l.accept(io);
  ASSERT_TRUE(stream.tcp());
  EXPECT_EQ(stream.local_addr()->address().to_string(), "127.0.0.1");

  ASSERT_TRUE(run(io, tcp_send(*stream.tcp(), bytes_of("hello"))));
  std::array<std::uint8_t, 6> got{};
  asio::read(server, asio::buffer(got));
  EXPECT_EQ(got, (std::array<std::uint8_t, 6>{5 << 2, 'h', 'e', 'l', 'l', 'o'}));

  write_raw(server, {3 << 2, 'a', 'b', 'c', 0});  // a frame and an empty one
  // Closing right after a whole frame is a clean end: the two frames still come out first, and
  // then a success without a value.
  server.close();
  auto first = run(io, stream_next(stream));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(text_of(**first), "abc");
  auto empty = run(io, stream_next(stream));
  // An empty frame is a value of size 0, which differs from the missing value that marks the end.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->size(), 0u);
  auto end = run(io, stream_next(stream));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(TcpStream, CloseInsideFrameGivesBytesRemainingThenEnd) {
  for (bool header_only : {false, true}) {
    asio::io_context io;
    Listener l(io);
    auto stream = connect_to(io, l);
    auto server = l.accept(io);
    // The largest length a header can announce; the receive must not reserve it.
    std::vector<std::uint8_t> bytes{0xff, 0xff, 0xff, 0xff};
    // Ten body bytes follow the four header bytes, far short of the announced 1'073'741'823. The
    // other round closes right after the header.
    if (!header_only) bytes.resize(14, 7);
    write_raw(server, bytes);
    server.close();
    auto r = run(io, stream_next(stream));
    ASSERT_FALSE(r) << header_only;
    EXPECT_EQ(r.error().text, "bytes remaining on stream");
    // The connection is over: every later receive answers the end, not the error again.
    for (int call = 0; call < 3; ++call) {
      auto end = run(io, stream_next(stream));
      ASSERT_TRUE(end) << header_only << " call " << call << ": " << end.error().text;
      EXPECT_FALSE(*end);
    }
  }
}

TEST(TcpStream, ReceiveAfterTimeoutGetsTheFrameIntact) {
  asio::io_context io;
  Listener l(io);
  auto stream = connect_to(io, l);
  auto server = l.accept(io);
  write_raw(server, {10 << 2, '0', '1', '2'});
  // The header promises ten bytes and three have come, so this receive runs out of time. A timeout
  // is a success without a value, the same shape as the end of the stream.
  auto timed_out = run(io, stream_next_timeout(stream, 50));
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);
  write_raw(server, bytes_of("3456789"));
  // The three early bytes must have stayed with the stream. If the timed-out read had dropped
  // them, the digits would be taken for a header.
  auto frame = run(io, stream_next_timeout(stream, 10000));
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(text_of(**frame), "0123456789");

  // A receive without a time limit that its caller gives up on (an outer deadline cancels it) leaves
  // its read running as well.
  write_raw(server, {6 << 2, 'a', 'b'});
  // Here the limit lies outside the stream, so the caller gets the elapsed error instead of an
  // empty success.
  auto abandoned = run(io, with_timeout(50, stream_next(stream)));
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), elapsed_error());
  write_raw(server, bytes_of("cdef"));
  auto whole = run(io, stream_next(stream));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(text_of(**whole), "abcdef");

  // A frame already buffered comes out even with a time limit of 0.
  write_raw(server, {1 << 2, 'x', 1 << 2, 'y'});
  auto x = run(io, stream_next_timeout(stream, 10000));
  ASSERT_TRUE(x && *x);
  auto y = run(io, stream_next_timeout(stream, 0));
  ASSERT_TRUE(y && *y);
  EXPECT_EQ(text_of(**y), "y");
}

TEST(TcpStream, FakeResolverRefusedThenGoodConnectsToTheSecond) {
  asio::io_context io;
  Listener good(io);
  // Binding and then closing yields a local port that nobody listens on, so a connection to it is
  // refused at once instead of timing out.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto refused = closed.local_endpoint();
  closed.close();
  auto env = plain_env();
  std::string looked_up;
  env.resolve = [&](std::string target) -> asio::awaitable<Result<std::vector<TcpEndpoint>>> {
    looked_up = target;
    // The refused address comes first, so the test succeeds only if a failed candidate leads on to
    // the next one.
    co_return std::vector<TcpEndpoint>{refused, good.acceptor.local_endpoint()};
  };
  // Port 0 fixes the local address but leaves the port to the system.
  const TcpEndpoint local(asio::ip::make_address("127.0.0.1"), 0);
  auto s = run(io, connect_tcp(env, "relay.test:1", local, 5000));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(looked_up, "relay.test:1");
  auto server = good.accept(io);
  // Equal ports at both ends show that the accepted connection is the one the stream holds.
  EXPECT_EQ(server.remote_endpoint().port(), s->local_addr()->port());

  env.resolve = [&](std::string) -> asio::awaitable<Result<std::vector<TcpEndpoint>>> {
    co_return std::vector<TcpEndpoint>{refused};
  };
  auto none = run(io, connect_tcp(env, "relay.test:1", std::nullopt, 5000));
  ASSERT_FALSE(none);
  // When the candidates run out, the error names the target as the caller gave it, not the address
  // that was tried last.
  EXPECT_EQ(none.error().text, "Failed to connect to relay.test:1");
  // A local address of the other family fails that candidate.
  const TcpEndpoint v6(asio::ip::make_address("::1"), 0);
  auto wrong_family = run(io, tcp_connect_timeout(plain_env(), good.acceptor.local_endpoint(), v6, 5000));
  ASSERT_FALSE(wrong_family);
}

TEST(TcpStream, EncryptedFramesAndDecryptionErrorKeepsStreamReadable) {
  asio::io_context io;
  Listener l(io);
  auto stream = connect_to(io, l);
  auto server = l.accept(io);
  EncryptionState::Key key{};
  key.fill(9);
  KeyExchangeTranscript v0;
  ASSERT_TRUE(set_stream_key(stream, SecretBytes(key), 1, v0));
  // Stands for the other end. It is built from the same key and has to see the frames in the order
  // they were sent, since its counter moves with them.
  EncryptionState peer(key);

  ASSERT_TRUE(run(io, tcp_send(*stream.tcp(), bytes_of("sealed"))));
  // One header byte, 16 bytes that encryption adds and 6 bytes of text. The 22 bytes after the
  // header still fit a one-byte header, 22 << 2 = 88.
  std::array<std::uint8_t, 1 + 16 + 6> wire{};
  asio::read(server, asio::buffer(wire));
  // Decryption takes the frame without its header and leaves the plain text in the same buffer.
  BytesMut frame(std::span<const std::uint8_t>(wire).subspan(1));
  ASSERT_TRUE(decrypt_frame(peer, frame));
  EXPECT_EQ(text_of(frame), "sealed");

  BytesMut bad(std::string_view("garbage-garbage-garbage"));
  BytesMut good = encrypt_frame(peer, bytes_of("second"));
  good = encrypt_frame(peer, bytes_of("second"));  // the peer's counter moved past the bad frame's
  BytesMut out;
  // The bad bytes get a valid header, so framing accepts them and the failure comes from
  // decryption alone.
  ASSERT_TRUE(bytes_codec_encode(BytesCodec{}, bad.span(), out));
  ASSERT_TRUE(bytes_codec_encode(BytesCodec{}, good.span(), out));
  write_raw(server, {out.begin(), out.end()});
  auto failed = run(io, stream_next(stream));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "decryption error");
  // The failed frame used up one receive number and was taken out of the buffer. Both are needed
  // for the next frame to open.
  auto next = run(io, stream_next(stream));
  // error() may be read only when the Result failed; a success without a value is the end of the
  // stream.
  ASSERT_TRUE(next && *next) << (next ? "end" : next.error().text);
  EXPECT_EQ(text_of(**next), "second");
}

TEST(StreamKey, VersionsAndDispatch) {
  asio::io_context io;
  Listener l(io);
  auto stream = connect_to(io, l);
  KeyExchangeTranscript t;
  t.version = 2;
  auto r = set_stream_key(stream, SecretBytes(std::vector<std::uint8_t>(32, 1)), 1, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unsupported key exchange version 2");
  // A refused version leaves the stream without encryption rather than half set up.
  EXPECT_FALSE(stream.tcp()->encryption);
  t.version = 1;
  t.client_public_key.assign(32, 2);
  t.server_public_key.assign(32, 3);
  ASSERT_TRUE(set_stream_key(stream, SecretBytes(std::vector<std::uint8_t>(32, 1)), 1, t));
  EXPECT_EQ(stream.tcp()->encryption->split_keys, 1);
}

TEST(ConnectTransport, DispatchByTarget) {
  asio::io_context io;
  Listener l(io);
  // "allow-websocket" unset: the same text over TCP.
  auto tcp_stream = run(io, connect_transport(plain_env(), l.target(), 5000));
  ASSERT_TRUE(tcp_stream) << tcp_stream.error().text;
  EXPECT_TRUE(tcp_stream->tcp());
  // The WebRTC test is case-sensitive: this goes on to TCP, which cannot resolve it.
  auto env = plain_env();
  bool resolved = false;
  env.resolve = [&](std::string target) -> asio::awaitable<Result<std::vector<TcpEndpoint>>> {
    resolved = target == "WEBRTC://x";
    // With no addresses to try, the attempt ends in the same error as when all candidates fail.
    co_return std::vector<TcpEndpoint>{};
  };
  auto upper = run(io, connect_transport(env, "WEBRTC://x", 5000));
  ASSERT_FALSE(upper);
  EXPECT_TRUE(resolved);
  EXPECT_EQ(upper.error().text, "Failed to connect to WEBRTC://x");
}

TEST(TcpStream, SendTimeoutKeepsTheStreamWhole) {
  asio::io_context io;
  Listener l(io);
  // Held in an optional so that the test can destroy the stream, and with it the socket, before
  // the reader is done.
  std::optional<TransportStream> stream(connect_to(io, l));
  auto server = l.accept(io);
  stream->tcp()->send_timeout_ms = 20;
  // Far more than the socket buffers hold while the peer reads nothing.
  const std::vector<std::uint8_t> big(32 * 1024 * 1024, 0x5a);
  // The send gives up with part of the frame already on the wire. The remainder has to stay with
  // the stream, because the peer is still waiting for the rest of the announced length.
  auto first = run(io, tcp_send(*stream->tcp(), big));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "deadline has elapsed");
  // The next send must first push out what is left of the 32 MiB, and the test counts on 0 not
  // cutting that short.
  stream->tcp()->send_timeout_ms = 0;
  // The peer reads everything while the next send completes: both frames arrive whole, in order.
  std::vector<std::uint8_t> received;
  bool done = false;
  // Reads until an error, which here is the end of the stream once the sender is gone. It shares
  // the io_context with the send, so running the send also drains the socket.
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(1 << 16);
    boost::system::error_code ec;
    while (true) {
      const auto n =
          co_await server.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    done = true;
  };
  asio::co_spawn(io, reader(), asio::detached);
  ASSERT_TRUE(run(io, tcp_send(*stream->tcp(), bytes_of("after"))));
  stream.reset();
  // The reader refers to locals of this test and must finish before they go. A return of 0 means
  // no work is left, which ends the loop instead of hanging.
  while (!done && io.run_one() > 0) {
  }
  ASSERT_EQ(received.size(), 4 + big.size() + 1 + 5);
  // 33'554'432 << 2 with 3 in the low bits is 0x08000003. Sent lowest byte first, it starts with
  // 0x03.
  EXPECT_EQ(received[0], 0x03);  // a 4-byte header
  EXPECT_EQ(received[4 + big.size()], 5 << 2);
  EXPECT_EQ(std::string(received.end() - 5, received.end()), "after");
}

}  // namespace
}  // namespace vmk_common
