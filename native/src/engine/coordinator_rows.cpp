// What the engine files into the session rows: completed laps (merged, sorted and refreshed), the
// session row itself on every archive touch, and the identified track.
#include "engine/coordinator.hpp"

#include "core/strip_text.hpp"
#include "live/race_phase.hpp"
#include "presentation/presentation.hpp"
#include "recording/preferences.hpp"
#include "sessions/runs.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/values.hpp"
#include "timing/timing.hpp"
#include "timing/tracks.hpp"


#include <algorithm>
#include <bit>
#include <cmath>

namespace quill::engine {

namespace {

using json::array;
using json::object;
using json::value;

// Ids with this prefix skip the exclusion test in coordinator_archive_touch, so a replay gets its
// row even when its recording category is excluded.
constexpr std::string_view kReplayPrefix = "replay-";


// IEEE 754 total order as an unsigned key; a lap without a number sorts as a positive NaN.
std::uint64_t lap_order_key(const value& lap) {
  double d = live::json_number(json::get(lap, "lap_number"));
  if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
  // abs clears the sign bit of the NaN, so its key ends up above that of infinity and laps without
  // a number sort last.
  std::uint64_t u = std::bit_cast<std::uint64_t>(std::isnan(d) ? std::abs(d) : d);
  // Inverting a negative reverses its bit order, and setting the top bit lifts the rest above all
  // negatives: -1.0 (0xBFF0...) becomes 0x400F..., 1.0 (0x3FF0...) becomes 0xBFF0... and 2.0
  // (0x4000...) becomes 0xC000....
  return (u >> 63) ? ~u : (u | (1ULL << 63));
}

// Matches integers only: a stored 3.0 is not lap 3, so filing lap 3 would append a second entry
// beside it.
bool integer_lap_number_is(const value& lap, std::int64_t n) {
  const value* m = json::get(lap, "lap_number");
  if (!m) return false;
  if (m->is_int64()) return m->get_int64() == n;
  // Without the sign test, -1 would be cast to 2^64-1 and compared as a huge lap number.
  if (m->is_uint64()) return n >= 0 && m->get_uint64() == static_cast<std::uint64_t>(n);
  return false;
}

// The base is null or an object here, so the upsert cannot fail; should it, the row stays.
value upsert_row(const value& base, const value& sample, const value& runtime,
                 std::uint64_t lap_count) {
  auto row = sessions::session_upsert_row(base, sample, runtime, lap_count);
  return row ? value(std::move(*row)) : base;
}

}  // namespace

std::string engine_session_key(std::string_view session_id) {
  return std::string(core::trim_unicode_white_space(session_id));
}

// Gathers what the analysis needs, then either queues the job or analyses and files it at once.
// Success does not mean a lap was filed: unusable input, a missing row and a deferred job all
// return it, and an error comes only from an immediate analysis.
std::expected<void, std::string>
coordinator_complete_lap(EngineState& state, json::object& rows, std::string_view session_id,
                         std::int64_t lap_number, double lap_time, const json::value& sectors,
                         std::vector<json::value> lap_samples,
                         const json::value& missing_packets) {
  if (lap_number <= 0 || !std::isfinite(lap_time) || lap_time <= 0 || lap_samples.size() < 2)
    return {};
  // Laps go only into a row that already exists; coordinator_archive_touch is what creates one.
  auto row_it = rows.find(engine_session_key(session_id));
  if (row_it == rows.end() || !row_it->value().is_object()) return {};

  std::string_view track = json::get_string(state.runtime, "inferred_track_name").value_or("");
  const value& thresholds = timing::track_sector_thresholds(track);
  object options;
  options["lap_number"] = lap_number;
  options["lap_time_s"] = lap_time;
  options["sectors"] = sectors;
  options["missing_packets"] = missing_packets;
  const array* pair = thresholds.if_array();
  // The second element of the thresholds names their source; close_lap takes the first for
  // recomputing the sectors.
  options["sector_source"] =
      pair && pair->size() >= 2 && (*pair)[1].is_string() ? (*pair)[1] : value(nullptr);
  options["sector_basis"] = timing::timing_sector_basis(state.runtime);
  options["telemetry_complete"] = json::copy_member(state.runtime, "lap_telemetry_complete");
  options["pit_stops"] = json::copy_member(row_it->value(), "pit_stops");

  // The job owns its key, samples and options. A deferred one may be analysed after close_lap has
  // reset the runtime for the next lap, so nothing in it may refer back to the runtime or the row.
  LapAnalysisJob job{std::string(row_it->key()), lap_number, std::move(lap_samples),
                     value(std::move(options))};
  if (state.defer_lap_analysis) {
    state.lap_jobs.push_back(std::move(job));
    return {};
  }
  // Copied out first, because the job is moved into the analysis and the key is still needed for
  // filing.
  std::string key = job.session_key;
  auto analysed = coordinator_analyse_lap(std::move(job));
  if (!analysed) return std::unexpected(analysed.error());
  coordinator_file_analysed_lap(state, rows, key, lap_number, std::move(*analysed));
  return {};
}

// Works from the job alone, without engine state or rows, which is what lets a deferred lap be
// analysed separately from filing.
std::expected<json::object, std::string> coordinator_analyse_lap(LapAnalysisJob job) {
  return sessions::runs_analyze_completed_lap(std::move(job.samples), job.options);
}

// Looks the row up again by key instead of relying on an earlier lookup, since rows may have
// changed while a job was queued. A lap whose row is gone is dropped silently.
void coordinator_file_analysed_lap(EngineState& state, json::object& rows,
                                   std::string_view session_key, std::int64_t lap_number,
                                   json::object analysed) {
  auto row_it = rows.find(session_key);
  if (row_it == rows.end() || !row_it->value().is_object()) return;
  object& row = row_it->value().get_object();
  value record = nullptr;
  if (auto it = analysed.find("lap"); it != analysed.end()) record = std::move(it->value());

  value& laps_value = row["laps"];
  if (!laps_value.is_array()) laps_value.emplace_array();
  array& laps = laps_value.get_array();
  value* found = nullptr;
  for (value& lap : laps)
    if (integer_lap_number_is(lap, lap_number)) {
      found = &lap;
      break;
    }
  // The record is the caller's own: its members (the lap's full telemetry among them) move in.
  if (found && found->is_object() && record.is_object()) {
    // Merging member by member keeps whatever the stored lap has that the new analysis lacks;
    // members present in both take the new value.
    for (auto& member : record.get_object())
      found->get_object().insert_or_assign(member.key(), std::move(member.value()));
  } else if (found) {
    *found = std::move(record);
  } else {
    laps.push_back(std::move(record));
  }
  if (laps.size() > 1)
    std::stable_sort(laps.begin(), laps.end(), [](const value& a, const value& b) {
      // Comparing the doubles directly would break the strict weak ordering the sort requires as
      // soon as one is NaN. Stability keeps laps with equal keys in their stored order.
      return lap_order_key(a) < lap_order_key(b);
    });
  sessions::runs_refresh_laps(laps, value(nullptr), std::nullopt);
  // Counts the stored entries, not the highest lap number: laps 3 and 5 alone give 2.
  row["laps_completed"] = static_cast<std::int64_t>(laps.size());

  state.dirty.insert(std::string(row_it->key()));
  engine_mark_rows_changed(state);
}

// Rebuilds the session's row from the stored row, the sample and the runtime, with the laps set
// aside meanwhile. A sample without a session id, or with a blank one, changes nothing.
void coordinator_archive_touch(EngineState& state, json::object& rows, const json::value& sample) {
  auto raw = json::get_string(sample, "session_id");
  if (!raw) return;
  std::string sid = engine_session_key(*raw);
  if (sid.empty()) return;

  auto row_it = rows.find(sid);
  bool known = row_it != rows.end();
  if (!known && !sid.starts_with(kReplayPrefix)) {
    // A session refused once stays refused while its id is remembered here, even if a later sample
    // reports another category. Sessions that already have a row never reach this test.
    auto excluded = json::get_string(state.runtime, "archive_excluded_session");
    if (excluded && *excluded == sid) return;
    if (state.excluded_categories.contains(
            std::string(recording::recording_category_of(sample)))) {
      if (object* rt = state.runtime.if_object()) rt->insert_or_assign("archive_excluded_session", sid);
      return;
    }
  }

  // A stored value that is not an object counts as no row.
  const object* current = known ? row_it->value().if_object() : nullptr;
  // Laps can hold full telemetry, so they are left out of the copy and only their count is passed
  // to the upsert.
  value base = current ? value(sessions::json_copy_without_laps(*current)) : value(nullptr);
  std::uint64_t lap_count = 0;
  if (current)
    if (const array* laps = json::get_array(row_it->value(), "laps")) lap_count = laps->size();

  value fresh = upsert_row(base, sample, state.runtime, lap_count);
  // Must be compared before the laps are put back: base has none, so a restored laps member would
  // make the two differ on each touch.
  bool differs = fresh != base;
  if (current) {
    // Moved, not copied, as the old row is overwritten just below. A row without laps gets null
    // here, which coordinator_file_analysed_lap turns into an array.
    value laps = nullptr;
    if (object* cur = row_it->value().if_object())
      if (auto it = cur->find("laps"); it != cur->end()) laps = std::move(it->value());
    if (object* row = fresh.if_object()) row->insert_or_assign("laps", std::move(laps));
  }
  if (known)
    row_it->value() = std::move(fresh);
  else
    rows.emplace(sid, std::move(fresh));
  if (differs)
    engine_mark_rows_changed(state);
  else
    ++state.rows_generation;  // the row object was replaced all the same
}

void coordinator_track_identified(EngineState& state, json::object& rows, std::string_view name,
                                  std::string_view source, std::int64_t wall_ms) {
  if (name.empty()) return;
  if (state.runtime.is_null()) state.runtime.emplace_object();
  object* rt = state.runtime.if_object();
  if (!rt) return;
  auto stored_name = json::get_string(state.runtime, "inferred_track_name");
  auto stored_source = json::get_string(state.runtime, "inferred_track_source");
  if (stored_name && *stored_name == name && stored_source && *stored_source == source) return;

  // Sector times, bests and signature state belong to the old track, so a new name clears them. A
  // change of source alone, such as a hint confirming the same name, keeps them.
  if (!stored_name || *stored_name != name) {
    for (std::string_view key : {"best_sector_times", "current_lap_sector_times",
                                 "current_lap_sector_splits", "current_sector_delta_to_best"})
      rt->insert_or_assign(key, array{nullptr, nullptr, nullptr});
    for (std::string_view key : {"best_sector_basis", "signature_lap_origin", "last_sector_ratio"})
      rt->insert_or_assign(key, nullptr);
  }
  rt->insert_or_assign("inferred_track_name", name);
  rt->insert_or_assign("inferred_track_source", source);
  rt->insert_or_assign("active_track_signature_ref", timing::track_reference_by_name(name));

  // A copy, because the touch may insert into the runtime that holds the sample. It runs after the
  // name is stored so that the row is rebuilt from the updated runtime.
  value last_sample = json::copy_member(state.runtime, "last_sample");
  if (!last_sample.is_null()) coordinator_archive_touch(state, rows, last_sample);

  object payload;
  payload["track_name"] = name;
  payload["source"] = source;
  payload["confidence"] = json::copy_member(state.runtime, "inferred_track_confidence");
  payload["signature"] =
      presentation::presentation_signature_payload(json::copy_member(state.runtime,
                                                               "active_track_signature_ref"));
  engine_push_event(state, "telemetry.track_identified", payload, wall_ms);
}

}  // namespace quill::engine
