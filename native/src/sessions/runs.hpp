// Lap and run analysis: the completed-lap analysis that turns a lap's samples into its `LapRow`
// (with the thinned trace and the driving summary), the run summary and the reference-lap
// refresh, the run statistics (`RunStats`), the lap sanitiser, and the run operation handler.
// Pure functions over JSON values; none throws and none keeps state.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::sessions {

// ---- Lap trace and driving summary ----------------------------------------------------------

struct DrivingSummary {
  double vmax_kph = 0.0;
  double avg_throttle = 0.0;
  double avg_brake = 0.0;
  double coast_pct = 0.0;
  double full_throttle_pct = 0.0;
  double brake_on_pct = 0.0;
  std::int32_t gear_shifts = 0;
  std::int32_t upshifts = 0;
  std::int32_t downshifts = 0;
  std::int32_t brake_zones = 0;
  std::string events_summary; // "2F · 1B · 3BZ"
};

// Top speed, pedal averages and shares, gear changes and braking zones of a lap's samples.
DrivingSummary lap_driving_summary(std::span<const json::value> samples);

// The thinned trace (`LapTracePoint`s, at most about 600 regular points plus both sides of every
// break): `breaks` ascending, `channels` one object per sample in sample order.
json::array lap_trace_points(std::span<const json::value> samples,
                             std::span<const std::size_t> breaks,
                             std::span<const json::value> channels);

// The same trace with each kept point's channels made from its sample, for a caller that has no
// channel objects (the trace keeps only a few hundred of a lap's samples).
json::array lap_trace_points(std::span<const json::value> samples,
                             std::span<const std::size_t> breaks);

// ---- Completed-lap analysis -----------------------------------------------------------------

// {"breaks", "lap"} for a completed lap. The analysis works on samples whose break samples carry
// "trace_break" in their extras; it copies the samples only when one needs that mark, so the
// caller's samples are never changed. `request` supplies lap number, time, sectors, flags and pit
// stops. Fails with "At least two samples required" or the extended metrics' error.
std::expected<json::object, std::string>
runs_analyze_completed_lap(std::span<const json::value> samples, const json::value& request);
// The same on samples given up by the caller: break marks are written into them in place, so a
// lap with breaks is not copied.
std::expected<json::object, std::string>
runs_analyze_completed_lap(std::vector<json::value>&& samples, const json::value& request);

// Inserts a copy of every member of `from` except "laps" into `to`, in order.
void json_copy_without_laps(const json::object& from, json::object& to);
// The same into a new object.
json::object json_copy_without_laps(const json::object& from);

// A deep copy of a run or session object without its "laps" ({} for a value that is no object).
json::object run_without_laps(const json::value& run);

// ---- Run summaries and refresh --------------------------------------------------------------

// The run-list entry of a row with its laps: the row without "laps", plus "is_favorite" and,
// when "laps" is an array, "laps_completed", "best_lap_s" and "track_preview".
std::expected<json::object, std::string> runs_summarize_row(const json::value& row);

// Sets "is_reference" and "delta_to_best_s" on every lap. A clean `reference` keeps
// `reference_index` (or no reference without one); otherwise the fastest clean lap is the
// reference. Members that are neither objects nor null are left alone.
void runs_refresh_laps(json::array& laps, const json::value& reference,
                       std::optional<std::size_t> reference_index);

// ---- Run statistics -------------------------------------------------------------------------

// `RunStats`: best, ideal (twice), average of the first five complete laps, their spread and the
// reference lap number; null where there is nothing to compute from.
json::object runs_compute_stats(std::span<const json::value> laps);

// ---- Lap sanitising -------------------------------------------------------------------------

// The normalised lap list: laps with a positive number and a positive finite time, rebuilt with
// fixed members, highest lap number first, reference and deltas settled. Anything other than an
// array counts as no laps.
json::array runs_sanitize_laps(const json::value& laps, bool keep_full);
// The same from laps the caller gives up: the members carried over whole (the trace, channels,
// metric sources and full telemetry) move into the result instead of being copied.
json::array runs_sanitize_laps(json::value&& laps, bool keep_full);

// Numbers a run's laps as the driver sees them: "session_lap_number" 1, 2, 3 … in ascending
// "lap_number" order (a lap number that is not a number counts as 0; equal numbers keep their
// order), replacing a member of that name or added last; the list comes back highest first. Every
// answer that shows a run's laps numbers them this way, so a recording previewed before its
// import shows the numbers the archive shows after it.
json::array runs_number_session_laps(json::array laps);

// ---- Run operations -------------------------------------------------------------------------

// "run_stats", "run_summary", "run_refresh", "run_sanitize", "run_completed_lap"; any other "op"
// answers "Unknown run operation".
json::Result runs_dispatch(const json::value& request);

} // namespace quill::sessions
