/*
 * Answers one lap's telemetry as JSON text, computing it outside the archive lock where it can.
 * The route looks in the cache under a key of session, session revision and lap number, works on a
 * snapshot, then takes the lock again and keeps the answer only if the snapshot is still current.
 * The archive lock is taken before the cache lock when both are held, and is released before the
 * answer is serialised.
 */
#include "api/lap_telemetry.hpp"

#include "api/run_list.hpp"
#include "service/helpers.hpp"
#include "service/projections.hpp"
#include "sessions/values.hpp"

#include <utility>

namespace quill::api {
namespace {

const ApiError kStateUnavailable{500, "state_unavailable"};

// A session with no recorded revision counts as revision 0. The revision is part of the cache key,
// so text filed under revision 3 is not found once the session stands at 4.
std::uint64_t session_revision(const ArchiveState& archive, const std::string& session_id) {
  auto it = archive.session_revisions.find(session_id);
  return it == archive.session_revisions.end() ? 0 : it->second;
}

// Serialises the answer and files it (the archive lock is not held here).
LapTelemetryText finish(const ServiceState& state, service::LapTelemetryKey key,
                        const json::value& answer) {
  auto text = std::make_shared<const std::string>(json::write_compact(answer));
  auto cache = state.lap_telemetry_cache->lock();
  if (cache.poisoned()) return std::unexpected(kStateUnavailable);
  cache->insert(std::move(key), text);
  return text;
}

} // namespace

ApiResult run_load_lap_telemetry(ArchiveState& state, const std::string& session_id,
                                 std::int64_t lap_number) {
  const ApiError missing{404, "session_or_lap_not_found"};
  // Checked before the laps are loaded, so an unknown session answers 404 and a failed load of a
  // known one 500.
  if (!state.session_index.contains(session_id)) return std::unexpected(missing);
  if (auto loaded = run_load_laps(state, session_id); !loaded)
    return std::unexpected(ApiError{500, loaded.error()});
  const json::array* laps = json::get_array(state.session_index.at(session_id), "laps");
  if (!laps) return std::unexpected(missing);
  const json::value* lap = nullptr;
  for (const json::value& candidate : *laps)
    if (service::lap_number_matches(candidate, lap_number)) {
      lap = &candidate;
      break;
    }
  if (!lap) return std::unexpected(missing);
  json::value telemetry;
  if (const json::value* own = json::get(*lap, "full_telemetry"); sessions::json_truthy(own)) {
    telemetry = *own;
  } else {
    auto full = service::archive_call(state.data_folder / "player_runs.sqlite3", "load_full_lap",
                                      {{"session_id", session_id}, {"lap_number", lap_number}});
    if (!full) return std::unexpected(ApiError{500, full.error()});
    telemetry = std::move(*full);
  }
  json::object out;
  out["resolution"] = telemetry.is_null() ? "preview" : "full";
  json::value points = json::array();
  // An archive read that gives null is no error: the lap is answered as a preview with its own
  // trace points, or with an empty array if it has none.
  if (telemetry.is_null())
    if (const json::value* own = json::get(*lap, "trace_points")) points = *own;
  out["trace_points"] = std::move(points);
  out["full_telemetry"] = std::move(telemetry);
  return out;
}

LapTelemetryText lap_telemetry_route(const ServiceState& state, const ArchiveServices& services,
                                     const std::string& session_id, std::int64_t lap_number) {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto archive = state.archive->lock();
    if (archive.poisoned()) return std::unexpected(kStateUnavailable);
    const json::value* row = archive->session_index.if_contains(session_id);
    if (!row) return std::unexpected(ApiError{404, "session_or_lap_not_found"});
    service::LapTelemetryKey key{session_id, session_revision(*archive, session_id), lap_number};
    {
      auto cache = state.lap_telemetry_cache->lock();
      if (cache.poisoned()) return std::unexpected(kStateUnavailable);
      if (auto hit = cache->find(key)) return hit;
    }
    if (attempt == 4) {
      ApiResult answer = services.run_load_lap_telemetry(*archive, session_id, lap_number);
      { auto release = std::move(archive); }
      if (!answer) return std::unexpected(answer.error());
      return finish(state, std::move(key), *answer);
    }
    const std::optional<std::string> filter = session_id;
    ArchiveState copy = services.snapshot(*archive, true, filter);
    // The laps come from the live row, which `row` points into, so this must be done before the
    // lock is released below.
    if (const json::array* laps = json::get_array(*row, "laps")) {
      if (json::value* copy_row = copy.session_index.if_contains(session_id);
          copy_row && copy_row->is_object())
        copy_row->as_object()["laps"] = service::laps_with_lap_number_copy(*laps, lap_number);
    }
    { auto release = std::move(archive); }
    ApiResult answer = services.run_load_lap_telemetry(copy, session_id, lap_number);
    {
      auto again = state.archive->lock();
      if (again.poisoned()) return std::unexpected(kStateUnavailable);
      // A stale copy's answer is dropped even when it is an error, and the next attempt starts
      // with a new key and snapshot. Errors are therefore reported only after this check.
      if (!services.still_current(*again, copy, filter)) continue;
    }
    if (!answer) return std::unexpected(answer.error());
    return finish(state, std::move(key), *answer);
  }
  return std::unexpected(kStateUnavailable); // not reached: the fourth attempt always answers
}

} // namespace quill::api
