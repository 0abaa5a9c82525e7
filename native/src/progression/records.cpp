/*
 * Supplies the building blocks of a replay: which sessions are replayed and in what order, and how
 * counters and rows become JSON. The view first asks for the session order, raises a
 * MetricCounters as it walks the laps, and reads those counters through metric_values for
 * achievement tests and through progression_metrics_object for output. Both readings follow the
 * order of kMetricNames. The lists of pointers returned here point into the caller's rows, so the
 * rows must outlive them and stay unmoved.
 */
#include "progression/records.hpp"

#include "core/compat.hpp"
#include "core/digest.hpp"
#include "progression/keys.hpp"
#include "progression/read.hpp"
#include "progression/rules.hpp"

#include <algorithm>
#include <cmath>

namespace quill::progression {

// The order of this list must match kMetricNames, because callers index it with the position
// metric_slot returns. A gain that is infinite or NaN reads 0 here, and millimetres become
// kilometres, so 2,500,000 mm gives 2.5.
std::array<double, kMetricNames.size()> metric_values(const MetricCounters& c) {
  auto d = [](std::uint64_t v) { return static_cast<double>(v); };
  auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
  return {d(c.laps),
          d(c.sessions),
          d(c.tracks),
          d(c.classes),
          d(c.stable),
          d(c.bests),
          finite(c.gain),
          d(c.endurance),
          0.0,
          finite(d(c.distance_mm) / 1'000'000.0)};
}

// An unknown name makes std::find return the end, so the result is 10, one past the last slot.
// Callers must compare it with the array size before they index.
std::size_t metric_slot(std::string_view metric) {
  return static_cast<std::size_t>(std::find(kMetricNames.begin(), kMetricNames.end(), metric) -
                                  kMetricNames.begin());
}

json::object progression_metrics_object(const MetricCounters& c) {
  // These six counters pair by position with the first six entries of kMetricNames. Moving a name
  // or a counter alone would store a count under the wrong member.
  const std::uint64_t counts[] = {c.laps, c.sessions, c.tracks, c.classes, c.stable, c.bests};
  json::object m;
  m.reserve(kMetricNames.size());
  for (std::size_t i = 0; i < 6; ++i)
    m.emplace(kMetricNames[i], counts[i]);
  m.emplace("gain", json::num(c.gain));
  m.emplace("endurance", c.endurance);
  m.emplace("publications", std::uint64_t{0});
  m.emplace("kilometres", json::num(static_cast<double>(c.distance_mm) / 1'000'000.0));
  return m;
}

// The event id depends only on the achievement id, the session and the lap, so replaying the same
// rows gives the same id again. For id "endurance_twenty", session "s1" and lap 20 the hashed text
// is "endurance_twenty:s1:20".
json::object progression_repeat_event(const json::value& row, const json::value& lap,
                                      std::string_view id, json::value proof) {
  const json::value& session_id = member(row, "session_id");
  const json::value& lap_number = member(lap, "lap_number");
  std::string input(id);
  input += ':';
  input += core::plain_value_text(session_id);
  input += ':';
  input += core::plain_value_text(lap_number);
  json::object e;
  e.reserve(6);
  e.emplace("id", id);
  e.emplace("event_id", core::sha256_hex(input));
  e.emplace("session_id", session_id);
  e.emplace("lap_number", lap_number);
  e.emplace("earned_at", progression_session_time(row));
  e.emplace("proof", std::move(proof));
  return e;
}

json::value progression_session_time(const json::value& row) {
  // The order of the keys is the order of preference. A null or otherwise falsy time falls through
  // to the next key, so a session without an end time is dated by its last update.
  for (auto key : {"ended_at", "updated_at", "started_at"}) {
    const json::value& v = member(row, key);
    if (sessions::json_truthy(v)) return v;
  }
  return nullptr;
}

std::vector<const json::value*> progression_session_order(std::span<const json::value> rows) {
  struct Keyed {
    std::string started, id;
    const json::value* row;
  };
  std::vector<Keyed> keyed;
  // The sort texts are built once per counted row, so the comparisons below work on ready strings.
  // A missing started_at gives the empty text, which sorts first.
  for (const auto& row : rows)
    if (session_counts_for_progression(row))
      keyed.push_back(
          {key_text(member(row, "started_at")), key_text(member(row, "session_id")), &row});
  // Session ids only break ties between equal start texts, and they compare as text: "10" comes
  // before "9". Rows equal in both keep their input order, which makes the replay repeatable.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (int c = a.started.compare(b.started)) return c < 0;
    return a.id < b.id;
  });
  std::vector<const json::value*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed)
    out.push_back(k.row);
  return out;
}

std::vector<const json::value*> progression_laps_by_number(const json::value& row) {
  std::vector<const json::value*> laps;
  for (const LapFields& lap : lap_fields_by_number(row))
    laps.push_back(lap.lap);
  return laps;
}

// The metrics argument has to be the finished object of the whole replay, since progress is read
// from it by metric name. A metric absent from it counts as 0.
json::array progression_achievement_entries(const json::object& earned,
                                            const json::object& metrics) {
  const json::object& rules = progression_rules();
  static const json::value kNull;
  // A section missing from the rules gives null, and a member looked up in null is null too, so
  // the entry still carries the member. The static null keeps the returned reference valid.
  auto section = [&](std::string_view name) -> const json::value& {
    auto it = rules.find(name);
    return it == rules.end() ? kNull : it->value();
  };
  const json::value& xp = section("xp");
  const json::value& repeat = section("repeat");
  const json::value& categories = section("categories");
  json::array out;
  out.reserve(achievement_rules().size());
  for (const AchievementRule& rule : achievement_rules()) {
    auto m = metrics.find(rule.metric);
    const double current = m == metrics.end() ? 0.0 : number_or_zero(m->value());
    json::object entry;
    entry.reserve(11);
    entry.emplace("id", rule.id);
    entry.emplace("unlocked", earned.contains(rule.id));
    // Progress is capped at the threshold: with a threshold of 100, a metric of 37 shows 37 and a
    // metric of 140 shows 100.
    entry.emplace("progress", json::num(current < rule.threshold ? current : rule.threshold));
    entry.emplace("target", *rule.target);
    entry.emplace("xp", member(xp, rule.id));
    entry.emplace("repeat_xp", member(repeat, rule.id));
    entry.emplace("category", member(categories, rule.metric));
    // The details go in last and overwrite members of the same name. Reached entries gain
    // session_id, lap_number, earned_at and url, which with the seven above makes the eleven
    // reserved; entries not reached lack those four.
    if (auto e = earned.find(rule.id); e != earned.end())
      if (const json::object* details = e->value().if_object())
        for (const auto& [k, v] : *details)
          entry[k] = v;
    out.emplace_back(std::move(entry));
  }
  return out;
}

} // namespace quill::progression
