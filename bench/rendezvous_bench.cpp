// What the rendezvous reader allocates per input byte for the message shapes that cost the most once
// decoded (empty repeated entries, many unknown field numbers), beside a real relay answer. Prints, for
// each shape and input size, whether the input is accepted, the bytes allocated in total (also in MiB)
// and the peak of live bytes, each divided by the input's size.
//
// Run: cmake --preset release -B build/bench -DKORVANE_BUILD_BENCH=ON && cmake --build build/bench &&
//      build/bench/bench/rendezvous_bench
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "proto_wire.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"

namespace {
std::atomic<std::size_t> g_total{0};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_allocation(void* p) {
  const std::size_t n = malloc_usable_size(p);
  g_total.fetch_add(n, std::memory_order_relaxed);
  const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}
}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see that the deletes below pair
// with the malloc in operator new, and warns on every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

using vmk_common::test::length_delimited;
using vmk_common::test::put_varint;

// `entry` repeated until the content holds about `size` bytes.
Bytes repeated(const Bytes& entry, std::size_t size) {
  Bytes out;
  while (out.size() + entry.size() <= size)
    out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

// Varint fields 16, 17, ... with value 0, one each, until the content holds about `size` bytes.
Bytes distinct_unknown_fields(std::size_t size) {
  Bytes out;
  for (std::uint32_t number = 16; out.size() < size; ++number) {
    put_varint(out, std::uint64_t{number} << 3);
    out.push_back(0);
  }
  return out;
}

struct Shape {
  const char* name;
  Bytes (*make)(std::size_t size);
};

const Shape kShapes[] = {
    {"relay answer, empty headers",
     [](std::size_t n) {
       return length_delimited(28, repeated({0x12, 0x00}, n));
     }},
    {"nat answer, empty servers",
     [](std::size_t n) {
       return length_delimited(21, length_delimited(2, repeated({0x12, 0x00}, n)));
     }},
    {"key exchange, empty keys",
     [](std::size_t n) {
       return length_delimited(25, repeated({0x0a, 0x00}, n));
     }},
    {"member, distinct unknown fields",
     [](std::size_t n) { return length_delimited(6, distinct_unknown_fields(n)); }},
    {"empty unknown values",
     [](std::size_t n) {
       return repeated({0x0a, 0x00}, n);
     }},
    {"unknown varints",
     [](std::size_t n) {
       return repeated({0x08, 0x00}, n);
     }},
    {"relay answer, real body and headers",
     [](std::size_t n) {
       const Bytes header = length_delimited(2, [] {
         Bytes entry = length_delimited(1, Bytes{'C', 'o', 'n', 't', 'e', 'n', 't', '-', 'T', 'y', 'p', 'e'});
         const Bytes value = length_delimited(2, Bytes(16, 'a'));
         entry.insert(entry.end(), value.begin(), value.end());
         return entry;
       }());
       Bytes content = repeated(header, 4096);
       const Bytes body = length_delimited(3, Bytes(n, 'b'));
       content.insert(content.end(), body.begin(), body.end());
       return length_delimited(28, content);
     }},
};

}  // namespace

int main() {
  std::printf("%-38s %10s %9s %10s %12s %12s\n", "shape", "input", "result", "alloc MiB", "alloc/byte",
              "peak/byte");
  for (const auto& shape : kShapes) {
    for (const std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{16} << 20}) {
      const Bytes input = shape.make(size);
      const std::size_t total_before = g_total.load();
      const std::size_t live_before = g_live.load();
      g_peak.store(live_before);
      bool accepted = false;
      {
        const auto message = vmk_common::protos::parse_rendezvous_message(input);
        accepted = message.has_value();
      }
      const double total = static_cast<double>(g_total.load() - total_before);
      const double peak = static_cast<double>(g_peak.load() - live_before);
      std::printf("%-38s %10zu %9s %10.2f %12.2f %12.2f\n", shape.name, input.size(),
                  accepted ? "accepted" : "refused", total / (1024.0 * 1024.0),
                  total / static_cast<double>(input.size()), peak / static_cast<double>(input.size()));
    }
  }
}
