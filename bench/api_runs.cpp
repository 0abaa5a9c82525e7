// The run reads of the local API under load: a service on 127.0.0.1 over a generated archive of
// 1,000 sessions of 30 laps, wrk with the token on the summary run list and on one run, first
// idle and then while the stand-in console streams 60 datagrams a second to the receiver on
// loopback. Prints p50, p99 and requests per second of each, the answer sizes, and the idle
// resident size and high-water mark of the process, and the resident size after the load and
// again 3 s later beside the idle one. Goals: list p99 under 5 ms idle and 10 ms at 60 Hz, idle
// RSS under 100 MB, settled RSS within 2x of idle.
#include "generated_archive.hpp"
#include "memory_stats.hpp"
#include "service/embedded.hpp"
#include "service/service_support.hpp"
#include "wrk_report.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

using namespace quill;

namespace {

void report(const std::string& label, const std::string& wrk) { bench::wrk_report(label, wrk, 44); }

} // namespace

int main() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::puts("api_runs: wrk is not installed (scripts/setup-deps installs it)");
    return 0;
  }
  char pattern[] = "/tmp/quill-bench-api-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path data = std::filesystem::path(pattern) / "data";
  const std::string bin = QUILL_BIN_DIR;
  if (!bench::generate_run_archive(data)) {
    std::fputs("api_runs: the archive generator failed\n", stderr);
    return 1;
  }
  service::EmbeddedServiceConfig config;
  config.data_dir = data;
  config.receiver_config = *json::parse(R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
  config.log_sink = [](std::string_view, std::string_view) {};
  auto svc = service::service_start(std::move(config));
  if (!svc) {
    std::fprintf(stderr, "api_runs: %s\n", svc.error().c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(svc->port);
  const std::string auth = "-H 'Authorization: Bearer " + svc->token + "' ";
  const std::string list = base + "/api/runs?summary=true&include_progress=false";
  const std::string one = base + "/api/runs/run-500";
  const std::string wrk = "wrk --latency -t2 -c8 -d10s " + auth;
  auto bytes = [&](const std::string& url) {
    return service::testing::run_capture("curl -s -o /dev/null -w '%{size_download}' " + auth +
                                         "'" + url + "'");
  };
  // Warm the lap caches once, as the run screens would.
  service::testing::run_capture("curl -s -o /dev/null " + auth + "'" + one + "'");
  std::printf("answer bytes: list %s, one run %s\n", bytes(list).c_str(), bytes(one).c_str());
  // Where the allocator's memory is: in use, or held free in its page heap and caches.
  auto print_heap = [] {
    for (const char* property :
         {"generic.current_allocated_bytes", "tcmalloc.pageheap_free_bytes",
          "tcmalloc.central_cache_free_bytes", "tcmalloc.thread_cache_free_bytes"}) {
      std::size_t bytes = 0;
      if (MallocExtension_GetNumericProperty(property, &bytes))
        std::printf("  %s %.1f MB\n", property, double(bytes) / (1 << 20));
    }
  };
  const double idle_mb = bench::resident_mb();
  std::printf("idle: RSS %.1f MB, VmHWM %.1f MB\n", idle_mb, bench::status_mb("VmHWM"));
  print_heap();

  report("GET list (summary, no progress), idle",
         service::testing::run_capture(wrk + "'" + list + "' 2>&1"));
  // With a body the same list skips the status snapshot: the archive's kept list answer, made
  // again only after the archive changed.
  const std::string body_script = std::string(pattern) + "/body.lua";
  std::FILE* lua = std::fopen(body_script.c_str(), "w");
  if (lua) {
    std::fputs("wrk.body = \"{}\"\n", lua);
    std::fclose(lua);
  }
  std::printf("answer bytes: list from the archive's kept answer %s\n",
              service::testing::run_capture("curl -s -o /dev/null -w '%{size_download}' -X GET "
                                            "--data-binary '{}' " +
                                            auth + "'" + list + "'")
                  .c_str());
  report("GET list, the archive's kept answer, idle",
         service::testing::run_capture(wrk + "-s " + body_script + " '" + list + "' 2>&1"));
  report("GET /api/runs/{id}, idle", service::testing::run_capture(wrk + "'" + one + "' 2>&1"));

  if (svc->udp_port) {
    const std::string console = bin + "/quillstep-console --send " +
                                std::to_string(*svc->udp_port) +
                                " --count 1500 --rate 60 >/dev/null 2>&1";
    std::thread stream([&] { (void)std::system(console.c_str()); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report("GET list (summary, no progress), 60 Hz",
           service::testing::run_capture(wrk + "'" + list + "' 2>&1"));
    report("GET list, the archive's kept answer, 60 Hz",
           service::testing::run_capture(wrk + "-s " + body_script + " '" + list + "' 2>&1"));
    report("GET /api/runs/{id}, 60 Hz", service::testing::run_capture(wrk + "'" + one + "' 2>&1"));
    stream.join();
  } else {
    std::puts("api_runs: no receiver port; the streaming half is left out");
  }
  std::printf("after load: RSS %.1f MB, VmHWM %.1f MB\n", bench::resident_mb(),
              bench::status_mb("VmHWM"));
  // The service hands the allocator's idle memory back every two seconds; what stays after that
  // is what the burst left resident (goal: within 2x of idle).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double settled_mb = bench::resident_mb();
  std::printf("after load, 3 s later: RSS %.1f MB, %.2fx the idle %.1f MB\n", settled_mb,
              settled_mb / idle_mb, idle_mb);
  print_heap();
  auto stopped = service::service_stop(*svc);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return stopped ? 0 : 1;
}
