// Per-sample cost of the live delta with 5, 60 and 200 completed laps in the session: the laps'
// candidate entries and trace digests are kept between samples, so the cost should not grow.
#include "engine/coordinator.hpp"

#include "engine/coordinator_test_laps.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace quill;

void BM_LiveDelta(benchmark::State& bench) {
  const auto laps = static_cast<std::int64_t>(bench.range(0));
  engine::EngineState state = engine::engine_default_state();
  json::object rows;
  rows["s1"] = json::object{{"session_id", "s1"}, {"laps", json::array()}};
  json::object& rt = state.runtime.as_object();
  rt["ignore_first_lap_completion"] = false;
  rt["race_state"] = "running";
  auto lap_samples = test::circle_lap(1);
  for (std::int64_t lap = 1; lap <= laps; ++lap)
    (void)engine::coordinator_complete_lap(state, rows, "s1", lap, 30.0 + 0.01 * lap,
                                           json::array{10.0, 10.0, 10.0 + 0.01 * lap},
                                           lap_samples, nullptr);
  // One lap of samples made up front, so the loop times the live delta alone.
  std::vector<json::value> samples;
  for (std::size_t k = 0; k < 1800; ++k)
    samples.push_back(test::circle_sample(60 * 30 * static_cast<std::size_t>(laps) + k));
  std::size_t i = 0;
  for (auto _ : bench) {
    rt["current_lap_time_s"] = static_cast<double>(i % 1800) / 60.0;
    auto views = engine::coordinator_update_live_delta(state, rows, samples[i % 1800]);
    benchmark::DoNotOptimize(views);
    ++i;
  }
}
BENCHMARK(BM_LiveDelta)->Arg(5)->Arg(60)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
