// Lap sanitising: stored lap rows into the one normalised lap list.
#include "core/compat.hpp"
#include "live/lap_rows.hpp"
#include "sessions/runs.hpp"
#include "sessions/runs_detail.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quill::sessions {

namespace {

const json::value kNull;

// Returns a reference into `lap`, or to the shared null for a missing member, so callers treat
// missing and null alike without a pointer check.
const json::value& stored(const json::object& lap, std::string_view key) {
  const json::value* v = lap.if_contains(key);
  return v ? *v : kNull;
}
const json::value& stored(const json::object&&, std::string_view key) = delete;

json::value bool_or(const json::value& v, bool fallback) {
  return v.is_bool() ? v : json::value(fallback);
}

// Null stays null, which keeps an unknown count apart from 0. Other values are truncated and
// floored at 0: 2.9 gives 2, 0.5 and -3 give 0.
json::value missing_packets_of(const json::value& v) {
  if (v.is_null()) return nullptr;
  if (!json_truthy(v)) return 0;
  const double d = std::trunc(json_to_f64(v));
  std::int64_t n = 0;
  // The range is tested before the cast because converting NaN or an out-of-range double to an
  // integer is undefined; 9223372036854775808.0 is 2^63, one past the largest int64.
  if (std::isnan(d))
    n = 0;
  else if (d >= 9223372036854775808.0)
    n = std::numeric_limits<std::int64_t>::max();
  else if (d <= -9223372036854775808.0)
    n = std::numeric_limits<std::int64_t>::min();
  else
    n = static_cast<std::int64_t>(d);
  return n < 1 ? 0 : n;
}

// A member carried over whole: moved out of a lap the caller gave up, copied otherwise. The laps
// are read through const references either way; only the rvalue overload below, whose laps are
// the caller's own non-const value, sets `movable`.
json::value carried(const json::value& v, bool movable) {
  return movable ? std::move(const_cast<json::value&>(v)) : v;
}

// Expects a lap the caller has already checked: an object with a positive number and a positive
// finite time. Only members named here reach the result, so a new lap member must be added here to
// survive.
json::object sanitize_lap(const json::value& lap_value, std::int64_t number, double time,
                          bool keep_full, bool movable) {
  const json::object& lap = lap_value.get_object();
  json::object out;
  // Room for the 36 members written every time plus the optional "distance_mm" and
  // "full_telemetry"; raise it when adding a member.
  out.reserve(38);
  out["lap_number"] = number;
  out["lap_time_s"] = time;
  out["is_partial"] = !live::lap_row_is_complete(lap_value);
  out["telemetry_complete"] = bool_or(stored(lap, "telemetry_complete"), true);
  out["trajectory_continuous"] = bool_or(stored(lap, "trajectory_continuous"), true);
  out["has_pit_stop"] = bool_or(stored(lap, "has_pit_stop"), false);
  // Stays absent when the lap has none, unlike the members below that are filled with null or a
  // default.
  if (const json::value* d = lap.if_contains("distance_mm")) out["distance_mm"] = *d;
  out["delta_to_best_s"] = json::num(json_number_or_zero(lap.if_contains("delta_to_best_s")));
  for (const char* key :
       {"vmax_kph", "avg_throttle", "avg_brake", "coast_pct", "full_throttle_pct", "brake_on_pct"})
    out[key] = json::num(json_number_or_zero(lap.if_contains(key)));
  for (const char* key : {"gear_shifts", "upshifts", "downshifts", "brake_zones", "sample_count",
                          "full_sample_count"})
    out[key] = json_int_or_zero(lap.if_contains(key));
  if (const json::value* full = lap.if_contains("full_telemetry");
      keep_full && full && !full->is_null())
    out["full_telemetry"] = carried(*full, movable);
  out["missing_packets"] = missing_packets_of(stored(lap, "missing_packets"));
  for (const char* key : {"sector_source", "sector_basis"}) {
    const json::value& v = stored(lap, key);
    out[key] = v.is_string() ? v : kNull;
  }
  for (const char* key : {"fuel_used_l", "fuel_start_l", "fuel_end_l", "has_refuel",
                          "lateral_g_max", "tcs_active_s", "wheel_lock_s", "wheel_spin_s"})
    out[key] = stored(lap, key);
  // Only a missing "channels" becomes an empty array; a stored null or other kind is kept, whereas
  // "trace_points" must be an array.
  const json::value* channels = lap.if_contains("channels");
  out["channels"] = channels ? carried(*channels, movable) : json::value(json::array());
  const json::value* sources = lap.if_contains("metric_sources");
  out["metric_sources"] = sources ? carried(*sources, movable) : json::value(json::object());
  const json::value& events = stored(lap, "events_summary");
  out["events_summary"] = json_truthy(events) ? core::plain_value_text(events) : std::string();
  const json::value& trace = stored(lap, "trace_points");
  out["trace_points"] = trace.is_array() ? carried(trace, movable) : json::value(json::array());
  out["sectors"] = detail::sector_triple(lap.if_contains("sectors"));
  // Written as a real boolean, which the reference search in `sanitize_laps` relies on when it
  // calls `get_bool`.
  out["is_reference"] = json_truthy(lap.if_contains("is_reference"));
  return out;
}

} // namespace

namespace {

json::array sanitize_laps(const json::value& laps, bool keep_full, bool movable) {
  json::array out;
  const json::array* list = laps.if_array();
  if (!list) return out;
  for (const json::value& v : *list) {
    const json::object* lap = v.if_object();
    if (!lap) continue;
    const std::int64_t number = json_int_or_zero(lap->if_contains("lap_number"));
    if (number <= 0) continue;
    const double time = json_number_or_zero(lap->if_contains("lap_time_s"));
    // The negated comparison also rejects NaN, which a plain `time <= 0.0` would let through.
    if (!(time > 0.0) || !std::isfinite(time)) continue;
    out.emplace_back(sanitize_lap(v, number, time, keep_full, movable));
  }
  // Laps sharing a number are all kept, in their incoming order.
  std::stable_sort(out.begin(), out.end(), [](const json::value& a, const json::value& b) {
    return a.at("lap_number").get_int64() > b.at("lap_number").get_int64();
  });

  // Runs after the sort because `position` indexes the sorted list. The first complete lap marked
  // as reference wins, so of marked laps 4 and 9 it is 9. With none, the refresh gets null and no
  // index and picks the reference itself.
  json::value candidate;
  std::optional<std::size_t> position;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].at("is_reference").get_bool() && live::lap_row_is_complete(out[i])) {
      // A copy, since the refresh rewrites the laps in `out` while it still needs the reference.
      candidate = out[i];
      position = i;
      break;
    }
  runs_refresh_laps(out, candidate, position);
  return out;
}

} // namespace

json::array runs_sanitize_laps(const json::value& laps, bool keep_full) {
  return sanitize_laps(laps, keep_full, false);
}

json::array runs_sanitize_laps(json::value&& laps, bool keep_full) {
  // Each carried member is read once, when its lap is rebuilt, so moving it out leaves nothing
  // that a later step reads.
  return sanitize_laps(laps, keep_full, true);
}

json::array runs_number_session_laps(json::array laps) {
  auto lap_number = [](const json::value& lap) {
    const json::value* n = json::get(lap, "lap_number");
    return n && n->is_number() ? n->to_number<double>() : 0.0;
  };
  // Numbering needs ascending order: laps 7, 3, 5 become 3, 5, 7, get 1, 2, 3, and return as 7, 5,
  // 3 numbered 3, 2, 1.
  std::stable_sort(laps.begin(), laps.end(), [&](const json::value& a, const json::value& b) {
    return lap_number(a) < lap_number(b);
  });
  std::int64_t number = 0;
  // A member that is no object stays in the list but uses up no number.
  for (auto& lap : laps)
    if (lap.is_object()) lap.as_object()["session_lap_number"] = ++number;
  // Reversing also flips laps with equal numbers, so the later one comes first and the session
  // numbers still fall steadily.
  std::reverse(laps.begin(), laps.end());
  return laps;
}

} // namespace quill::sessions
