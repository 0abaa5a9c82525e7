// The run reads of the local API under load: a service on 127.0.0.1 over a generated archive of
// 1,000 sessions of 30 laps, wrk with the token on the summary run list and on one run, first
// idle and then while the stand-in console streams 60 datagrams a second to the receiver on
// loopback. Prints p50, p99 and requests per second of each, the answer sizes, and the idle
// resident size and high-water mark of the process, and the resident size after the load and
// again 3 s later beside the idle one. Goals: list p99 under 5 ms idle and 10 ms at 60 Hz, idle
// RSS under 100 MB, settled RSS within 2x of idle.
//
// Then one long session: the stand-in console's lap drive of 60 laps at 1,200 datagrams a second
// into a service of its own (paced so the receiver takes every datagram), and GET /api/runs/{id}
// of the session it leaves: the first read, reads with nothing changed, the reads after a rename
// and after a favourite, and the first read after a restart (laps from the archive); then a lap
// deletion and a reference lap of the stored session. Beside the reads and edits a thread takes
// the archive mutex as the telemetry worker does for every datagram and reports its longest wait.
// Goals: first read 0.3 s, unchanged 0.1 s, after a rename or a favourite 0.3 s; the archive mutex
// is never held for the build nor for an edit's write.
//
// Last, the archive mutex's holds beside list, summary and edit requests during a drive (see
// list_edit_holds).
//
// `bench_api_runs holds DIR [laps]` measures those holds alone, in DIR (the live session driven
// fast to `laps` laps, 20 by default). `bench_api_runs long DIR` measures the long session alone,
// in DIR, which it keeps: the first run drives the session there, later runs read the session
// left there without driving it again (its laps loaded first by the whole run list; the read
// after the restart still takes them from the archive).
#include "generated_archive.hpp"
#include "lock_probe.hpp"
#include "memory_stats.hpp"
#include "service/embedded.hpp"
#include "service/service_support.hpp"
#include "standin_console.hpp"
#include "wrk_report.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

using namespace quill;
using bench::LockProbe;

namespace {

void report(const std::string& label, const std::string& wrk) { bench::wrk_report(label, wrk, 44); }

service::EmbeddedServiceConfig quiet_config(const std::filesystem::path& data) {
  service::EmbeddedServiceConfig config;
  config.data_dir = data;
  config.receiver_config = *json::parse(R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
  config.log_sink = [](std::string_view, std::string_view) {};
  return config;
}

struct Client {
  std::string base, auth;
  explicit Client(const service::EmbeddedService& svc)
      : base("http://127.0.0.1:" + std::to_string(svc.port)),
        auth("-H 'Authorization: Bearer " + svc.token + "' ") {}
  std::string get(const std::string& path) const {
    return service::testing::run_capture("curl -s " + auth + "'" + base + path + "'");
  }
  // Seconds and bytes of one GET (or of the request `how` says, curl's arguments), as curl
  // measures them.
  std::pair<double, double> timed(const std::string& path, const std::string& how = {}) const {
    const std::string out =
        service::testing::run_capture("curl -s -o /dev/null -w '%{time_total} %{size_download}' " +
                                      how + " " + auth + "'" + base + path + "'");
    double seconds = -1, bytes = 0;
    std::sscanf(out.c_str(), "%lf %lf", &seconds, &bytes);
    return {seconds, bytes};
  }
  std::int64_t received() const {
    auto health = json::parse(get("/health"));
    if (!health) return -1;
    const json::value* receiver = json::get(json::member_or_null(*health, "telemetry"), "receiver");
    return receiver ? json::get_int(*receiver, "received_packets").value_or(-1) : -1;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The session of at least `min_laps` laps in the service's run list, and its laps; an empty id
// when none is listed.
std::pair<std::string, std::int64_t> long_session_id(const Client& client, std::int64_t min_laps) {
  auto list = json::parse(client.get("/api/runs?summary=true&include_progress=false"));
  const json::value* runs = list ? json::get(*list, "runs") : nullptr;
  std::pair<std::string, std::int64_t> found;
  if (runs && runs->is_array())
    for (const json::value& run : runs->as_array())
      if (json::get_int(run, "laps_completed").value_or(0) >= min_laps) {
        found.first = std::string(json::get_string(run, "session_id").value_or(""));
        found.second = json::get_int(run, "laps_completed").value_or(0);
      }
  return found;
}

// The long session's reads (see the top of the file). `reuse`: the session is already in the
// archive under `root`, and is read without a drive.
void long_session_reads(const std::filesystem::path& root, bool reuse) {
  const std::filesystem::path data = root / "long";
  auto svc = service::service_start(quiet_config(data));
  if (!svc || !svc->udp_port) {
    std::printf("api_runs: the long session's service did not start\n");
    return;
  }
  const Client client(*svc);
  standin::LapDrive drive;
  drive.line = standin::console_track_line("BB Raceway").value();
  drive.laps = 60;
  auto console = standin::LoopbackConsole::open();
  if (!console) return;
  std::string id;
  std::int64_t laps = 0;
  if (reuse) std::tie(id, laps) = long_session_id(client, drive.laps - 2);
  // 1,200 datagrams a second in bursts of 600, each taken by the receiver before the next.
  const auto period = std::chrono::duration<double>(1.0 / 1200);
  const std::int64_t before = client.received();
  for (std::uint32_t i = id.empty() ? 0 : drive.frames(); i < drive.frames();) {
    auto due = std::chrono::steady_clock::now();
    for (std::uint32_t end = std::min(drive.frames(), i + 600); i < end; ++i) {
      if (auto bytes = standin::console_datagram(drive.fields(i), "C", 0x5000 + i))
        (void)console->send(*bytes, *svc->udp_port);
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(due);
    }
    for (int wait = 0; wait < 2000 && client.received() - before < std::int64_t(i); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The session with the drive's laps, once the worker has filed them.
  const bool driven = id.empty();
  for (int wait = 0; wait < 600 && id.empty(); ++wait) {
    std::tie(id, laps) = long_session_id(client, drive.laps - 2);
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (id.empty()) {
    std::printf("api_runs: the long session did not reach the archive\n");
    return;
  }
  if (driven) std::this_thread::sleep_for(std::chrono::seconds(2)); // its last hand-off written
  // A session left from an earlier run has its laps loaded by the whole run list, as the runs
  // screen does, so its reads copy them from the state's lap cache as after a drive.
  if (!driven) (void)client.timed("/api/runs");
  const std::string path = "/api/runs/" + id;
  auto unchanged = [&](int n) {
    std::vector<double> t;
    for (int k = 0; k < n; ++k)
      t.push_back(client.timed(path).first);
    return t;
  };
  double first_s = 0, bytes = 0, renamed_s = 0, favourite_s = 0, restarted_s = 0;
  std::vector<double> same, same_after_restart;
  // The waits beside the reads, and beside the rename (an edit, which writes under the mutex).
  double read_wait = 0, rename_wait = 0;
  double lap_delete_s = 0, lap_delete_bytes = 0, lap_delete_wait = 0, reference_s = 0,
         reference_wait = 0;
  bool edits_ok = false;
  {
    LockProbe probe(svc->archive_state);
    std::tie(first_s, bytes) = client.timed(path);
    same = unchanged(5);
    read_wait = probe.longest();
    probe.reset();
    (void)service::testing::run_capture(
        "curl -s -o /dev/null -X PATCH -H 'Content-Type: application/json' --data "
        "'{\"display_name\":\"Long session\"}' " +
        client.auth + "'" + client.base + path + "'");
    rename_wait = probe.longest();
    probe.reset();
    renamed_s = client.timed(path).first;
    // A favourite changes a row member alone too.
    (void)service::testing::run_capture(
        "curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' --data "
        "'{\"is_favorite\":true}' " +
        client.auth + "'" + client.base + path + "/favorite'");
    probe.reset();
    favourite_s = client.timed(path).first;
    read_wait = std::max(read_wait, probe.longest());
    // The edits that rewrite the stored session's laps: a lap deletion (answered with the whole
    // run) and a reference lap, each beside the probe.
    // (A later run on the same archive deletes another lap; the reference lap is one near the
    // end, which none of them deletes.)
    probe.reset();
    std::tie(lap_delete_s, lap_delete_bytes) =
        client.timed(path + "/laps/" + std::to_string(laps / 2), "-X DELETE");
    lap_delete_wait = probe.longest();
    probe.reset();
    double reference_bytes = 0;
    std::tie(reference_s, reference_bytes) =
        client.timed(path + "/reference",
                     "-X POST -H 'Content-Type: application/json' --data '{\"lap_number\":" +
                         std::to_string(laps - 1) + "}'");
    reference_wait = probe.longest();
    edits_ok = lap_delete_bytes > 1e6 &&
               client.get(path).find("\"reference_lap_number\":" + std::to_string(laps - 1)) !=
                   std::string::npos;
  }
  (void)service::service_stop(*svc);
  svc = std::unexpected(std::string("stopped")); // its profile lock let go
  double restart_wait = 0;
  auto again = service::service_start(quiet_config(data));
  if (again) {
    const Client fresh(*again);
    LockProbe probe(again->archive_state);
    restarted_s = fresh.timed(path).first;
    for (int k = 0; k < 5; ++k)
      same_after_restart.push_back(fresh.timed(path).first);
    restart_wait = probe.longest();
    (void)service::service_stop(*again);
  }
  std::printf("%lld-lap session (%s, %d laps driven at 1200/s): GET /api/runs/{id} %.1f MB\n",
              static_cast<long long>(laps), drive.line.name.c_str(), drive.laps, bytes / 1e6);
  if (!driven)
    std::printf("  (not driven in this run: its laps loaded by GET /api/runs before the reads)\n");
  std::printf("  first read %.3f s, unchanged median %.3f s (max %.3f) over %zu, after a rename "
              "%.3f s, after a favourite %.3f s (goals 0.3 s, 0.1 s, 0.3 s and 0.3 s)\n",
              first_s, median(same), *std::max_element(same.begin(), same.end()), same.size(),
              renamed_s, favourite_s);
  std::printf("  after a restart (laps from the archive): first read %.3f s, unchanged median "
              "%.3f s\n",
              restarted_s, median(same_after_restart));
  std::printf("  longest wait for the archive mutex beside the reads: %.1f ms, after the restart "
              "%.1f ms (beside the rename itself, an edit: %.1f ms)\n",
              read_wait, restart_wait, rename_wait);
  std::printf("  DELETE /api/runs/{id}/laps/{n}: %.3f s (%.1f MB answered), longest wait for the "
              "archive mutex %.1f ms; POST /api/runs/{id}/reference: %.3f s, longest wait %.1f "
              "ms\n",
              lap_delete_s, lap_delete_bytes / 1e6, lap_delete_wait, reference_s, reference_wait);
  if (!edits_ok) std::printf("  (the lap deletion or the reference lap was refused)\n");
}


// The archive mutex's holds beside the run screens' requests during a drive: a service over a
// generated archive of 20 sessions of 10 laps, the stand-in console's drive of BB Raceway (its
// first `fast_laps` laps at 1,200 datagrams a second, paced so the receiver takes every one, then
// at 600 a second), and, once the live session is long, phases of a few seconds each: nothing but
// the probe, then one kind of request after another in a loop (the whole run list, the summary
// list with and without progression, a rename, a favourite, a lap deletion and a reference lap of
// a stored run, a rename of the live session). For
// each phase: the probe's longest wait for the mutex and how many of its waits (one a millisecond)
// took 5 ms or more and 20 ms or more (the worker's own turns, and on a busy machine the holder
// waiting for a core, count too: the first phase shows those alone), the longest request, and the
// requests made. At the end the
// receiver's max_processing_delay_s and the datagrams dropped. Goal: no phase waits longer than
// the worker's own turns do, a few milliseconds.
void list_edit_holds(const std::filesystem::path& root, int fast_laps) {
  const std::filesystem::path data = root / "holds";
  if (!bench::generate_run_archive(data, 20, 10)) {
    std::printf("api_runs: the archive generator failed\n");
    return;
  }
  auto svc = service::service_start(quiet_config(data));
  if (!svc || !svc->udp_port) {
    std::printf("api_runs: the service of the hold phases did not start\n");
    return;
  }
  const Client client(*svc);
  standin::LapDrive drive;
  drive.line = standin::console_track_line("BB Raceway").value();
  drive.laps = fast_laps + 12;
  auto console = standin::LoopbackConsole::open();
  if (!console) return;
  std::uint32_t fast_end = 0;
  while (fast_end < drive.frames() && drive.lap_of(fast_end) <= fast_laps)
    ++fast_end;
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> stop{false};
  const std::int64_t before = client.received();
  std::thread sender([&] {
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now();
    for (std::uint32_t i = 0; i < drive.frames() && !stop; ++i) {
      if (auto bytes = standin::console_datagram(drive.fields(i), "C", 0x7000 + i))
        (void)console->send(*bytes, *svc->udp_port);
      sent = i + 1;
      const bool fast = i < fast_end;
      due += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / (fast ? 1200 : 600)));
      std::this_thread::sleep_until(due);
      if (fast && sent % 600 == 0) {
        for (int wait = 0; wait < 2000 && client.received() - before < std::int64_t(sent); ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        due = Clock::now();
      }
    }
  });
  for (int wait = 0; wait < 6000 && sent < fast_end; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string live;
  for (int wait = 0; wait < 100 && live.empty(); ++wait) {
    live = long_session_id(client, fast_laps - 2).first;
    if (live.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("hold phases: live session of %d laps driven at 1200/s, then 600/s, beside 20 "
              "stored runs of 10 laps\n",
              fast_laps);
  if (live.empty()) std::printf("  (the live session was not listed yet)\n");
  const std::string curl = "curl -s -o /dev/null -w '%{http_code} %{time_total}' " + client.auth;
  int lap_to_delete = 1;
  int reference_lap = 0;
  struct Phase {
    const char* name;
    std::function<std::string()> request; // curl's arguments after the common ones; none: idle
    int limit = 400;                       // requests at most
  };
  const std::vector<Phase> phases = {
      {"the worker alone", nullptr},
      {"GET /api/runs (whole list)", [&] { return "'" + client.base + "/api/runs'"; }},
      {"GET /api/runs?summary=true (with progression)",
       [&] { return "'" + client.base + "/api/runs?summary=true'"; }},
      {"GET /api/runs?summary=true&include_progress=false, body {}",
       [&] {
         return "-X GET --data-binary '{}' '" + client.base +
                "/api/runs?summary=true&include_progress=false'";
       }},
      {"PATCH /api/runs/{id} (rename)",
       [&] {
         return "-X PATCH -H 'Content-Type: application/json' --data "
                "'{\"display_name\":\"Renamed run\"}' '" +
                client.base + "/api/runs/run-3'";
       }},
      {"PUT /api/runs/{id}/favorite",
       [&] {
         return "-X PUT -H 'Content-Type: application/json' --data '{\"is_favorite\":true}' '" +
                client.base + "/api/runs/run-4/favorite'";
       }},
      {"DELETE /api/runs/{id}/laps/{n} (a stored run)",
       [&] {
         return "-X DELETE '" + client.base + "/api/runs/run-5/laps/" +
                std::to_string(lap_to_delete++) + "'";
       },
       10},
      {"POST /api/runs/{id}/reference (a stored run)",
       [&] {
         return "-X POST -H 'Content-Type: application/json' --data '{\"lap_number\":" +
                std::to_string(1 + reference_lap++ % 10) + "}' '" + client.base +
                "/api/runs/run-6/reference'";
       },
       20},
      {"PATCH /api/runs/{id} (rename the live session)",
       [&] {
         return "-X PATCH -H 'Content-Type: application/json' --data "
                "'{\"display_name\":\"Long drive\"}' '" +
                client.base + "/api/runs/" + live + "'";
       }},
  };
  {
    LockProbe probe(svc->archive_state);
    for (const Phase& phase : phases) {
      probe.reset();
      const auto start = std::chrono::steady_clock::now();
      const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      };
      int made = 0, failed = 0;
      double longest = 0;
      // Three seconds of requests, bounded in count (the lap deletion: the stored run's laps).
      while (elapsed() < 3.0 && made < phase.limit && sent < drive.frames()) {
        if (!phase.request) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        const std::string out = service::testing::run_capture(curl + phase.request());
        int code = 0;
        double seconds = 0;
        std::sscanf(out.c_str(), "%d %lf", &code, &seconds);
        ++made;
        if (code < 200 || code >= 300) ++failed;
        longest = std::max(longest, seconds);
      }
      std::printf("  %-58s mutex waits: longest %6.1f ms, %3d of 5 ms or more, %3d of 20 ms or "
                  "more",
                  phase.name, probe.longest(), probe.over_5(), probe.over_20());
      if (phase.request)
        std::printf(", longest request %.3f s, %d made%s", longest, made,
                    failed ? (", " + std::to_string(failed) + " failed").c_str() : "");
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  stop = true;
  sender.join();
  auto health = json::parse(client.get("/health"));
  const json::value receiver =
      health ? json::member_or_null(json::member_or_null(*health, "telemetry"), "receiver")
             : json::value(nullptr);
  std::printf("  receiver max_processing_delay_s %s (goal 0.05), datagrams sent %u, received "
              "%lld, queue_dropped_packets %s\n",
              json::write_compact(json::member_or_null(receiver, "max_processing_delay_s")).c_str(),
              sent.load(), static_cast<long long>(client.received() - before),
              json::write_compact(json::member_or_null(receiver, "queue_dropped_packets")).c_str());
  (void)service::service_stop(*svc);
}

} // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "holds") {
    list_edit_holds(argv[2], argc == 4 ? std::max(4, std::atoi(argv[3])) : 20);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "long") {
    const std::filesystem::path root = argv[2];
    long_session_reads(root, std::filesystem::exists(root / "long" / "player_runs.sqlite3"));
    return 0;
  }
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
  long_session_reads(pattern, false);
  list_edit_holds(pattern, 20);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return stopped ? 0 : 1;
}
