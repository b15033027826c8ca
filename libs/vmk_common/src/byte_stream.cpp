/*
 * Reads and writes a TCP socket through Boost.Asio coroutines. fill() appends received bytes to
 * the inherited buffer_, consume() drops bytes from its front, and socket errors come back as
 * Result values.
 */
#include "vmk_common/byte_stream.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vmk_common/deadline.hpp"

namespace vmk_common {
namespace {

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(TcpSocket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::size_t>> fill(std::size_t max) override {
    const std::size_t old_size = buffer_.size();
    // Grown first so the socket writes straight into the buffer. Until the read ends, the last max
    // bytes are not received data, and the buffer must not be resized.
    buffer_.resize(old_size + max);
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket_.async_read_some(boost::asio::buffer(buffer_.data() + old_size, max),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Trimmed before the error checks, so a failed read leaves no filler behind. With 10 bytes
    // held, max 4096 and 100 received, the size goes to 4106, then 110.
    buffer_.resize(old_size + n);
    if (ec == boost::asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(error_from_asio(ec));
    co_return n;
  }

  // Taking the bytes by value keeps them alive in the coroutine frame until the write ends. After
  // an error, part of them may already have been sent.
  boost::asio::awaitable<Result<void>> write_all(std::vector<std::uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes),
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

std::unique_ptr<ByteStream> make_tcp_byte_stream(TcpSocket socket) {
  return std::make_unique<TcpByteStream>(std::move(socket));
}

}  // namespace vmk_common
