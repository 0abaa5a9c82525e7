/*
 * Cuts session documents down to what a list, a snapshot or a save needs. A session index is first
 * turned into pairs of id and pointer, which can be narrowed by start time before rows are built
 * from them; both row builders use the same driving test to choose sessions. The pairs own
 * nothing, so the index has to stay alive and unchanged while they are in use. Separate helpers
 * fingerprint laps and select them by number, and these two read a lap number by different rules.
 */
#include "service/projections.hpp"

#include "live/lap_rows.hpp"
#include "sessions/runs.hpp"

#include <algorithm>

namespace quill::service {

namespace {

json::value laps_or_empty_without_telemetry(const json::value* laps) {
  const json::array* list = laps ? laps->if_array() : nullptr;
  return list ? laps_without_full_telemetry(*list) : json::array();
}

} // namespace

std::vector<SessionRef> session_entries(const json::object& index) {
  std::vector<SessionRef> out;
  out.reserve(index.size());
  for (const auto& m : index)
    out.emplace_back(m.key(), &m.value());
  return out;
}

bool run_has_driving(const json::value& run) {
  const json::object* o = run.if_object();
  if (!o) return false;
  // Pit stops settle it before the laps are looked at, so a run with a stop and an empty lap list
  // still counts.
  if (sessions::json_truthy(o->if_contains("pit_stops"))) return true;
  const json::value* laps = o->if_contains("laps");
  // A lap array has the last word: when it is empty, or no row in it is complete, the answer is
  // false even with a "laps_completed" of 5.
  if (laps && laps->is_array())
    return std::ranges::any_of(laps->get_array(), live::lap_row_is_complete);
  if (laps && !laps->is_null()) return false;
  const json::value* completed = o->if_contains("laps_completed");
  const auto count = completed ? json::as_number(*completed) : std::nullopt;
  return count && *count > 0.0;
}

json::object strip_full_telemetry(const json::object& source) {
  json::object out;
  out.reserve(source.size());
  for (const auto& m : source)
    if (m.key() != "full_telemetry") out.emplace(m.key(), m.value());
  return out;
}

json::array laps_without_full_telemetry(const json::array& laps) {
  json::array out;
  out.reserve(laps.size());
  for (const json::value& lap : laps) {
    // An entry that is no object is still passed on, so position i in the result is position i in
    // the source.
    if (const json::object* o = lap.if_object())
      out.emplace_back(strip_full_telemetry(*o));
    else
      out.push_back(lap);
  }
  return out;
}

void run_laps_projection(const json::object& source, std::optional<std::string_view> session_id,
                         const CompactLapBuilder& compact_laps, json::object& target) {
  const auto project = [&](std::string_view id, const json::value& session) {
    json::object copy = sessions::run_without_laps(session);
    const json::array* laps = json::get_array(session, "laps");
    if (!laps)
      copy["laps"] = nullptr;
    else if (compact_laps)
      copy["laps"] = compact_laps(*laps);
    else
      copy["laps"] = laps_without_full_telemetry(*laps);
    target[id] = std::move(copy);
  };
  // A request that names one session copies only that one.
  if (session_id) {
    // An unknown id changes nothing in the target, and the return below keeps it from falling
    // through to the loop over all sessions.
    if (const json::value* session = source.if_contains(*session_id))
      project(*session_id, *session);
    return;
  }
  for (const auto& m : source)
    project(m.key(), m.value());
}

std::vector<std::string> runs_with_completed_laps(const json::object& index) {
  std::vector<std::string> out;
  for (const auto& m : index) {
    const json::value* completed = json::get(m.value(), "laps_completed");
    const auto count = completed ? json::as_number(*completed) : std::nullopt;
    // Only the stored count is asked here, not the laps: a session with a count of 3 and an empty
    // lap array is listed, while run_has_driving turns it down unless it has pit stops.
    if (count && *count > 0.0) out.emplace_back(m.key());
  }
  return out;
}

json::array runs_list_entries(std::span<const SessionRef> entries, bool summary) {
  json::array out;
  for (const auto& [id, session] : entries) {
    // This test also rejects values that are no objects, which get_object on the next line depends
    // on.
    if (!run_has_driving(*session)) continue;
    const json::object& row = session->get_object();
    if (summary) {
      out.emplace_back(*sessions::runs_summarize_row(*session));
      continue;
    }
    json::object entry;
    entry.reserve(row.size() + 1);
    for (const auto& m : row)
      if (m.key() != "laps")
        entry.emplace(m.key(), m.value());
      else
        entry.emplace("laps", laps_or_empty_without_telemetry(&m.value()));
    if (!row.contains("laps")) entry["laps"] = json::array();
    out.emplace_back(std::move(entry));
  }
  return out;
}

json::array runs_list_entries(const json::object& index, bool summary) {
  return runs_list_entries(session_entries(index), summary);
}

json::array archive_save_rows(std::span<const SessionRef> entries, const PendingTest& pending,
                              const PendingTest& stored) {
  json::array out;
  for (const auto& [id, session] : entries) {
    if (!run_has_driving(*session) && !(stored && stored(id))) continue;
    const json::value* laps = json::get(*session, "laps");
    const bool laps_loaded = laps && laps->is_array();
    // Only a pending session's laps go into the save, so a summary row is enough otherwise.
    json::object row;
    if (laps_loaded) {
      row = *sessions::runs_summarize_row(*session);
    } else {
      row = session->get_object();
    }
    // The pointer leads into the session, not into row, so the old value in row can be overwritten
    // while the laps are copied. An empty pending test leaves every row with null.
    row["laps"] = (pending && pending(id) && laps) ? *laps : json::value(nullptr);
    out.emplace_back(std::move(row));
  }
  return out;
}

json::array archive_save_rows(const json::object& index, const PendingTest& pending,
                              const PendingTest& stored) {
  return archive_save_rows(session_entries(index), pending, stored);
}

json::object object_pick_keys(std::span<const std::string_view> names, const json::value& source) {
  json::object out;
  out.reserve(names.size());
  for (std::string_view name : names)
    out[name] = json::copy_member(source, name);
  return out;
}

std::vector<LapFingerprint> lap_fingerprints(std::span<const json::value> laps,
                                             const LapDigestCache* cache,
                                             const LapDigestFn& digest) {
  std::vector<LapFingerprint> out;
  out.reserve(laps.size());
  for (const json::value& lap : laps) {
    LapFingerprint f;
    f.lap_time_s = json::copy_member(lap, "lap_time_s");
    const json::value* number = json::get(lap, "lap_number");
    const auto exact = number ? json::as_int(*number) : std::nullopt;
    // A lap number of 7 is taken exactly; 7.9 fails as_int and falls back to 7, and a missing one
    // to 0.
    f.lap_number = exact ? *exact : sessions::json_int_or_zero(number);
    const auto cached = cache ? cache->find(f.lap_number) : LapDigestCache::const_iterator();
    // A hit is taken by number alone and the lap is not digested again, so the cache has to match
    // the laps as they are now. A digest computed on a miss is not stored back.
    f.digest = (cache && cached != cache->end()) ? cached->second : digest(lap);
    out.push_back(std::move(f));
  }
  return out;
}

bool lap_number_matches(const json::value& lap, std::int64_t n) {
  const json::value* number = json::get(lap, "lap_number");
  const auto exact = number ? json::as_int(*number) : std::nullopt;
  return exact && *exact == n;
}

void laps_with_lap_number(json::array& laps, std::int64_t n) {
  // remove_if moves the matching laps to the front and the erase drops the tail; duplicates stay,
  // so n = 3 on laps 3, 4, 3 leaves two.
  const auto kept = std::remove_if(laps.begin(), laps.end(), [n](const json::value& lap) {
    return !lap_number_matches(lap, n);
  });
  laps.erase(kept, laps.end());
}

json::array laps_with_lap_number_copy(const json::array& laps, std::int64_t n) {
  json::array out;
  for (const json::value& lap : laps)
    if (lap_number_matches(lap, n)) out.push_back(lap);
  return out;
}

void session_keep_publish_keys(json::object& session) {
  static constexpr std::array<std::string_view, 7> kKeep = {
      "laps", "car_id", "track_id", "car_name", "track_name", "car_category", "recording_source"};
  // Sharing the session's memory resource is what lets the values below change owner; with a
  // different one, moving a JSON value makes a copy.
  json::object kept(session.storage());
  kept.reserve(kKeep.size());
  // Moving the kept values over copies nothing, however many laps the session holds.
  for (auto& m : session)
    if (std::ranges::find(kKeep, std::string_view(m.key())) != kKeep.end())
      kept.emplace(m.key(), std::move(m.value()));
  session = std::move(kept);
}

std::vector<SessionRef> sessions_started_since(std::span<const SessionRef> entries,
                                               const sessions::Instant& since) {
  std::vector<SessionRef> out;
  for (const SessionRef& entry : entries) {
    const auto started = json::get_string(*entry.second, "started_at");
    if (!started) continue;
    const auto instant = sessions::parse_timestamp_text(*started);
    // An instant equal to since is kept.
    if (instant && *instant >= since) out.push_back(entry);
  }
  return out;
}

} // namespace quill::service
