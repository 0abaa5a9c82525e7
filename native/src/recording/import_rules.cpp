// The rules for the laps and pit stops of an imported run: types and ranges the archive and the
// analysis rely on, no repeated lap numbers and no repeated pit stops. A "number" here is a JSON
// number that is finite as a double; one "written as an integer" has no fraction and no exponent
// in its text (the parser keeps those as integers); ranges include their ends.
#include "engine/recording.hpp"
#include "recording/import.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace quill::recording {

namespace {

constexpr double kMaxDurationS = 604'800.0;
constexpr double kMaxInt32 = 2'147'483'647.0;
constexpr double kMaxMetric = 1'000'000'000.0;
constexpr double kMaxTracePointMagnitude = 10'000'000.0;
constexpr std::size_t kMaxSectors = 3;
constexpr std::size_t kMaxTracePoints = 6'000;

std::unexpected<std::string> invalid() { return std::unexpected(std::string("invalid_import")); }

// Integers pass as well, converted to double. Text holding digits gives nothing, so "5" in quotes
// is no number.
std::optional<double> number(const json::value& v) {
  const auto d = json::as_number(v);
  return (d && std::isfinite(*d)) ? d : std::nullopt;
}

// 3 is accepted, 3.0 and 3e0 are not. The value comes back as a double, which is exact for the
// 32-bit ranges used below.
std::optional<double> integer(const json::value& v) {
  return (v.is_int64() || v.is_uint64()) ? json::as_number(v) : std::nullopt;
}

// An empty optional counts as out of range, so a wrong type and a wrong value lead to the same
// refusal and callers needn't test the type first.
bool in_range(std::optional<double> d, double low, double high) {
  return d && *d >= low && *d <= high;
}

// Absent or null, or a number / integer within the range.
bool optional_number(const json::object& o, std::string_view key, double low, double high) {
  const json::value* v = o.if_contains(key);
  return !v || v->is_null() || in_range(number(*v), low, high);
}
bool optional_integer(const json::object& o, std::string_view key, double low, double high) {
  const json::value* v = o.if_contains(key);
  return !v || v->is_null() || in_range(integer(*v), low, high);
}
// Absent, or a boolean; null too when `null_ok`.
bool optional_flag(const json::object& o, std::string_view key, bool null_ok) {
  const json::value* v = o.if_contains(key);
  return !v || v->is_bool() || (null_ok && v->is_null());
}

// Unlike the optional_ helpers, this one demands the member: absent, null and empty values don't
// get through.
bool time_stamp(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() && sessions::parse_sample_timestamp(v).has_value();
}

// `previous_time` carries the time from one point to the next, so the caller must pass the same
// variable for the whole list, in list order.
bool trace_point_ok(const json::value& point, bool timed, double& previous_time) {
  const json::object* p = point.if_object();
  if (!p) return false;
  // These five must exist, which is also what lets the at() calls further down succeed.
  for (std::string_view key : {"x", "z", "speed", "throttle", "brake"}) {
    const json::value* v = p->if_contains(key);
    if (!v || !number(*v)) return false;
  }
  // Covers members with unlisted names too: each may be null, a boolean or a number within
  // 10,000,000 of zero. Text, arrays and objects are refused.
  for (const auto& m : *p) {
    const json::value& v = m.value();
    if (v.is_null() || v.is_bool()) continue;
    if (!in_range(number(v), -kMaxTracePointMagnitude, kMaxTracePointMagnitude)) return false;
  }
  if (!in_range(number(p->at("speed")), 0.0, 1'000.0) ||
      !in_range(number(p->at("throttle")), 0.0, 100.0) ||
      !in_range(number(p->at("brake")), 0.0, 100.0))
    return false;
  if (!timed) return true;
  const json::value* t = p->if_contains("time_s");
  const auto time = t ? number(*t) : std::nullopt;
  // Equal times are allowed, only a step back is not: 0.0, 0.1, 0.1 passes and 0.0, 0.2, 0.1
  // fails.
  if (!time || *time < 0.0 || *time < previous_time) return false;
  previous_time = *time;
  return true;
}

bool trace_points_ok(const json::value* points) {
  // Only an absent list is skipped; an explicit null is not an array and is refused below. The
  // sector, channel and metric source checks treat null the same way.
  if (!points) return true;
  const json::array* list = points->if_array();
  if (!list || list->size() > kMaxTracePoints) return false;
  // One point with a non-null "time_s" obliges all points to have one, wherever it stands in the
  // list. That needs a full pass before the checks begin, or an untimed first point would slip
  // through ahead of a timed second one.
  bool timed = false;
  for (const json::value& point : *list)
    if (const json::value* t = json::get(point, "time_s"); t && !t->is_null()) timed = true;
  double previous_time = 0.0;
  for (const json::value& point : *list)
    if (!trace_point_ok(point, timed, previous_time)) return false;
  return true;
}

bool sectors_ok(const json::value* sectors) {
  if (!sectors) return true;
  const json::array* list = sectors->if_array();
  if (!list || list->size() > kMaxSectors) return false;
  // A null keeps the place of a sector without a time. The infinite upper end leaves only the
  // lower bound of 0 in effect, as number() has already excluded infinity.
  for (const json::value& s : *list)
    if (!s.is_null() && !in_range(number(s), 0.0, std::numeric_limits<double>::infinity()))
      return false;
  return true;
}

bool channels_ok(const json::value* channels) {
  if (!channels) return true;
  const json::array* list = channels->if_array();
  if (!list) return false;
  for (const json::value& c : *list)
    if (!c.is_string()) return false;
  return true;
}

bool metric_sources_ok(const json::value* sources) {
  if (!sources) return true;
  const json::object* o = sources->if_object();
  if (!o) return false;
  for (const auto& m : *o)
    if (!m.value().is_string()) return false;
  return true;
}

} // namespace

std::expected<void, std::string>
import_check_pit_stop(const json::value& pit_stop,
                      std::unordered_set<std::string>& seen_stopped_at) {
  const json::object* stop = pit_stop.if_object();
  if (!stop) return invalid();
  static constexpr std::array<std::string_view, 4> kStatuses = {"servicing", "exiting", "completed",
                                                                "interrupted"};
  const auto status = json::get_string(pit_stop, "status");
  if (!status || std::ranges::find(kStatuses, *status) == kStatuses.end()) return invalid();
  if (!time_stamp(*stop, "stopped_at") || !time_stamp(*stop, "detected_at")) return invalid();
  // Repeats are found by exact text, so the same instant written in two ways counts as two stops.
  // The time_stamp check above guarantees that at() finds a string.
  if (!seen_stopped_at.emplace(stop->at("stopped_at").get_string()).second) return invalid();

  const json::value* lap = stop->if_contains("lap_number");
  // "lap_number" is required, and its range test must stay ahead of the two comparisons below,
  // which dereference it.
  const auto lap_number = lap ? integer(*lap) : std::nullopt;
  const double inf = std::numeric_limits<double>::infinity();
  if (!in_range(lap_number, 1.0, inf) || !optional_integer(*stop, "entry_lap_number", 1.0, inf) ||
      !optional_integer(*stop, "end_lap_number", 1.0, inf))
    return invalid();
  // Together with the next check this keeps entry <= lap <= end. With lap 5, entry 4 and end 6
  // pass, while entry 6 or end 4 is refused. An absent or null member gives no integer and skips
  // its comparison.
  if (const auto end = integer(json::member_or_null(pit_stop, "end_lap_number"));
      end && *end < *lap_number)
    return invalid();
  if (const auto entry = integer(json::member_or_null(pit_stop, "entry_lap_number"));
      entry && *entry > *lap_number)
    return invalid();

  // The fuel amount shares its upper bound of 604,800 with the durations.
  for (std::string_view key : {"fuel_added_l", "stationary_duration_s", "entry_duration_s",
                               "exit_duration_s", "total_duration_s"})
    if (!optional_number(*stop, key, 0.0, kMaxDurationS)) return invalid();
  // Here null is refused; the flags may only be absent or boolean.
  if (!optional_flag(*stop, "tyre_change_inferred", false) ||
      !optional_flag(*stop, "boundaries_estimated", false))
    return invalid();
  return {};
}

std::expected<void, std::string>
import_check_lap(json::value& lap_value, std::unordered_set<std::int64_t>& seen_lap_numbers) {
  json::object* lap = lap_value.if_object();
  if (!lap) return invalid();
  // The table has to parse before its rows are counted, because the count reads "rows" as an array
  // without testing it. A parser error is passed on with its own text.
  if (const json::value* full = lap->if_contains("full_telemetry"); full && !full->is_null()) {
    if (auto parsed = engine::recording_parse_column_table(*full); !parsed)
      return std::unexpected(parsed.error());
    // Read before the lap is changed, while `full` still points at its table. The result replaces
    // any count the document claimed, and the integer checks further down then cover it as well.
    const auto rows = full->at("rows").get_array().size();
    (*lap)["full_sample_count"] = static_cast<std::uint64_t>(rows);
  }

  const json::value* number_value = lap->if_contains("lap_number");
  const auto lap_number = number_value ? integer(*number_value) : std::nullopt;
  // Checked before the insert, so the cast to an integer is exact and no invalid number enters the
  // set.
  if (!in_range(lap_number, 1.0, kMaxInt32)) return invalid();
  if (!seen_lap_numbers.insert(static_cast<std::int64_t>(*lap_number)).second)
    return std::unexpected(std::string("duplicate_import_laps"));

  const json::value* time = lap->if_contains("lap_time_s");
  // The lower end is the smallest positive normal double, a way of writing "above zero" with an
  // inclusive range: 0 is refused, 0.001 passes. The time is required, unlike the metrics below.
  if (!time || !in_range(number(*time), std::numeric_limits<double>::min(), kMaxDurationS))
    return invalid();

  // "has_refuel" is the one flag here that may also be null.
  for (std::string_view key : {"is_partial", "is_reference", "has_refuel", "telemetry_complete",
                               "trajectory_continuous", "has_pit_stop"})
    if (!optional_flag(*lap, key, key == "has_refuel")) return invalid();
  // The range is symmetric for the whole group, so a negative value such as a delta of -0.35 is
  // accepted.
  for (std::string_view key :
       {"delta_to_best_s", "vmax_kph", "avg_throttle", "avg_brake", "coast_pct",
        "full_throttle_pct", "brake_on_pct", "fuel_used_l", "fuel_start_l", "fuel_end_l",
        "lateral_g_max", "tcs_active_s", "wheel_lock_s", "wheel_spin_s"})
    if (!optional_number(*lap, key, -kMaxMetric, kMaxMetric)) return invalid();
  // Counts must be written as integers, so 4.0 gear shifts are refused where a metric of 4.0 is
  // fine.
  for (std::string_view key : {"gear_shifts", "upshifts", "downshifts", "brake_zones",
                               "sample_count", "missing_packets", "full_sample_count"})
    if (!optional_integer(*lap, key, 0.0, kMaxInt32)) return invalid();

  // These checks change nothing, so the sample count set above is the only edit made to the lap.
  if (!sectors_ok(lap->if_contains("sectors")) || !channels_ok(lap->if_contains("channels")) ||
      !metric_sources_ok(lap->if_contains("metric_sources")) ||
      !trace_points_ok(lap->if_contains("trace_points")))
    return invalid();
  return {};
}

} // namespace quill::recording
