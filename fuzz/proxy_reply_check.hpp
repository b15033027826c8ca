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

#include "memory_stream.hpp"
#include "vmk_common/net/proxy.hpp"

namespace korvane_fuzz {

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
