/*
 * Merges live samples into a stored session row, and routes JSON requests either to that merge or
 * to the session decision. `session_upsert_row` builds a row when given null and otherwise updates
 * a copy, after which both paths share the rules for status and end time. `sessions_dispatch` adds
 * warnings that compare the sample with the row as it was stored, so they report car conflicts
 * that the merge settles in favour of the row. No state is kept between calls: row, runtime state
 * and lap count come from the caller, who gets the new row back. Separate helpers make session ids
 * from the clock and number them until one is free.
 */
#include "sessions/session_rows.hpp"

#include "core/strip_text.hpp"
#include "live/race_phase.hpp"
#include "presentation/car_info.hpp"
#include "progression/categories.hpp"
#include "sessions/session_decision.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <string_view>

namespace quill::sessions {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

const json::value kNull;

// The bound is 2^63, which a double holds exactly, while `kMax` itself would round up to it.
// Casting a value outside the range is undefined, so it is caught first, as is NaN.
std::int64_t saturating_trunc(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return kMax;
  if (x <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(x);
}

// A JSON number truncated toward zero and saturated; any other kind, absent or NaN gives 0.
std::int64_t integer_reading(const json::value* v) {
  if (!v) return 0;
  if (auto d = json::as_number(*v)) {
    // Large unsigned integers saturate instead of passing through a rounded double.
    if (v->is_uint64())
      return v->get_uint64() > static_cast<std::uint64_t>(kMax)
                 ? kMax
                 : static_cast<std::int64_t>(v->get_uint64());
    if (v->is_int64()) return v->get_int64();
    return saturating_trunc(*d);
  }
  return 0;
}

// An addition overflows only when both operands have the same sign, so the sign of `b` tells which
// end was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

// Subtracting a negative `b` can only overflow upwards and a positive one only downwards, hence
// the reversed test.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

using json::member_or_null;

bool is_text(const json::value& v, std::string_view text) {
  return v.is_string() && std::string_view(v.get_string()) == text;
}

bool is_interrupting_phase(std::string_view phase) { return phase == "loading" || phase == "menu"; }

// The sample's lap number capped by the race length its extras announce.
std::int64_t capped_lap_number(const json::value& sample) {
  // Lap 12 with 10 total laps gives 10. A total that is missing or not positive leaves the lap as
  // read.
  std::int64_t lap = integer_reading(json::get(sample, "lap_number"));
  if (auto total = live::json_first_int(json::get(sample, "extras"), {"total_laps"});
      total && *total > 0)
    lap = std::min(lap, *total);
  return lap;
}

// Values rather than references, because `car_info_of` fills them from a local object.
// Default-constructed members are null, which stands for a sample that says nothing about the car.
struct CarInfo {
  json::value id, name, category;
};

CarInfo car_info_of(const json::value& sample) {
  // Samples from loading screens and menus yield no car, so the merge leaves the row's car fields
  // alone.
  if (is_interrupting_phase(live::live_race_phase(sample))) return {};
  const json::value info = presentation::presentation_car_info(sample, kNull);
  return {member_or_null(info, "id"), member_or_null(info, "name"),
          member_or_null(info, "category")};
}

// A view into the sample's own text, so that no string is built per sample.
std::string_view session_id_text(const json::value& sample) {
  const json::value* id = json::get(sample, "session_id");
  if (!id || !id->is_string()) return {};
  return core::trim_unicode_white_space(std::string_view(id->get_string()));
}
// Rejects temporaries, because the returned view points into the sample's string.
std::string_view session_id_text(const json::value&&) = delete;

// Sets `key` to `v` unless the row's integer reading of it (0 when absent) already equals `v`.
void write_counter(json::object& row, std::string_view key, std::int64_t v) {
  // Leaves a value such as 5.0 in its stored form when `v` is 5, and does not create a missing key
  // just to hold 0.
  if (integer_reading(row.if_contains(key)) == v) return;
  row[key] = v;
}

} // namespace

// Returns an error if the row is neither an object nor null. Otherwise the given row stays
// unchanged and the result is a new object.
std::expected<json::object, std::string> session_upsert_row(const json::value& row,
                                                            const json::value& sample,
                                                            const json::value& state,
                                                            std::uint64_t lap_count) {
  if (!row.is_null() && !row.is_object())
    return std::unexpected(std::string("Session row must be an object or null"));

  const std::string_view session_id = session_id_text(sample);
  const json::value& stamp = member_or_null(sample, "timestamp");
  std::int64_t lap = capped_lap_number(sample);
  CarInfo car = car_info_of(sample);
  const json::value& inferred_track = member_or_null(state, "inferred_track_name");

  json::object out;
  if (row.is_null()) {
    out["session_id"] = session_id;
    out["display_name"] = inferred_track;
    out["track_name"] = inferred_track;
    out["car_id"] = car.id;
    out["car_name"] = car.name;
    out["car_category"] = car.category;
    out["started_at"] = stamp;
    out["updated_at"] = stamp;
    out["laps_count"] = std::max<std::int64_t>(lap, 0);
    // One lap, in line with the update path's highest - first + 1, since both bounds start at the
    // same lap.
    out["laps_driven"] = 1;
    out["laps_completed"] = 0;
    out["is_favorite"] = false;
    out["first_lap_number"] = lap;
    out["max_lap_number"] = lap;
    out["laps"] = json::array();
    out["pit_stops"] = json::array();
  } else {
    // From here on the rules read the old values from `row` and write to `out`, so an earlier
    // write does not influence a later rule.
    out = row.get_object();

    // A finished race does not grow past the lap it finished on.
    if (is_text(member_or_null(row, "status"), "finished") &&
        json_truthy(json::get(row, "max_lap_number")))
      lap = std::min(lap, integer_reading(json::get(row, "max_lap_number")));

    // Car guard: a row that knows its car keeps it against a sample naming another car or none.
    if (session_car_id(&row) && (car.id.is_null() || car.id != member_or_null(row, "car_id")))
      car = {};
    // A category that contradicts the stored one is dropped by itself. The id and name from the
    // same sample can still be taken over.
    if (json_truthy(car.category) && json_truthy(json::get(row, "car_category")) &&
        car.category != member_or_null(row, "car_category"))
      car.category = nullptr;

    // A track inferred at runtime replaces the stored name. Without one, the stored name stays.
    const json::value& track =
        json_truthy(inferred_track) ? inferred_track : member_or_null(row, "track_name");
    const json::value* stored_first = json::get(row, "first_lap_number");
    // A stored first lap is kept even if the sample's lap is lower. The sample's lap is used only
    // while no truthy value is stored.
    const std::int64_t first_lap = json_truthy(stored_first) ? integer_reading(stored_first) : lap;
    const json::value* stored_max = json::get(row, "max_lap_number");
    // Once stored, the highest lap can only grow, so a sample with a lower lap number does not
    // shrink the session.
    const std::int64_t highest_lap =
        json_truthy(stored_max) ? std::max(integer_reading(stored_max), lap) : lap;

    // A display name the user gave (neither the track nor the session id) stays.
    const json::value& display = member_or_null(row, "display_name");
    // Order of choice: a name given by the user, then the track, then whatever name is stored, and
    // last the session id. A stored name equal to the old track name counts as automatic and so
    // follows a change of track.
    json::value new_display;
    if (json_truthy(display) && display != member_or_null(row, "track_name") &&
        !(display.is_string() && std::string_view(display.get_string()) == session_id))
      new_display = display;
    else if (json_truthy(track))
      new_display = track;
    else if (json_truthy(display))
      new_display = display;
    else
      new_display = session_id;
    // Written only when the value differs or the key is missing. The track name below works the
    // same way, with a missing key counting as null.
    if (const json::value* old = out.if_contains("display_name"); !old || *old != new_display)
      out["display_name"] = new_display;
    if (const json::value* old = out.if_contains("track_name"); (old ? *old : kNull) != track)
      out["track_name"] = track;

    // Takes the larger of the stored count and the lap, with 0 as the lower limit, so the count
    // does not fall when lap numbers do.
    const std::int64_t laps_count = std::max(integer_reading(json::get(row, "laps_count")), lap);
    write_counter(out, "laps_count", laps_count > 0 ? laps_count : 0);
    write_counter(out, "first_lap_number", first_lap);
    write_counter(out, "max_lap_number", highest_lap);
    // First lap 3 and highest lap 7 give 7 - 3 + 1 = 5. The saturating steps keep extreme stored
    // values from overflowing, and the result is at least 1.
    const std::int64_t driven = saturating_add(saturating_sub(highest_lap, first_lap), 1);
    write_counter(out, "laps_driven", driven < 1 ? 1 : driven);
    // The sign is tested before the cast, because a negative count would turn into a huge unsigned
    // number and could match by accident.
    if (const std::int64_t old = integer_reading(out.if_contains("laps_completed"));
        old < 0 || static_cast<std::uint64_t>(old) != lap_count)
      out["laps_completed"] = lap_count;

    // Each field is written only when the sample supplies it, so a menu sample or one stopped by
    // the car guard does not erase the stored car.
    if (!car.id.is_null()) out["car_id"] = car.id;
    if (json_truthy(car.name)) out["car_name"] = car.name;
    if (json_truthy(car.category)) out["car_category"] = car.category;
    out["updated_at"] = stamp;
    if (member_or_null(row, "started_at").is_null()) out["started_at"] = stamp;
  }

  // Status follows the runtime race state; "finished" is final.
  const json::value& race_state = member_or_null(state, "race_state");
  // Tests the old row, so a finished session stays finished whatever the runtime reports. Loading
  // and menu states are stored as "interrupted", other states as they are.
  if (!is_text(member_or_null(row, "status"), "finished")) {
    if (race_state.is_string() && is_interrupting_phase(std::string_view(race_state.get_string())))
      out["status"] = "interrupted";
    else
      out["status"] = race_state;
  }
  const json::value& status = out["status"];
  // An end time already stored is kept, so further samples during the same interruption do not
  // move it.
  if ((is_text(status, "interrupted") || is_text(status, "finished")) &&
      !json_truthy(json::get(row, "ended_at")))
    out["ended_at"] = stamp;
  if (is_text(status, "grid") || is_text(status, "paused") || is_text(status, "running"))
    json::erase_keep_order(out, "ended_at");
  return out;
}

namespace {

// Consistency warnings between the stored row and the sample's car, reported beside the upsert.
json::array upsert_warnings(const json::value& row, const json::value& sample) {
  json::array warnings;
  if (is_interrupting_phase(live::live_race_phase(sample))) return warnings;
  const json::value* extras = json::get(sample, "extras");
  const auto sample_car = session_car_id(extras);
  if (!sample_car) return warnings;
  // A different car is reported alone. Comparing categories would add nothing, since two cars may
  // well differ there.
  if (const auto row_car = session_car_id(&row); row_car && *row_car != *sample_car) {
    warnings.emplace_back("conflicting_archive_car");
    return warnings;
  }
  // Only the sample's category is normalized, while the row's is compared as stored. If either is
  // missing there is no warning.
  const json::value category =
      progression::normalize_car_category(extras ? member_or_null(*extras, "car_category") : kNull);
  const json::value& row_category = member_or_null(row, "car_category");
  if (json_truthy(category) && json_truthy(row_category) && category != row_category)
    warnings.emplace_back("conflicting_archive_category");
  return warnings;
}

// "lap_count" counts only as a non-negative JSON integer.
std::uint64_t lap_count_of(const json::value& request) {
  // Unsigned and signed integers are tested separately because the JSON library stores them as
  // different kinds. Negative or fractional counts read as 0.
  const json::value* v = json::get(request, "lap_count");
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

} // namespace

json::Result sessions_dispatch(const json::value& request) {
  const auto op = json::get_string(request, "op");
  const json::value& row = member_or_null(request, "row");
  const json::value& sample = member_or_null(request, "sample");
  const json::value& state = member_or_null(request, "state");
  if (op == "session_upsert") {
    // Computed from the row as stored. If the upsert fails, only its error is returned and the
    // warnings are dropped.
    json::array warnings = upsert_warnings(row, sample);
    auto upserted = session_upsert_row(row, sample, state, lap_count_of(request));
    if (!upserted) return std::unexpected(std::move(upserted.error()));
    json::object reply;
    reply["row"] = std::move(*upserted);
    reply["warnings"] = std::move(warnings);
    return reply;
  }
  if (op == "session_decision")
    return session_decide(state, sample, row, live::json_number(json::get(request, "now")));
  return std::unexpected(std::string("Unknown session operation"));
}

std::string session_id_unused(std::string id,
                              const std::function<bool(std::string_view)>& taken) {
  // An empty `taken` means there is nothing to check against, so the id is returned as it is.
  if (!taken || !taken(id)) return id;
  // Bounded by the ids `taken` holds, so the loop always ends with a free one.
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = id + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// Resolves to whole seconds, so two sessions started within one second are told apart only by the
// suffix from `session_id_unused`.
std::string stream_session_id(std::time_t now,
                              const std::function<bool(std::string_view)>& taken) {
  // Broken down as UTC, so the id does not depend on the machine's time zone. The `_r` variant
  // fills this local struct instead of a shared static one.
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  // The time parts run from year to second with fixed widths, so ids sort by start time as plain
  // text. Time 0 gives an id ending in 19700101-000000.
  std::strftime(buf, sizeof buf, "gt7-%Y%m%d-%H%M%S", &tm);
  return session_id_unused(buf, taken);
}

} // namespace quill::sessions
