// Record sync of a long run: a generated one-hour session (40 laps, 216,000 samples of the
// recording tests' generated lap) stored in a real archive, read back as the push reads it,
// built into its version-2 record lap by lap from typed columns and pushed to the stand-in
// community service on 127.0.0.1, then pushed again unchanged. Prints the load, build and upload
// times, the peak resident size, the build time against raw zstd level 3 on the same blocks, what
// the re-push sent, and the same record built from a document of JSON rows for comparison.
#include "community/vault_standin_process.hpp"
#include "engine/recording_lap_fixture.hpp"
#include "memory_stats.hpp"

#include "accounts/community_client.hpp"
#include "api/archive_load.hpp"
#include "archive/archive.hpp"
#include "archive/archive_write.hpp"
#include "community/record_sync.hpp"
#include "engine/recording.hpp"
#include "recording/record_container.hpp"
#include "recording/record_format.hpp"

#include <zstd.h>

#include <chrono>
#include <cstdio>

using namespace quill;
namespace fs = std::filesystem;

namespace {

constexpr int kLaps = 40;
constexpr std::size_t kSamplesPerLap = 5'400; // 40 x 5,400 = 216,000: one hour at 60 Hz

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

json::object hour_run() {
  json::object row;
  row["session_id"] = "hour";
  row["display_name"] = "One hour";
  row["track_name"] = "Test Circuit";
  row["car_name"] = "Test Car";
  row["started_at"] = "2026-12-15T03:00:00.000000Z";
  row["status"] = "finished";
  row["recording_source"] = "live";
  json::array laps;
  for (int n = 1; n <= kLaps; ++n) {
    json::array samples;
    samples.reserve(kSamplesPerLap);
    for (std::size_t i = 0; i < kSamplesPerLap; ++i)
      samples.push_back(
          test::generated_lap_sample(static_cast<std::size_t>(n - 1) * kSamplesPerLap + i));
    json::object lap;
    lap["lap_number"] = n;
    lap["lap_time_s"] = 90.0;
    lap["is_partial"] = false;
    lap["full_sample_count"] = kSamplesPerLap;
    lap["full_telemetry"] = engine::recording_table_from_samples(samples);
    laps.push_back(std::move(lap));
  }
  row["laps"] = std::move(laps);
  return row;
}

} // namespace

int main() {
  const fs::path data = community::testing::make_temp_dir("quill-bench-community");
  ::setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
  auto& standin = community::testing::Standin::get();
  if (standin.port <= 0) {
    std::fprintf(stderr, "stand-in did not start\n");
    return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  {
    json::array rows;
    rows.push_back(hour_run());
    const fs::path db = data / "player_runs.sqlite3";
    if (!archive::archive_upgrade_to_v9(db)) return 1;
    json::object document;
    document["rows"] = std::move(rows);
    document["staged_full"] = nullptr;
    auto request = archive::archive_build_write_request(document, {}, true);
    if (!request || !archive::archive_write_session(db, *request)) return 1;
  }
  std::printf("generate and store 40 laps, 216000 samples: %.2f s\n", since(t0));
  bench::release_free_memory();
  bench::reset_peak_resident();

  auto state = api::service_load_archive_index(data);
  if (!state) return 1;
  t0 = std::chrono::steady_clock::now();
  auto run = community::record_sync_read_run(*state, "hour");
  const double load_s = since(t0);
  if (!run) {
    std::fprintf(stderr, "load: %s\n", run.error().code.c_str());
    return 1;
  }
  // The build takes its run's payloads, so each build below gets a copy.
  const community::RecordSyncRun loaded = *run;
  t0 = std::chrono::steady_clock::now();
  auto build = community::record_sync_build(*run);
  const double build_s = since(t0);
  if (!build) return 1;
  // Once more on warm memory: the first build also pays for the allocator's growth.
  community::RecordSyncRun again_run = loaded;
  t0 = std::chrono::steady_clock::now();
  auto rebuilt = community::record_sync_build(again_run);
  const double rebuild_s = since(t0);
  if (!rebuilt) return 1;

  // Raw zstd level 3 on the same raw blocks.
  std::uint64_t raw_total = 0, stored_total = 0;
  double zstd_s = 0, object_s = 0;
  for (const auto& lap : build->manifest.at("laps").as_array())
    for (const auto& ref : lap.at("blocks").as_array()) {
      const std::string name(ref.at("sha256").as_string());
      const auto& object = build->objects.at(name);
      auto raw =
          recording::record_block_decompress(object, ref.at("raw_bytes").to_number<std::size_t>());
      if (!raw) return 1;
      std::vector<char> out(ZSTD_compressBound(raw->size()));
      auto z0 = std::chrono::steady_clock::now();
      const std::size_t n = ZSTD_compress(out.data(), out.size(), raw->data(), raw->size(), 3);
      zstd_s += since(z0);
      if (ZSTD_isError(n)) return 1;
      auto o0 = std::chrono::steady_clock::now();
      auto again_object = recording::record_block_compress(*raw, 3);
      object_s += since(o0);
      if (!again_object) return 1;
      raw_total += raw->size();
      stored_total += object.size();
    }

  const std::string username = "bench-driver";
  const std::string login = R"({"username":")" + username + R"(","password":"pw"})";
  auto signed_in = accounts::community_request_checked("/api/desktop/login/", std::nullopt, login);
  if (!signed_in) return 1;
  const std::string token(signed_in->at("token").as_string());
  json::object body;
  body["record_id"] = "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
  body["expected_revision"] = 0;
  community::RecordSyncRun push_run = loaded;
  const community::RecordSyncBuilder builder = [&] {
    return community::record_sync_build(push_run);
  };
  t0 = std::chrono::steady_clock::now();
  auto first = community::record_sync_exchange(token, "push", body, &builder);
  const double push_s = since(t0);
  if (!first) {
    std::fprintf(stderr, "push: %s\n", first.error().code.c_str());
    return 1;
  }
  const double peak_mb = bench::status_mb("VmHWM");
  body["expected_revision"] = 1;
  const std::size_t before = standin.log_size();
  push_run = loaded;
  t0 = std::chrono::steady_clock::now();
  auto again = community::record_sync_exchange(token, "push", body, &builder);
  const double repush_s = since(t0);
  if (!again) return 1;
  const std::size_t repush_requests = standin.log_size() - before;

  // The same record built the way a run document with every lap's telemetry as JSON rows is
  // built (the route's earlier road, and still that of callers holding a document), for
  // comparison and as a check that both roads give the same bytes.
  bench::release_free_memory();
  bench::reset_peak_resident();
  t0 = std::chrono::steady_clock::now();
  json::value document = loaded.run;
  {
    auto snapshot = archive::archive_open_snapshot(data / "player_runs.sqlite3");
    if (!snapshot) return 1;
    for (json::value& lap : document.at("laps").as_array()) {
      const std::int64_t number = *json::get_int(lap, "lap_number");
      auto table = archive::archive_read_full_lap(*snapshot, "hour", number);
      if (!table) return 1;
      lap.as_object()["full_telemetry"] = std::move(*table);
    }
  }
  const double document_load_s = since(t0);
  t0 = std::chrono::steady_clock::now();
  auto from_document = recording::record_build_v2(document);
  const double document_build_s = since(t0);
  if (!from_document) return 1;
  const double document_peak_mb = bench::status_mb("VmHWM");
  const bool same = json::write_compact(json::value(from_document->manifest)) ==
                        json::write_compact(json::value(build->manifest)) &&
                    from_document->objects == build->objects;

  std::printf("blocks: %zu objects, raw %.1f MB, stored %.1f MB\n", build->objects.size(),
              raw_total / 1e6, stored_total / 1e6);
  std::printf("load run and its packed lap payloads: %.3f s\n", load_s);
  std::printf("build record (v2) lap by lap from typed columns: %.3f s first, %.3f s warm; raw "
              "zstd -3 on the same blocks: %.3f s (warm build / zstd: %.1f, goal at most 2); the "
              "build's own block compression: %.3f s (%.2f x raw zstd)\n",
              build_s, rebuild_s, zstd_s, rebuild_s / zstd_s, object_s, object_s / zstd_s);
  std::printf("for comparison, from a document of JSON rows: load %.3f s, build %.3f s (%.1f x "
              "raw zstd), peak resident size %.0f MB; same record bytes: %s\n",
              document_load_s, document_build_s, document_build_s / zstd_s, document_peak_mb,
              same ? "yes" : "NO");
  std::printf(
      "first push: %.3f s in all, upload %.3f s after a warm build; %lld blocks, %lld bytes\n",
      push_s, push_s - rebuild_s,
      static_cast<long long>(json::get_int(*first, "uploaded_blocks").value_or(-1)),
      static_cast<long long>(json::get_int(*first, "uploaded_bytes").value_or(-1)));
  std::printf("re-push: %.3f s, %zu request(s) sent (goal: one prepare), %lld blocks\n", repush_s,
              repush_requests,
              static_cast<long long>(json::get_int(*again, "uploaded_blocks").value_or(-1)));
  std::printf("peak resident size from load to push: %.0f MB\n", peak_mb);
  fs::remove_all(data);
  return same ? 0 : 1;
}
