// The progression computations over a long driving history: 1,000 sessions of 30 laps as compact
// rows, on one core. Each figure is printed in ms per call and as a ratio to parsing the same
// rows from their compact JSON text, the step every caller pays before computing.
#include "core/json.hpp"
#include "progression_rows.hpp"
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

using bench::kLaps;
using bench::kSessions;
using bench::generated_rows;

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
