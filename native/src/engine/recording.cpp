// The recording module's core operations: thin unpacking of a request around the rule functions.
#include "engine/recording.hpp"

#include <cstdint>

namespace quill::engine {

namespace {

// Litres, used when a request carries no "refuel_threshold" or one that is not a number.
constexpr double kDefaultRefuelThreshold = 0.7;

json::Result missing_samples() { return std::unexpected(std::string("Missing samples")); }

using json::member_or_null;

json::Result op_recording(const json::value& request) {
  const json::array* samples = json::get_array(request, "samples");
  if (!samples) return missing_samples();
  const json::array* decoded = json::get_array(request, "decoded");
  // Without "decoded" the channel cells are worked out from the samples' own extras. An empty
  // "decoded" array still counts as given and goes on to the count check.
  if (!decoded) return recording_table_from_samples(*samples);
  // The table builder stops at the shorter list, so without this check 3 samples with 2 channel
  // objects would lose the third row and raise no error.
  if (decoded->size() != samples->size())
    return std::unexpected(std::string("Channel count does not match samples"));
  return recording_packet_fields_table(*samples, *decoded);
}

json::Result op_trace_breaks(const json::value& request) {
  const json::array* samples = json::get_array(request, "samples");
  if (!samples) return missing_samples();
  json::array out;
  for (std::size_t i : recording_trace_breaks(*samples))
    out.emplace_back(static_cast<std::int64_t>(i));
  return out;
}

json::Result op_validate_recording(const json::value& request) {
  const json::value& value = member_or_null(request, "value");
  // The check only reads the table and reports a fault, so on success the answer is the caller's
  // own value, unchanged.
  if (auto checked = recording_parse_column_table(value); !checked)
    return std::unexpected(std::move(checked.error()));
  return value;
}

json::Result op_lap_extended_metrics(const json::value& request) {
  const json::array* samples = json::get_array(request, "samples");
  if (!samples) return missing_samples();
  double threshold = kDefaultRefuelThreshold;
  // The is_number test must come first, because the result of as_number is dereferenced without a
  // check.
  if (const json::value* t = json::get(request, "refuel_threshold"); t && t->is_number())
    threshold = *json::as_number(*t);
  auto metrics = recording_analysis_from_samples(*samples, threshold);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  return std::move(*metrics);
}

} // namespace

json::Result recording_op(const json::value& request) {
  const auto op = json::get_string(request, "op");
  if (!op) return std::unexpected(std::string("Unknown recording operation"));
  if (*op == "recording") return op_recording(request);
  if (*op == "trace_breaks") return op_trace_breaks(request);
  // The order matters: the "position_discontinuity" flag is read from "after" alone. Without it,
  // 180 km/h over 0.1 s allows 180 / 3.6 x 0.1 + 10 = 15 m before the step counts as a jump.
  if (*op == "position_break")
    return recording_position_break(member_or_null(request, "before"),
                                    member_or_null(request, "after"));
  if (*op == "analysis_channels")
    return recording_sample_channels(member_or_null(request, "sample"));
  if (*op == "validate_recording") return op_validate_recording(request);
  if (*op == "lap_extended_metrics") return op_lap_extended_metrics(request);
  return std::unexpected(std::string("Unknown recording operation"));
}

} // namespace quill::engine
