// Archive services for the API tests, over a real archive file: laps and full laps read with the
// archive operations, writes through the compact session write, working copies without full
// telemetry. Counts the archive operations so a test can tell a cached answer from a read.
#pragma once

#include "../recording/container_test_util.hpp"
#include "api/import_services.hpp"
#include "archive/archive_write.hpp"
#include "service/helpers.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"

#include <atomic>
#include <memory>

namespace quill::test {
using api::ApiError;
using api::ArchiveState;
using api::ServiceState;

// Backs the archive service slots with a real archive file and sets up a service state around it.
// Reads are lazy: run_get and run_load_lap_telemetry both go through run_load_laps, which fills a
// row's laps once and leaves them in the state. For a write, the caller puts the row in
// session_index and its id in pending_sessions, then calls persist, which moves the revisions that
// snapshot copies and still_current compares. The callables work on the state they are given and
// take no lock themselves.
inline std::filesystem::path archive_file(const ArchiveState& s) {
  return s.data_folder / "player_runs.sqlite3";
}

// The counter and the flag are shared with the callables from services(), so a test can switch
// fail_writes after handing the services out, and the callables may outlive this object.
struct TestArchive {
  // Counts load_laps and load_full_lap calls, failed ones included, since it moves before the
  // call. Writes through persist leave it alone.
  std::shared_ptr<std::atomic<int>> archive_ops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail_writes = std::make_shared<std::atomic<bool>>(false);

  api::ArchiveServices services() const {
    api::ArchiveServices s;
    auto ops = archive_ops;
    auto fail = fail_writes;
    s.run_load_laps = [ops](ArchiveState& a,
                            const std::string& id) -> std::expected<void, std::string> {
      json::value* row = a.session_index.if_contains(id);
      if (!row) return std::unexpected(std::string("session_not_found"));
      // An empty array counts as loaded too. Null or absent laps lead to a read, and a failed read
      // leaves the row as it was, so the next call tries again.
      if (json::get_array(*row, "laps")) return {};
      ++*ops;
      auto laps = service::archive_call(archive_file(a), "load_laps", {{"session_id", id}});
      if (!laps) return std::unexpected(laps.error());
      row->as_object()["laps"] = sessions::runs_sanitize_laps(*laps, true);
      return {};
    };
    s.run_get = [load = s.run_load_laps](ArchiveState& a, const std::string& id) -> api::ApiResult {
      // Checked ahead of the load because a load error is answered as 500; an unknown id has to
      // give 404.
      if (!a.session_index.contains(id)) return std::unexpected(ApiError{404, "session_not_found"});
      if (auto l = load(a, id); !l) return std::unexpected(ApiError{500, l.error()});
      const json::value& row = a.session_index.at(id);
      json::object out = sessions::run_without_laps(row);
      json::array laps = sessions::runs_sanitize_laps(row.at("laps"), false);
      // The stats are taken from the laps before these are moved into the answer.
      out["stats"] = sessions::runs_compute_stats(laps);
      out["laps"] = std::move(laps);
      return out;
    };
    // The full telemetry goes into the answer but is not kept in the row. On a row without laps
    // the first call therefore adds 2 to the counter, and each later call for a lap that exists
    // adds 1.
    s.run_load_lap_telemetry = [ops, load = s.run_load_laps](ArchiveState& a, const std::string& id,
                                                             std::int64_t n) -> api::ApiResult {
      const ApiError missing{404, "session_or_lap_not_found"};
      if (!a.session_index.contains(id)) return std::unexpected(missing);
      if (auto l = load(a, id); !l) return std::unexpected(ApiError{500, l.error()});
      for (const json::value& lap : a.session_index.at(id).at("laps").as_array()) {
        if (!service::lap_number_matches(lap, n)) continue;
        json::object out = service::strip_full_telemetry(lap.as_object());
        ++*ops;
        auto full = service::archive_call(archive_file(a), "load_full_lap",
                                          {{"session_id", id}, {"lap_number", n}});
        if (!full) return std::unexpected(ApiError{500, full.error()});
        out["full_telemetry"] = std::move(*full);
        return out;
      }
      return std::unexpected(missing);
    };
    // The state changes only after the file write has succeeded. On each early return the pending
    // ids and the revisions stay as they were, so the same call can be repeated.
    s.persist = [fail](ArchiveState& a, const std::optional<archive::StagedFull>& staged)
        -> std::expected<void, std::string> {
      if (*fail) return std::unexpected(std::string("disk full"));
      json::object doc;
      doc["rows"] = service::archive_save_rows(a.session_index, [&](std::string_view id) {
        return a.pending_sessions.contains(std::string(id));
      });
      if (staged)
        doc["staged_full"] = json::object{{"path", staged->path}, {"session_id", staged->session_id}};
      // Runs ahead of the write on every call, as nothing else in these helpers prepares the file
      // in a fresh folder.
      if (auto up = archive::archive_upgrade_to_v9(archive_file(a)); !up)
        return std::unexpected(up.error());
      auto request = archive::archive_build_write_request(doc, {}, true);
      if (!request) return std::unexpected(request.error());
      if (auto w = archive::archive_write_session(archive_file(a), *request); !w)
        return std::unexpected(w.error());
      // Two pending sessions move their own revisions by 1 each and archive_revision by 1 in
      // total. With nothing pending, archive_revision still moves.
      for (const std::string& id : a.pending_sessions) {
        ++a.session_revisions[id];
        // A pending id may have no row any more; its revision has moved all the same. For rows
        // still present, full telemetry leaves memory here and is read back with load_full_lap.
        if (json::value* row = a.session_index.if_contains(id))
          if (json::array* laps = json::get_array(*row, "laps") ? &row->at("laps").as_array() : nullptr)
            for (json::value& lap : *laps) lap.as_object().erase("full_telemetry");
      }
      a.pending_sessions.clear();
      ++a.archive_revision;
      return {};
    };
    // The pending ids are not copied, so a persist on the copy would select no rows. The revisions
    // must come along, because still_current compares them.
    s.snapshot = [](const ArchiveState& a, bool, const std::optional<std::string>& filter) {
      ArchiveState copy;
      copy.data_folder = a.data_folder;
      copy.session_revisions = a.session_revisions;
      copy.archive_revision = a.archive_revision;
      copy.generation_id = a.generation_id;
      copy.inspection_cache = a.inspection_cache;
      service::run_laps_projection(a.session_index, filter, nullptr, copy.session_index);
      return copy;
    };
    s.still_current = [](const ArchiveState& a, const ArchiveState& copy,
                         const std::optional<std::string>&) {
      // The filter plays no part: persisting one session also makes a copy filtered to another one
      // stale. Loading laps moves no revision, so it leaves copies current.
      return a.archive_revision == copy.archive_revision &&
             a.session_revisions == copy.session_revisions;
    };
    return s;
  }
};

// A complete lap (three sectors, 60 samples) with `rows` rows of full telemetry.
inline json::object complete_lap(std::int64_t n, double time, std::size_t rows, int seed = 0) {
  json::object lap;
  lap["lap_number"] = n;
  lap["lap_time_s"] = time;
  lap["is_partial"] = false;
  lap["sample_count"] = 60;
  lap["sectors"] = json::array{time / 3, time / 3, time / 3};
  lap["trace_points"] = trace_points(20, static_cast<int>(n));
  // The lap number is added to the seed, so laps of one session get different seeds: seed 0 gives
  // 1 for lap 1 and 2 for lap 2. With rows at 0 the member is absent, not empty.
  if (rows > 0) lap["full_telemetry"] = telemetry(rows, seed + static_cast<int>(n));
  return lap;
}

// A live session row with the given laps.
inline json::object live_session(const std::string& id, json::array laps) {
  json::object s;
  s["session_id"] = id;
  s["display_name"] = "Test Ring";
  s["track_name"] = "Test Ring";
  s["car_name"] = "Test Car";
  s["car_id"] = 42;
  s["started_at"] = "2026-03-15T14:25:01.000000+00:00";
  s["status"] = "finished";
  s["recording_source"] = "live";
  // The cast stores a signed integer where size() would give an unsigned one. It is read before
  // the laps are moved.
  s["laps_completed"] = static_cast<std::int64_t>(laps.size());
  s["laps"] = std::move(laps);
  return s;
}

// Adds a session to the state and writes it into the archive.
inline void store_session(ArchiveState& a, const api::ArchiveServices& s, json::object session) {
  // A copy of the id, since the session that holds the text is moved away on the next line.
  std::string id(session.at("session_id").as_string());
  a.session_index[id] = std::move(session);
  // Without this mark persist would pass over the row.
  a.pending_sessions.insert(id);
  auto w = s.persist(a, std::nullopt);
  if (!w) throw std::runtime_error(w.error());
  // As after a fresh load: no lap cache.
  a.session_index[id].as_object()["laps"] = nullptr;
}

inline std::string text_of(recording::ByteView b) { return std::string(b.begin(), b.end()); }

} // namespace quill::test

namespace quill::test {
using api::ApiError;
using api::ArchiveState;
using api::ServiceState;

// A service state over a fresh archive state of `folder`, with a telemetry runtime.
struct TestService {
  // Declared before state because members are initialised in that order and state takes
  // channel.second. Keeping the sender here lets it live as long as the state.
  std::pair<service::ShutdownSender, service::ShutdownReceiver> channel =
      service::shutdown_channel();
  // Slots set to nullptr have nothing behind them; a test that reaches one must fill it first.
  ServiceState state;
  explicit TestService(const std::filesystem::path& folder)
      : state{.data_dir = folder,
              .token = std::make_shared<const std::string>("t"),
              .profile_gate = std::make_shared<service::ProfileGate>(),
              .archive = std::make_shared<service::ArchiveStateLock>(),
              .live_events = service::LiveEventSender(),
              .shutdown = channel.second,
              .log = {},
              .telemetry = std::make_shared<service::TelemetryRuntimeLock>(),
              .api_lock_a = nullptr,
              .api_lock_b = nullptr,
              .relay_settings = nullptr,
              .community_client = nullptr,
              .voice = nullptr,
              .storage_failed = std::make_shared<std::atomic<bool>>(false),
              .snapshots = nullptr,
              .overlay = nullptr,
              .obs_control = nullptr,
              .local_profiles = std::make_shared<core::PoisonLock<json::value>>()} {
    // archive_file reads this folder, not data_dir, so both are set. Each lock() guard ends with
    // its statement, which lets the next two lines lock the telemetry one after the other.
    state.archive->lock()->data_folder = folder;
    state.telemetry->lock()->engine = engine::engine_default_state();
    state.telemetry->lock()->start_instant = std::chrono::steady_clock::now();
  }
};

// Names in `folder` that begin with ".record-".
inline std::vector<std::string> record_leftovers(const std::filesystem::path& folder) {
  // Names come in the iterator's order, which is unspecified, so sort before comparing more than
  // one.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(".record-", 0) == 0)
      out.push_back(e.path().filename().string());
  return out;
}

} // namespace quill::test
