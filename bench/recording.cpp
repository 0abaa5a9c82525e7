// A lap's full-telemetry table: channel extraction, building and checking for a 2-minute lap
// (7,200 samples) and for the largest lap the format allows (216,000 samples). Prints the time
// per lap and the memory: the process's peak resident size and what the built table holds.
#include "engine/recording.hpp"
#include "engine/recording_lap_fixture.hpp" // the tests' generated lap

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

using namespace quill;

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_resident_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::vector<json::value> channels_of(const json::array& lap) {
  std::vector<json::value> channels;
  channels.reserve(lap.size());
  for (const auto& s : lap)
    channels.emplace_back(engine::recording_sample_channels(s));
  return channels;
}

void BuildAndValidate(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const double lap_mb = resident_mb();
  double table_mb = 0.0;
  bool accepted = true;
  for (auto _ : state) {
    const double before = resident_mb();
    const std::vector<json::value> channels = channels_of(lap);
    json::object table = engine::recording_packet_fields_table(lap, channels);
    accepted = accepted && engine::recording_parse_column_table(table).has_value();
    table_mb = resident_mb() - before;
    benchmark::DoNotOptimize(table);
  }
  if (!accepted) state.SkipWithError("the built table was refused");
  state.counters["lap_rss_mb"] = lap_mb;
  state.counters["table_mb"] = table_mb;
  state.counters["peak_rss_mb"] = peak_resident_mb();
}

void Build(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const std::vector<json::value> channels = channels_of(lap);
  for (auto _ : state) {
    json::object table = engine::recording_packet_fields_table(lap, channels);
    benchmark::DoNotOptimize(table);
  }
}

void Validate(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const json::value table = engine::recording_packet_fields_table(lap, channels_of(lap));
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::recording_parse_column_table(table));
}

void Metrics(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const std::vector<json::value> channels = channels_of(lap);
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::recording_analysis_channels(lap, channels, 0.7));
}

} // namespace

BENCHMARK(BuildAndValidate)->Arg(7200)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BuildAndValidate)->Arg(216000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Build)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(Validate)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(Metrics)->Arg(7200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
