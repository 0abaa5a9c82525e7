// The per-sample readers (run several times for every sample at 60 per second) and the
// completed-lap analysis of a two-minute lap.
#include "engine/recording_lap_fixture.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace quill;

// Both samples are built before the loop, so only the reader is timed; the sample with index 1
// goes first in the call.
static void BM_SampleSecondsBetween(benchmark::State& state) {
  const json::value a = test::generated_lap_sample(0);
  const json::value b = test::generated_lap_sample(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(sessions::sample_seconds_between(b, a));
}
BENCHMARK(BM_SampleSecondsBetween);

static void BM_JsonToF64Text(benchmark::State& state) {
  // The value is a JSON string, so each pass has to parse the sign, fraction and exponent of the
  // text, which stands for -12.345678.
  const json::value v("-12345.678e-3");
  for (auto _ : state)
    benchmark::DoNotOptimize(sessions::json_to_f64(v));
}
BENCHMARK(BM_JsonToF64Text);

static void BM_CompletedLap7200(benchmark::State& state) {
  const json::array lap = test::generated_lap(7200);
  // 7200 samples at 60 per second make the 120.0 s given here, so the two must change together.
  const json::value request =
      json::object{{"lap_number", 3}, {"lap_time_s", 120.0}, {"telemetry_complete", true}};
  for (auto _ : state) {
    auto reply = sessions::runs_analyze_completed_lap(lap, request);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_CompletedLap7200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
