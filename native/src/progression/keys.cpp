/*
 * Derives the keys that group sessions by track, car and category, decides which sessions and laps
 * count, and cuts sessions down to compact rows. The comparison key builds on the combination key,
 * so a row refused by the first has neither. Lap checks work on fields already read, with
 * overloads that read them from a JSON lap first. Compact rows take their distance from the full
 * lap, before its trace is left behind.
 */
#include "progression/keys.hpp"

#include "core/compat.hpp"
#include "core/strip_text.hpp"
#include "progression/driving_distance.hpp"
#include "progression/read.hpp"

#include <cmath>
#include <span>

namespace quill::progression {

namespace {

std::string folded_stripped(const json::value& v) {
  const std::string text = key_text(v);
  return core::casefold_text(core::strip_text(text));
}

// The car as comparisons see it: a truthy car_id as it stands, else the folded car name.
json::value car_identity(const json::value& row) {
  const json::value& id = member(row, "car_id");
  // The id keeps its JSON kind, so the number 7 and the string "7" give different comparison keys.
  // The name is folded and stripped, so case and surrounding spaces do not split a car into two.
  if (sessions::json_truthy(id)) return id;
  return json::string(folded_stripped(member(row, "car_name")));
}

// A member that is present must be exactly this text: null or any other kind fails, while a
// missing member, or a row that is no object, passes.
bool absent_or_text(const json::value& row, std::string_view key, std::string_view text) {
  const json::object* o = row.if_object();
  if (!o) return true;
  auto it = o->find(key);
  if (it == o->end()) return true;
  return it->value().is_string() && it->value().get_string() == text;
}

void copy_present(json::object& out, const json::object& from,
                  std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto it = from.find(k); it != from.end()) out.emplace(k, it->value());
}

} // namespace

std::optional<CombinationKey> progression_combination_key(const json::value& row) {
  // Kept in a named string because the stripped track is a view into it and is still read further
  // down.
  const std::string track_text = key_text(member(row, "track_name"));
  std::string_view track = core::strip_text(track_text);
  if (track.empty()) return std::nullopt;
  std::string folded = core::casefold_text(track);
  // Tested on the folded text, so "Track ID 12" and "Unknown Ring" are both refused whatever their
  // case.
  if (folded.starts_with("track id ") || folded.starts_with("unknown")) return std::nullopt;
  const std::string car_name = key_text(member(row, "car_name"));
  if (core::strip_text(car_name).empty() &&
      !sessions::json_truthy(member(row, "car_id")))
    return std::nullopt;
  // A category that does not normalise to a string falls back to the unclassified name, so the
  // session still gets a key and groups with others like it.
  json::value category = normalize_car_category(member(row, "car_category"));
  return CombinationKey{std::move(folded), category.is_string() ? std::string(category.get_string())
                                                                : std::string(kUnclassified)};
}

json::value combination_key_value(const CombinationKey& key) {
  return json::array{json::string(key.track), json::string(key.category)};
}

std::string combination_key_text(const std::optional<CombinationKey>& key) {
  if (!key) return "null";
  return core::canonical_json_text(combination_key_value(*key), false);
}

std::string progression_combination_key_json(const json::value& row) {
  return combination_key_text(progression_combination_key(row));
}

json::value progression_comparison_key(const json::value& row) {
  json::value car = car_identity(row);
  auto combination = progression_combination_key(row);
  if (!combination || !sessions::json_truthy(car)) return nullptr;
  // For track " Ring A ", car_id 12 and compound "soft" the array holds "ring a", 12 and "soft".
  // The compound goes in unfolded, so a different spelling makes a different key.
  json::array key{json::string(combination->track), std::move(car), member(row, "tyre_compound")};
  return json::string(core::canonical_json_text(key, false));
}

bool session_counts_for_progression(const json::value& row) {
  if (!absent_or_text(row, "progression_source", "own")) return false;
  if (!absent_or_text(row, "recording_source", "live")) return false;
  // Unlike the two source members above, these may be present and still pass, as long as their
  // value is not truthy, such as null.
  if (sessions::json_truthy(member(row, "imported_at"))) return false;
  if (sessions::json_truthy(member(row, "catalog_publication_id"))) return false;
  std::string id = core::plain_value_text(member(row, "session_id"));
  return !id.starts_with("import-") && !id.starts_with("community-") && !id.starts_with("replay-");
}

bool progression_lap_is_complete(const LapFields& lap) {
  auto time = json::as_number(*lap.lap_time_s);
  if (!time || !(*time > 0)) return false;
  // An explicit false here rejects the lap before is_partial is consulted; true or a missing value
  // proves nothing and the checks go on.
  if (lap.telemetry_complete->is_bool() && !lap.telemetry_complete->get_bool()) return false;
  // A boolean is_partial settles the matter. A lap marked false with 5 samples and no sectors is
  // complete, since the sample and sector tests below only serve laps without that flag.
  if (lap.is_partial->is_bool()) return !lap.is_partial->get_bool();
  auto samples = json::as_number(*lap.sample_count);
  if (!samples || !(*samples >= 20)) return false;
  const json::array* sectors = lap.sectors->if_array();
  if (!sectors || sectors->size() != 3) return false;
  for (const auto& s : *sectors) {
    auto x = json::as_number(s);
    if (!x || !(*x > 0)) return false;
  }
  return true;
}

bool progression_lap_is_complete(const json::value& lap) {
  return progression_lap_is_complete(lap_fields(lap));
}

std::optional<std::array<double, 3>> progression_lap_sectors(const LapFields& lap) {
  const json::array* sectors = lap.sectors->if_array();
  if (!sectors || sectors->size() != 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto x = json::as_number((*sectors)[i]);
    if (!x || !(*x > 0)) return std::nullopt;
    out[i] = *x;
  }
  // The 1 s floor governs laps up to 50 s, and 2 % takes over beyond. A 90 s lap allows 1.8 s, so
  // sectors of 30, 30 and 28.5 pass with a difference of 1.5, while a 40 s lap would refuse that
  // difference.
  const double tolerance = std::max(1.0, lap.time * 0.02);
  const double sum = out[0] + out[1] + out[2];
  // Negated so that a sum or lap time that is NaN is refused instead of slipping through.
  if (!(std::abs(sum - lap.time) <= tolerance)) return std::nullopt;
  return out;
}

std::optional<std::array<double, 3>> progression_lap_sectors(const json::value& lap) {
  return progression_lap_sectors(lap_fields(lap));
}

json::array progression_compact_lap_rows(const json::array& laps) {
  json::array out;
  out.reserve(laps.size());
  for (const auto& lap : laps) {
    const json::object* o = lap.if_object();
    if (!o) continue;
    json::object row;
    row.reserve(8);
    copy_present(row, *o,
                 {"lap_number", "lap_time_s", "is_partial", "telemetry_complete", "sectors",
                  "sample_count", "has_refuel", "distance_mm"});
    // Computed from the full lap, since the row carries no trace to integrate. A stored
    // distance_mm copied above is overwritten in its place; otherwise the member is appended.
    row["distance_mm"] = lap_distance_value(lap);
    out.emplace_back(std::move(row));
  }
  return out;
}

std::span<const std::string_view> progression_session_members() {
  // Static because the returned span points at this array after the call ends. The order here is
  // also the member order of a compact session, whatever order the source used.
  static constexpr std::string_view kMembers[] = {"session_id",
                                                  "started_at",
                                                  "updated_at",
                                                  "ended_at",
                                                  "status",
                                                  "track_name",
                                                  "car_name",
                                                  "car_id",
                                                  "car_category",
                                                  "tyre_compound",
                                                  "recording_source",
                                                  "progression_source",
                                                  "imported_at",
                                                  "catalog_publication_id",
                                                  "url"};
  return kMembers;
}

json::object progression_compact_session_laps(const json::value& session) {
  json::object out;
  if (const json::object* o = session.if_object())
    for (std::string_view k : progression_session_members())
      if (auto it = o->find(k); it != o->end()) out.emplace(k, it->value());
  const json::array* laps = member(session, "laps").if_array();
  // An empty lap list stays an empty array, which keeps it distinct from the null of a session
  // without one.
  out["laps"] = laps ? json::value(progression_compact_lap_rows(*laps)) : json::value(nullptr);
  return out;
}

void set_max_number(json::value& slot, double x) {
  const double current = number_or_zero(slot);
  // An absent slot counts as 0, so a negative x stores 0 there: with nothing stored, -3 gives 0.
  const double larger = std::isnan(x) ? current : std::max(current, x);
  slot = json::num(larger);
}

void json_set_max_number(json::object& obj, std::string_view key, double x) {
  // Indexing adds the member as null when it is missing, and that null then reads as 0.
  set_max_number(obj[key], x);
}

} // namespace quill::progression
