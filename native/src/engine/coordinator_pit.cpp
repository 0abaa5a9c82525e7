// The pit status shown with every sample, and the filing of pit-stop records into the session
// rows with the laps they span marked.
#include "engine/coordinator.hpp"

#include "live/pit.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"

namespace quill::engine {

namespace {

using json::array;
using json::object;
using json::value;
using json::member_or_null;

// A stop record with its confidence; null for null, and a record that is no object is left as
// it is (it cannot carry a confidence).
value with_confidence(const value& stop) {
  // An object comes back as whatever live::pit_service_confidence builds from it, so the caller
  // holds its own value and can edit it without touching state.pit.
  if (const object* record = stop.if_object()) return live::pit_service_confidence(record);
  return stop;
}

// A lap-span end read as a JSON number only; anything else is 0.
double span_number(const value& v, std::string_view key) {
  const value* m = json::get(v, key);
  if (!m || !m->is_number()) return 0.0;
  return m->to_number<double>();
}

// Falls back to "lap_number" when the preferred member is missing or not truthy. A preferred
// member that is truthy but no number still wins and reads as 0, because the choice is made before
// the type check.
double span_end(const value& stop, std::string_view preferred) {
  return sessions::json_truthy(json::get(stop, preferred)) ? span_number(stop, preferred) : span_number(stop, "lap_number");
}

}  // namespace

// Call this after every edit to the session rows. refresh_cache compares rows_generation with its
// own copy, so an edit that skips this call can leave the lap candidates and the fastest lap as
// they were before.
void engine_mark_rows_changed(EngineState& state) {
  state.changed = true;
  ++state.rows_generation;
}

json::value pit_status_payload(const EngineState& state) {
  const value& current = member_or_null(state.pit, "current");
  object status;
  status.reserve(4);
  status.emplace("count", member_or_null(state.pit, "count"));
  status.emplace("current", with_confidence(current));
  status.emplace("last_stop", with_confidence(member_or_null(state.pit, "last_stop")));
  const value& candidate = member_or_null(state.pit, "entry_candidate");
  // An entry candidate is shown only while no stop is current, so the two never appear together;
  // the key itself is always present, null otherwise.
  if (!candidate.is_null() && current.is_null()) {
    object entry;
    entry.reserve(3);
    entry.emplace("started_at", member_or_null(candidate, "timestamp"));
    entry.emplace("lap_number", member_or_null(candidate, "lap_number"));
    entry.emplace("confidence", "unconfirmed");
    status.emplace("entry_candidate", std::move(entry));
  } else {
    status.emplace("entry_candidate", nullptr);
  }
  return status;
}

// Files a stop under its "session_id", keyed by "stopped_at" so that filing the same stop again
// updates one entry. An unknown session, or a row or stop that is no object, leaves the rows
// unchanged.
void pit_record_stop_in_row(EngineState& state, json::object& rows, const json::value& stop) {
  std::string_view sid = json::get_string(stop, "session_id").value_or("");
  auto row_it = rows.find(sid);
  if (row_it == rows.end()) return;
  object* row = row_it->value().if_object();
  const object* record = stop.if_object();
  if (!row || !record) return;

  value& stops_value = (*row)["pit_stops"];
  // A missing or non-array "pit_stops" becomes an empty list here; other content under that key is
  // replaced.
  if (!stops_value.is_array()) stops_value.emplace_array();
  array& stops = stops_value.get_array();
  const value& stopped_at = member_or_null(stop, "stopped_at");
  value* found = nullptr;
  for (value& entry : stops)
    if (member_or_null(entry, "stopped_at") == stopped_at) {
      found = &entry;
      break;
    }
  if (found) {
    // An identical record returns before the rows are marked changed, so repeated filing does not
    // force a cache refresh.
    if (*found == stop) return;
    // Merging overwrites the members the new record has and keeps those it lacks.
    if (object* entry = found->if_object())
      for (const auto& member : *record) entry->insert_or_assign(member.key(), member.value());
    else
      *found = stop;
  } else {
    stops.push_back(stop);
  }

  // Both ends are inclusive. With entry_lap_number 4, no end_lap_number and lap_number 5, laps 4
  // and 5 are marked.
  double first = span_end(stop, "entry_lap_number");
  double last = span_end(stop, "end_lap_number");
  auto laps_it = row->find("laps");
  if (array* laps = laps_it == row->end() ? nullptr : laps_it->value().if_array())
    for (value& lap : *laps)
      if (object* lap_row = lap.if_object()) {
        double n = span_number(lap, "lap_number");
        if (n >= first && n <= last) lap_row->insert_or_assign("has_pit_stop", true);
      }
  engine_mark_rows_changed(state);
}

// Files the current stop without clearing it from state.pit; the forced changes go into the local
// copy only.
void pit_finish_current_stop(EngineState& state, json::object& rows, bool forced) {
  // The status view's "current", built alone rather than through the whole status view.
  value stop = with_confidence(member_or_null(state.pit, "current"));
  if (stop.is_null()) return;
  if (forced) {
    if (object* record = stop.if_object()) {
      record->insert_or_assign("status", "interrupted");
      const value* last_sample = json::get(state.runtime, "last_sample");
      value end = nullptr;
      if (last_sample && !last_sample->is_null()) {
        double last = live::json_number(json::get(*last_sample, "lap_number"));
        double own = live::json_number(json::get(stop, "lap_number"));
        // The last sample's lap serves as the end only when it is not before the stop's own lap.
        // For a stop on lap 7 and a last sample on lap 3 the end stays null, and span_end then
        // uses lap 7.
        if (last >= own) end = json::copy_member(*last_sample, "lap_number");
      }
      record->insert_or_assign("end_lap_number", std::move(end));
    }
  }
  pit_record_stop_in_row(state, rows, stop);
}

}  // namespace quill::engine
