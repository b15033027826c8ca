// Counting replacements of the global allocation functions and the frame shapes that cost the most
// per byte, for the frame memory test and benchmark. Include it in exactly one file of a binary:
// it defines the replacements.
#pragma once

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <cstdlib>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "asio_support.hpp"
#include "ipc/connection.hpp"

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

void uncounted(void* p) {
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

// The C allocation functions are counted too (the binary links with --wrap for each): buffers that
// grow with realloc() allocate through them.
extern "C" {
void* __real_malloc(std::size_t n);
void* __real_calloc(std::size_t count, std::size_t n);
void* __real_realloc(void* p, std::size_t n);
void __real_free(void* p);

void* __wrap_malloc(std::size_t n) {
  void* p = __real_malloc(n);
  if (p) counted(p);
  return p;
}

void* __wrap_calloc(std::size_t count, std::size_t n) {
  void* p = __real_calloc(count, n);
  if (p) counted(p);
  return p;
}

void* __wrap_realloc(void* p, std::size_t n) {
  if (!p) return __wrap_malloc(n);
  const std::size_t old = malloc_usable_size(p);
  void* q = __real_realloc(p, n);
  if (!q) return nullptr;
  if (q == p) {
    g_live.fetch_sub(old, std::memory_order_relaxed);
    counted(q);
  } else {
    // A block that moved may have been copied, both blocks alive at once: counted as such.
    counted(q);
    g_live.fetch_sub(old, std::memory_order_relaxed);
  }
  return q;
}

void __wrap_free(void* p) {
  if (!p) return;
  uncounted(p);
  __real_free(p);
}
}

namespace {

void* counted_alloc(std::size_t n) {
  void* p = __wrap_malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void counted_free(void* p) noexcept {
  __wrap_free(p);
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

namespace korvane::ipc::memory {

// Peak live heap bytes above the level at the start, while `fn` runs.
template <class Fn>
std::size_t peak_during(Fn&& fn) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  fn();
  return g_peak.load() - base;
}

inline std::string repeat(std::string_view piece, std::size_t times) {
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

// Names the shape in test output instead of dumping its bytes.
inline void PrintTo(const Shape& shape, std::ostream* os) {
  *os << shape.name;
}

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

struct FrameCost {
  std::size_t frame = 0;  // bytes of the frame, header included
  std::size_t peak = 0;   // peak live heap bytes while it was received and decoded
  std::optional<Received> got;
};

// Receives one frame holding `payload` from a socket pair, written by a thread that allocates
// nothing, and decodes it.
inline FrameCost receive_one(const std::string& payload) {
  namespace asio = boost::asio;
  FrameCost cost;
  const std::string bytes = korvane::testing::frame(payload);
  cost.frame = bytes.size();
  asio::io_context io{1};
  UnixSocket ours(io);
  UnixSocket peer(io);
  asio::local::connect_pair(ours, peer);
  std::optional<ConnectionClient> conn;
  conn.emplace(std::move(ours));
  const int fd = peer.native_handle();
  cost.peak = peak_during([&] {
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    });
    cost.got.emplace(korvane::testing::run(io, conn->next()));
    writer.join();
  });
  return cost;
}

}  // namespace korvane::ipc::memory
