/*
 * Provides a byte stream over a TCP socket with a read-ahead buffer in the base class. fill
 * appends socket data to the buffer, consume drops bytes from its front, and read serves what is
 * left there before it goes back to the socket.
 */
#include "vmk_common/net/byte_stream.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

#include "vmk_common/net/deadline.hpp"

namespace vmk_common {
namespace {

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(TcpSocket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) override {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket_.async_read_some(boost::asio::buffer(dst.data(), dst.size()),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The peer's orderly close is reported as a read of 0 bytes, not as an error.
    if (ec == boost::asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(error_from_asio(ec));
    co_return n;
  }

  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    // async_write continues after partial writes, so success means that all bytes were handed to
    // the socket.
    co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error_from_asio(ec));
    co_return Result<void>{};
  }

  TcpSocket& tcp_socket() override { return socket_; }

 private:
  TcpSocket socket_;
};

}  // namespace

void ByteStream::consume(std::size_t n) {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(std::min(n, buffer_.size())));
}

boost::asio::awaitable<Result<std::size_t>> ByteStream::fill(std::size_t max) {
  const std::size_t old_size = buffer_.size();
  // Grows the buffer so that the read can land in it directly, then trims it to what arrived;
  // after an error the old content remains. The buffer must not change while the read is pending,
  // since the span points into it.
  buffer_.resize(old_size + max);
  auto n = co_await read_some(std::span(buffer_).subspan(old_size));
  buffer_.resize(old_size + (n ? *n : 0));
  co_return n;
}

boost::asio::awaitable<Result<std::size_t>> ByteStream::read(std::span<std::uint8_t> dst) {
  if (buffer_.empty()) co_return co_await read_some(dst);
  // Returns buffered bytes without waiting for more, so a read may come back shorter than dst.
  const std::size_t n = std::min(dst.size(), buffer_.size());
  std::memcpy(dst.data(), buffer_.data(), n);
  consume(n);
  if (buffer_.empty()) buffer_.shrink_to_fit();  // only a handshake's leftovers ever sit here
  co_return n;
}

// Taking the vector by value keeps the bytes alive in the coroutine frame until the write has
// finished.
boost::asio::awaitable<Result<void>> ByteStream::write_all(std::vector<std::uint8_t> bytes) {
  co_return co_await write(bytes);
}

std::unique_ptr<ByteStream> make_tcp_byte_stream(TcpSocket socket) {
  return std::make_unique<TcpByteStream>(std::move(socket));
}

}  // namespace vmk_common
