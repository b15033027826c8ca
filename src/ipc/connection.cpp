#include "ipc/connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>

#include "ipc/handler.hpp"
#include "ipc/ipc_auth.hpp"
#include "ipc/ipc_workers.hpp"
#include "platform/linux/process.hpp"
#include "vmk_common/config/socks.hpp"

namespace korvane::ipc {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::fail;
using vmk_common::Result;

// The first read into an empty buffer; most requests fit.
constexpr std::size_t kBufferCapacity = 8192;
// Room made for each further read of a frame; the buffer itself grows geometrically.
constexpr std::size_t kReadChunk = 64 * 1024;
// The most one read takes, and how much one receive reads before it lets other tasks run.
constexpr std::size_t kMaxRead = 256 * 1024;
constexpr std::size_t kReadBeforeYield = 1024 * 1024;
constexpr auto kThirtyYears = std::chrono::seconds(946'080'000);
// A full listen backlog makes Linux refuse a non-blocking connect with EAGAIN; try again this often.
constexpr auto kBacklogRetry = std::chrono::milliseconds(5);

Error timed_out() {
  return Error{ErrorKind::TimedOut, "deadline has elapsed"};
}

Error from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_system_category()) return Error::from_errno(ec.value());
  return Error{ErrorKind::Other, ec.message()};
}

// Waits until `socket` is ready for `what` or the deadline passes; true when it became ready.
asio::awaitable<bool> wait_ready(UnixSocket& socket, UnixSocket::wait_type what,
                                 std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    // No deadline: no timer to race.
    boost::system::error_code wait_ec;
    co_await socket.async_wait(what, asio::redirect_error(asio::use_awaitable, wait_ec));
    co_return true;
  }
  asio::steady_timer timer(socket.get_executor(), deadline);
  boost::system::error_code wait_ec, timer_ec;
  auto result = co_await (socket.async_wait(what, asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                          timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  co_return result.index() == 0;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0'))
    args.push_back(arg);
  return args;
}

}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::uint64_t timeout_ms) {
  const auto now = std::chrono::steady_clock::now();
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  if (timeout_ms > static_cast<std::uint64_t>(max_ms.count())) return now + kThirtyYears;
  return now + std::chrono::milliseconds(timeout_ms);
}

ConnectionClient::ConnectionClient(UnixSocket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

namespace {

// Appends `data` as one frame of `codec` to `dst`.
Result<void> encode_into(const vmk_common::BytesCodec& codec, const Data& data, vmk_common::BytesMut& dst) {
  const std::string json = data_to_json(data);
  return vmk_common::bytes_codec_encode(
      codec, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), dst);
}

}  // namespace

Result<vmk_common::BytesMut> encode_frame(const Data& data) {
  vmk_common::BytesMut out;
  if (auto encoded = encode_into(vmk_common::BytesCodec{}, data, out); !encoded)
    return std::unexpected(encoded.error());
  return out;
}

asio::awaitable<Result<void>> ConnectionClient::send(const Data& data) {
  // Encoded now, before the task starts, so the task owns its bytes and `data` may go at once; the
  // frame is gone with the task, so an idle connection holds no write buffer.
  vmk_common::BytesMut frame;
  auto encoded = encode_into(codec_, data, frame);
  if (!encoded) return write_owned(std::unexpected(encoded.error()));
  return write_owned(std::move(frame));
}

asio::awaitable<Result<void>> ConnectionClient::send_encoded(
    std::shared_ptr<const vmk_common::BytesMut> frame) {
  co_return co_await write_all(frame->span());
}

asio::awaitable<Result<void>> ConnectionClient::write_owned(Result<vmk_common::BytesMut> frame) {
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await write_all(frame->span());
}

asio::awaitable<Result<void>> ConnectionClient::write_all(std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  // Most frames fit into the socket at once: sent now, the task goes on without a round through the
  // runtime's queue (and the extra poll of the socket set that the queued completion costs).
  const std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
    co_return std::unexpected(from_asio(ec));
  if (!ec && sent == bytes.size()) co_return Result<void>{};
  bytes = bytes.subspan(ec ? 0 : sent);
  ec.clear();
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return Result<void>{};
}

asio::awaitable<Received> ConnectionClient::next() {
  return receive(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<Received> ConnectionClient::next_timeout(std::uint64_t timeout_ms) {
  return receive(deadline_after(timeout_ms));
}

namespace {

// Cuts the next complete frame out of `buf`; never throws (a buffer that cannot grow is an error).
Result<std::optional<vmk_common::BytesMut>> decode_buffered(vmk_common::BytesCodec& codec,
                                                            vmk_common::BytesMut& buf) noexcept {
  try {
    return vmk_common::bytes_codec_decode(codec, buf);
  } catch (const std::exception& e) {
    return fail(ErrorKind::OutOfMemory, std::string("no room for the frame: ") + e.what());
  }
}

// The one place a received frame becomes a message.
Received decode_payload(vmk_common::BytesMut frame) {
  return data_from_json(frame.span());
}

}  // namespace

asio::awaitable<Received> ConnectionClient::receive(std::chrono::steady_clock::time_point deadline) {
  std::size_t read_since_yield = 0;
  for (;;) {
    // Buffered frames come first, whatever the deadline: a wake-up that brought several is drained
    // without touching the socket again.
    auto frame = decode_buffered(codec_, read_buf_);
    if (!frame) co_return std::unexpected(frame.error());
    if (*frame) {
      // An empty buffer gives its block back (the frame keeps what it views); the next read allocates.
      if (read_buf_.empty()) read_buf_ = vmk_common::BytesMut();
      last_frame_size_ = (*frame)->size();
      // A large frame is decoded elsewhere, so that the other tasks of this runtime run meanwhile.
      if (!decode_on_ || last_frame_size_ < kDecodeElsewhereFrom)
        co_return decode_payload(std::move(**frame));
      auto decoding = run_elsewhere(decode_on_, [&frame] { return decode_payload(std::move(**frame)); });
      co_return co_await std::move(decoding);
    }

    // A peer streaming a large frame must not hold the one-thread runtime: others run in between.
    if (read_since_yield >= kReadBeforeYield) {
      read_since_yield = 0;
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
    // Room grows with the bytes that have arrived, whatever length a header announces. Within a
    // frame the buffer never grows past the frame itself, so a frame costs its own size and, while
    // it grows, at most that again.
    std::size_t want = read_buf_.empty() ? kBufferCapacity : kReadChunk;
    std::size_t limit = static_cast<std::size_t>(-1);
    if (const auto* awaiting = std::get_if<vmk_common::AwaitingPayload>(&codec_.decode_state)) {
      limit = awaiting->length;
      want = std::min(want, awaiting->length - read_buf_.size());
    }
    if (!read_buf_.try_reserve(want, limit)) co_return fail(ErrorKind::OutOfMemory, "no room for the frame");
    const auto room = read_buf_.spare_capacity();
    const auto buffer = asio::buffer(room.data(), std::min(room.size(), kMaxRead));

    // Asio reads at once when the socket may hold bytes and otherwise waits for readiness first, so a
    // request costs one read and no failed one.
    boost::system::error_code ec;
    std::size_t n = 0;
    bool elapsed = false;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      n = co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // The read is cancelled when the deadline wins, which loses nothing: a cancelled read has taken
      // no bytes, and one that completed anyway reports what it put into the buffer.
      asio::steady_timer timer(socket_.get_executor(), deadline);
      auto group = asio::experimental::make_parallel_group(socket_.async_read_some(buffer, asio::deferred),
                                                           timer.async_wait(asio::deferred));
      auto [order, read_ec, read_n, timer_ec] =
          co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      ec = read_ec;
      n = read_n;
      elapsed = order[0] == 1;
    }
    read_buf_.commit(n);
    read_since_yield += n;
    if (n != 0) continue;
    if (elapsed && (ec == asio::error::operation_aborted || !ec)) co_return std::unexpected(timed_out());
    if (ec == asio::error::eof) {
      const bool between_frames =
          read_buf_.empty() && std::holds_alternative<vmk_common::AwaitingHeader>(codec_.decode_state);
      if (between_frames) co_return fail(ErrorKind::ConnectionReset, "reset by the peer");
      co_return fail(ErrorKind::Other, "bytes remaining on stream");
    }
    if (ec) co_return std::unexpected(from_asio(ec));
  }
}

asio::awaitable<Result<ConnectionClient>> connect_with_timeout(std::string path, std::uint64_t timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  auto executor = co_await asio::this_coro::executor;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos)
    co_return fail(ErrorKind::InvalidInput, "paths must not contain interior null bytes");
  if (path.size() >= sizeof addr.sun_path)
    co_return fail(ErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  std::copy(path.begin(), path.end(), addr.sun_path);

  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(Error::last_os_error());
    UnixSocket socket(executor, asio::local::stream_protocol(), fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      co_return ConnectionClient(std::move(socket));
    }
    const int err = errno;
    if (err == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(timed_out());
      asio::steady_timer pause(executor,
                               std::min(deadline, std::chrono::steady_clock::now() + kBacklogRetry));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (err != EINPROGRESS) co_return std::unexpected(Error::from_errno(err));
    if (!co_await wait_ready(socket, UnixSocket::wait_write, deadline))
      co_return std::unexpected(timed_out());
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
      co_return std::unexpected(Error::last_os_error());
    if (pending != 0) co_return std::unexpected(Error::from_errno(pending));
    co_return ConnectionClient(std::move(socket));
  }
}

Result<uid_t> choose_main_channel_uid(IpcEnvironment& env) {
  auto exe = env.config.executable->current_exe();
  if (!exe) return std::unexpected(exe.error());
  std::error_code ec;
  const auto own = std::filesystem::canonical(*exe, ec);
  if (ec) return fail(vmk_common::error_kind_from_errno(ec.value()), ec.message());

  std::set<uid_t> uids;
  const pid_t self = ::getpid();
  for (const auto& process : env.processes->snapshot()) {
    if (process.pid == self || process.cmdline.size() < 2 || process.cmdline[1] != "--server") continue;
    if (process.exe.empty()) continue;
    const auto path = std::filesystem::canonical(process.exe, ec);
    if (ec || path != own) continue;
    if (!process.uid) return fail(ErrorKind::Other, "Failed to read --server process uid");
    uids.insert(*process.uid);
  }
  const auto console = env.console->console_uid();
  if (uids.size() == 1) return *uids.begin();
  if (uids.size() > 1) {
    if (console && uids.contains(*console)) return *console;
    return fail(ErrorKind::Other, "Multiple --server processes found for user main IPC");
  }
  if (console) return *console;
  return fail(ErrorKind::Other, "No --server process found for user main IPC");
}

asio::awaitable<Result<ConnectionClient>> connect(std::uint64_t timeout_ms, std::string postfix,
                                                  IpcEnvironment& env) {
  auto& paths = *env.config.paths;
  const uid_t euid = env.config.users->effective_uid();
  if (euid != 0 || !postfix.empty()) {
    std::string path = paths.get_ipc_path(postfix);
    co_return co_await connect_with_timeout(std::move(path), timeout_ms);
  }

  auto chosen = choose_main_channel_uid(env);
  if (!chosen) co_return std::unexpected(chosen.error());
  std::string path = paths.get_ipc_dir(*chosen, postfix) + "/ipc" + std::string(postfix);
  auto conn = co_await connect_with_timeout(std::move(path), timeout_ms);
  if (!conn) co_return conn;
  // The directory is in /tmp, where anyone may have made it first: only the chosen user or root may answer.
  const auto peer = env.peers->peer_credentials(conn->socket().native_handle());
  if (!peer) co_return std::unexpected(peer.error());
  if (peer->uid != *chosen && peer->uid != 0) {
    co_return fail(ErrorKind::PermissionDenied, "main IPC peer uid " + std::to_string(peer->uid) +
                                                    " is neither uid " + std::to_string(*chosen) +
                                                    " nor root");
  }
  co_return conn;
}

asio::awaitable<std::pair<std::optional<vmk_common::config::Socks5Server>, std::string>> get_socks_ws(
    IpcEnvironment& env) {
  auto& stores = env.config;
  // The task is made first: a temporary argument inside the co_await expression is miscompiled.
  auto connecting = connect(1000, std::string(), env);
  if (auto conn = co_await std::move(connecting)) {
    const Data request{Data::SocksWs{}};
    if (auto sent = co_await conn->send(request)) {
      if (auto answer = co_await conn->next_timeout(1000); answer && *answer) {
        if (const auto* reply = std::get_if<Data::SocksWs>(&(*answer)->value); reply && reply->value) {
          auto [socks, websocket] = *reply->value;
          stores.proxy.set(socks);
          stores.config2->set_option("allow-websocket", websocket);
          co_return std::pair{socks, websocket};
        }
      }
    }
  }
  co_return std::pair{stores.proxy.get(), stores.config2->get_option("allow-websocket")};
}

bool is_server_process(const std::vector<std::string>& args) {
  return args.size() > 1 && args[1] == "--server";
}

bool is_main_process(const std::vector<std::string>& args) {
  return args.size() < 2 || !args[1].starts_with("--");
}

bool is_server_process() {
  static const bool value = is_server_process(own_arguments());
  return value;
}

bool is_main_process() {
  static const bool value = is_main_process(own_arguments());
  return value;
}

void terminate_application() {}

}  // namespace korvane::ipc
