// A generated one-hour session (216,000 samples at 60 Hz, 40 laps of 90 s round a circle) through
// "coordinator_process" on one core, in batches of one minute that carry the engine and rows on.
// Prints the samples per second and how many times faster than real time (60 samples/s) it runs.
#include "engine/coordinator.hpp"

#include "engine/coordinator_test_laps.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace quill;

constexpr std::size_t kSamples = 216000;
constexpr std::size_t kBatch = 3600;
constexpr double kLapS = 90.0;

json::array frames(std::size_t from, std::size_t to) {
  json::array out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    json::value s = test::circle_sample(i, kLapS);
    if (s.at("lap_number").as_int64() > 1)
      s.as_object()["extras"].as_object()["last_lap_time_s"] = kLapS;
    json::object f;
    f["sample"] = std::move(s);
    f["now"] = static_cast<double>(i) / 60.0;
    f["wall_ms"] = static_cast<std::int64_t>(i * 1000 / 60);
    f["nonce"] = 1;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<json::array> hour_of_batches() {
  std::vector<json::array> batches;
  for (std::size_t from = 0; from < kSamples; from += kBatch)
    batches.push_back(frames(from, std::min(kSamples, from + kBatch)));
  return batches;
}

void BM_EngineHour(benchmark::State& bench) {
  for (auto _ : bench) {
    // The frames arrive as a caller would send them: built outside the timed part, then given up
    // to the operation, as are the engine and rows of the previous reply.
    bench.PauseTiming();
    std::vector<json::array> batches = hour_of_batches();
    bench.ResumeTiming();
    json::value engine = nullptr;
    json::value rows = json::object();
    for (json::array& batch : batches) {
      json::object request;
      if (!engine.is_null()) request["engine"] = std::move(engine);
      request["rows"] = std::move(rows);
      request["frames"] = std::move(batch);
      auto reply = engine::coordinator_process_batch(json::value(std::move(request)));
      if (!reply) {
        bench.SkipWithError(reply.error().c_str());
        return;
      }
      engine = std::move(reply->as_object()["engine"]);
      rows = std::move(reply->as_object()["rows"]);
    }
    benchmark::DoNotOptimize(rows);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * kSamples));
  bench.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(bench.iterations() * kSamples),
                         benchmark::Counter::kIsRate);
  bench.counters["x_real_time"] = benchmark::Counter(
      static_cast<double>(bench.iterations() * kSamples) / 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
