#include "ipc/connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>

#include "ipc/ipc_auth.hpp"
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

constexpr std::size_t kBufferCapacity = 8192;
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

ConnectionClient::ConnectionClient(UnixSocket socket)
    : socket_(std::move(socket)),
      read_buf_(vmk_common::BytesMut::with_capacity(kBufferCapacity)),
      write_buf_(vmk_common::BytesMut::with_capacity(kBufferCapacity)) {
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
  write_buf_.clear();
  if (auto encoded = encode_into(codec_, data, write_buf_); !encoded)
    co_return std::unexpected(encoded.error());
  auto sent = co_await send_encoded(write_buf_.span());
  write_buf_.clear();
  co_return sent;
}

asio::awaitable<Result<void>> ConnectionClient::send_encoded(std::span<const std::uint8_t> frame) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(frame.data(), frame.size()),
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

asio::awaitable<Received> ConnectionClient::receive(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // What is already buffered or readable comes first, whatever the deadline.
    auto frame = vmk_common::bytes_codec_decode(codec_, read_buf_);
    if (!frame) co_return std::unexpected(frame.error());
    if (*frame) co_return data_from_json((*frame)->span());

    read_buf_.reserve(kBufferCapacity);
    const auto room = read_buf_.spare_capacity();
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
    if (!ec) {
      read_buf_.commit(n);
      continue;
    }
    if (ec == asio::error::eof) {
      const bool between_frames =
          read_buf_.empty() && std::holds_alternative<vmk_common::AwaitingHeader>(codec_.decode_state);
      if (between_frames) co_return fail(ErrorKind::ConnectionReset, "reset by the peer");
      co_return fail(ErrorKind::Other, "bytes remaining on stream");
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return std::unexpected(from_asio(ec));
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(timed_out());
    // Only readiness is awaited, never a read, so giving up at the deadline loses no bytes.
    co_await wait_ready(socket_, UnixSocket::wait_read, deadline);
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

IpcEnvironment& IpcEnvironment::global() {
  static IpcEnvironment* const env = new IpcEnvironment{&vmk_common::Context::global(),
                                                        std::make_shared<platform::LinuxProcessTable>(),
                                                        std::make_shared<platform::DeviceConsoleUser>(),
                                                        &RendezvousMediator::global(),
                                                        &server::AudioService::global(),
                                                        &ipc_auth_reject_limiter()};
  return *env;
}

Result<uid_t> choose_main_channel_uid(IpcEnvironment& env) {
  auto exe = env.context->platform.executable->current_exe();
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

asio::awaitable<Result<ConnectionClient>> connect(std::uint64_t timeout_ms, std::string_view postfix,
                                                  IpcEnvironment& env) {
  auto& paths = env.context->paths;
  const uid_t euid = env.context->platform.users->effective_uid();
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
  auto& context = *env.context;
  if (auto conn = co_await connect(1000, "", env)) {
    const Data request{Data::SocksWs{}};
    if (auto sent = co_await conn->send(request)) {
      if (auto answer = co_await conn->next_timeout(1000); answer && *answer) {
        if (const auto* reply = std::get_if<Data::SocksWs>(&(*answer)->value); reply && reply->value) {
          auto [socks, websocket] = *reply->value;
          vmk_common::config::set_socks(context, socks);
          context.config2.set_option("allow-websocket", websocket);
          co_return std::pair{socks, websocket};
        }
      }
    }
  }
  co_return std::pair{vmk_common::config::get_socks(context), context.config2.get_option("allow-websocket")};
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

}  // namespace korvane::ipc
