// The small rules every progression computation shares, so that a session or a lap is judged and
// grouped the same way everywhere: which sessions count, which laps are complete, which sector
// times are usable, the grouping keys, and the compact rows kept of a session for progression.
// Pure functions of their arguments; none fails.
#pragma once

#include "core/json.hpp"
#include "progression/categories.hpp"
#include "progression/lap_fields.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill::progression {

// A track (its folded, stripped name) and a car category (normalised, or "UNCLASSIFIED").
struct CombinationKey {
  std::string track;
  std::string category;
  friend bool operator==(const CombinationKey&, const CombinationKey&) = default;
};

inline constexpr std::string_view kUnclassified = "UNCLASSIFIED";

// Nothing when the track name is empty or reads "track id …" / "unknown…", or the row names no
// car (empty car name and a car id that is not truthy).
std::optional<CombinationKey> progression_combination_key(const json::value& row);
// The key as the array [track, category].
json::value combination_key_value(const CombinationKey& key);
// The canonical text of that array, or "null" without a key: the name under which records and
// baselines of a combination are stored.
std::string progression_combination_key_json(const json::value& row);
std::string combination_key_text(const std::optional<CombinationKey>& key);

// A JSON text holding the canonical text of [track, car identity, tyre compound], or null when
// the row has no combination key or no car identity. The category is not part of it.
json::value progression_comparison_key(const json::value& row);

// Only the driver's own live driving counts: no import, replay, community or catalogue session.
bool session_counts_for_progression(const json::value& row);

bool progression_lap_is_complete(const json::value& lap);
bool progression_lap_is_complete(const LapFields& lap);

// The three sector times when all are positive numbers and their sum lies within
// max(1 s, 2 % of the lap time) of the lap time.
std::optional<std::array<double, 3>> progression_lap_sectors(const json::value& lap);
std::optional<std::array<double, 3>> progression_lap_sectors(const LapFields& lap);

// The lap rows progression keeps: for each lap object (other elements are skipped) its
// lap_number, lap_time_s, is_partial, telemetry_complete, sectors, sample_count, has_refuel and
// distance_mm, each only when present, with distance_mm set to the lap's driven distance.
json::array progression_compact_lap_rows(const json::array& laps);

// The session's identifying members (each only when present) and "laps": its compact lap rows,
// or null when the row holds no lap list.
json::object progression_compact_session_laps(const json::value& session);
// Those identifying members' names, in their order.
std::span<const std::string_view> progression_session_members();

// Stores the larger of the member (0 when absent or not a number) and x as a double; a NaN x
// keeps the current value, a result that is not finite stores null. A new member is appended.
void json_set_max_number(json::object& obj, std::string_view key, double x);
// The same on one value slot: counters that only ever grow.
void set_max_number(json::value& slot, double x);

} // namespace quill::progression
