// Shared pieces of the local API's table tests: a service state over an in-memory archive state,
// session rows with loaded laps, and requests.
#pragma once

#include "api/handlers.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace quill::api::testing {

// Builds the input of the table tests in memory: laps go into rows, rows into an archive state,
// and service_over wraps that state in the locks a handler works through. No archive file is
// involved, and a test that needs a folder sets data_folder itself, for instance from a
// TempFolder.
inline json::value lap(std::int64_t number, double time_s, bool partial = false) {
  json::object l;
  l["lap_number"] = number;
  l["lap_time_s"] = time_s;
  l["is_partial"] = partial;
  l["sample_count"] = 120;
  l["sectors"] = json::array{time_s / 3, time_s / 3, time_s / 3};
  return l;
}

inline json::object row(std::string_view id, std::string_view started_at, json::value laps) {
  json::object r;
  r["session_id"] = id;
  r["display_name"] = std::string("Run ") + std::string(id);
  r["track_name"] = "Test Circuit";
  r["started_at"] = started_at;
  // Laps that are not an array count as 0, so a row with null laps needs its stored count set
  // afterwards. The size has to be read before the laps are moved out below.
  r["laps_completed"] = laps.is_array() ? laps.as_array().size() : 0;
  r["laps"] = std::move(laps);
  return r;
}

inline ArchiveState two_runs_state() {
  ArchiveState a;
  a.session_index["a"] = row("a", "2024-01-02T10:00:00", json::array{lap(1, 80.0)});
  // Position and lap number differ here: the fastest lap, number 1 at 81.0 s, sits at index 1.
  a.session_index["b c"] =
      row("b c", "2024-01-01T10:00:00", json::array{lap(3, 83.0), lap(1, 81.0), lap(2, 82.0)});
  return a;
}

inline ServiceState service_over(ArchiveState archive) {
  // The sender stays alive for the whole test program, so the service never looks stopped.
  static auto channel = service::shutdown_channel();
  // Slots not named here keep their defaults, so a test that reads one, such as snapshots, fills
  // it first.
  return ServiceState{
      .profile_gate = std::make_shared<service::ProfileGate>(),
      .archive = std::make_shared<service::ArchiveStateLock>(std::move(archive)),
      .shutdown = channel.second,
      .telemetry = std::make_shared<service::TelemetryRuntimeLock>(),
      .community_client = std::make_shared<core::PoisonLock<std::shared_ptr<void>>>(),
  };
}

inline ApiRequest request(std::string method, std::string path, std::string body = {},
                          std::map<std::string, std::string> query = {}) {
  ApiRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-api-XXXXXX").string();
    // mkdtemp writes the unique suffix into the buffer itself, hence the mutable string.
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

} // namespace quill::api::testing
