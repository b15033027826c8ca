#include "vmk_common/net/stream.hpp"

#include <arpa/inet.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <regex>

#include "outstanding.hpp"
#include "vmk_common/net/deadline.hpp"
#include "vmk_common/net/proxy.hpp"

namespace vmk_common {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kInitialBufferSize = 8192;
// How much one read asks for while no frame has begun: a 64 KiB frame arrives in one or two reads.
constexpr std::size_t kReadChunk = 64 * 1024;
// Buffers up to this size are kept for the next frame; one huge frame does not pin its size.
constexpr std::size_t kKeptBuffer = 256 * 1024;

asio::awaitable<Result<TcpSocket>> connect_socket(TcpSocket socket, TcpEndpoint peer) {
  boost::system::error_code ec;
  co_await socket.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(error_from_asio(ec));
  co_return std::move(socket);
}

// A read's buffer, handed back with what the read gave. The read owns the buffer while it runs, so
// bytes land in it even when the receive that started it ran out of time or the stream is gone.
struct Filled {
  BytesMut buffer;
  Result<std::size_t> read;
};

// One read of at most `want` bytes straight into the room after the buffer's bytes (reserved by the
// caller).
asio::awaitable<Result<Filled>> read_op(std::shared_ptr<ByteStream> transport, BytesMut buffer,
                                        std::size_t want) {
  const auto room = buffer.spare_capacity();
  auto read = co_await transport->read(room.first(std::min(want, room.size())));
  if (read && *read > 0) buffer.commit(*read);
  co_return Filled{std::move(buffer), std::move(read)};
}

// A written buffer, handed back for the next frame.
struct Written {
  BytesMut buffer;
  Result<void> write;
};

asio::awaitable<Result<Written>> write_op(std::shared_ptr<ByteStream> transport, BytesMut bytes) {
  auto written = co_await transport->write(bytes.span());
  co_return Written{std::move(bytes), std::move(written)};
}

// Appends one frame of `payload` to `out`, sealed in place once a key is installed. The send counter
// moves even when the frame is too long to go out.
Result<void> append_frame(const BytesCodec& codec, std::optional<EncryptionState>& encryption,
                          std::span<const std::uint8_t> payload, BytesMut& out) {
  const std::size_t size = payload.size() + (encryption ? kSealedFrameOverhead : 0);
  if (auto header = bytes_codec_encode_header(codec, size, out); !header) {
    if (encryption) ++encryption->send_counter;
    return header;
  }
  const auto room = out.spare_capacity().first(size);
  if (encryption) {
    encrypt_frame_into(*encryption, payload, room);
  } else if (!payload.empty()) {
    std::memcpy(room.data(), payload.data(), payload.size());
  }
  out.commit(size);
  return {};
}

std::chrono::steady_clock::time_point send_deadline(std::uint64_t ms) {
  return ms == 0 ? std::chrono::steady_clock::time_point::max() : deadline_after(ms);
}

// Nothing for both the end of the stream and a deadline that passed; `timed_out` tells them apart.
asio::awaitable<Result<std::optional<BytesMut>>> next_until(TransportStream& stream,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            std::uint64_t timeout_ms) {
  if (auto* tcp = stream.tcp()) co_return co_await tcp->recv_until(deadline);
  if (auto* ws = stream.websocket()) co_return co_await ws->recv_until(deadline);
  // The WebRTC session keeps its deadline on its own strand, so a partly received message stays there.
  co_return co_await stream.webrtc()->next_timeout(timeout_ms);
}

bool is_bare_ipv6(std::string_view host) {
  const std::string text(host);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Framed TCP stream.

struct TcpFramedStream::Io {
  std::shared_ptr<ByteStream> transport;
  detail::Outstanding<Result<Filled>> reader;
  detail::Outstanding<Result<Written>> writer;
  BytesMut spare;  // the buffer of the last write, for the next frame
};

TcpFramedStream::TcpFramedStream(std::unique_ptr<ByteStream> transport, TcpEndpoint local_addr)
    : io_(std::make_unique<Io>()),
      local_addr_(local_addr),
      read_buf_(BytesMut::with_capacity(kInitialBufferSize)),
      write_buf_(BytesMut::with_capacity(kInitialBufferSize)) {
  io_->transport = std::move(transport);
}

TcpFramedStream::TcpFramedStream(TcpFramedStream&&) noexcept = default;
TcpFramedStream& TcpFramedStream::operator=(TcpFramedStream&& other) noexcept {
  if (this == &other) return *this;
  close();
  codec = other.codec;
  encryption = std::move(other.encryption);
  send_timeout_ms = other.send_timeout_ms;
  io_ = std::move(other.io_);
  local_addr_ = other.local_addr_;
  read_buf_ = std::move(other.read_buf_);
  write_buf_ = std::move(other.write_buf_);
  eof_seen_ = other.eof_seen_;
  error_flag_ = other.error_flag_;
  ended_ = other.ended_;
  return *this;
}

TcpFramedStream::~TcpFramedStream() {
  close();
}

void TcpFramedStream::close() {
  if (!io_ || !io_->transport) return;
  // A read or write left running holds the transport and its buffer; closing the socket ends it.
  boost::system::error_code ec;
  (void)io_->transport->tcp_socket().close(ec);  // nothing to do about a failed close
}

asio::awaitable<Result<void>> TcpFramedStream::send(std::vector<std::uint8_t> bytes) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = send_deadline(send_timeout_ms);
  if (!io_->writer.busy() && write_buf_.empty()) {
    // Nothing waits to go out: the frame is built in the buffer the last write gave back.
    BytesMut out = std::move(io_->spare);
    out.clear();
    if (auto appended = append_frame(codec, encryption, bytes, out); !appended) {
      io_->spare = std::move(out);
      co_return appended;
    }
    io_->writer.start(executor, write_op(io_->transport, std::move(out)), "TCP stream write");
  } else if (auto appended = append_frame(codec, encryption, bytes, write_buf_); !appended) {
    co_return appended;
  }
  while (true) {
    if (io_->writer.busy()) {
      if (!co_await io_->writer.wait_until(deadline)) co_return std::unexpected(elapsed_error());
      auto done = io_->writer.take();
      if (!done) co_return std::unexpected(std::move(done.error()));
      if (done->buffer.capacity() <= kKeptBuffer) io_->spare = std::move(done->buffer);
      if (!done->write) co_return std::move(done->write);
      continue;
    }
    if (write_buf_.empty()) co_return Result<void>{};
    // Frames that waited behind a write that ran out of time go out together.
    BytesMut out = std::move(write_buf_);
    write_buf_ = std::move(io_->spare);
    write_buf_.clear();
    io_->writer.start(executor, write_op(io_->transport, std::move(out)), "TCP stream write");
  }
}

asio::awaitable<Result<std::optional<BytesMut>>> TcpFramedStream::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  using R = Result<std::optional<BytesMut>>;
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    if (ended_) co_return R(std::nullopt);
    if (error_flag_) {
      error_flag_ = false;
      co_return R(std::nullopt);
    }
    if (io_->reader.busy()) {
      // The read holds read_buf_ until it completes; a read left by a receive that ran out of time is
      // taken up here.
      if (!co_await io_->reader.wait_until(deadline)) co_return R(std::nullopt);
      auto done = io_->reader.take();
      if (!done) {
        // The buffer went with the exception: nothing more can be read in order.
        ended_ = true;
        co_return std::unexpected(std::move(done.error()));
      }
      read_buf_ = std::move(done->buffer);
      if (!done->read) {
        error_flag_ = true;
        co_return std::unexpected(std::move(done->read.error()));
      }
      if (*done->read == 0) {
        if (eof_seen_) co_return R(std::nullopt);
        eof_seen_ = true;
      } else {
        eof_seen_ = false;
      }
    }

    std::optional<BytesMut> frame;
    auto decoded = bytes_codec_decode(codec, read_buf_);
    if (eof_seen_ && !(decoded && *decoded)) {
      if (decoded && read_buf_.empty() && std::holds_alternative<AwaitingHeader>(codec.decode_state)) {
        co_return R(std::nullopt);
      }
      // A header whose payload never came is a frame cut short as well. The connection is over: later
      // receives answer the end.
      ended_ = true;
      read_buf_ = BytesMut();
      co_return fail(ErrorKind::Other, "bytes remaining on stream");
    }
    if (!decoded) {
      error_flag_ = true;
      co_return std::unexpected(std::move(decoded.error()));
    }
    if (*decoded) frame = std::move(**decoded);

    if (frame) {
      // The frame keeps its block; an idle buffer lets go of a huge one.
      if (frame->size() > kKeptBuffer && read_buf_.empty()) read_buf_ = BytesMut();
      // Opened only now: a key installed after the bytes arrived still applies to them.
      if (encryption) {
        if (auto opened = decrypt_frame(*encryption, *frame); !opened)
          co_return std::unexpected(opened.error());
      }
      co_return R(std::move(frame));
    }

    // Inside a frame, read no further than its end, and never reserve more than the codec would ahead
    // of the buffered bytes.
    std::size_t want = kReadChunk;
    if (const auto* awaiting = std::get_if<AwaitingPayload>(&codec.decode_state)) {
      want = std::min(awaiting->length - read_buf_.size(), kFrameReserveLimit);
    }
    if (!read_buf_.try_reserve(want)) {
      error_flag_ = true;
      co_return fail(ErrorKind::OutOfMemory, "no memory for the receive buffer");
    }
    io_->reader.start(executor, read_op(io_->transport, std::move(read_buf_), want), "TCP stream read");
  }
}

asio::awaitable<Result<void>> tcp_send(TcpFramedStream& stream, std::vector<std::uint8_t> bytes) {
  co_return co_await stream.send(std::move(bytes));
}

asio::awaitable<Result<std::optional<BytesMut>>> tcp_recv(TcpFramedStream& stream) {
  co_return co_await stream.recv_until(std::chrono::steady_clock::time_point::max());
}

std::optional<TcpEndpoint> TransportStream::local_addr() const {
  if (const auto* tcp = std::get_if<TcpFramedStream>(&v)) return tcp->local_addr();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Connecting.

std::string with_default_port(std::string_view host, std::int32_t port) {
  static const std::regex* const ipv6 = [] {
    try {
      return new std::regex(
          R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
    } catch (const std::regex_error&) {
      return static_cast<std::regex*>(nullptr);
    }
  }();
  const std::string text(host);
  const bool matches = ipv6 != nullptr && std::regex_match(text, *ipv6);
  if (matches && text.starts_with('[')) return text;
  // Any bare IPv6 literal gets brackets: "::1" with a port appended would be no address at all.
  if (matches || is_bare_ipv6(text)) return fmt::format("[{}]:{}", text, port);
  if (text.find(':') != std::string::npos) return text;
  return fmt::format("{}:{}", text, port);
}

asio::awaitable<Result<TransportStream>> tcp_connect_timeout(TransportEnvironment env, TcpTarget target,
                                                             std::optional<TcpEndpoint> local,
                                                             std::uint64_t timeout_ms) {
  std::vector<TcpEndpoint> candidates;
  std::string display;
  if (const auto* endpoint = std::get_if<TcpEndpoint>(&target)) {
    candidates.push_back(*endpoint);
    display = endpoint->address().is_v6()
                  ? fmt::format("[{}]:{}", endpoint->address().to_string(), endpoint->port())
                  : fmt::format("{}:{}", endpoint->address().to_string(), endpoint->port());
  } else {
    display = std::get<std::string>(target);
    auto lookup = resolve_host(env.resolve, display);
    auto resolved = co_await std::move(lookup);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    candidates = std::move(*resolved);
  }
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& candidate : candidates) {
    const TcpEndpoint bind = local.value_or(unspecified_address_for(candidate));
    auto socket = new_tcp_socket(executor, bind);
    if (!socket) continue;
    auto op = connect_socket(std::move(*socket), candidate);
    auto connected = co_await with_timeout(timeout_ms, std::move(op));
    if (!connected) continue;  // the socket is closed with the failed attempt
    boost::system::error_code ec;
    (void)connected->set_option(asio::ip::tcp::no_delay(true), ec);  // small frames go out late without it
    const TcpEndpoint local_addr = connected->local_endpoint(ec);
    if (ec) co_return std::unexpected(error_from_asio(ec));
    co_return TransportStream(TcpFramedStream(make_tcp_byte_stream(std::move(*connected)), local_addr));
  }
  co_return fail(ErrorKind::Other, "Failed to connect to " + display);
}

asio::awaitable<Result<TransportStream>> connect_tcp(TransportEnvironment env, std::string target,
                                                     std::optional<TcpEndpoint> local,
                                                     std::uint64_t timeout_ms) {
  const auto settings = env.get_socks ? env.get_socks() : std::nullopt;
  if (!uses_proxy(settings)) {
    TcpTarget direct(std::move(target));
    co_return co_await tcp_connect_timeout(std::move(env), std::move(direct), local, timeout_ms);
  }
  // Calls are named before they are awaited: g++ 12 mishandles argument temporaries across co_await.
  auto parsing = proxy_from_url(settings->proxy, timeout_ms, env.resolve);
  auto client = co_await std::move(parsing);
  if (!client) co_return std::unexpected(client.error().to_error());
  if (!settings->username.empty() && !settings->password.empty()) {
    proxy_set_basic_auth(*client, settings->username, settings->password);
  }
  auto connecting = proxy_connect(std::move(*client), std::move(target), local, env.tls, env.resolve);
  auto proxied = co_await std::move(connecting);
  if (!proxied) co_return std::unexpected(std::move(proxied.error()));
  co_return TransportStream(TcpFramedStream(std::move(proxied->stream), proxied->local_addr));
}

asio::awaitable<Result<TransportStream>> connect_transport(TransportEnvironment env, std::string target,
                                                           std::uint64_t timeout_ms) {
  if (target.starts_with("webrtc://")) {
    if (env.webrtc == nullptr)
      co_return fail(ErrorKind::Other, "no WebRTC transports for a webrtc:// target");
    auto connecting = env.webrtc->connect_webrtc(std::move(target), timeout_ms, false);
    auto rtc = co_await std::move(connecting);
    if (!rtc) co_return std::unexpected(std::move(rtc.error()));
    co_return TransportStream(std::move(*rtc));
  }
  std::string url = websocket_url(target, env);
  if (url.starts_with("ws://") || url.starts_with("wss://")) {
    auto ws = co_await connect_websocket(std::move(url), timeout_ms, env.tls);
    if (!ws) co_return std::unexpected(std::move(ws.error()));
    co_return TransportStream(std::move(*ws));
  }
  co_return co_await connect_tcp(std::move(env), std::move(target), std::nullopt, timeout_ms);
}

// ---------------------------------------------------------------------------------------------------
// Frames on any variant.

asio::awaitable<Result<void>> stream_send(TransportStream& stream, protos::RendezvousMessage message) {
  auto bytes = protos::write_rendezvous_message(message);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (auto* tcp = stream.tcp()) co_return co_await tcp->send(std::move(*bytes));
  if (auto* ws = stream.websocket()) co_return co_await ws->send(std::move(*bytes));
  co_return co_await stream.webrtc()->send(std::move(*bytes));
}

asio::awaitable<Result<std::optional<BytesMut>>> stream_next(TransportStream& stream) {
  if (auto* tcp = stream.tcp()) co_return co_await tcp_recv(*tcp);
  if (auto* ws = stream.websocket()) co_return co_await websocket_recv(*ws);
  co_return co_await stream.webrtc()->next();
}

asio::awaitable<Result<std::optional<BytesMut>>> stream_next_timeout(TransportStream& stream,
                                                                     std::uint64_t timeout_ms) {
  co_return co_await next_until(stream, deadline_after(timeout_ms), timeout_ms);
}

Result<void> set_stream_key(TransportStream& stream, SecretBytes key, std::int32_t role,
                            const KeyExchangeTranscript& transcript) {
  std::optional<EncryptionState>* slot = nullptr;
  if (auto* tcp = stream.tcp()) slot = &tcp->encryption;
  if (auto* ws = stream.websocket()) slot = &ws->encryption;
  switch (transcript.version) {
    case 0:
      if (slot == nullptr) {
        // WebRTC frames are not sealed here; the stream is only marked secured.
        stream.webrtc()->set_key_exchange_done();
        return {};
      }
      if (key.size() != 32) return fail(ErrorKind::InvalidInput, "invalid symmetric key length");
      slot->reset();  // wipes the old keys
      slot->emplace(std::span<const std::uint8_t, 32>(key.data(), 32));
      return {};
    case 1: {
      if (slot == nullptr) return fail(ErrorKind::Other, "key exchange version 1 does not apply to WebRTC");
      const auto r = role == 1 ? KeyExchangeRole::Client : KeyExchangeRole::Server;
      auto state = derive_session_keys(std::move(key), r, transcript);
      if (!state) return std::unexpected(std::move(state.error()));
      *slot = std::move(*state);
      return {};
    }
    default:
      return fail(ErrorKind::Other, fmt::format("unsupported key exchange version {}", transcript.version));
  }
}

}  // namespace vmk_common
