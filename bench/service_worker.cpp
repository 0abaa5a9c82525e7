// The telemetry worker under a drive: the service with the product's modules in this process, its
// receiver on 127.0.0.1, and the stand-in console's lap drive of 40 laps of BB Raceway at 20 times
// real time (1,200 datagrams a second). While it runs, wrk -c8 reads GET /health and then
// GET /api/runs?summary=1&include_progress=0. Prints the turn time p50 / p99 / max of turns that
// carried a datagram, the receiver's queue_dropped_packets, the last hand-off's encode and write
// times, and p50 / p99 of both routes. Goals: nothing dropped; turn p99 under 1 ms; both routes
// under 5 ms.
//
// Also the worker thread's CPU time per turn (p50 / p99 / max; the max is a lap's end), which a
// busy machine does not inflate.
//
// Usage: bench_service_worker [laps, default 40] [speed-up, default 20] [inline: each lap's
// analysis inside its turn, for comparison]
#include "service/embedded.hpp"
#include "service/service_support.hpp"
#include "service/worker.hpp"
#include "standin_console.hpp"
#include "wrk_report.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

using namespace quill;

namespace {

struct Timings {
  std::mutex mutex;
  std::vector<double> turn_us;
  // The worker thread's CPU time from one datagram's turn to the next: what a turn costs the
  // worker whether or not the machine's cores are busy with others.
  std::vector<double> turn_cpu_us;
  double last_cpu_us = -1;
  double encode_ms = -1, write_ms = -1;
  int handoffs = 0;
};

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * double(v.size() - 1))];
}

// The first member named `key` anywhere in `v`.
const json::value* find_member(const json::value& v, std::string_view key) {
  if (const auto* o = v.if_object()) {
    if (const auto* m = o->if_contains(key)) return m;
    for (const auto& m : *o)
      if (const auto* found = find_member(m.value(), key)) return found;
  }
  return nullptr;
}
const json::value* find_member(const json::value&&, std::string_view key) = delete;

} // namespace

int main(int argc, char** argv) {
  const int laps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const double speed = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 20.0;
  // "inline": each lap's analysis inside its turn, as before it moved to a thread of its own.
  const bool aside = !(argc > 3 && std::string_view(argv[3]) == "inline");
  const bool have_wrk = std::system("command -v wrk >/dev/null 2>&1") == 0;
  std::printf("lap analysis: %s\n", aside ? "on a thread of its own" : "inside the lap's turn");
  char pattern[] = "/tmp/quill-bench-worker-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;

  auto timings = std::make_shared<Timings>();
  timings->turn_us.reserve(4'000'000);
  service::EmbeddedServiceConfig config;
  config.data_dir = std::filesystem::path(pattern) / "data";
  config.receiver_config = *json::parse(R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
  config.log_sink = [](std::string_view level, std::string_view message) {
    if (level != "INFO")
      std::fprintf(stderr, "%.*s %.*s\n", int(level.size()), level.data(), int(message.size()),
                   message.data());
  };
  config.modules.telemetry_worker = [timings, aside](const service::ServiceState& state,
                                                     service::ShutdownSender shutdown) {
    service::WorkerServices services = service::telemetry_worker_services();
    services.lap_analysis_aside = aside;
    services.timing = [timings](std::string_view what, std::chrono::nanoseconds took) {
      const double us = std::chrono::duration<double, std::micro>(took).count();
      std::lock_guard lock(timings->mutex);
      if (what == "turn") {
        timings->turn_us.push_back(us);
        const double cpu = thread_cpu_us();
        if (timings->last_cpu_us >= 0) timings->turn_cpu_us.push_back(cpu - timings->last_cpu_us);
        timings->last_cpu_us = cpu;
      } else if (what == "encode") {
        timings->encode_ms = us / 1000.0;
      } else if (what == "write") {
        timings->write_ms = us / 1000.0;
        ++timings->handoffs;
      }
    };
    return service::telemetry_worker_thread(state, std::move(shutdown), services);
  };
  auto svc = service::service_start(std::move(config));
  if (!svc || !svc->udp_port) {
    std::fprintf(stderr, "service_worker: %s\n", svc ? "no receiver" : svc.error().c_str());
    return 1;
  }

  standin::LapDrive drive;
  drive.line = standin::console_track_line("BB Raceway").value();
  drive.laps = laps;
  const double rate = 60.0 * speed;
  std::printf("telemetry worker: %d laps of %s at %.0fx real time (%.0f datagrams/s, %u in all)\n",
              laps, drive.line.name.c_str(), speed, rate, drive.frames());
  std::fflush(stdout);
  std::atomic<bool> driving{true};
  std::atomic<std::uint32_t> sent{0};
  std::thread sender([&] {
    auto console = standin::LoopbackConsole::open();
    if (!console) return;
    const auto period = std::chrono::duration<double>(1.0 / rate);
    auto due = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < drive.frames(); ++i) {
      auto bytes = standin::console_datagram(drive.fields(i), "C", 0x3000 + i);
      if (bytes) (void)console->send(*bytes, *svc->udp_port);
      sent = i + 1;
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(due);
    }
    driving = false;
  });

  const std::string base = "http://127.0.0.1:" + std::to_string(svc->port);
  const std::string auth = "-H 'Authorization: Bearer " + svc->token + "' ";
  std::string health_wrk, runs_wrk;
  if (have_wrk) {
    // Both halves inside the drive; wrk's duration is a quarter of the drive each.
    const double drive_s = double(drive.frames()) / rate;
    const int d = std::max(2, static_cast<int>(drive_s / 4));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string wrk = "wrk --latency -t2 -c8 -d" + std::to_string(d) + "s " + auth;
    health_wrk = service::testing::run_capture(wrk + "'" + base + "/health' 2>&1");
    runs_wrk = service::testing::run_capture(wrk + "'" + base +
                                             "/api/runs?summary=1&include_progress=0' 2>&1");
  }
  sender.join();
  // The last lap's hand-off.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::string health = service::testing::run_capture("curl -s " + auth + base + "/health");
  auto health_value = json::parse(health);
  const json::value* dropped =
      health_value ? find_member(*health_value, "queue_dropped_packets") : nullptr;
  const std::string stored_laps = service::testing::run_capture(
      "sqlite3 -batch '" +
      (std::filesystem::path(pattern) / "data" / "player_runs.sqlite3").string() +
      "' 'select count(*) from laps' 2>/dev/null");

  {
    std::lock_guard lock(timings->mutex);
    const auto& t = timings->turn_us;
    std::printf("turns with a datagram: %zu (datagrams sent %u)\n", t.size(), sent.load());
    std::printf("turn time      p50 %8.1f us   p99 %8.1f us   max %8.1f us\n", quantile(t, 0.5),
                quantile(t, 0.99), quantile(t, 1.0));
    const auto& c = timings->turn_cpu_us;
    std::printf("turn CPU time  p50 %8.1f us   p99 %8.1f us   max %8.1f us  (worker thread)\n",
                quantile(c, 0.5), quantile(c, 0.99), quantile(c, 1.0));
    std::printf("queue_dropped_packets: %s\n",
                dropped ? json::write_compact(*dropped).c_str() : "(not reported)");
    std::printf("hand-offs written: %d; last encode %.2f ms, last write %.2f ms\n",
                timings->handoffs, timings->encode_ms, timings->write_ms);
    std::printf("laps in the archive: %s of %d\n",
                stored_laps.empty() ? "?" : stored_laps.substr(0, stored_laps.find('\n')).c_str(),
                laps);
  }
  if (have_wrk) {
    bench::wrk_report("GET /health, wrk -c8", health_wrk, 44);
    bench::wrk_report("GET /api/runs?summary=1&include_progress=0", runs_wrk, 44);
  } else {
    std::puts("service_worker: wrk is not installed; the route figures are left out");
  }
  auto stopped = service::service_stop(*svc);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return stopped ? 0 : 1;
}
