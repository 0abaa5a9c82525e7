// The distance the driver really drove, per lap and per recorded session, and the checks and
// merges that keep per-lap distance credits, their acknowledgements and lap credits consistent.
// Lap numbers are integers 1..1,000,000 and one lap's distance 0..100,000,000 mm wherever
// credits are concerned. Pure functions on JSON values.
#pragma once

#include "core/json.hpp"
#include "progression/lap_fields.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quill::progression {

inline constexpr std::uint64_t kMaxLapDistanceMm = 100'000'000;
inline constexpr std::int64_t kMaxLapNumber = 1'000'000;

// The lap's stored distance_mm when it is a JSON integer in range, else its trace integrated
// (steps of more than 0 s and at most 5 s between points at 0..600 km/h, none across a break),
// cut to whole millimetres and capped at 100 km.
std::uint64_t lap_distance(const json::value& lap);
std::uint64_t lap_distance(const LapFields& lap);
// The same as the JSON value written into compact lap rows.
json::value lap_distance_value(const json::value& lap);
// {"distance_mm": n}: a new object; the lap is not changed.
json::object lap_distance_mm(const json::value& lap);

// The sum over the session's laps with valid lap numbers, each lap number counted once with its
// longest lap.
std::uint64_t record_total_distance_mm(const json::value& session);
// The same over a session's laps already read.
std::uint64_t total_distance_mm(const std::vector<LapFields>& laps);

// Takes each source member in, keeping the larger distance; the target becomes an object first.
void merge_lap_distances(json::value& target, const json::value& source);

// "invalid_distance_credits" unless the value is an object of 1..1,000,000 members keyed by the
// canonical decimal text of a lap number, each with a distance_mm in range.
std::expected<void, std::string> validate_lap_distances(const json::value& value);

// A lap that earned a lap credit keeps no distance credit and no distance acknowledgement;
// emptied entries are dropped.
void drop_lap_credited_distances(json::value& record);

// The lap number of one element of a lap-number list, or "invalid_lap_credits".
std::expected<std::int64_t, std::string> lap_credit_number(const json::value& element);

} // namespace quill::progression
