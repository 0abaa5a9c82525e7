/*
 * Works out how far each lap was driven, from its stored distance or else from its speed trace,
 * and sums the laps of a session. The rest keeps the per-lap distance credits consistent: one
 * routine merges them by taking the larger value, one checks their keys and ranges, and one
 * removes credits for laps already listed under lap credits. Checking is separate from merging,
 * which applies no upper limit to the distances it stores.
 */
#include "progression/driving_distance.hpp"

#include "progression/read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace quill::progression {

namespace {

// A JSON integer (either signedness) that is not negative; doubles such as 5.0 are not.
std::optional<std::uint64_t> unsigned_integer(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::optional<std::int64_t> valid_lap_number(const json::value& v) {
  auto n = json::as_int(v);
  if (!n || *n < 1 || *n > kMaxLapNumber) return std::nullopt;
  return n;
}

// Trapezoid rule over neighbouring points: the mean of the two speeds in km/h, divided by 3.6 for
// m/s, times the seconds between them, times 1000 for mm. For 180 and 216 km/h half a second apart
// the mean is 198 km/h or 55 m/s, which adds 27,500 mm. A rejected step adds nothing, and the next
// pair is judged afresh.
double integrated_trace_mm(const LapFields& lap) {
  const json::array* points = lap.trace_points->if_array();
  double total = 0.0;
  if (!points || points->size() < 2) return total;
  for (std::size_t i = 1; i < points->size(); ++i) {
    const json::value& a = (*points)[i - 1];
    const json::value& b = (*points)[i];
    auto ta = json::as_number(member(a, "time_s"));
    auto tb = json::as_number(member(b, "time_s"));
    auto va = json::as_number(member(a, "speed"));
    auto vb = json::as_number(member(b, "speed"));
    if (!ta || !tb || !va || !vb) continue;
    const double dt = *tb - *ta;
    // Written as a negated condition so that a NaN also fails it. Repeated or backward times and
    // gaps over 5 s are left out rather than bridged with a guessed speed.
    if (!(dt > 0 && dt <= 5)) continue;
    if (!(*va >= 0 && *va <= 600 && *vb >= 0 && *vb <= 600)) continue;
    const json::value& brk = member(b, "trace_break");
    // The mark on a point cuts the step leading into it; the step from that point to the next
    // still counts.
    if (brk.is_bool() && brk.get_bool()) continue;
    total += dt * ((*va + *vb) * 0.5 / 3.6) * 1000;
  }
  return total;
}

} // namespace

std::uint64_t lap_distance(const json::value& lap) { return lap_distance(lap_fields(lap)); }

std::uint64_t lap_distance(const LapFields& lap) {
  // A stored 0 is in range and is returned without looking at the trace; a stored value that is
  // too large or not an integer falls through to the trace.
  if (auto stored = unsigned_integer(*lap.distance_mm); stored && *stored <= kMaxLapDistanceMm)
    return *stored;
  const double total = integrated_trace_mm(lap);
  // The negated test also turns a NaN into 0, and the cap is applied before the cast because
  // converting a double too large for the integer type is undefined.
  if (!(total > 0)) return 0;
  if (total >= static_cast<double>(kMaxLapDistanceMm)) return kMaxLapDistanceMm;
  return static_cast<std::uint64_t>(total);
}

json::value lap_distance_value(const json::value& lap) { return json::value(lap_distance(lap)); }

json::object lap_distance_mm(const json::value& lap) {
  return json::object{{"distance_mm", lap_distance(lap)}};
}

std::uint64_t record_total_distance_mm(const json::value& session) {
  return total_distance_mm(stored_lap_fields(session));
}

std::uint64_t total_distance_mm(const std::vector<LapFields>& laps) {
  // (lap number, distance) sorted so that each lap number counts once, with its longest lap.
  std::vector<std::pair<std::int64_t, std::uint64_t>> kept;
  kept.reserve(laps.size());
  for (const LapFields& lap : laps)
    if (auto n = valid_lap_number(*lap.lap_number)) kept.emplace_back(*n, lap_distance(lap));
  // Pairs sort by lap number and then by distance, so the last entry of each run of equal numbers
  // is the longest lap. With (3, 4000), (3, 5200) and (4, 100) the loop skips the first and sums
  // to 5300.
  std::sort(kept.begin(), kept.end());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (i + 1 == kept.size() || kept[i + 1].first != kept[i].first) sum += kept[i].second;
  return sum;
}

void merge_lap_distances(json::value& target, const json::value& source) {
  // This happens before the source is looked at, so a target of another kind becomes an empty
  // object even when the source has nothing to give.
  if (!target.is_object()) target = json::object();
  const json::object* from = source.if_object();
  if (!from) return;
  json::object& to = target.get_object();
  for (const auto& [key, entry] : *from) {
    auto it = to.find(key);
    const std::uint64_t old_mm =
        it == to.end() ? 0 : unsigned_integer(member(it->value(), "distance_mm")).value_or(0);
    const std::uint64_t new_mm = unsigned_integer(member(entry, "distance_mm")).value_or(0);
    // The whole entry is replaced, so other members of an existing one are lost. An unusable
    // distance on either side counts as 0, and a source key new to the target is added even with
    // 0.
    to[key] = json::object{{"distance_mm", std::max(old_mm, new_mm)}};
  }
}

std::expected<void, std::string> validate_lap_distances(const json::value& value) {
  const auto invalid = std::unexpected(std::string("invalid_distance_credits"));
  const json::object* o = value.if_object();
  if (!o || o->empty() || o->size() > static_cast<std::size_t>(kMaxLapNumber)) return invalid;
  for (const auto& [key, entry] : *o) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    // Parsing alone would let several spellings name one lap: "007" reads as 7 but differs from
    // "7" and is refused. The end check refuses trailing characters, as in "7a".
    if (ec != std::errc() || end != key.data() + key.size() || n < 1 || n > kMaxLapNumber ||
        key != std::to_string(n))
      return invalid;
    if (!entry.is_object()) return invalid;
    auto mm = unsigned_integer(member(entry, "distance_mm"));
    if (!mm || *mm > kMaxLapDistanceMm) return invalid;
  }
  return {};
}

void drop_lap_credited_distances(json::value& record) {
  json::object* r = record.if_object();
  if (!r) return;
  // Both pointers reach into the record and stay valid because the loop below erases only inside
  // these sections and adds or removes no member of the record itself.
  json::value* credits = r->if_contains("distance_credits");
  json::value* acks = r->if_contains("distance_ack");
  if (const json::object* lap_credits = member(record, "lap_credits").if_object()) {
    for (const auto& [session_key, credit] : *lap_credits) {
      const json::array* numbers = member(credit, "lap_numbers").if_array();
      if (!numbers) continue;
      for (const auto& x : *numbers) {
        // The number's JSON text serves as the member key, so lap 7 looks for "7"; a string
        // element would keep its quotes and not match that key.
        const std::string lap_key = json::write_compact(x);
        if (credits) {
          // The two sections nest differently: credits hold their laps under a "laps" member of
          // the session, while acknowledgements hold them directly under the session.
          if (json::value* c = json::get(*credits, session_key))
            if (json::value* laps = json::get(*c, "laps"); laps && laps->is_object())
              json::erase_keep_order(laps->get_object(), lap_key);
        }
        if (acks) {
          if (json::value* a = json::get(*acks, session_key); a && a->is_object())
            json::erase_keep_order(a->get_object(), lap_key);
        }
      }
    }
  }
  // Rebuilds the section from the entries worth keeping, in their old order. It runs even when the
  // record has no lap credits, so entries that were already empty go too.
  auto keep_only = [](json::value* section, auto&& keeps) {
    if (!section || !section->is_object()) return;
    json::object kept;
    for (auto& [key, entry] : section->get_object())
      if (keeps(entry)) kept.emplace(key, std::move(entry));
    *section = std::move(kept);
  };
  auto non_empty_object = [](const json::value& v) {
    return v.is_object() && !v.get_object().empty();
  };
  keep_only(credits, [&](const json::value& c) { return non_empty_object(member(c, "laps")); });
  keep_only(acks, non_empty_object);
}

std::expected<std::int64_t, std::string> lap_credit_number(const json::value& element) {
  if (auto n = valid_lap_number(element)) return *n;
  return std::unexpected(std::string("invalid_lap_credits"));
}

} // namespace quill::progression
