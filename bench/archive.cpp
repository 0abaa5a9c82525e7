// The run archive's two hot paths. A save of a 40-lap session whose laps carry 7,200-row full
// telemetry into a schema-9 archive, with the build of the write request (the encoder thread's
// work) and the write (the worker's, under the archive lock) timed apart: the write should stay
// under 25% of the build. Then the same save again with the returned baseline, which changes no
// row but still re-encodes every full lap. Last, load_sessions of 1,000 sessions with 600-point
// track previews, which every start runs (goal: under 0.25 s).
#include "archive/archive.hpp"
#include "archive/archive_write.hpp"
#include "engine/recording.hpp"
#include "engine/recording_lap_fixture.hpp" // the tests' generated lap

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

json::value session_row(const std::string& id, int preview_points) {
  json::array preview;
  for (int i = 0; i < preview_points; ++i)
    preview.push_back(json::object{{"x", 300.0 * std::cos(i * 0.01)},
                                   {"z", 300.0 * std::sin(i * 0.01)},
                                   {"speed_kph", 150.0 + i % 40}});
  return json::object{{"session_id", id},
                      {"display_name", "Run " + id},
                      {"track_name", "Tsukuba Circuit"},
                      {"car_id", 1234},
                      {"started_at", "2026-12-15T10:00:00.000000Z"},
                      {"recording_source", "live"},
                      {"track_preview", std::move(preview)}};
}

} // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quill-bench-archive-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  const std::string path = (dir / "player_runs.sqlite3").string();
  if (auto ok = archive::archive_upgrade_to_v9(path); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }

  // One 7,200-row lap table, shared by the 40 laps.
  const json::array samples = test::generated_lap(7200);
  const json::value table =
      engine::recording_table_from_samples(std::span(samples.data(), samples.size()));
  const std::size_t columns = table.at("columns").as_array().size();
  json::value row = session_row("bench-40", 600);
  json::array laps;
  for (int n = 1; n <= 40; ++n)
    laps.push_back(json::object{{"lap_number", n},
                                {"lap_time_s", 120.0 + n * 0.1},
                                {"is_partial", false},
                                {"full_telemetry", table}});
  row.as_object()["laps"] = std::move(laps);
  const json::value document = json::object{{"rows", json::array{row}}};

  auto t = Clock::now();
  auto request = archive::archive_build_write_request(document, {}, true);
  const double build_s = seconds_since(t);
  if (!request) return std::fprintf(stderr, "%s\n", request.error().c_str()), 1;
  std::size_t payload_bytes = 0;
  for (const auto& lap : request->sessions[0].laps)
    payload_bytes += lap.full_payload ? lap.full_payload->size() : 0;
  t = Clock::now();
  auto written = archive::archive_write_session(path, *request);
  const double write_s = seconds_since(t);
  if (!written) return std::fprintf(stderr, "%s\n", written.error().c_str()), 1;
  std::printf("save of 40 laps x 7,200 rows x %zu columns (compact, %.1f MB of blocks, %.2f "
              "bytes per sample):\n  build %.3f s, write %.3f s (%lld rows), write/build %.1f%% "
              "(goal < 25%%)\n",
              columns, payload_bytes / 1e6, payload_bytes / (40.0 * 7200.0), build_s, write_s,
              static_cast<long long>(*written), 100.0 * write_s / build_s);

  t = Clock::now();
  auto again = archive::archive_build_write_request(document, request->baseline, true);
  const double rebuild_s = seconds_since(t);
  if (!again) return 1;
  t = Clock::now();
  auto rewritten = archive::archive_write_session(path, *again);
  const double rewrite_s = seconds_since(t);
  if (!rewritten) return std::fprintf(stderr, "%s\n", rewritten.error().c_str()), 1;
  std::printf("same save with the returned baseline: %lld changes; build %.3f s (re-encoding the "
              "40 unchanged full laps), write %.3f s\n",
              static_cast<long long>(*rewritten), rebuild_s, rewrite_s);

  // 1,000 sessions with 600-point previews.
  const std::string many = (dir / "many.sqlite3").string();
  json::array rows;
  for (int i = 0; i < 1000; ++i)
    rows.push_back(session_row("s" + std::to_string(i), 600));
  auto many_request =
      archive::archive_build_write_request(json::object{{"rows", std::move(rows)}}, {}, false);
  if (!many_request || !archive::archive_write_session(many, *many_request)) return 1;
  const json::value load = json::object{{"op", "load_sessions"}, {"path", many}};
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    t = Clock::now();
    auto sessions = archive::archive_op(load);
    best = std::min(best, seconds_since(t));
    if (!sessions || sessions->as_object().size() != 1000) return 1;
  }
  std::printf("load_sessions of 1,000 sessions with 600-point previews: %.3f s (best of 5; goal "
              "< 0.25 s)\n",
              best);
  std::filesystem::remove_all(dir);
  return 0;
}
