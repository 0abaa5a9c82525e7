// What a recorded lap is made of: the analysis channels copied out of each sample's extras
// (`SampleChannels`), the trace and position breaks between consecutive samples, the lap's
// extended metrics (`LapExtendedMetrics`), the lap's full-telemetry column table
// (`FullTelemetry`) with the check an incoming table must pass, and the core operations that
// offer all of these on JSON values. Pure functions over JSON values; none throws, none keeps
// state apart from the channel-name table, which is built once and then only read.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::engine {

// ---- Per-sample channels --------------------------------------------------------------------

// The shared ordered table of the 53 channel names (29 fixed, then six per-wheel bases times the
// wheels fl, fr, rl, rr). Built on the first call; every call returns the same table.
const std::vector<std::string>& recording_channel_names();

// The sample's `SampleChannels`: the channel-table members of its extras that are numbers or
// booleans, without the four g/yaw channels on a trace-break sample, plus "steering" and
// "brake_output_pct" under their availability flags. A sample that is not an object, or has no
// "extras" object, gives {}. The object is made with `storage`: a lap's channel objects are many
// small allocations, so the lap-wide callers give them one shared monotonic resource.
json::object recording_sample_channels(const json::value& sample,
                                       boost::json::storage_ptr storage = {});

// ---- Breaks between consecutive samples (a earlier, b later) --------------------------------

// Seconds from a to b: the low 32 bits of the packet-counter difference / 60 when both extras
// carry an integer "packet_id" (fitting int64); otherwise the time-stamp difference. May be NaN.
double recording_packet_elapsed(const json::value& a, const json::value& b);

// Whether the car's position jumped between a and b: b's "position_discontinuity" flag, or a
// 3-D distance beyond max(10 m, v / 3.6 x t + 10 m). Unreadable positions never break.
bool recording_position_break(const json::value& a, const json::value& b);

// A position break, b's own "trace_break" flag, or an elapsed time outside (0, 0.5] s.
bool recording_is_trace_break(const json::value& a, const json::value& b);

// The ascending indexes i (1 <= i < n) at which sample i starts a new trace segment, i.e. where
// `recording_is_trace_break` of samples i - 1 and i holds. Fewer than two samples give none.
std::vector<std::size_t> recording_trace_breaks(std::span<const json::value> samples);

// ---- Member-name sequence -------------------------------------------------------------------

// The member names of a list of objects, first object's names in member order, then the second's,
// and so on; elements that are not objects contribute nothing. `yield` receives each name.
template <class Yield>
void recording_member_names(std::span<const json::value> objects, Yield&& yield) {
  for (const json::value& v : objects)
    if (const json::object* o = v.if_object())
      for (const auto& member : *o)
        yield(member.key());
}

// That sequence collected into a set: every name once, in ascending byte order.
std::vector<std::string> recording_member_name_set(std::span<const json::value> objects);

// ---- Lap extended metrics -------------------------------------------------------------------

// Seconds during which the extras flag `name` was truthy at the earlier sample of a continuous,
// unpaused, non-pit pair; null when `name` is not among the lap's channels (`channel_set`, in
// ascending order). Fails with "Invalid packet counter" when a counted pair carries packet ids
// that do not read as finite numbers.
std::expected<json::value, std::string>
recording_flag_active_seconds(std::span<const json::value> samples,
                              std::span<const std::string> channel_set, std::string_view name);

// The lap's `LapExtendedMetrics` from its samples, their channel objects (normally one
// `recording_sample_channels` object per sample) and the refuel threshold in litres. The lap's
// channel list comes from the member-name sequence of the channel objects. Fails with
// "No samples" or "Invalid packet counter".
std::expected<json::object, std::string>
recording_analysis_channels(std::span<const json::value> samples,
                            std::span<const json::value> channels, double refuel_threshold);

// The same metrics with the channel objects `recording_sample_channels` would make of the
// samples, worked out without making them.
std::expected<json::object, std::string>
recording_analysis_from_samples(std::span<const json::value> samples, double refuel_threshold);

// ---- Full telemetry column table ------------------------------------------------------------

// The lap's `FullTelemetry` table: ten fixed columns, the channel columns (ascending), the
// "raw." packet-field columns (ascending), and one row per sample for the first
// min(samples, channels) samples. A channel object that is not an object gives null cells. The
// table uses the default storage (whatever the channel objects use), so moving it into a document
// of the default storage copies nothing.
json::object recording_packet_fields_table(std::span<const json::value> samples,
                                           std::span<const json::value> channels);

// The table `recording_packet_fields_table` builds from the samples and one
// `recording_sample_channels` object per sample, made without those objects: the channel cells
// come straight from each sample's extras. What "recording" answers when it is given no channel
// objects.
json::object recording_table_from_samples(std::span<const json::value> samples);

// Accepts a valid `FullTelemetry` table or fails with "invalid_import", whatever the fault.
// Reads only; the caller keeps the value it passed.
std::expected<void, std::string> recording_parse_column_table(const json::value& table);

// ---- Core operations ------------------------------------------------------------------------

// "recording", "trace_breaks", "position_break", "analysis_channels", "validate_recording" and
// "lap_extended_metrics"; any other "op" answers "Unknown recording operation".
json::Result recording_op(const json::value& request);

} // namespace quill::engine
