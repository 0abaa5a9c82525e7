// Shared pieces of the research tests: a temporary folder, the HTTPS community stand-in on
// 127.0.0.1 (its CA made by openssl for each test program), run archives with real laps, and
// small SQLite readers.
#pragma once

#include "archive/sqlite.hpp"
#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "engine/recording.hpp"

#include "../engine/recording_lap_fixture.hpp"
#include "vault_standin_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quill::community::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quill-research-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A lap with `samples` rows of the tests' generated telemetry (none: no full telemetry).
inline json::object archive_lap(std::int64_t number, bool partial = false,
                                std::size_t samples = 120) {
  json::object l;
  l["lap_number"] = number;
  l["lap_time_s"] = 80.0 + static_cast<double>(number);
  l["is_partial"] = partial;
  l["sample_count"] = static_cast<std::int64_t>(samples);
  l["sectors"] = json::array{26.0, 27.0, 27.0 + static_cast<double>(number)};
  if (samples > 0) {
    json::array rows;
    for (std::size_t i = 0; i < samples; ++i)
      rows.push_back(test::generated_lap_sample(i));
    l["full_telemetry"] = engine::recording_table_from_samples(rows);
  }
  return l;
}

inline json::object archive_session(std::string_view id, std::string_view started_at,
                                    std::string_view status, json::array laps) {
  json::object r;
  r["session_id"] = id;
  r["display_name"] = std::string("Run ") + std::string(id);
  r["track_name"] = "Tsukuba Circuit";
  r["car_id"] = 3317;
  r["car_name"] = "Test Car";
  r["car_category"] = "GR4";
  r["started_at"] = started_at;
  r["status"] = status;
  r["recording_source"] = "live";
  r["laps_completed"] = static_cast<std::int64_t>(laps.size());
  r["laps"] = std::move(laps);
  return r;
}

// Writes the rows into `folder`/player_runs.sqlite3 with the archive's own save.
inline std::expected<void, std::string> write_archive(const fs::path& folder, json::array rows) {
  json::object save{{"op", "save_archive"},
                    {"path", (folder / "player_runs.sqlite3").string()},
                    {"rows", std::move(rows)}};
  auto saved = core::core_dispatch_op(save);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// Runs SQL on a database file (created when missing).
inline void sql(const fs::path& db, const std::string& text) {
  auto open = archive::Db::open(db, archive::Db::Mode::Create);
  if (open) (void)open->exec(text);
}
inline std::vector<std::string> sql_texts(const fs::path& db, const std::string& text) {
  auto open = archive::Db::open(db, archive::Db::Mode::ReadOnly);
  if (!open) return {};
  auto rows = open->query_texts(text);
  return rows ? *rows : std::vector<std::string>{};
}
inline std::int64_t sql_int(const fs::path& db, const std::string& text) {
  auto open = archive::Db::open(db, archive::Db::Mode::ReadOnly);
  if (!open) return -1;
  auto v = open->query_int(text);
  return v ? *v : -1;
}

} // namespace quill::community::testing
