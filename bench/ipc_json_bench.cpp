// Encoding and decoding of a configuration synchronisation message, beside a plain nlohmann DOM
// parse and dump of the same bytes. Prints the ratios at the end (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ipc/data.hpp"
#include "vmk_common/base64.hpp"

namespace {

using korvane::ipc::Data;

// A configuration as a long-running installation has it: 50 options and 20 trusted devices.
Data sync_config() {
  vmk_common::config::Config c;
  c.id = "1234567890";
  c.enc_id = "00" + std::string(56, 'e');
  c.password = "00" + std::string(72, 'p');
  c.salt = "Xk3aP9qLm2";
  std::vector<std::uint8_t> sk(64);
  for (std::size_t i = 0; i < sk.size(); ++i)
    sk[i] = static_cast<std::uint8_t>(i * 37 + 11);
  c.key_pair.secret_key = vmk_common::SecretBytes(sk);
  c.key_pair.public_key.assign(sk.begin() + 32, sk.end());
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs-ny.example.net", true}, {"rs-sg.example.net", true}, {"127.0.0.1:21116", false}};

  vmk_common::config::Config2 c2;
  c2.rendezvous_server = "rs-ny.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00" + std::string(40, 'u');
  // The trusted-device list is held sealed: "00" and Base64 of the sealed list of 20 devices.
  std::string devices;
  for (int i = 0; i < 20; ++i) {
    devices += "{\"hwid\":\"" + std::string(44, static_cast<char>('A' + i)) + "\",\"time\":17000000" +
               std::to_string(10 + i) + ",\"id\":\"" + std::to_string(100000000 + i) +
               "\",\"name\":\"Laptop " + std::to_string(i) + "\",\"platform\":\"Mac OS\"}";
  }
  c2.trusted_devices = "00" + vmk_common::base64_encode(std::string_view(devices));
  c2.socks = vmk_common::config::Socks5Server{"socks5://127.0.0.1:1080", "proxyuser", "proxypass"};
  for (int i = 0; i < 50; ++i) {
    c2.options["option-key-number-" + std::to_string(i)] =
        i % 3 ? "Y" : "some longer value " + std::to_string(i);
  }
  return Data::SyncConfig{{{std::move(c), std::move(c2)}}};
}

const Data& message() {
  static const Data d = sync_config();
  return d;
}
const std::string& message_json() {
  static const std::string s = korvane::ipc::data_to_json(message());
  return s;
}

void Encode(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(korvane::ipc::data_to_json(message()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_json().size()));
}
BENCHMARK(Encode);

void Decode(benchmark::State& state) {
  for (auto _ : state) {
    auto d = korvane::ipc::data_from_json(message_json());
    if (!d) state.SkipWithError("message did not decode");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_json().size()));
}
BENCHMARK(Decode);

void DomParse(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(nlohmann::json::parse(message_json()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_json().size()));
}
BENCHMARK(DomParse);

void DomDump(benchmark::State& state) {
  const auto dom = nlohmann::json::parse(message_json());
  for (auto _ : state)
    benchmark::DoNotOptimize(dom.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_json().size()));
}
BENCHMARK(DomDump);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Iteration) {
        times_.try_emplace(r.run_name.function_name, r.GetAdjustedRealTime());
      } else if (r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* label, const char* ours, const char* theirs) const {
    const auto a = times_.find(ours);
    const auto b = times_.find(theirs);
    if (a != times_.end() && b != times_.end() && b->second > 0) {
      std::printf("%-34s %.2f\n", label, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("SyncConfig message: %zu bytes\n", message_json().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio (ours / nlohmann DOM):\n");
  reporter.print_ratio("decode / DOM parse", "Decode", "DomParse");
  reporter.print_ratio("encode / DOM dump", "Encode", "DomDump");
  benchmark::Shutdown();
  return 0;
}
