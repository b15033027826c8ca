// A byte stream for fuzz targets and their corpus tests: it answers with fixed bytes, a few at a time,
// then ends, and records what the code under test wrote and how much it asked for.
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vmk_common/net/byte_stream.hpp"

namespace korvane_fuzz {

// What a MemoryStream did; outlives the stream, which the reader may drop on failure.
struct MemoryStreamLog {
  std::size_t served = 0;
  std::size_t max_buffered = 0;  // the stream's own buffer, as fill() sized it
  std::size_t largest_read = 0;  // the most one read asked for
  std::string written;
};

class MemoryStream final : public vmk_common::ByteStream {
 public:
  MemoryStream(boost::asio::io_context& io, std::string reply, std::shared_ptr<MemoryStreamLog> log,
               std::size_t chunk = 7)
      : socket_(io), reply_(std::move(reply)), log_(std::move(log)), chunk_(chunk) {}

  boost::asio::awaitable<vmk_common::Result<std::size_t>> read_some(std::span<std::uint8_t> dst) override {
    const std::size_t n = std::min({dst.size(), chunk_, reply_.size() - log_->served});
    std::copy_n(reply_.begin() + static_cast<std::ptrdiff_t>(log_->served), n, dst.begin());
    log_->served += n;
    // The room asked for counts, not only the bytes given.
    log_->max_buffered = std::max(log_->max_buffered, buffered().size());
    log_->largest_read = std::max(log_->largest_read, dst.size());
    co_return n;
  }
  boost::asio::awaitable<vmk_common::Result<void>> write(std::span<const std::uint8_t> bytes) override {
    log_->written.append(bytes.begin(), bytes.end());
    co_return vmk_common::Result<void>{};
  }
  vmk_common::TcpSocket& tcp_socket() override { return socket_; }

 private:
  vmk_common::TcpSocket socket_;
  std::string reply_;
  std::shared_ptr<MemoryStreamLog> log_;
  std::size_t chunk_;
};

}  // namespace korvane_fuzz
