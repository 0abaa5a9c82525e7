// Shared pieces of the research tests: a temporary folder, the HTTPS community stand-in on
// 127.0.0.1 (its CA made by openssl for each test program), run archives with real laps, and
// small SQLite readers.
#pragma once

#include "archive/sqlite.hpp"
#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "engine/recording.hpp"

#include "../engine/recording_lap_fixture.hpp"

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

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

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

// The stand-in community service, running for the whole test program.
class Standin {
public:
  static Standin& get() {
    static Standin instance;
    return instance;
  }
  fs::path dir;
  int port = 0;
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string ca() const { return (dir / "ca.pem").string(); }
  void control(const std::string& text) const { write_text(dir / "control.json", text); }
  std::vector<json::value> log() const {
    std::vector<json::value> lines;
    std::istringstream in(read_text(dir / "requests.log"));
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) lines.push_back(*v);
    return lines;
  }
  void clear_log() const { write_text(dir / "requests.log", ""); }
  // The logged requests whose target begins with `prefix`.
  std::vector<json::value> requests(std::string_view prefix) const {
    std::vector<json::value> out;
    for (auto& line : log())
      if (json::get_string(line, "target").value_or("").starts_with(prefix)) out.push_back(line);
    return out;
  }
  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

private:
  Standin() {
    std::string pattern = (fs::temp_directory_path() / "quill-research-standin-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    const std::string d = dir.string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=QuillStep Test CA' 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=127.0.0.1' 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) return;
    write_text(dir / "control.json", "{}");
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string bin = std::string(QUILL_BIN_DIR) + "/quillstep-community-standin";
    std::vector<std::string> args = {bin,
                                     "--cert",
                                     d + "/server.pem",
                                     "--key",
                                     d + "/server.key",
                                     "--log",
                                     d + "/requests.log",
                                     "--control",
                                     d + "/control.json"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[64] = {0};
    if (out && std::fgets(line, sizeof line, out)) std::sscanf(line, "PORT %d", &port);
    if (out) std::fclose(out);
    ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", base().c_str(), 1);
    ::setenv("QUILLSTEP_COMMUNITY_CA_FILE", ca().c_str(), 1);
  }
  pid_t pid_ = -1;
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
