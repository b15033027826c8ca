// An open connection as the transport sees it, whatever carries it: a TCP socket, a tunnel through a
// proxy, or a TLS session. Bytes read ahead of their user (a proxy reply read in one chunk with the
// first tunnel bytes) stay in the stream's buffer, and every read takes them first, so nothing is lost
// between layers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/tcp.hpp"

namespace vmk_common {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Bytes read and not consumed yet.
  std::span<const std::uint8_t> buffered() const { return buffer_; }
  void consume(std::size_t n);
  // Reads once, appending at most `max` bytes to the buffer; 0 at the end of the stream. Cancellable;
  // a cancelled read leaves the stream usable.
  boost::asio::awaitable<Result<std::size_t>> fill(std::size_t max);
  // Up to dst.size() bytes into `dst`, which is not empty: buffered bytes when there are any (without
  // reading), else one read of the connection. 0 at the end of the stream. `dst` must stay valid until
  // this completes.
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> dst);
  // Returns once every byte is written.
  boost::asio::awaitable<Result<void>> write_all(std::vector<std::uint8_t> bytes);

  // One read of the connection into `dst` (not empty), past the buffer; 0 at the end of the stream.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) = 0;
  // Returns once every byte is written; `bytes` must stay valid until then.
  virtual boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) = 0;
  // The TCP socket underneath, for its addresses.
  virtual TcpSocket& tcp_socket() = 0;

 protected:
  std::vector<std::uint8_t> buffer_;
};

std::unique_ptr<ByteStream> make_tcp_byte_stream(TcpSocket socket);

}  // namespace vmk_common
