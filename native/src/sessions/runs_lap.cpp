// Completed-lap analysis: a lap's samples into its `LapRow`.
#include "engine/recording.hpp"
#include "sessions/runs.hpp"
#include "sessions/runs_detail.hpp"
#include "sessions/values.hpp"

#include <algorithm>


namespace quill::sessions {

namespace detail {

json::array sector_triple(const json::value* sectors) {
  const json::array* list = sectors ? sectors->if_array() : nullptr;
  json::array out;
  out.reserve(3);
  for (std::size_t i = 0; i < 3; ++i)
    out.emplace_back(list && i < list->size() ? json::num(json_number_or_zero(&(*list)[i]))
                                              : json::value(0.0));
  return out;
}

double lap_time_of(const json::value& lap) {
  return json_number_or_zero(json::get(lap, "lap_time_s"));
}

} // namespace detail

namespace {

using json::member_or_null;

// An entry's lap bound: the named member when truthy, else its "lap_number".
std::int64_t pit_bound(const json::value& stop, std::string_view key) {
  const json::value* v = json::get(stop, key);
  return json_int_or_zero(json_truthy(v) ? v : json::get(stop, "lap_number"));
}

bool lap_has_pit_stop(std::span<const json::value> samples, const json::value& request,
                      std::int64_t lap_number) {
  for (const json::value& s : samples)
    if (json_truthy(json::get(member_or_null(s, "extras"), "pit_active"))) return true;
  if (const json::array* stops = json::get_array(request, "pit_stops"))
    for (const json::value& stop : *stops)
      if (pit_bound(stop, "entry_lap_number") <= lap_number &&
          lap_number <= pit_bound(stop, "end_lap_number"))
        return true;
  return false;
}

bool is_marked(const json::value& sample) {
  const json::object* o = sample.if_object();
  if (!o) return true; // nothing to mark on a sample that is no object
  const json::value* extras = o->if_contains("extras");
  if (!extras || extras->is_null()) return false;
  const json::object* e = extras->if_object();
  if (!e) return true; // extras of another kind are left as they are
  const json::value* flag = e->if_contains("trace_break");
  return flag && flag->is_bool() && flag->get_bool();
}

// Marks a sample as the start of a new trace segment in the analysis's own copy.
void mark_break(json::value& sample) {
  json::object* o = sample.if_object();
  if (!o) return;
  json::value& extras = (*o)["extras"];
  if (extras.is_null()) extras = json::object();
  if (json::object* e = extras.if_object()) (*e)["trace_break"] = true;
}

} // namespace

void json_copy_without_laps(const json::object& from, json::object& to) {
  for (const auto& m : from)
    if (m.key() != "laps") to[m.key()] = m.value();
}

json::object json_copy_without_laps(const json::object& from) {
  json::object out;
  json_copy_without_laps(from, out);
  return out;
}

json::object run_without_laps(const json::value& run) {
  const json::object* o = run.if_object();
  return o ? json_copy_without_laps(*o) : json::object();
}

namespace {

// The analysis proper, on samples whose break samples already carry their mark.
std::expected<json::object, std::string>
analyze_marked_lap(std::span<const json::value> samples, const std::vector<std::size_t>& breaks,
                   const DrivingSummary& summary, const json::value& request) {
  const std::size_t n = samples.size();
  // The metrics and the table read the channels straight from the samples' extras: a channel
  // object per sample would be thousands of throwaway objects per lap.
  auto metrics = engine::recording_analysis_from_samples(samples, 0.7);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  json::object lap = std::move(*metrics);

  const std::int64_t lap_number = json_int_or_zero(json::get(request, "lap_number"));
  const json::value& telemetry_complete = member_or_null(request, "telemetry_complete");
  lap["is_partial"] = false;
  lap["telemetry_complete"] = telemetry_complete;
  lap["trajectory_continuous"] = breaks.empty();
  lap["has_pit_stop"] = lap_has_pit_stop(samples, request, lap_number);
  lap["full_sample_count"] = static_cast<std::uint64_t>(n);
  lap["full_telemetry"] = engine::recording_table_from_samples(samples);

  // Fuel figures of a lap with gaps in its telemetry cannot be trusted.
  if (!json_truthy(telemetry_complete)) {
    lap["fuel_used_l"] = nullptr;
    if (!json_truthy(lap.if_contains("has_refuel"))) lap["has_refuel"] = nullptr;
  }

  lap["sector_source"] = member_or_null(request, "sector_source");
  lap["sector_basis"] = member_or_null(request, "sector_basis");
  if (const json::value* missing = json::get(request, "missing_packets");
      missing && !missing->is_null())
    lap["missing_packets"] = *missing;

  json::array trace = lap_trace_points(samples, breaks);

  lap["lap_number"] = lap_number;
  lap["lap_time_s"] = member_or_null(request, "lap_time_s");
  lap["vmax_kph"] = json::num(summary.vmax_kph);
  lap["avg_throttle"] = json::num(summary.avg_throttle);
  lap["avg_brake"] = json::num(summary.avg_brake);
  lap["coast_pct"] = json::num(summary.coast_pct);
  lap["full_throttle_pct"] = json::num(summary.full_throttle_pct);
  lap["brake_on_pct"] = json::num(summary.brake_on_pct);
  lap["gear_shifts"] = summary.gear_shifts;
  lap["upshifts"] = summary.upshifts;
  lap["downshifts"] = summary.downshifts;
  lap["brake_zones"] = summary.brake_zones;
  lap["sample_count"] = static_cast<std::uint64_t>(n);
  lap["events_summary"] = summary.events_summary;
  lap["trace_points"] = std::move(trace);
  lap["sectors"] = detail::sector_triple(json::get(request, "sectors"));

  json::array break_list;
  break_list.reserve(breaks.size());
  for (std::size_t i : breaks)
    break_list.emplace_back(static_cast<std::uint64_t>(i));
  json::object reply;
  reply["breaks"] = std::move(break_list);
  reply["lap"] = std::move(lap);
  return reply;
}

} // namespace

std::expected<json::object, std::string>
runs_analyze_completed_lap(std::span<const json::value> input, const json::value& request) {
  const std::size_t n = input.size();
  if (n < 2) return std::unexpected(std::string("At least two samples required"));

  const DrivingSummary summary = lap_driving_summary(input);
  const std::vector<std::size_t> breaks = engine::recording_trace_breaks(input);
  // A lap's samples are large; copy them only when a break sample still lacks its mark.
  if (std::none_of(breaks.begin(), breaks.end(),
                   [&](std::size_t i) { return i < n && !is_marked(input[i]); }))
    return analyze_marked_lap(input, breaks, summary, request);
  std::vector<json::value> marked(input.begin(), input.end());
  for (std::size_t i : breaks)
    if (i < n) mark_break(marked[i]);
  return analyze_marked_lap(marked, breaks, summary, request);
}

std::expected<json::object, std::string>
runs_analyze_completed_lap(std::vector<json::value>&& samples, const json::value& request) {
  const std::size_t n = samples.size();
  if (n < 2) return std::unexpected(std::string("At least two samples required"));

  // The summary and the breaks are read before any mark is added, as for borrowed samples.
  const DrivingSummary summary = lap_driving_summary(samples);
  const std::vector<std::size_t> breaks = engine::recording_trace_breaks(samples);
  for (std::size_t i : breaks)
    if (i < n && !is_marked(samples[i])) mark_break(samples[i]);
  return analyze_marked_lap(samples, breaks, summary, request);
}

} // namespace quill::sessions
