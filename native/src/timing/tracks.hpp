// The track module: the three built-in track tables (signatures, game track IDs, layouts), the
// name keys, the planar geometry of reference paths (projection, direction, path distances,
// whole-lap test), matching a driven path to a layout, and the stateless track operations.
//
// Everything here is a pure function of its JSON arguments and the built-in tables; the tables
// are parsed once on first use and shared read-only, so any thread may call any of it.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::timing {

// ---- built-in tables (parsed on first use; a table that does not parse stops the program)
const json::value& tracks_load_signatures();
const json::value& tracks_load_game_track_ids();
const json::value& tracks_load_sectors();
// The signature table's "signatures" list (empty when it is missing or not a list).
const json::array& track_signature_rows();
// Parses the tables and builds their lookups now, so that the first caller that must be quick
// (the first lap's close, which identifies the track) does not pay for it.
void tracks_preload();

// The user mapping's member under the compact JSON text of `id` when there is one (whatever it
// holds), else the built-in name under that key, else null. A missing id reads as null.
json::value track_lookup_game_track(const json::value* id, const json::value* user_mapping);

// Comparison keys of track names: lower-cased letters and digits only; the normalised key also
// spells "center" as "centre" and "race track" as "racing circuit".
std::string track_name_key(std::string_view name);
std::string track_normalize_name(std::string_view name);

// [[end of sector 1, end of sector 2], source]: the layout table's thresholds for the name, or
// [[1/3, 2/3], "estimated_thirds"]. The answer lives in a table built once and never changes.
const json::value& track_sector_thresholds(std::string_view name);
// The same against a given track-layout table (the built-in one above).
json::value track_sector_thresholds_in(const json::value& layout_table, std::string_view name);

// ---- geometry
struct TrackPoint {
  double x = 0;
  double z = 0;
};
using TrackPoints = std::vector<TrackPoint>;

// A number as the track code reads it: numbers, booleans, decimal texts ("inf" included); every
// other value, and any reading that comes out NaN, is 0, except the three-letter text "nan".
double track_number(const json::value* v);

// The [x, z] points of a JSON path; elements that are not lists of at least two are skipped.
TrackPoints track_path_points(const json::value* path);

// {official_name, points, cumulative, total} from a signature record, or null.
json::value track_reference_from_path(const json::value& record);
// The reference of a layout found by normalised name (a reverse twin's name gives the record's
// path reversed), or null.
json::value track_reference_by_name(std::string_view name);
// Lap-progress ratio of (x, z) on a reference: in [0, 1] or NaN; none when unusable.
std::optional<double> track_path_project(const json::value& reference, double x, double z);
// The same projection for many positions on one reference, which is read into typed points once
// (a lap's close projects each of its samples).
class TrackProjector {
public:
  explicit TrackProjector(const json::value& reference);
  std::optional<double> project(double x, double z) const;

private:
  TrackPoints points_;
  std::vector<double> cumulative_;
  double total_ = 0;
};
// +1 when the path runs along the reference, -1 against it, 0 when either is too short.
double track_direction_score(const json::value* path, const json::value* reference);
// The larger of the first-to-first and last-to-last distances; none when the record has no path.
std::optional<double> track_endpoint_distance(const TrackPoints& path, const json::value& record);
// Symmetric sampled distance between a path and a record's path; infinite when either is short.
double track_path_distance(const TrackPoints& path, const json::value& record);
// Whether the path's ends meet within max(5 % of the length, 60 m).
bool track_path_closes(const json::value* path, double length_m);

// ---- matching
// The layout name a driven path belongs to, or null. Request members: signature, path, rows.
json::value track_match(const json::value& request);
// Whether a trace signature fits a candidate row by length and extent.
bool track_signatures_compatible(const json::value* signature, const json::value* row);
// One of the compatible candidates, or nullptr.
const json::value* track_match_choose(std::span<const json::value* const> candidates,
                                      const json::value* path);
// The candidate's name, its reverse twin's name for a path driven the other way, or null.
json::value track_match_result(const json::value& candidate, const json::value* path);

// ---- operations
// The first non-blank track-name member of a sample's extras, trimmed; null when none.
json::value track_hint_from_fields(const json::value* extras);

// The nine track operations; answers the bare value or "Unknown track operation".
json::Result track_dispatch(const json::value& request);

}  // namespace quill::timing
