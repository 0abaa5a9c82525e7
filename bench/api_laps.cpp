// Lap telemetry and recording files through the local API of the real executable: an archive of
// 1,000 generated sessions of 30 laps, 20 of them with 7,200 rows of full telemetry in every lap,
// wrk with the token on GET /api/runs/{id}/laps/{n}/telemetry over 600 distinct laps (cold: the
// answer cache holds 16) and on one lap (cached); then a generated recording of about 300 MiB
// posted with curl to /api/runs/inspect and /api/runs/import (twice each). Prints p50, p99 and
// requests per second, the answer size, the wall time of each upload and the service's VmHWM
// afresh for each. Goals: cached p99 under 5 ms; import peak RSS under twice the body.
#include "archive/archive.hpp"
#include "archive/archive_write.hpp"
#include "memory_stats.hpp"
#include "recording/container_test_util.hpp"
#include "recording/record_container.hpp"
#include "service/helpers.hpp"
#include "service/service_support.hpp"
#include "generated_archive.hpp"
#include "wrk_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using namespace quill;
using service::testing::run_capture;

namespace {

constexpr int kTelemetrySessions = 20;
constexpr int kLapsPerSession = 30;
// 7,200 rows at 60 Hz make a lap of 120 s, which agrees with the lap times of about 120 s given to
// the recording. The same count is stored as full_sample_count in both the archive and the
// recording, so a change here reaches rows and counts together.
constexpr std::size_t kLapRows = 7200;

// A lap's full telemetry: 7,200 rows of ten channels at 60 Hz, smooth with a little noise.
json::value lap_telemetry(int session, int lap) {
  // The seed gives each generated lap its own noise and makes it the same in every run: session 2,
  // lap 7 is seeded with 2007. Seeds stay distinct because lap numbers are far below 1000.
  std::mt19937_64 rng(static_cast<std::uint64_t>(session * 1000 + lap));
  std::normal_distribution<double> noise(0.0, 0.3);
  json::array rows;
  rows.reserve(kLapRows);
  for (std::size_t i = 0; i < kLapRows; ++i) {
    const double t = static_cast<double>(i) / 60.0;
    // Over 120 s the phase grows by about 6, so the terms in phase * 6 swing through nearly six
    // cycles a lap. The lap number shifts the start a little, so neighbouring laps differ beyond
    // their noise.
    const double phase = t * 0.05 + lap * 0.01;
    const double speed = 150.0 + 80.0 * std::sin(phase * 6.0) + noise(rng);
    // Gear and rpm follow from speed: at 150 km/h, 150 / 45 truncates to 3 and gives gear 4, and
    // 3000 is added to 4000 for 7000 rpm. The remainders keep gear within 1 to 6 and rpm within
    // 4000 to 7999. Brake leaves zero only where the sine is negative, which is where throttle
    // drops below 50.
    rows.push_back(
        json::array{std::round(t * 1000.0) / 1000.0, std::round(speed * 100.0) / 100.0,
                    std::clamp(50.0 + 50.0 * std::sin(phase * 6.0 + 0.3), 0.0, 100.0),
                    std::clamp(-50.0 * std::sin(phase * 6.0 + 0.3), 0.0, 100.0),
                    static_cast<std::int64_t>(1 + static_cast<int>(speed / 45.0) % 6),
                    static_cast<std::int64_t>(4000 + static_cast<int>(speed * 20.0) % 4000),
                    std::round(30.0 * std::cos(phase * 6.0) * 10.0) / 10.0, 500.0 * std::cos(phase),
                    std::round(noise(rng) * 100.0) / 100.0, 500.0 * std::sin(phase)});
  }
  // Column names match row values by position alone, so a channel added or moved here must change
  // in the row above too.
  return json::object{
      {"version", 1},
      {"columns", json::array{"time_s", "speed_kph", "throttle", "brake", "gear", "rpm", "steering",
                              "position_x", "position_y", "position_z"}},
      {"rows", std::move(rows)},
      {"nominal_hz", 60}};
}

// Puts full telemetry into every lap of sessions "run-1" … "run-20" of the generated archive, one
// session a write; every write lists all rows, so the compact write keeps the other sessions.
bool add_full_telemetry(const std::filesystem::path& db) {
  if (!archive::archive_upgrade_to_v9(db)) return false; // compact writes need the current schema
  // Loaded once, outside the loop: the passes below need only the other members of each session
  // row, and they work on copies, so this snapshot is never changed.
  auto sessions = service::archive_call(db, "load_sessions", {});
  if (!sessions || !sessions->is_object()) {
    std::fprintf(stderr, "api_laps: load_sessions: %s\n",
                 sessions ? "not an object" : sessions.error().c_str());
    return false;
  }
  for (int s = 1; s <= kTelemetrySessions; ++s) {
    const std::string id = "run-" + std::to_string(s);
    auto laps = service::archive_call(db, "load_laps", {{"session_id", id}});
    if (!laps || !laps->is_array()) return false;
    // Laps are changed in place, and only one session's telemetry is held here at a time, since
    // the laps array goes out of scope at the end of each pass.
    for (json::value& lap : laps->as_array()) {
      const int n = static_cast<int>(json::get_int(lap, "lap_number").value_or(0));
      lap.as_object()["full_telemetry"] = lap_telemetry(s, n);
      lap.as_object()["full_sample_count"] = static_cast<std::int64_t>(kLapRows);
    }
    json::array rows;
    for (const auto& [key, row] : sessions->as_object()) {
      json::value copy = row;
      // Only the session of this pass carries laps. Its array can be moved because an object key
      // matches the id at most once.
      if (key == id)
        copy.as_object()["laps"] = std::move(*laps);
      else
        copy.as_object().erase("laps");
      rows.push_back(std::move(copy));
    }
    auto request = archive::archive_build_write_request(
        json::object{{"rows", std::move(rows)}, {"staged_full", nullptr}}, {}, true);
    if (!request) {
      std::fprintf(stderr, "api_laps: write request: %s\n", request.error().c_str());
      return false;
    }
    if (auto w = archive::archive_write_session(db, *request); !w) {
      std::fprintf(stderr, "api_laps: write: %s\n", w.error().c_str());
      return false;
    }
  }
  return true;
}

// A version-3 recording of `laps` laps of 7,200 rows of 64 channels, random (so they hardly
// compress): about 3.2 MB a lap.
std::uintmax_t write_recording(const std::filesystem::path& path, int laps) {
  constexpr std::size_t kColumns = 64;
  json::array lap_rows;
  for (int k = 1; k <= laps; ++k)
    lap_rows.push_back(json::object{{"lap_number", k},
                                    {"lap_time_s", 120.0 + k * 0.01},
                                    {"is_partial", false},
                                    {"full_sample_count", static_cast<std::int64_t>(kLapRows)}});
  // The fixed session id is what lets the later uploads of this file meet the run that the first
  // import stored.
  json::object session{{"session_id", "bench-big"},
                       {"display_name", "Bench recording"},
                       {"track_name", "Bench Ring"},
                       {"car_name", "Bench Car"},
                       {"laps", std::move(lap_rows)}};
  // Rows are made when the writer asks for a lap, not beforehand. The lap number is the seed, so
  // each lap has different values and the file is repeatable.
  const recording::FullLapReader read = [&](std::int64_t lap) -> json::Result {
    return test::random_telemetry(kLapRows, kColumns, 1e4, static_cast<std::uint64_t>(lap));
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  auto written = recording::record_write_v3(fd, json::value(std::move(session)), read);
  ::close(fd);
  // The descriptor is closed before the result is checked, so both outcomes release it. Zero
  // stands for failure, which no written recording can have as its size.
  if (!written) {
    std::fprintf(stderr, "api_laps: recording: %s\n", written.error().c_str());
    return 0;
  }
  return std::filesystem::file_size(path);
}

} // namespace

int main() {
  // Missing tools end the run with exit code 0, so a machine without them counts as skipped, not
  // failed.
  if (std::system("command -v wrk curl >/dev/null 2>&1") != 0) {
    std::puts("api_laps: wrk or curl is not installed (scripts/setup-deps installs them)");
    return 0;
  }
  // mkdtemp writes the unique name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/quill-bench-laps-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  const std::filesystem::path data = dir / "data";
  const auto t0 = std::chrono::steady_clock::now();
  // The order matters: telemetry is added to sessions that the generator has already stored, and
  // the short circuit skips it when generating fails.
  if (!bench::generate_run_archive(data) || !add_full_telemetry(data / "player_runs.sqlite3")) {
    std::fputs("api_laps: making the archive failed\n", stderr);
    return 1;
  }
  const auto recording = dir / "big.quillstep";
  // 95 laps of about 3.2 MB come to some 304 MB, or 290 MiB.
  const std::uintmax_t body = write_recording(recording, 95);
  if (body == 0) return 1;
  std::printf("archive: 1000 sessions x 30 laps, %d x 30 laps with %zu rows (%.1f MB); "
              "recording %.1f MiB; made in %.0f s\n",
              kTelemetrySessions, kLapRows,
              std::filesystem::file_size(data / "player_runs.sqlite3") / 1e6, body / 1048576.0,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // The service runs as a child process, so its memory figures leave out what this process used to
  // build the archive and the recording.
  service::testing::Child host = service::testing::Child::spawn(
      {"--experimental-native-host", "--data-dir", data.string(), "--no-receiver"});
  // Waits for the first line of output, which parse_ready then reads for the port and the token
  // that every request below needs.
  if (!host.read_out_lines(1)) {
    std::fprintf(stderr, "api_laps: the service did not start: %s\n", host.err_text.c_str());
    return 1;
  }
  const auto ready = service::testing::parse_ready(host.out_text);
  const std::string base = "http://127.0.0.1:" + std::to_string(ready.port);
  const std::string auth = "-H 'Authorization: Bearer " + ready.token + "' ";
  const std::string one = base + "/api/runs/run-1/laps/7/telemetry";
  std::printf(
      "answer bytes: one lap %s\n",
      run_capture("curl -s -o /dev/null -w '%{size_download}' " + auth + "'" + one + "'").c_str());
  std::printf("service idle: RSS %.1f MB, VmHWM %.1f MB\n", bench::status_mb("VmRSS", host.pid),
              bench::status_mb("VmHWM", host.pid));

  // Each wrk thread walks the 600 laps from its own starting point.
  const std::string cold_script = (dir / "cold.lua").string();
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before wrk reads it. Sessions advance fastest: counter 45 gives session 45 % 20 + 1 = 6 and
  // lap 2 % 30 + 1 = 3. Thread 1 starts at 300, half the cycle of 600 away from thread 0, and a
  // thread returns to a lap only after 600 requests of its own.
  std::ofstream(cold_script) << "local threads = 0\n"
                                "function setup(thread) thread:set('tid', threads); threads = "
                                "threads + 1 end\n"
                                "function init(args) counter = (tid or 0) * 300 end\n"
                                "function request()\n"
                                "  counter = counter + 1\n"
                                "  local s = counter % "
                             << kTelemetrySessions
                             << " + 1\n"
                                "  local l = math.floor(counter / "
                             << kTelemetrySessions << ") % " << kLapsPerSession
                             << " + 1\n"
                                "  return wrk.format('GET', '/api/runs/run-' .. s .. '/laps/' .. "
                                "l .. '/telemetry')\n"
                                "end\n";
  const std::string wrk = "wrk --latency -t2 -c8 -d10s " + auth;
  bench::wrk_report("GET lap telemetry, cold (600 laps)",
                    run_capture(wrk + "-s " + cold_script + " '" + base + "' 2>&1"), 40);
  // The cold run has just asked for many other laps, so one untimed read brings this lap back into
  // the cache before the measurement.
  run_capture("curl -s -o /dev/null " + auth + "'" + one + "'");
  bench::wrk_report("GET lap telemetry, cached", run_capture(wrk + "'" + one + "' 2>&1"), 40);
  std::printf("service after wrk: RSS %.1f MB, VmHWM %.1f MB\n",
              bench::status_mb("VmRSS", host.pid), bench::status_mb("VmHWM", host.pid));

  const double body_mb = body / 1e6;
  auto upload = [&](const char* label, const std::string& route) {
    // On Linux, writing 5 here resets VmHWM to the current resident size. Without it an upload
    // would report the highest peak of any earlier step. The stream closes at once, so the reset
    // comes before the RSS reading and the upload.
    std::ofstream("/proc/" + std::to_string(host.pid) + "/clear_refs") << "5";
    const double before = bench::status_mb("VmRSS", host.pid);
    const auto start = std::chrono::steady_clock::now();
    // The answer body goes to a file, which leaves only the HTTP status on standard output. The
    // time measured around the call includes starting curl and its reading of the recording.
    const std::string status =
        run_capture("curl -s -o " + (dir / "answer.json").string() +
                    " -w '%{http_code}' --max-time 600 -X POST " + auth + "--data-binary '@" +
                    recording.string() + "' '" + base + route + "'");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = bench::status_mb("VmHWM", host.pid);
    std::string answer;
    std::getline(std::ifstream(dir / "answer.json"), answer);
    // This is a plain text match on the first line of the answer. The quote that ends the second
    // pattern demands a string value, so a null existing_session_id does not count.
    const bool exists = answer.find("\"already_exists\":true") != std::string::npos ||
                        (answer.find("\"existing_session_id\":\"") != std::string::npos);
    // The ratio is growth over body size: with a 304 MB body, a rise from 100 MB to 500 MB prints
    // as 1.32.
    std::printf("%-26s HTTP %s %7.2f s  VmHWM %7.1f MB (RSS before %6.1f MB, peak above it "
                "%6.1f MB = %.2f x the body)%s\n",
                label, status.c_str(), seconds, peak, before, peak - before,
                (peak - before) / body_mb, exists ? "  [existing run]" : "");
  };
  // The order makes the labels true: the first inspect must come before any import, and the last
  // two calls need the run which the first import stored.
  upload("POST inspect (new run)", "/api/runs/inspect?filename=big.quillstep");
  upload("POST import (new run)", "/api/runs/import?filename=big.quillstep");
  upload("POST inspect (existing)", "/api/runs/inspect?filename=big.quillstep");
  upload("POST import (existing)", "/api/runs/import?filename=big.quillstep");

  // The service is asked to stop and waited for before its data directory is removed. Its exit
  // code becomes the result of the benchmark, and the error_code overload keeps a failed cleanup
  // from throwing.
  host.write_in("shutdown\n");
  const int code = host.wait_exit();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}
