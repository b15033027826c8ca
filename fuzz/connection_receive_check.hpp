// The property the connection_receive fuzz target checks, shared with the test that replays its
// corpus. Input: one control byte, then the byte stream a peer sends. The control byte picks the size
// of the pieces the stream is written in (bits 0-5: 1 to 64 bytes; bit 6 multiplies by 1024) and
// whether the peer closes its end at the close (bit 7 clear) or only stops sending and the
// receiver's turns run out. The connection's read loop, fed piece by piece over a socket pair, must
// give exactly the messages an independent reading of the whole stream finds (each frame decoded on
// its own), then the end-of-stream error that matches where the stream stopped; and the heap it
// holds while a frame is incomplete grows with the bytes that have arrived, never with what a header
// announces.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipc/connection.hpp"

namespace korvane::fuzz {

// Heap bytes a receive may hold beyond twice what has arrived: the first buffer and the room the
// frame decoder makes ahead of the bytes.
inline constexpr std::size_t kReceiveHeapSlack = std::size_t{1} << 20;

// Empty when the property holds, else what broke. `heap_bytes`, when given, tells the bytes in use
// on the heap now.
inline std::string check_connection_receive(std::span<const std::uint8_t> input,
                                            const std::function<std::size_t()>& heap_bytes = {}) {
  namespace asio = boost::asio;
  if (input.empty()) return {};
  const std::size_t piece = ((input[0] & 0x3Fu) + 1u) * ((input[0] & 0x40u) ? 1024u : 1u);
  const bool closes = (input[0] & 0x80u) == 0;
  const auto stream = input.subspan(1);

  // The reference: frames read straight from the header layout, each decoded on its own.
  std::vector<std::optional<ipc::Data>> expected;
  std::size_t pos = 0;
  bool between_frames = true;
  while (pos < stream.size()) {
    const std::size_t header = (stream[pos] & 3u) + 1;
    if (stream.size() - pos < header) {
      between_frames = false;
      break;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < header; ++i)
      value |= std::uint64_t{stream[pos + i]} << (8 * i);
    const std::size_t length = static_cast<std::size_t>(value >> 2);
    if (stream.size() - pos - header < length) {
      between_frames = false;
      break;
    }
    expected.push_back(ipc::data_from_json(stream.subspan(pos + header, length)));
    pos += header + length;
  }

  asio::io_context io{1};
  ipc::UnixSocket ours(io);
  ipc::UnixSocket peer(io);
  asio::local::connect_pair(ours, peer);
  std::optional<ipc::ConnectionClient> conn;
  conn.emplace(std::move(ours));
  const std::size_t base = heap_bytes ? heap_bytes() : 0;
  std::string failure;
  bool writer_done = false;

  auto writer = [&]() -> asio::awaitable<void> {
    std::size_t written = 0;
    while (written < stream.size()) {
      const std::size_t n = std::min(piece, stream.size() - written);
      co_await asio::async_write(peer, asio::buffer(stream.data() + written, n), asio::use_awaitable);
      written += n;
      // Give the receiver its turns, then look at what it holds with a frame under way.
      for (int i = 0; i < 4; ++i)
        co_await asio::post(io, asio::use_awaitable);
      if (heap_bytes && failure.empty()) {
        const std::size_t now = heap_bytes();
        if (now > base && now - base > 2 * written + kReceiveHeapSlack) {
          failure =
              "receive holds " + std::to_string(now - base) + " heap bytes after " + std::to_string(written);
        }
      }
    }
    writer_done = true;
    if (closes) {
      boost::system::error_code ignored;
      peer.close(ignored);
    }
  };
  // Each message is compared as it comes and let go: what the test holds stays out of the heap count.
  std::size_t received = 0;
  std::optional<vmk_common::Error> ended;
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await conn->next();
      if (!r) {
        ended = r.error();
        co_return;
      }
      const std::size_t i = received++;
      if (!failure.empty()) continue;
      if (i >= expected.size()) {
        failure = "a message the stream does not hold";
      } else if (r->has_value() != expected[i].has_value() || (*r && !(**r == *expected[i]))) {
        failure = "message " + std::to_string(i) + " differs from its frame decoded on its own";
      }
    }
  };
  const auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(io, writer(), rethrow);
  asio::co_spawn(io, reader(), rethrow);
  while (!ended) {
    if (writer_done && !closes) {
      // The peer keeps its end open: the receiver reads what is there, then waits.
      while (io.poll() > 0) {
      }
      break;
    }
    if (io.run_one() == 0) break;
  }
  const bool ended_while_open = !closes && ended.has_value();
  if (!closes) {
    // Let the waiting receive end, so nothing is left suspended.
    boost::system::error_code ignored;
    peer.close(ignored);
    while (!ended && io.run_one() > 0) {
    }
  }
  if (!failure.empty()) return failure;
  if (received != expected.size()) {
    return "got " + std::to_string(received) + " messages, the stream holds " +
           std::to_string(expected.size());
  }
  if (ended_while_open) return "the receive ended though the peer kept its end open";
  if (!ended) return "no end of stream after the peer closed";
  const std::string want = between_frames ? "reset by the peer" : "bytes remaining on stream";
  if (ended->text != want) return "end of stream as \"" + ended->text + "\", not \"" + want + "\"";
  return {};
}

}  // namespace korvane::fuzz
