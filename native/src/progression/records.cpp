#include "progression/records.hpp"

#include "core/compat.hpp"
#include "core/digest.hpp"
#include "progression/keys.hpp"
#include "progression/read.hpp"
#include "progression/rules.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace quill::progression {

json::object progression_metrics_object(const MetricCounters& c) {
  json::object m;
  m.reserve(10);
  m.emplace("laps", c.laps);
  m.emplace("sessions", c.sessions);
  m.emplace("tracks", c.tracks);
  m.emplace("classes", c.classes);
  m.emplace("stable", c.stable);
  m.emplace("bests", c.bests);
  m.emplace("gain", json::num(c.gain));
  m.emplace("endurance", c.endurance);
  m.emplace("publications", std::uint64_t{0});
  m.emplace("kilometres", json::num(static_cast<double>(c.distance_mm) / 1'000'000.0));
  return m;
}

double metric_value(const MetricCounters& c, std::string_view metric) {
  auto d = [](std::uint64_t v) { return static_cast<double>(v); };
  if (metric == "laps") return d(c.laps);
  if (metric == "sessions") return d(c.sessions);
  if (metric == "tracks") return d(c.tracks);
  if (metric == "classes") return d(c.classes);
  if (metric == "stable") return d(c.stable);
  if (metric == "bests") return d(c.bests);
  if (metric == "gain") return std::isfinite(c.gain) ? c.gain : 0.0;
  if (metric == "endurance") return d(c.endurance);
  if (metric == "kilometres") {
    const double km = d(c.distance_mm) / 1'000'000.0;
    return std::isfinite(km) ? km : 0.0;
  }
  return 0.0; // "publications" and names that are no metric
}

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
  for (const auto& row : rows)
    if (session_counts_for_progression(row))
      keyed.push_back(
          {key_text(member(row, "started_at")), key_text(member(row, "session_id")), &row});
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
  const json::array* all = member(row, "laps").if_array();
  if (!all) return laps;
  std::vector<std::pair<double, const json::value*>> keyed;
  keyed.reserve(all->size());
  for (const auto& lap : *all)
    keyed.emplace_back(number_or_zero(member(lap, "lap_number")), &lap);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) < 0;
  });
  laps.reserve(keyed.size());
  for (const auto& [n, lap] : keyed)
    laps.push_back(lap);
  return laps;
}

json::array progression_achievement_entries(const json::object& earned,
                                            const json::object& metrics) {
  const json::object& rules = progression_rules();
  static const json::value kNull;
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
    entry.emplace("progress", json::num(current < rule.threshold ? current : rule.threshold));
    entry.emplace("target", *rule.target);
    entry.emplace("xp", member(xp, rule.id));
    entry.emplace("repeat_xp", member(repeat, rule.id));
    entry.emplace("category", member(categories, rule.metric));
    if (auto e = earned.find(rule.id); e != earned.end())
      if (const json::object* details = e->value().if_object())
        for (const auto& [k, v] : *details)
          entry[k] = v;
    out.emplace_back(std::move(entry));
  }
  return out;
}

} // namespace quill::progression
