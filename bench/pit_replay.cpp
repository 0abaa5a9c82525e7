// Per-sample cost of the pit-stop detector ("pit_update", as the live step calls it once per
// datagram, about 60 a second) and of the replay observer ("replay_observe", once per replay
// datagram), each on a realistic section carried from step to step.
#include "engine/coordinator.hpp"
#include "live/pit.hpp"
#include "live/replay.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

namespace {

using namespace quill;
using json::object;
using json::value;

// Sample `i` of a drive at 60 samples a second round a circle, 600 samples (10 s) to a lap. A
// radius of 44.2 m makes a lap about 277.7 m, which matches the constant 100 km/h.
value sample(std::int64_t i, bool replay) {
  char stamp[64];
  // i = 3725 gives 12:01:02.083330: 3725 / 3600 = 1 minute, 62 % 60 = 2 seconds, 5 * 16,666
  // microseconds. The largest fraction, 59 * 16,666 = 983,294, still fits the six digits.
  std::snprintf(stamp, sizeof stamp, "2026-03-01T12:%02d:%02d.%06dZ",
                static_cast<int>(i / 3600 % 60), static_cast<int>(i / 60 % 60),
                static_cast<int>(i % 60 * 16'666));
  double angle = 2 * 3.14159265358979 * static_cast<double>(i % 600) / 600.0;
  object extras;
  extras["on_track"] = !replay;
  extras["loading"] = false;
  extras["paused"] = false;
  extras["raw_lap_number"] = 1 + i / 600;
  extras["packet_id"] = 1000 + i;
  extras["car_id"] = 7;
  extras["fuel_level"] = 40.0;
  extras["fuel_capacity"] = 100.0;
  for (const char* key : {"tyre_temp_fl", "tyre_temp_fr", "tyre_temp_rl", "tyre_temp_rr"})
    extras[key] = 80.0;
  object s;
  s["timestamp"] = stamp;
  s["session_id"] = "s1";
  // Laps count from 1: i = 599 is still lap 1, i = 600 begins lap 2. The raw number in the extras
  // follows the same rule.
  s["lap_number"] = 1 + i / 600;
  s["speed_kph"] = 100.0;
  s["rpm"] = 6000.0;
  s["throttle"] = 80.0;
  s["brake"] = 0.0;
  s["steering"] = 0.1;
  s["pos_x"] = 44.2 * std::cos(angle);
  s["pos_y"] = 0.0;
  s["pos_z"] = 44.2 * std::sin(angle);
  s["extras"] = std::move(extras);
  return s;
}

void PitUpdateStep(benchmark::State& state) {
  object request;
  request["state"] = engine::engine_default_section("pit");
  std::int64_t i = 0;
  for (auto _ : state) {
    // Building the sample is inside the timed loop and counts in the figure. The index wraps after
    // 3,600 samples, so stamps and laps start over after one minute and six laps.
    request["sample"] = sample(i++ % 3600, false);
    auto answer = live::pit_dispatch(request);
    // The returned section goes into the next request, so each step continues from the one before.
    request["state"] = std::move(answer->as_object()["state"]);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(PitUpdateStep);

// Plays the observer's caller: it owns the sample buffer, reports its size and first sample with
// each request, and carries out the actions that come back. The section starts out active with a
// session id.
void ReplayObserveStep(benchmark::State& state) {
  object request;
  request["op"] = "replay_observe";
  value section = engine::engine_default_section("replay");
  section.as_object()["active"] = true;
  section.as_object()["session_id"] = "replay-1";
  request["state"] = section;
  request["limits"] = object();
  json::array buffer;
  std::int64_t i = 0;
  for (auto _ : state) {
    request["sample"] = sample(i++ % 36'000, true);
    request["sample_count"] = buffer.size();
    // Null while the buffer is empty, since front() needs an element.
    request["first_sample"] = buffer.empty() ? value() : buffer.front();
    auto answer = live::replay_dispatch(request);
    // "append" adds the action's sample; any other kind empties the buffer. The next request's
    // count and first sample reflect the result.
    for (const value& a : answer->at("actions").as_array()) {
      if (a.at("kind") == "append")
        buffer.push_back(a.at("sample"));
      else
        buffer.clear();
    }
    request["state"] = std::move(answer->as_object()["state"]);
  }
}
BENCHMARK(ReplayObserveStep);

} // namespace

BENCHMARK_MAIN();
