// One store of the secondary record that changes it, as a configuration push makes it: 100 000 short
// options, and one option whose value is 16 MiB. Each store seals the PIN and the proxy password against
// the file's sealed texts, writes a temporary file, syncs it and renames it into place.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "vmk_common/testing/test_context.hpp"

namespace {

using vmk_common::config::Config2;
using vmk_common::config::Socks5Server;

// A context whose record holds `options`, a PIN and a proxy, already stored once.
void prepare(vmk_common::testing::TestContext& t, vmk_common::config::OptionMap options) {
  t->config2.write([&](Config2& c) {
    c.options = std::move(options);
    c.unlock_pin = "1234";
    c.socks = Socks5Server{"host:1080", "user", "pass"};
    t->config2.store_config2(c);
  });
}

// Each iteration flips one value, so every store writes a record that differs from the file's.
void store_flipping(benchmark::State& state, vmk_common::testing::TestContext& t, const std::string& key) {
  std::size_t file_bytes = 0;
  for (auto _ : state) {
    t->config2.write([&](Config2& c) {
      auto& value = c.options[key];
      value.back() = value.back() == 'a' ? 'b' : 'a';
      t->config2.store_config2(c);
    });
  }
  file_bytes = std::filesystem::file_size(t->paths.get_config_file_path("2"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  state.counters["file_MiB"] = static_cast<double>(file_bytes) / (1 << 20);
}

void Store100kOptions(benchmark::State& state) {
  vmk_common::testing::TestContext t;
  vmk_common::config::OptionMap options;
  char key[32], value[32];
  for (std::size_t i = 0; i < 100'000; ++i) {
    std::snprintf(key, sizeof key, "bench-option-%07zu", i);
    std::snprintf(value, sizeof value, "value-%07zu", i);
    options[key] = value;
  }
  prepare(t, std::move(options));
  store_flipping(state, t, "bench-option-0050000");
}
BENCHMARK(Store100kOptions)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void Store16MiBValue(benchmark::State& state) {
  vmk_common::testing::TestContext t;
  prepare(t, {{"big", std::string(16u << 20, 'x')}});
  store_flipping(state, t, "big");
}
BENCHMARK(Store16MiBValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
