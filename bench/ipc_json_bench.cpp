// Encoding and decoding of a configuration synchronisation message, beside a plain nlohmann DOM
// parse and dump of the same bytes. Prints the ratios at the end (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ipc/data.hpp"
#include "sample_config.hpp"

namespace {

using korvane::ipc::Data;

// Built on first use and then shared, so all the benchmarks work on the same message.
const Data& message() {
  static const Data d = korvane::bench::long_running_sync_config();
  return d;
}
// Also gives the byte count for every benchmark's throughput, which keeps the four figures
// comparable.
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

// The DOM is built before the loop, so only the dump is timed.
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
        // Keeps the first repetition as a fallback for runs without aggregates. With times 12, 10
        // and 11, 12 is stored here and the median, 11, replaces it below.
        times_.try_emplace(r.run_name.function_name, r.GetAdjustedRealTime());
      } else if (r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The names are the bare function names used as keys above. If a filter left either benchmark
  // out, no line is printed.
  void print_ratio(const char* label, const char* ours, const char* theirs) const {
    const auto a = times_.find(ours);
    const auto b = times_.find(theirs);
    if (a != times_.end() && b != times_.end() && b->second > 0) {
      std::printf("%-34s %.2f\n", label, a->second / b->second);
    }
  }

 private:
  // Times are in each benchmark's own unit. All four keep the default, so the unit cancels in the
  // ratio.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags it recognises from argv, so whatever remains is an error and ends the
  // program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // This call also builds the message and its JSON, which keeps that cost out of the timed loops.
  std::printf("SyncConfig message: %zu bytes\n", message_json().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio (ours / nlohmann DOM):\n");
  reporter.print_ratio("decode / DOM parse", "Decode", "DomParse");
  reporter.print_ratio("encode / DOM dump", "Encode", "DomDump");
  benchmark::Shutdown();
  return 0;
}
