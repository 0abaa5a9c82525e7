// A lap's full-telemetry table: channel extraction, building and checking for a 2-minute lap
// (7,200 samples) and for the largest lap the format allows (216,000 samples). Prints the time
// per lap and the memory: the process's peak resident size, the resident size of the generated
// lap alone, and what the first built table added to it.
#include "engine/recording.hpp"
#include "engine/recording_lap_fixture.hpp" // the tests' generated lap

#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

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

// What the "recording" operation and the completed-lap analysis do with a lap: channel objects,
// the table built from them, then the check an imported table must pass.
bool build_and_check(const json::array& lap) {
  const std::vector<json::value> channels = channels_of(lap);
  json::object table = engine::recording_packet_fields_table(lap, channels);
  const bool accepted = engine::recording_parse_column_table(table).has_value();
  benchmark::DoNotOptimize(table);
  return accepted;
}

void BuildAndValidate(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const double lap_mb = resident_mb();
  // The first run takes all of its memory fresh from the system.
  const auto t0 = std::chrono::steady_clock::now();
  bool accepted = build_and_check(lap);
  const auto t1 = std::chrono::steady_clock::now();
  const double first_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  for (auto _ : state)
    accepted = build_and_check(lap) && accepted;
  if (!accepted) state.SkipWithError("the built table was refused");
  state.counters["first_run_ms"] = first_ms;
  state.counters["lap_rss_mb"] = lap_mb;
  state.counters["peak_rss_mb"] = peak_resident_mb();
}

// The same once the allocator keeps freed memory instead of handing it back to the system, as a
// long-running service's heap does: what is left is the work itself, without first-touch page
// faults (costly on some virtual machines). Registered last: it changes the allocator settings.
void BuildAndValidateRetainedHeap(benchmark::State& state) {
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  BuildAndValidate(state);
}

void Channels(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(channels_of(lap));
}

void Build(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const std::vector<json::value> channels = channels_of(lap);
  const double before = resident_mb();
  double table_mb = 0.0;
  for (auto _ : state) {
    json::object table = engine::recording_packet_fields_table(lap, channels);
    if (table_mb == 0.0) table_mb = resident_mb() - before;
    benchmark::DoNotOptimize(table);
  }
  state.counters["table_mb"] = table_mb;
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
BENCHMARK(Channels)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(Build)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(Validate)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(Metrics)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildAndValidate)->Arg(216000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Build)->Arg(216000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Validate)->Arg(216000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BuildAndValidateRetainedHeap)->Arg(7200)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
