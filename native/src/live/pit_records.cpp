// What the pit detector writes: the service evidence gathered while standing, and the stop
// record from opening to closing.
#include "live/pit.hpp"

#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace quill::live {

namespace {

using json::object;
using json::value;

// All four tyres must each move by at least 0.5 and one of them by at least 5 between two samples,
// which ordinary cooling at standstill rarely does in a single step. The new set must also be
// nearly uniform, with at most 0.5 between hottest and coldest.
constexpr double kTyreEachMinC = 0.5;
constexpr double kTyreLargestMinC = 5.0;
constexpr double kFreshSetSpreadC = 0.5;
constexpr double kResetToleranceC = 1.0;
constexpr double kTyreStandingS = 1.0;

// sample_at hands out references, so its null answer needs an object that outlives the call.
const value kNull;

double fuel_level(const value& sample) {
  return pit_first_finite_extra(sample, {"fuel_level", "fuel_remaining_l", "fuel", "fuel_liters"});
}

double fuel_capacity(const value& sample) {
  return pit_first_finite_extra(sample, {"fuel_capacity", "fuel_total_l", "fuel_capacity_l"});
}

// Drops only the fuel evidence. The anchor and the tyre evidence stay, unlike in
// clear_service_window, because a bad fuel reading says nothing about either.
void clear_fuel_window(object& section) {
  section.insert_or_assign("fuel_min", nullptr);
  section.insert_or_assign("fuel_peak", nullptr);
  section.insert_or_assign("refuel_since", nullptr);
}

// Any new temperature more than the tolerance away from the held reset value withdraws it.
bool pit_tyres_off_reset(const std::optional<TyreTemperatures>& fresh, double reset_value) {
  // A sample without a full valid set withdraws the reset too, so the evidence has to be visible
  // in every sample until it is old enough.
  if (!fresh) return true;
  return std::any_of(std::begin(fresh->t), std::end(fresh->t),
                     [&](double t) { return std::fabs(t - reset_value) > kResetToleranceC; });
}

// The next stop count: one more than a non-negative integer, else 1; always an integer.
value next_count(const value* count) {
  if (count && count->is_int64() && count->get_int64() >= 0) {
    std::int64_t c = count->get_int64();
    // Adding one to INT64_MAX would overflow the signed type, so the count goes on as unsigned
    // from 9223372036854775808 and then stays at UINT64_MAX instead of wrapping to 0.
    if (c < INT64_MAX) return c + 1;
    return static_cast<std::uint64_t>(c) + 1;
  }
  if (count && count->is_uint64()) {
    std::uint64_t c = count->get_uint64();
    return c < UINT64_MAX ? c + 1 : c;
  }
  return std::int64_t{1};
}

} // namespace

namespace pit_detail {

// The reference points into the section, so it must be read before the member is overwritten or
// cleared.
const value& sample_at(const object& section, std::string_view key) {
  const value* v = section.if_contains(key);
  return v && v->is_object() ? *v : kNull;
}

object* record_at(object& section, std::string_view key) {
  value* v = section.if_contains(key);
  return v ? v->if_object() : nullptr;
}

double number_at(const value& v, std::string_view key) { return json_number(json::get(v, key)); }

double number_at(const object& o, std::string_view key) { return json_number(o.if_contains(key)); }

value copy_at(const value& v, std::string_view key) { return json::copy_member(v, key); }

// sample_seconds_between takes the later sample first, hence the swapped arguments; a later `to`
// gives a positive result.
double seconds_from(const value& from, const value& to) {
  return sessions::sample_seconds_between(to, from);
}

// The members are set to null, not erased. Whoever still needs the anchor must read it before this
// call.
void clear_service_window(object& section) {
  for (std::string_view key :
       {"anchor", "fuel_min", "fuel_peak", "refuel_since", "tyre_reset_at", "tyre_reset_value"})
    section.insert_or_assign(key, nullptr);
}

void clear_markers(object& section) {
  for (std::string_view key : {"entry_candidate", "exit_started", "exit_marker", "entry_source"})
    section.insert_or_assign(key, nullptr);
  // This marker is a flag and goes back to false, while the others go back to null.
  section.insert_or_assign("entry_marker_seen", false);
}

} // namespace pit_detail

using namespace pit_detail;

double pit_first_finite_extra(const value& sample, std::initializer_list<std::string_view> keys) {
  const value* extras = json::get(sample, "extras");
  if (!extras) return NAN;
  for (std::string_view key : keys) {
    // A key that is present but unreadable does not end the search: with a text under the first
    // key and 42 under the second, the answer is 42. A zero is finite and does end it.
    double x = number_at(*extras, key);
    if (std::isfinite(x)) return x;
  }
  return NAN;
}

std::optional<TyreTemperatures> pit_tyre_temperatures(const value& sample) {
  const value* extras = json::get(sample, "extras");
  if (!extras) return std::nullopt;
  TyreTemperatures set{};
  int i = 0;
  for (std::string_view key : {"tyre_temp_fl", "tyre_temp_fr", "tyre_temp_rl", "tyre_temp_rr"}) {
    double t = number_at(*extras, key);
    // The limits themselves are excluded, so a single tyre reading exactly 0 rejects the whole
    // set.
    if (!std::isfinite(t) || !(t > 0.0) || !(t < 250.0)) return std::nullopt;
    set.t[i++] = t;
  }
  return set;
}

// Height is left out. Offsets of 3 in x and 4 in z give 5, and a NaN coordinate carries through
// the sum and the root into the result.
double pit_planar_distance(const value& a, const value& b) {
  double dx = number_at(a, "pos_x") - number_at(b, "pos_x");
  double dz = number_at(a, "pos_z") - number_at(b, "pos_z");
  return std::sqrt(dx * dx + dz * dz);
}

void pit_track_fuel(object& section, const value& sample, const value& prev) {
  double level = fuel_level(sample);
  double capacity = fuel_capacity(sample);
  // NaN, a negative level or a level above the capacity empties the window, so lows and peaks from
  // before an unusable sample are never combined with later ones.
  bool valid = std::isfinite(level) && std::isfinite(capacity) && level <= capacity &&
               level >= 0.0 && capacity > 0.0;
  if (!valid) {
    clear_fuel_window(section);
    return;
  }
  // A new tank starts a new window.
  if (!prev.is_null()) {
    double prev_capacity = fuel_capacity(prev);
    // This must run before the held low and peak are read below; the window then restarts at the
    // current level. An unreadable earlier capacity counts as a change of tank.
    if (!std::isfinite(prev_capacity) || prev_capacity != capacity) clear_fuel_window(section);
  }
  const value* min_v = section.if_contains("fuel_min");
  std::optional<double> held_min = min_v ? json::as_number(*min_v) : std::nullopt;
  // With levels 30, 29.5 and 31 the low becomes 29.5 and the peak 31. The rise of 1.5 passes the
  // 0.7 step and starts the refuel clock.
  double fuel_min = held_min ? std::min(level, *held_min) : level;
  const value* peak_v = section.if_contains("fuel_peak");
  std::optional<double> held_peak = peak_v ? json::as_number(*peak_v) : std::nullopt;
  double fuel_peak = held_peak ? std::max(level, *held_peak) : level;
  section.insert_or_assign("fuel_min", json::num(fuel_min));
  section.insert_or_assign("fuel_peak", json::num(fuel_peak));
  if (level - fuel_min >= kPitRefuelStepL) {
    // The first moment of the refuel is kept.
    const value* since = section.if_contains("refuel_since");
    if (!since || since->is_null())
      section.insert_or_assign("refuel_since",
                               json::num(sessions::sample_timestamp_seconds(sample)));
  } else {
    // A level that falls back below the step stops the clock, so the evidence age starts again
    // from the next rise.
    section.insert_or_assign("refuel_since", nullptr);
  }
}

void pit_track_tyres(object& section, const value& sample, const value& prev, double now,
                     double stationary_s) {
  std::optional<TyreTemperatures> fresh = pit_tyre_temperatures(sample);
  std::optional<TyreTemperatures> old = pit_tyre_temperatures(prev);
  // Both samples need a full set, the car must have stood for a second, and the loading period
  // must still run. An unreadable `loading_until` is NaN, fails the comparison and so rules out a
  // reset.
  if (fresh && old && stationary_s >= kTyreStandingS &&
      now <= number_at(section, "loading_until")) {
    double smallest = INFINITY, largest = -INFINITY;
    for (int i = 0; i < 4; ++i) {
      double d = std::fabs(old->t[i] - fresh->t[i]);
      smallest = std::min(smallest, d);
      largest = std::max(largest, d);
    }
    auto [lo, hi] = std::minmax_element(std::begin(fresh->t), std::end(fresh->t));
    // From 80, 82, 78, 79 to 70, 70, 70, 70 the changes are 10, 12, 8 and 9 and the spread is 0,
    // so this counts as a fresh set with reset value 70.
    if (smallest >= kTyreEachMinC && largest >= kTyreLargestMinC && *hi - *lo <= kFreshSetSpreadC) {
      section.insert_or_assign("tyre_reset_at", json::num(now));
      double sum = fresh->t[0] + fresh->t[1] + fresh->t[2] + fresh->t[3];
      section.insert_or_assign("tyre_reset_value", json::num(sum * 0.25));
    }
  }
  // A reset stored just above survives this test, since a spread of at most 0.5 keeps each tyre
  // within 0.5 of the mean. Later, against a held 70, one tyre at 71.5 withdraws it.
  const value* reset = section.if_contains("tyre_reset_value");
  if (reset && !reset->is_null() && pit_tyres_off_reset(fresh, json_number(reset))) {
    section.insert_or_assign("tyre_reset_at", nullptr);
    section.insert_or_assign("tyre_reset_value", nullptr);
  }
}

// The stop begins at the anchor, not at the sample that revealed it, so `stopped_at` can lie
// before `detected_at`. Without an anchor `stopped_at` is null.
void pit_open_stop(object& section, const value& sample) {
  const value& anchor = sample_at(section, "anchor");
  object record;
  record["session_id"] = copy_at(sample, "session_id");
  record["lap_number"] = copy_at(sample, "lap_number");
  record["stopped_at"] = copy_at(anchor, "timestamp");
  record["detected_at"] = copy_at(sample, "timestamp");
  record["status"] = "servicing";
  record["fuel_added_l"] = 0.0;
  record["tyre_change_inferred"] = false;
  for (std::string_view key :
       {"ended_at", "end_lap_number", "stationary_duration_s", "entry_started_at",
        "entry_lap_number", "entry_duration_s", "service_ended_at", "exit_duration_s",
        "total_duration_s", "entry_boundary_source", "exit_boundary_source"})
    record[key] = nullptr;
  record["boundaries_estimated"] = true;

  // An entry confirmed by a relocation gives the stop its entry boundary; the candidate stays for
  // the total duration at closing.
  const value& candidate = sample_at(section, "entry_candidate");
  if (!candidate.is_null() && sessions::json_truthy(section.if_contains("entry_marker_seen"))) {
    record["entry_started_at"] = copy_at(candidate, "timestamp");
    record["entry_lap_number"] = copy_at(candidate, "lap_number");
    record["entry_duration_s"] = json::num(seconds_from(candidate, anchor));
    const value* source = section.if_contains("entry_source");
    record["entry_boundary_source"] = source ? *source : value();
  }
  // This replaces whatever `current` held, so an open stop has to pass through pit_finish_stop
  // first or it never reaches `last_stop`.
  section.insert_or_assign("current", std::move(record));
  section.insert_or_assign("count", next_count(section.if_contains("count")));
}

// Returns true only when the record changed in a way that deserves an event. A NaN age fails the
// comparisons and counts as no evidence.
bool pit_apply_evidence(object& section, double refuel_age_s, double tyre_age_s) {
  object* record = record_at(section, "current");
  if (!record) return false;
  bool changed = false;
  const value* peak = section.if_contains("fuel_peak");
  const value* low = section.if_contains("fuel_min");
  if (refuel_age_s >= kEvidenceAgeS && peak && !peak->is_null() && low && !low->is_null()) {
    double was = number_at(*record, "fuel_added_l");
    double gained = json_number(peak) - json_number(low);
    // The figure never shrinks: after 1.5 litres a gain of 4 raises it to 4, and a smaller or NaN
    // gain leaves it. An unreadable old figure is replaced by the gain.
    double added = std::isnan(was) ? gained : (gained > was ? gained : was);
    (*record)["fuel_added_l"] = json::num(added);
    // Once the stop counts as a refuel, further fuel raises the figure without an event.
    if (was < kPitRefuelStepL) changed = true;
  }
  if (tyre_age_s >= kEvidenceAgeS &&
      !sessions::json_truthy(record->if_contains("tyre_change_inferred"))) {
    (*record)["tyre_change_inferred"] = true;
    // The flag is set once per record, so the tyre change causes one event at most.
    changed = true;
  }
  return changed;
}

void pit_mark_exiting(object& section, const value& sample) {
  if (object* record = record_at(section, "current")) {
    (*record)["status"] = "exiting";
    (*record)["service_ended_at"] = copy_at(sample, "timestamp");
    (*record)["stationary_duration_s"] =
        json::num(seconds_from(sample_at(section, "anchor"), sample));
  }
  section.insert_or_assign("exit_started", sample);
  // The window goes last because the standing time above is measured from its anchor. The entry
  // markers stay, as pit_finish_stop needs the candidate for the total duration.
  clear_service_window(section);
}

value pit_finish_stop(object& section, const value& closing, bool forced) {
  value event;
  if (object* record = record_at(section, "current")) {
    (*record)["status"] = forced ? "interrupted" : "completed";
    // An end lap is recorded only when it is not before the stop's own lap: a stop on lap 6 closed
    // on lap 7 gets 7, but closed on lap 1 gets null, as it does when either lap is unreadable.
    double closing_lap = number_at(closing, "lap_number");
    (*record)["end_lap_number"] =
        closing_lap >= number_at(*record, "lap_number") ? copy_at(closing, "lap_number") : value();
    const value& exit_started = sample_at(section, "exit_started");
    // A forced closing, or one without a recorded move-off, leaves the end time, the exit figures
    // and the total null.
    if (!forced && !exit_started.is_null()) {
      (*record)["ended_at"] = copy_at(closing, "timestamp");
      (*record)["exit_duration_s"] = json::num(seconds_from(exit_started, closing));
      (*record)["exit_boundary_source"] = "loading_relocation";
      const value& candidate = sample_at(section, "entry_candidate");
      const value* entry_started = record->if_contains("entry_started_at");
      // A candidate alone is not enough; the entry must have been confirmed when the stop opened.
      // A candidate at 100 s and a closing at 130 s give a total of 30 s.
      if (!candidate.is_null() && entry_started && !entry_started->is_null())
        (*record)["total_duration_s"] = json::num(seconds_from(candidate, closing));
    }
    // The event is copied before the record is moved away, and only the copy carries the
    // confidence; the record filed as `last_stop` does not.
    event = pit_service_confidence(record);
    value closed = std::move(section["current"]);
    section.insert_or_assign("current", nullptr);
    section.insert_or_assign("last_stop", std::move(closed));
  }
  clear_service_window(section);
  clear_markers(section);
  return event;
}

value pit_service_confidence(const object* record) {
  if (!record) return value();
  object labelled = *record;
  // Fuel alone decides the label, so a stop with both services reads as a confirmed refuel. An
  // unreadable amount fails the comparison.
  bool refuel = number_at(*record, "fuel_added_l") >= kPitRefuelStepL;
  labelled["confidence"] = refuel ? "confirmed_refuel" : "inferred_tyre_service";
  return labelled;
}

PitLapSpan pit_stop_lap_span(const value& stop) {
  // A lap member read as a number when it is truthy; 0 when it is truthy but no number.
  auto lap = [&](std::string_view key) -> std::optional<double> {
    const value* v = json::get(stop, key);
    // A lap of 0 is falsy and therefore treated as not recorded, which lets the fallbacks below
    // apply.
    if (!sessions::json_truthy(v)) return std::nullopt;
    return v->is_number() ? v->to_number<double>() : 0.0;
  };
  const double own = lap("lap_number").value_or(0.0);
  constexpr double kOpen = std::numeric_limits<double>::infinity();
  const std::string_view status = json::get_string(stop, "status").value_or("");
  // For a stop on lap 5 without an entry lap, completion on lap 6 gives 5 to 6, an open stop gives
  // 5 to infinity, and an interruption without an end lap gives 5 to 5.
  double last = kOpen;
  if (status == "completed") last = lap("end_lap_number").value_or(kOpen);
  if (status == "interrupted") last = lap("end_lap_number").value_or(own);
  return {lap("entry_lap_number").value_or(own), last};
}

} // namespace quill::live
