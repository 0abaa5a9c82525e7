// Track recognition costs: inferring the track from one lap of the longest built-in layout
// against the whole signature table, and projecting one sample onto a reference path.
#include "timing/inference.hpp"
#include "timing/tracks.hpp"
#include "timing/tracks_laps.hpp"  // from native/tests

#include <benchmark/benchmark.h>

namespace {

using namespace quill;

const json::value& longest_record() {
  const json::value* best = nullptr;
  for (const json::value& row : timing::track_signature_rows())
    if (!best || timing::track_number(json::get(row, "length_m")) >
                     timing::track_number(json::get(*best, "length_m")))
      best = &row;
  return *best;
}

// One lap at about 250 km/h sampled 60 times a second: a sample every 1.16 m.
void BM_InferenceLongestLap(benchmark::State& state) {
  const auto lap = timing::testing::drive_lap(longest_record(), false, 1.16);
  const double length = timing::inference_trace_length(lap);
  for (auto _ : state) {
    auto m = timing::inference_match_trace(lap, length, 0.72);
    benchmark::DoNotOptimize(m);
  }
  state.counters["samples"] = static_cast<double>(lap.size());
}
BENCHMARK(BM_InferenceLongestLap)->Unit(benchmark::kMillisecond);

void BM_ProjectSample(benchmark::State& state) {
  const json::value& record = longest_record();
  const json::value reference = timing::track_reference_from_path(record);
  const auto lap = timing::testing::drive_lap(record, false, 37.0);
  std::size_t i = 0;
  for (auto _ : state) {
    const json::value& s = lap[i++ % lap.size()];
    auto ratio = timing::track_path_project(reference, s.at("pos_x").as_double(),
                                            s.at("pos_z").as_double());
    benchmark::DoNotOptimize(ratio);
  }
  state.counters["points"] = static_cast<double>(json::get_array(reference, "points")->size());
}
BENCHMARK(BM_ProjectSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
