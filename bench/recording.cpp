// A lap's full-telemetry table: building and checking it for a 2-minute lap (7,200 samples) and
// for the largest lap the format allows (216,000 samples).
//
// Two paths: the "recording" operation builds the table straight from the samples; the
// completed-lap analysis first makes one channel object per sample (it needs them for the lap's
// metrics too) and builds the table from those. Besides the time, the 216,000-sample runs print
// the memory: the generated lap itself, the table's own size (what a copy of it allocates), and the
// most the first build and check added to the resident size on top of the lap.
#include "engine/recording.hpp"
#include "engine/recording_lap_fixture.hpp" // the tests' generated lap
#include "memory_stats.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/memory_resource.hpp>


#include <chrono>
#include <fstream>
#include <new>
#include <string>

namespace {

using namespace quill;

using bench::reset_peak_resident;
using bench::resident_mb;
using bench::status_mb;

// Counts the bytes handed out, to weigh a JSON value by copying it into this resource.
class CountingResource final : public boost::json::memory_resource {
public:
  std::size_t bytes = 0;

private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    bytes += n;
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t, std::size_t align) override {
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// The table's own size: what a copy of it allocates, copied one row at a time so that weighing a
// large table does not hold a second one.
double table_mb(const json::object& table) {
  CountingResource counter;
  const boost::json::storage_ptr storage(&counter);
  for (const auto& member : table) {
    const json::array* rows = member.value().if_array();
    if (member.key() != "rows" || !rows) {
      const json::value copy(member.value(), storage);
      benchmark::DoNotOptimize(copy);
      continue;
    }
    json::array list(storage);
    list.reserve(rows->size());
    for (const json::value& row : *rows) {
      const json::value copy(row, storage);
      benchmark::DoNotOptimize(copy);
    }
  }
  return static_cast<double>(counter.bytes) / 1048576.0;
}

std::vector<json::value> channels_of(const json::array& lap) {
  std::vector<json::value> channels;
  channels.reserve(lap.size());
  for (const auto& s : lap)
    channels.emplace_back(engine::recording_sample_channels(s));
  return channels;
}

// What the "recording" operation does with a lap, then the check an imported table must pass.
json::object table_from_samples(const json::array& lap) {
  return engine::recording_table_from_samples(lap);
}

// What the completed-lap analysis does: channel objects, the table built from them.
json::object table_from_channels(const json::array& lap) {
  const std::vector<json::value> channels = channels_of(lap);
  return engine::recording_packet_fields_table(lap, channels);
}

template <json::object (*Build)(const json::array&)>
void BuildAndValidate(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const double lap_mb = resident_mb();
  reset_peak_resident();
  // The first run takes all of its memory fresh from the system.
  const auto t0 = std::chrono::steady_clock::now();
  // Held as a value: the check takes a value, and handing it an object would copy the table.
  json::value table = Build(lap);
  bool accepted = engine::recording_parse_column_table(table).has_value();
  const auto t1 = std::chrono::steady_clock::now();
  const double added_mb = status_mb("VmHWM") - lap_mb;
  state.counters["first_run_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
  state.counters["lap_mb"] = lap_mb;
  state.counters["table_mb"] = table_mb(table.as_object());
  state.counters["added_peak_mb"] = added_mb;
  table = nullptr;
  for (auto _ : state) {
    const json::value t = Build(lap);
    accepted = engine::recording_parse_column_table(t).has_value() && accepted;
  }
  if (!accepted) state.SkipWithError("the built table was refused");
}

void Channels(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(channels_of(lap));
}

void BuildFromChannels(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const std::vector<json::value> channels = channels_of(lap);
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::recording_packet_fields_table(lap, channels));
}

void BuildFromSamples(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::recording_table_from_samples(lap));
}

void Validate(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const json::value table = engine::recording_table_from_samples(lap);
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::recording_parse_column_table(table));
}

void Metrics(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  const std::vector<json::value> channels = channels_of(lap);
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::recording_analysis_channels(lap, channels, 0.7));
}

void MetricsFromSamples(benchmark::State& state) {
  const json::array lap = quill::test::generated_lap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::recording_analysis_from_samples(lap, 0.7));
}

} // namespace

BENCHMARK(BuildAndValidate<table_from_samples>)
    ->Name("BuildAndValidate/op")
    ->Arg(7200)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BuildAndValidate<table_from_channels>)
    ->Name("BuildAndValidate/channels")
    ->Arg(7200)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(Channels)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildFromSamples)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildFromChannels)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(Validate)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(Metrics)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(MetricsFromSamples)->Arg(7200)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildAndValidate<table_from_samples>)
    ->Name("BuildAndValidate/op")
    ->Arg(216000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BuildAndValidate<table_from_channels>)
    ->Name("BuildAndValidate/channels")
    ->Arg(216000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(Validate)->Arg(216000)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
