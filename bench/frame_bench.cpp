// Throughput of the framed, encrypted path (seal + frame, and deframe + open) beside raw secretbox on
// the same payload sizes, with the allocations each frame costs.
//
// Run: cmake --preset release -DKORVANE_BUILD_BENCH=ON && cmake --build --preset release &&
//      build/release/bench/frame_bench
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "vmk_common/sodium.hpp"
#include "vmk_common/wire/bytes_codec.hpp"
#include "vmk_common/wire/frame_crypto.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see that the deletes below pair
// with the malloc in operator new, and warns on every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using vmk_common::BytesCodec;
using vmk_common::BytesMut;
using vmk_common::EncryptionState;

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return k;
}();

std::array<std::uint8_t, 24> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, 24> n{};
  for (int i = 0; i < 8; ++i)
    n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

void set_counters(benchmark::State& state, std::size_t size, std::size_t allocations) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_RawSeal(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload(size, 0x5a);
  std::vector<std::uint8_t> out(size + crypto_secretbox_MACBYTES);
  std::uint64_t counter = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    const auto nonce = nonce_for(++counter);
    crypto_secretbox_easy(out.data(), payload.data(), size, nonce.data(), kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, size, g_allocations.load() - before);
}

void BM_FramedSeal(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload(size, 0x5a);
  EncryptionState crypto(kKey);
  BytesCodec codec;
  BytesMut tx;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    BytesMut sealed = vmk_common::encrypt_frame(crypto, payload);
    if (!vmk_common::bytes_codec_encode(codec, sealed.span(), tx)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(tx.data());
    tx.clear();  // written out to the socket
  }
  set_counters(state, size, g_allocations.load() - before);
}

void BM_RawOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload(size, 0x5a);
  std::vector<std::uint8_t> sealed(size + crypto_secretbox_MACBYTES);
  const auto nonce = nonce_for(1);
  crypto_secretbox_easy(sealed.data(), payload.data(), size, nonce.data(), kKey.data());
  std::vector<std::uint8_t> out(size);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    if (crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce.data(), kKey.data()) !=
        0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, size, g_allocations.load() - before);
}

void BM_FramedOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload(size, 0x5a);
  // One sealed frame on the wire, opened again and again with the receive counter put back.
  EncryptionState sender(kKey);
  BytesMut sealed = vmk_common::encrypt_frame(sender, payload);
  BytesCodec codec;
  BytesMut wire;
  if (!vmk_common::bytes_codec_encode(codec, sealed.span(), wire)) state.SkipWithError("encode failed");
  EncryptionState receiver(kKey);
  BytesMut rx;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    rx.extend(wire.span());  // stands for the socket read
    auto frame = vmk_common::bytes_codec_decode(codec, rx);
    if (!frame || !*frame) {
      state.SkipWithError("no frame");
      break;
    }
    receiver.receive_counter = 0;
    if (!vmk_common::decrypt_frame(receiver, **frame)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize((*frame)->data());
  }
  set_counters(state, size, g_allocations.load() - before);
}

BENCHMARK(BM_RawSeal)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FramedSeal)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RawOpen)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FramedOpen)->Arg(64)->Arg(1024)->Arg(64 * 1024);

// Prints the console table, then framed throughput as a share of raw secretbox per size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // The fastest repetition is the one least disturbed by the rest of the machine.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto [it, added] = times_.emplace(run.run_name.str(), run.GetAdjustedRealTime());
      if (!added) it->second = std::min(it->second, run.GetAdjustedRealTime());
    }
  }

  void print_ratios() const {
    std::printf("\nframed throughput / raw secretbox throughput\n");
    for (const char* op : {"Seal", "Open"}) {
      for (const char* size : {"64", "1024", "65536"}) {
        const auto raw = times_.find(std::string("BM_Raw") + op + "/" + size);
        const auto framed = times_.find(std::string("BM_Framed") + op + "/" + size);
        if (raw == times_.end() || framed == times_.end()) continue;
        std::printf("  %-4s %6s B: %.3f\n", op, size, raw->second / framed->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  vmk_common::ensure_sodium();
  // Interleaved repetitions, ranked by the fastest, keep a busy machine from favouring one side of a
  // ratio. Flags given on the command line come later and win.
  std::vector<char*> args = {argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=12", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_min_time=0.1"};
  for (auto& d : defaults)
    args.push_back(d.data());
  for (int i = 1; i < argc; ++i)
    args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
