// Runs coroutines to completion on a fresh current-thread runtime, for tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <span>
#include <string>
#include <string_view>

#include <optional>
#include <utility>
#include "vmk_common/wire/bytes_codec.hpp"

namespace korvane::testing {

// One frame holding `payload`, as the IPC channel carries it.
inline std::string frame(std::string_view payload) {
  vmk_common::BytesMut out;
  // Fails only from 1 GiB on, far beyond any test payload.
  (void)vmk_common::bytes_codec_encode(
      vmk_common::BytesCodec{},
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// On a runtime of its own, which is gone afterwards: only for results that hold no I/O objects.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io(1);
  return run(io, std::move(task));
}

}  // namespace korvane::testing
