// The framed connection of a local IPC channel, used by both ends: one Data value as compact JSON per
// frame. Connecting, sending, and receiving with or without a deadline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/data.hpp"
#include "ipc/ipc_environment.hpp"
#include "vmk_common/config/records.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/wire/bytes_codec.hpp"

namespace korvane::ipc {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// A received frame: the decoded message, or none when the frame did not decode.
using Received = vmk_common::Result<std::optional<Data>>;

class ConnectionClient {
 public:
  explicit ConnectionClient(UnixSocket socket);
  ConnectionClient(ConnectionClient&&) noexcept = default;
  ConnectionClient& operator=(ConnectionClient&&) noexcept = default;

  // Returns once the whole frame is on the socket. `data` is encoded before this returns, so it need
  // not outlive the call.
  boost::asio::awaitable<vmk_common::Result<void>> send(const Data& data);
  // Writes a frame that encode_frame() produced.
  boost::asio::awaitable<vmk_common::Result<void>> send_encoded(
      std::shared_ptr<const vmk_common::BytesMut> frame);
  boost::asio::awaitable<Received> next();
  // Fails with "deadline has elapsed" when no complete frame arrives in time; bytes of a partial frame
  // stay buffered for the next call.
  boost::asio::awaitable<Received> next_timeout(std::uint64_t timeout_ms);

  UnixSocket& socket() { return socket_; }

  // Frames of at least kDecodeElsewhereFrom bytes are decoded on `where` from now on, so that the
  // caller's runtime keeps serving others meanwhile; with no executor, on the caller's thread.
  void decode_large_frames_on(boost::asio::any_io_executor where) { decode_on_ = std::move(where); }
  static constexpr std::size_t kDecodeElsewhereFrom = 128 * 1024;
  // The payload size of the frame the last receive decoded.
  std::size_t last_frame_size() const { return last_frame_size_; }

 private:
  boost::asio::awaitable<Received> receive(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<vmk_common::Result<void>> write_owned(
      vmk_common::Result<vmk_common::BytesMut> frame);
  // Only awaited at once by a task that owns `bytes`.
  boost::asio::awaitable<vmk_common::Result<void>> write_all(std::span<const std::uint8_t> bytes);

  UnixSocket socket_;
  vmk_common::BytesCodec codec_;
  // Allocated by the first read that needs room; holds nothing between frames.
  vmk_common::BytesMut read_buf_;
  boost::asio::any_io_executor decode_on_;
  std::size_t last_frame_size_ = 0;
};

// `data` as one frame of an IPC connection, header included.
vmk_common::Result<vmk_common::BytesMut> encode_frame(const Data& data);

// now + timeout on the monotonic clock; about 30 years ahead when the sum cannot be represented.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t timeout_ms);

// Connects to the socket at `path` within the limit.
boost::asio::awaitable<vmk_common::Result<ConnectionClient>> connect_with_timeout(std::string path,
                                                                                  std::uint64_t timeout_ms);

// The uid whose main channel root talks to: the single user running our "--server" process, else the
// console owner among several, else the console owner.
vmk_common::Result<uid_t> choose_main_channel_uid(IpcEnvironment& env);

// Connects to a channel by postfix. As root, the main channel (empty postfix) of the chosen user is
// only accepted when the peer is that user or root.
boost::asio::awaitable<vmk_common::Result<ConnectionClient>> connect(std::uint64_t timeout_ms,
                                                                     std::string postfix,
                                                                     IpcEnvironment& env);

// Adopts the console user's proxy settings and "allow-websocket" value, or answers the local ones.
boost::asio::awaitable<std::pair<std::optional<vmk_common::config::Socks5Server>, std::string>> get_socks_ws(
    IpcEnvironment& env);

// Process kind, from the process's own arguments, computed once.
bool is_server_process();
bool is_main_process();
bool is_server_process(const std::vector<std::string>& args);
bool is_main_process(const std::vector<std::string>& args);
// Asks the application object to terminate. The service has no application object on Linux, so there is
// nothing to ask.
void terminate_application();

}  // namespace korvane::ipc
