// Properties of the proxy reply readers, for the fuzz targets and their seed corpora: a reader given
// any bytes as the proxy's answer finishes, keeps its buffer bounded, and hands every byte after the
// reply to the tunnel.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/byte_stream.hpp"
#include "vmk_common/proxy.hpp"

namespace korvane_fuzz {

// A byte stream that answers with fixed bytes, a few at a time, then ends; it records what was written.
// What a MemoryStream did; outlives the stream, which the reader may drop on failure.
struct MemoryStreamLog {
  std::size_t served = 0;
  std::size_t max_buffered = 0;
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
    // The buffer as fill() sized it: the room asked for counts, not only the bytes given.
    log_->max_buffered = std::max(log_->max_buffered, buffered().size());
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

template <class Task>
inline void run_to_end(boost::asio::io_context& io, Task task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

inline vmk_common::TargetAddress domain_target() {
  return vmk_common::TargetAddress{std::nullopt, "target.example", 443};
}

// Empty when the property holds, else what broke.
inline std::string check_connect_reply(std::string_view reply) {
  const auto head = vmk_common::parse_connect_reply_head(reply);
  if (head && *head && **head > 999) return "status code out of range";
  boost::asio::io_context io;
  auto raw = std::make_shared<MemoryStreamLog>();
  auto stream = std::make_unique<MemoryStream>(io, std::string(reply), raw);
  std::string failure;
  bool done = false;
  run_to_end(io, [&, stream = std::move(stream)]() mutable -> boost::asio::awaitable<void> {
    vmk_common::ProxyClient client{vmk_common::HttpProxy{"proxy:3128", std::nullopt}, 1000};
    auto target = domain_target();  // named: no temporaries inside co_await (g++ 12)
    auto op = vmk_common::http_connect_tunnel(std::move(stream), std::move(target), client);
    auto result = co_await std::move(op);
    done = true;
    if (raw->max_buffered > vmk_common::kMaxConnectReplyHead + 1)
      failure = "the reply buffer grew past its limit";
    if (result) {
      // What is left must be exactly the bytes after the reply's empty line.
      const auto end = reply.find("\r\n\r\n");
      const auto left = (*result)->buffered();
      if (end == std::string_view::npos || raw->served - left.size() != end + 4)
        failure = "tunnel bytes lost";
    }
  }());
  if (!done) return "the reader did not finish";
  return failure;
}

inline std::string check_socks5_reply(std::string_view reply) {
  boost::asio::io_context io;
  auto raw = std::make_shared<MemoryStreamLog>();
  auto stream = std::make_unique<MemoryStream>(io, std::string(reply), raw, 3);
  std::string failure;
  bool done = false;
  run_to_end(io, [&, stream = std::move(stream)]() mutable -> boost::asio::awaitable<void> {
    auto target = domain_target();
    std::optional<vmk_common::ProxyAuth> auth = vmk_common::ProxyAuth{"user", "secret"};
    auto op = vmk_common::socks5_connect(std::move(stream), std::move(target), std::move(auth));
    auto result = co_await std::move(op);
    done = true;
    if (raw->max_buffered > 262) failure = "the reply buffer grew past one reply";
    if (result && raw->served - (*result)->buffered().size() > reply.size())
      failure = "consumed more than served";
  }());
  if (!done) return "the reader did not finish";
  return failure;
}

}  // namespace korvane_fuzz
