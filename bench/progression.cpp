// The progression computations over a long driving history: 1,000 sessions of 30 laps as compact
// rows, on one core. Each figure is printed in ms per call and as a ratio to parsing the same
// rows from their compact JSON text, the step every caller pays before computing.
#include "core/json.hpp"
#include "progression/challenge.hpp"
#include "progression/view.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

using namespace quill;

namespace {

constexpr int kSessions = 1000;
constexpr int kLaps = 30;

// Deterministic rows: 12 tracks, 3 categories, 4 cars, 2 tyre compounds; lap times drift down
// slowly with noise, a few laps are partial or refuel laps.
json::array generated_rows() {
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / static_cast<double>(1ull << 53);
  };
  const char* categories[] = {"gr3", "Gr4", "N300"};
  const char* tyres[] = {"RH", "RM"};
  json::array rows;
  rows.reserve(kSessions);
  for (int s = 0; s < kSessions; ++s) {
    const int track = s % 12;
    const double base = 80.0 + track * 5.0 - s * 0.002;
    char started[32];
    std::snprintf(started, sizeof started, "2026-%02d-%02dT%02d:00:00Z", 1 + s / 300,
                  1 + (s / 10) % 28, s % 24);
    json::array laps;
    laps.reserve(kLaps);
    for (int n = 1; n <= kLaps; ++n) {
      const double t = base + next() * 1.2;
      const double s1 = t * 0.31, s2 = t * 0.42;
      json::object lap{{"lap_number", n},
                       {"lap_time_s", t},
                       {"is_partial", next() < 0.03},
                       {"telemetry_complete", true},
                       {"sectors", json::array{s1, s2, t - s1 - s2}},
                       {"sample_count", static_cast<int>(t * 60)},
                       {"has_refuel", next() < 0.02},
                       {"distance_mm", 5'800'000 + track * 1000}};
      laps.emplace_back(std::move(lap));
    }
    rows.emplace_back(json::object{{"session_id", "s" + std::to_string(s)},
                                   {"started_at", started},
                                   {"status", "completed"},
                                   {"track_name", "Track " + std::to_string(track)},
                                   {"car_name", "Car " + std::to_string((s / 7) % 4)},
                                   {"car_category", categories[(s / 12) % 3]},
                                   {"tyre_compound", tyres[(s / 3) % 2]},
                                   {"recording_source", "live"},
                                   {"laps", std::move(laps)}});
  }
  return rows;
}

const json::array& rows() {
  static const json::array r = generated_rows();
  return r;
}

const std::string& rows_text() {
  static const std::string t = json::write_compact(rows());
  return t;
}

void BM_parse_rows(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(rows_text());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_parse_rows)->Unit(benchmark::kMillisecond);

void BM_build_progression(benchmark::State& state) {
  for (auto _ : state) {
    auto v = progression::build_progression_view({rows().data(), rows().size()});
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_build_progression)->Unit(benchmark::kMillisecond);

void BM_challenge_metrics(benchmark::State& state) {
  const json::value none;
  for (auto _ : state) {
    auto v = progression::progression_challenge_metrics({rows().data(), rows().size()}, none, none);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_challenge_metrics)->Unit(benchmark::kMillisecond);

void BM_sector_baselines(benchmark::State& state) {
  for (auto _ : state) {
    auto v = progression::progression_sector_baselines({rows().data(), rows().size()});
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_sector_baselines)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration for the summary.
class Collecting : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ms[r.benchmark_name()] =
            r.real_accumulated_time * 1000.0 / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char** argv) {
  // One core: the figures are for one caller's thread.
  if (int cpu = sched_getcpu(); cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  benchmark::Initialize(&argc, argv);
  std::printf("rows: %d sessions x %d laps, %zu bytes of compact JSON\n", kSessions, kLaps,
              rows_text().size());
  {
    auto v = progression::build_progression_view({rows().data(), rows().size()});
    std::printf("view: %zu bytes, %zu repeat events, %zu records\n", json::write_compact(v).size(),
                v.at("repeat_events").get_array().size(), v.at("records").get_array().size());
  }
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double parse = reporter.ms["BM_parse_rows"];
  for (const char* name : {"BM_build_progression", "BM_challenge_metrics", "BM_sector_baselines"}) {
    auto it = reporter.ms.find(name);
    if (it == reporter.ms.end()) continue;
    std::printf("%-22s %8.2f ms per call, %5.2f x parsing the rows (%.2f ms)\n", name + 3,
                it->second, parse > 0 ? it->second / parse : 0.0, parse);
  }
  benchmark::Shutdown();
  return 0;
}
