// What receiving and decoding one large IPC frame costs in memory, counted by replacing the global
// allocation functions in this binary of its own: the peak of live heap bytes while one frame is
// read from a socket and decoded, beyond what the test itself holds, for the shapes of text that cost
// the most per byte. The JSON reader's document is held to the same kind of bound.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "asio_support.hpp"
#include "ipc/connection.hpp"
#include "vmk_common/json_reader.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void counted(void* p) {
  const std::size_t n = malloc_usable_size(p);
  const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  counted(p);
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// GCC cannot see that the deletes below pair with the malloc in operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace korvane::ipc {
namespace {

namespace asio = boost::asio;

// Peak live heap bytes above the level at the start, while `fn` runs.
template <class Fn>
std::size_t peak_during(Fn&& fn) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  fn();
  return g_peak.load() - base;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    s += piece;
  return s;
}

struct Shape {
  const char* name;
  std::string (*payload)(std::size_t size);
  bool decodes;
};

// Payloads of about `size` bytes.
const Shape kShapes[] = {
    {"top-level array of zeros", [](std::size_t n) { return "[" + repeat("0,", n / 2) + "0]"; }, false},
    {"deep nesting", [](std::size_t n) { return std::string(n / 2, '[') + std::string(n / 2, ']'); }, false},
    {"one long string",
     [](std::size_t n) { return R"({"t":"ChatMessage","c":{"text":")" + std::string(n, 'x') + "\"}}"; },
     true},
    {"long escaped string",
     [](std::size_t n) { return R"({"t":"ChatMessage","c":{"text":")" + repeat("\\n", n / 2) + "\"}}"; },
     true},
    {"large skipped member",
     [](std::size_t n) { return R"({"x":[)" + repeat("0,", n / 2) + R"(0],"t":"Close"})"; }, true},
    {"deeply nested skipped member",
     [](std::size_t n) {
       return R"({"x":)" + std::string(n / 2, '[') + std::string(n / 2, ']') + R"(,"t":"Close"})";
     },
     true},
    {"kept content before its tag",
     [](std::size_t n) { return R"({"c":[)" + repeat("0,", n / 2) + R"(0],"t":"RawMessage"})"; }, true},
    {"deep kept content",
     [](std::size_t n) {
       return R"({"c":)" + std::string(n / 2, '[') + std::string(n / 2, ']') + R"(,"t":"Close"})";
     },
     false},
    {"byte array content", [](std::size_t n) { return R"(["RawMessage",[)" + repeat("0,", n / 2) + "0]]"; },
     true},
};

class FrameMemory : public ::testing::TestWithParam<Shape> {};

// Receiving and decoding one 16 MiB frame: the frame itself, what the message holds, and a small
// multiple of the frame besides, at most three frames in all whatever the shape.
TEST_P(FrameMemory, ReceiveAndDecodeStayWithinThreeFrames) {
  const Shape& shape = GetParam();
  const std::string bytes = korvane::testing::frame(shape.payload(std::size_t{16} << 20));
  asio::io_context io{1};
  UnixSocket ours(io);
  UnixSocket peer(io);
  asio::local::connect_pair(ours, peer);
  std::optional<ConnectionClient> conn;
  conn.emplace(std::move(ours));
  const int fd = peer.native_handle();

  std::optional<Received> got;
  const std::size_t peak = peak_during([&] {
    // The writer allocates nothing; it only hands the prepared bytes to the socket.
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    });
    got.emplace(korvane::testing::run(io, conn->next()));
    writer.join();
  });
  ASSERT_TRUE(*got) << got->error().text;
  EXPECT_EQ(got->value().has_value(), shape.decodes);
  const double ratio = static_cast<double>(peak) / static_cast<double>(bytes.size());
  std::printf("%-32s peak %.2f x the frame\n", shape.name, ratio);
  EXPECT_LE(peak, 3 * bytes.size()) << shape.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, FrameMemory, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// The reader's document: with a depth limit it stops at the first container past it, so a deep
// text costs little more than its string storage; without one, nodes stay a bounded multiple of
// the text, well-formed or not.
TEST(DocumentMemory, DepthLimitStopsEarlyAndNodesStayBounded) {
  constexpr std::size_t n = std::size_t{4} << 20;
  const std::string deep = std::string(n, '[') + std::string(n, ']');
  const std::size_t limited =
      peak_during([&] { EXPECT_FALSE(vmk_common::json::Document::parse(deep, 127)); });
  EXPECT_LE(limited, deep.size() + (std::size_t{1} << 16));

  const std::string unclosed(n, '[');
  const std::size_t malformed =
      peak_during([&] { EXPECT_FALSE(vmk_common::json::Document::parse(unclosed)); });
  EXPECT_LE(malformed, 20 * unclosed.size());
}

}  // namespace
}  // namespace korvane::ipc
