// The lap digest of a 2-minute lap (7,200 rows) and of the largest lap the format allows (216,000
// rows), its full telemetry built from the tests' generated lap. The digest sanitises the lap and
// writes the text of all of it, members sorted, into the hash; besides the time, the runs print
// the size of the text hashed and the most the first digest added to the resident size on top of
// the lap. The time is why callers compute a lap's digest once and keep it.
#include "engine/recording.hpp"
#include "engine/recording_lap_fixture.hpp" // the tests' generated lap
#include "memory_stats.hpp"
#include "recording/record_identity.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace quill;

// A stored lap row with the generated lap's table as its full telemetry.
json::value lap_row(std::size_t rows) {
  const json::array samples = quill::test::generated_lap(rows);
  json::object lap;
  lap["lap_number"] = 3;
  lap["lap_time_s"] = static_cast<double>(rows) / 60.0;
  lap["sample_count"] = static_cast<std::int64_t>(rows);
  lap["is_partial"] = false;
  lap["sectors"] = json::array{30.125, 31.5, static_cast<double>(rows) / 60.0 - 61.625};
  lap["is_reference"] = true;
  lap["full_telemetry"] = engine::recording_table_from_samples(samples);
  return lap;
}

void LapDigest(benchmark::State& state) {
  const json::value lap = lap_row(static_cast<std::size_t>(state.range(0)));
  // The generated samples are gone; without this the digest would reuse their pages unseen.
  bench::release_free_memory();
  const double lap_mb = bench::resident_mb();
  state.counters["lap_mb"] = lap_mb;
  state.counters["columns"] =
      static_cast<double>(lap.at("full_telemetry").at("columns").as_array().size());
  bench::reset_peak_resident();
  const auto t0 = std::chrono::steady_clock::now();
  core::Sha256 first = recording::record_lap_digest(lap);
  const auto t1 = std::chrono::steady_clock::now();
  state.counters["added_peak_mb"] = bench::status_mb("VmHWM") - lap_mb;
  state.counters["first_run_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
  // About the size of the text hashed: the lap's own compact text, full telemetry included.
  state.counters["text_mb"] = static_cast<double>(json::write_compact(lap).size()) / 1048576.0;
  bool stable = true;
  for (auto _ : state)
    stable = recording::record_lap_digest(lap) == first && stable;
  if (!stable) state.SkipWithError("the digest of one lap changed between runs");
}

} // namespace

BENCHMARK(LapDigest)->Arg(7200)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LapDigest)->Arg(216000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
