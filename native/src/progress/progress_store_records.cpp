// Readers of a progress record's stored entries: the copies shown or filed without evidence or
// baselines, the sort text of time members, the stored events of one achievement, and the XP of
// goals and distance.
#include "core/compat.hpp"
#include "core/digest.hpp"
#include "progress/progress_store.hpp"
#include "progress/read.hpp"
#include "sessions/values.hpp"

#include <initializer_list>

namespace quill::progress {
namespace {

using json::value;

bool is_baseline_key(std::string_view name) { return name.starts_with("baseline_"); }

// Filters the top level only: a nested object is copied whole, whatever names it holds. A value
// that is not an object gives an empty object.
template <class Drop> json::object copy_without(const value& v, Drop drop) {
  json::object out;
  if (const json::object* o = v.if_object())
    for (const auto& m : *o)
      if (!drop(std::string_view(m.key()))) out.emplace(m.key(), m.value());
  return out;
}

bool named(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

} // namespace

// The three objects are present from the start because the merges add entries to them only when
// they are objects. Credits are left out; readers take a missing section as empty, and merges
// create it.
json::object empty_progress_record() {
  return json::object{{"achievements", json::object{}},
                      {"goals", json::object{}},
                      {"active", nullptr},
                      {"acknowledged", json::object{}}};
}

// Reads the `id` inside each entry, not its key, so the entries "x:e1" and "x:e2" of a repeatable
// achievement both yield "x".
EarnedSet unlocked_set(const value& record) {
  EarnedSet out;
  if (const json::object* achievements = json::get_object(record, "achievements"))
    for (const auto& m : *achievements)
      if (auto id = json::get_string(m.value(), "id")) out.emplace(*id);
  return out;
}

json::object json_copy_without_proof(const value& v) {
  return copy_without(v, [](std::string_view n) { return n == "proof"; });
}

json::object json_copy_without_event_id_and_proof(const value& v) {
  return copy_without(v, [](std::string_view n) { return named(n, {"event_id", "proof"}); });
}

json::object json_copy_without_proof_and_baseline_keys(const value& v) {
  return copy_without(v, [](std::string_view n) { return n == "proof" || is_baseline_key(n); });
}

json::object json_copy_without_baseline_keys(const value& v) {
  return copy_without(v, is_baseline_key);
}

// A missing or falsy time gives an empty text, which sorts before every other text.
std::string summary_sort_text(const value* v) {
  return v && sessions::json_truthy(*v) ? core::plain_value_text(*v) : std::string();
}

// Returns copies in stored order. An entry without a text `id` does not match, not even an empty
// `id`.
std::vector<value> stored_events_with_id(const value& achievements, std::string_view id) {
  std::vector<value> out;
  if (const json::object* o = achievements.if_object())
    for (const auto& m : *o)
      if (json::get_string(m.value(), "id") == id) out.push_back(m.value());
  return out;
}

// A kind without a rule, or a rule without a whole `xp`, is worth 0.
std::uint64_t goal_xp(const value& goal) {
  auto kind = json::get_string(goal, "kind");
  const value* rule = rules_section("goals").if_contains(kind.value_or(""));
  return rule ? as_count(json::get(*rule, "xp")).value_or(0) : 0;
}

DistanceXp distance_credit_xp(const value& distance_credits) {
  DistanceXp out;
  if (const json::object* credits = distance_credits.if_object())
    for (const auto& credit : *credits)
      if (const json::object* laps = json::get_object(credit.value(), "laps"))
        for (const auto& lap : *laps)
          out.total_mm += as_count(json::get(lap.value(), "distance_mm")).value_or(0);
  // Divided once, after summing, so part kilometres add up across laps and sessions: 600,000 and
  // 700,000 mm make 1 XP, where dividing lap by lap would give 0.
  out.xp = out.total_mm / 1'000'000;
  return out;
}

// The recap looks up both the lap credit and the distance credit of a session under this one key.
std::string lap_credit_key(std::string_view session_id) {
  std::string text = "lap:";
  text.append(session_id);
  return core::sha256_hex(text);
}

} // namespace quill::progress
