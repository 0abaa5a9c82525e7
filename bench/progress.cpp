// The progress store over a long driving history (1,000 sessions of 30 laps) with an active goal:
// a cold "progress_store" snapshot (view, credit pass, goal progress and summary all computed),
// the progression route answering a repeated snapshot from its cache (without the HTTP frame),
// and wrk on GET /api/progression of a service on 127.0.0.1 over a generated archive of the same
// size, the cost of polling while nothing changes. Goals: cold < 200 ms, cached p99 < 5 ms.
#include "api/progression_routes.hpp"
#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "progression_rows.hpp"
#include "service/embedded.hpp"
#include "service/service_support.hpp"
#include "generated_archive.hpp"
#include "wrk_report.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace quill;

namespace {

const json::array& rows() {
  static const json::array r = bench::generated_rows();
  return r;
}

json::object store_request(std::string action, json::value root) {
  return json::object{{"op", "progress_store"},     {"action", std::move(action)},
                      {"root", std::move(root)},    {"rows", rows()},
                      {"kind", "rhythm_three"},     {"id", "6f9619ff-8b86-4011-b42d-00c04fc964ff"},
                      {"now", "2026-12-15T12:00:00.000000+00:00"}};
}

// The document after the history was credited once and a goal started on it.
const json::value& root_with_goal() {
  static const json::value root = [] {
    json::value empty = json::object{{"version", 2}, {"profiles", json::object{}},
                                     {"owners", json::object{}}};
    auto started = core::core_dispatch_op(store_request("start_goal", std::move(empty)));
    if (!started) {
      std::fprintf(stderr, "start_goal: %s\n", started.error().c_str());
      std::exit(1);
    }
    return started->at("root");
  }();
  return root;
}

void BM_progress_store_cold_snapshot(benchmark::State& state) {
  json::object request = store_request("snapshot", root_with_goal());
  for (auto _ : state) {
    auto answer = core::core_dispatch_op(request);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_progress_store_cold_snapshot)->Unit(benchmark::kMillisecond);

struct RouteFixture {
  std::filesystem::path folder;
  service::ArchiveState state;
  api::ProgressionServices services;
  RouteFixture() {
    char pattern[] = "/tmp/quill-bench-progress-XXXXXX";
    folder = ::mkdtemp(pattern);
    state.data_folder = folder;
    state.progress_cache = api::progress_cache_new();
    for (const json::value& row : rows())
      state.session_index[row.at("session_id").as_string()] = row;
  }
  ~RouteFixture() { std::filesystem::remove_all(folder); }
};

void BM_progression_route_cached_snapshot(benchmark::State& state) {
  RouteFixture f;
  const json::object body;
  if (!api::progression_route(f.state, f.services, "start_goal",
                              json::object{{"kind", "rhythm_three"}}) ||
      !api::progression_route(f.state, f.services, "snapshot", body)) {
    state.SkipWithError("first snapshot failed");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = api::progression_route(f.state, f.services, "snapshot", body);
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!answer) state.SkipWithError(answer.error().code.c_str());
    benchmark::DoNotOptimize(answer);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}
BENCHMARK(BM_progression_route_cached_snapshot)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole route as the front end polls it: a service over 1,000 archived sessions of 30 laps
// (their laps loaded from the archive on the first poll), a goal started, then wrk.
int serve_and_poll() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::puts("progress: wrk is not installed (scripts/setup-deps installs it)");
    return 0;
  }
  char pattern[] = "/tmp/quill-bench-progress-http-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path data = std::filesystem::path(pattern) / "data";
  if (!bench::generate_run_archive(data)) {
    std::fputs("progress: the archive generator failed\n", stderr);
    return 1;
  }
  service::EmbeddedServiceConfig config;
  config.data_dir = data;
  // No receiver: nothing but the polls runs.
  config.log_sink = [](std::string_view, std::string_view) {};
  auto svc = service::service_start(std::move(config));
  if (!svc) {
    std::fprintf(stderr, "progress: %s\n", svc.error().c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(svc->port);
  const std::string auth = "-H 'Authorization: Bearer " + svc->token + "' ";
  using service::testing::run_capture;
  auto timed = [&](const std::string& args) {
    return run_capture(
        "curl -s -o /dev/null -w '%{http_code} %{size_download} bytes %{time_total} s' " + auth +
        args);
  };
  std::printf("first GET /api/progression (laps loaded, credited): %s\n",
              timed("'" + base + "/api/progression'").c_str());
  std::printf("POST /api/progression/goal: %s\n",
              timed("-X POST --data-binary '{\"kind\":\"rhythm_three\"}' '" + base +
                    "/api/progression/goal'")
                  .c_str());
  std::printf("GET /api/progression after the goal: %s\n",
              timed("'" + base + "/api/progression'").c_str());
  bench::wrk_report(
      "GET /api/progression, cached",
      run_capture("wrk --latency -t2 -c8 -d10s " + auth + "'" + base + "/api/progression' 2>&1"),
      34);
  bench::wrk_report(
      "GET /api/progression, 1 conn",
      run_capture("wrk --latency -t1 -c1 -d5s " + auth + "'" + base + "/api/progression' 2>&1"),
      34);
  (void)service::service_stop(*svc);
  std::filesystem::remove_all(pattern);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // One core: the figures are for one request's thread.
  if (int cpu = sched_getcpu(); cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  benchmark::Initialize(&argc, argv);
  std::printf("history: %d sessions x %d laps, active goal rhythm_three\n", bench::kSessions,
              bench::kLaps);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return serve_and_poll();
}
