// Pit-stop detection: follows the driven car sample by sample through the engine state's "pit"
// section, recognises a stop in the pit box (relocation in, standstill with refuel or fresh tyres,
// move off, relocation out) and yields at most one pit event per sample: a copy of the stop
// record whose state changed, labelled with its "confidence", or null.
//
// Values are read leniently: a member that is missing or of another kind never fails a step; at
// worst it closes the open stop as "interrupted". A sample-holding member (`previous`, `anchor`,
// `entry_candidate`, `exit_started`, `exit_marker`) or a `current` record that is not an object
// counts as null.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quill::live {

// Handler of "pit_update": {"state": pit section (object, required), "sample"} →
// {"state": updated copy, "event": pit event or null}. Fails only with "Missing pit state".
json::Result pit_dispatch(const json::value& request);

// The same operation on a pit section its holder keeps: `state` is updated in place and the pit
// event (or null) answered, with the failure of pit_dispatch. Saves copying the section and the
// sample in and the section back out on every sample.
std::expected<json::value, std::string> pit_update_section(json::value& state,
                                                           const json::value& sample);

// One detector step on `section` (changed in place); `sample` is null or an object.
json::value pit_detect_step(json::object& section, const json::value& sample);

// The first of `keys` in the sample's extras that reads as a finite number; NaN when none does.
double pit_first_finite_extra(const json::value& sample,
                              std::initializer_list<std::string_view> keys);

// The four tyre temperatures (fl, fr, rl, rr), all or nothing: each finite and inside (0, 250).
struct TyreTemperatures {
  double t[4];
};
std::optional<TyreTemperatures> pit_tyre_temperatures(const json::value& sample);

// Distance in the horizontal plane (pos_x, pos_z); NaN when a coordinate is missing.
double pit_planar_distance(const json::value& a, const json::value& b);

// Evidence of service while standing, kept in the section's service window.
void pit_track_fuel(json::object& section, const json::value& sample, const json::value& prev);
void pit_track_tyres(json::object& section, const json::value& sample, const json::value& prev,
                     double now, double stationary_s);

// The stop record's life: opening, evidence, moving off, closing.
void pit_open_stop(json::object& section, const json::value& sample);
bool pit_apply_evidence(json::object& section, double refuel_age_s, double tyre_age_s);
void pit_mark_exiting(json::object& section, const json::value& sample);
// Closes the open stop (if any) and always clears the service window and the entry and exit
// markers. Returns the closed stop's event, or null when no stop was open.
json::value pit_finish_stop(json::object& section, const json::value& closing, bool forced);

// A copy of the record with "confidence" appended; null for no record.
json::value pit_service_confidence(const json::object* record);

// The laps a filed stop record covers, for the readers that judge a lap by its session's
// "pit_stops": from its entry lap (its own lap without one; 0 when not a number) to `last`. A stop
// still open (servicing, exiting) covers every later lap; a completed one ends with its end lap
// (every later lap without one). An interrupted stop is closed as well: it ends with its end lap,
// or with its own lap when none was recorded, and never covers the laps driven after it.
struct PitLapSpan {
  double first = 0, last = 0;
};
PitLapSpan pit_stop_lap_span(const json::value& stop);

// Refuelled litres at and above which a stop counts as a confirmed refuel.
inline constexpr double kPitRefuelStepL = 0.7;

// Readings shared by the pit files.
namespace pit_detail {
// How long refuel or tyre evidence must have held before a stop counts it.
inline constexpr double kEvidenceAgeS = 0.5;
// The member `key` of the section when it holds an object (a sample or a record), else null.
const json::value& sample_at(const json::object& section, std::string_view key);
const json::value& sample_at(const json::object&&, std::string_view key) = delete;
json::object* record_at(json::object& section, std::string_view key);
// A member read as a number (JSON numbers, true 1, false 0), NaN otherwise.
double number_at(const json::value& v, std::string_view key);
double number_at(const json::object& o, std::string_view key);
// A copy of a member of `v`, null when absent or when `v` is no object.
json::value copy_at(const json::value& v, std::string_view key);
// Seconds from sample `from` to sample `to`; NaN when a time stamp is unreadable.
double seconds_from(const json::value& from, const json::value& to);
void clear_service_window(json::object& section);
void clear_markers(json::object& section);
} // namespace pit_detail

} // namespace quill::live
