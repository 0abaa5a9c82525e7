// The evaluated progress of one profile (achievements with what they paid, XP sources, level,
// frames, titles, goals and the sync revision) and the recap of what the latest session earned.
// Reads the record and never changes it.
#include "core/compat.hpp"
#include "core/digest.hpp"
#include "progress/progress_store.hpp"
#include "progress/read.hpp"
#include "progression/challenge.hpp"
#include "sessions/values.hpp"

#include <algorithm>

namespace quill::progress {
namespace {

using json::value;

// Limits the list shown, not the XP: the summary adds up all stored goals.
constexpr std::size_t kCompletedGoalsShown = 30;

// Sets each member of `from` on `to`: a member `to` has keeps its place, others are appended.
void set_members(json::object& to, const json::object& from) {
  for (const auto& m : from)
    to[m.key()] = m.value();
}

// Counts list entries, so it relies on the numbers being distinct, as merge_lap_numbers leaves
// them.
std::uint64_t lap_number_count(const value& credit) {
  const json::array* numbers = json::get_array(credit, "lap_numbers");
  return numbers ? numbers->size() : 0;
}

std::uint64_t repeat_xp_of(std::string_view id) {
  return as_count(rules_section("repeat").if_contains(id)).value_or(0);
}

// Looks at the first item of the rule's list; a missing rule, an empty list or a first item that
// is not text gives false.
bool is_publications_rule(std::string_view id) {
  const value* rule = rules_section("rules").if_contains(id);
  const json::array* pair = rule ? rule->if_array() : nullptr;
  return pair && !pair->empty() && (*pair)[0].is_string() && (*pair)[0].get_string() == "publications";
}

double number_or_zero(const value* v) { return v ? json::as_number(*v).value_or(0.0) : 0.0; }

// The earliest stored event: the smallest sort text of `earned_at`, the first of equals.
const value& earliest_stored_event(const std::vector<value>& events) {
  // `events` must not be empty. The result refers into it, so the list has to outlive its use.
  const value* best = &events.front();
  std::string best_text = summary_sort_text(json::get(*best, "earned_at"));
  for (const value& e : events) {
    std::string text = summary_sort_text(json::get(e, "earned_at"));
    // The strict comparison keeps the first of equal times. An event without a time has an empty
    // text and so counts as the earliest.
    if (text < best_text) {
      best = &e;
      best_text = std::move(text);
    }
  }
  return *best;
}

struct Evaluated {
  json::array achievements;
  std::uint64_t xp = 0;
};

// Walks the achievements of the view and looks up their events in the record, so a stored
// achievement that the view does not list adds no XP here.
Evaluated evaluate_achievements(const value& record, const value& view) {
  Evaluated out;
  const value& stored = json::member_or_null(record, "achievements");
  const json::array* entries = json::get_array(view, "achievements");
  if (!entries) return out;
  for (const value& entry : *entries) {
    auto id_text = json::get_string(entry, "id");
    std::string id(id_text.value_or(""));
    json::object copy = entry.is_object() ? entry.get_object() : json::object{};
    if (is_publications_rule(id)) {
      double target = number_or_zero(copy.if_contains("target"));
      double count = number_or_zero(json::get(record, "publication_count"));
      // Progress on a publications rule comes from the record and is capped at the target: target
      // 10 with 14 publications shows 10.
      copy["progress"] = std::min(target, count);
    }
    std::vector<value> events = stored_events_with_id(stored, id);
    std::uint64_t n = events.size();
    std::uint64_t xp = 0;
    if (n > 0) {
      // The members of the earliest event are laid over the view's entry, so a shown `earned_at`
      // is that of the first unlock, however many repeats follow.
      set_members(copy, json_copy_without_event_id_and_proof(earliest_stored_event(events)));
      std::uint64_t first = rules_count("xp", id);
      const value* repeat = rules_section("repeat").if_contains(id);
      // The first event pays the full amount and later ones the repeat amount: with 100, then 20,
      // three events give 100 + 2 * 20 = 140. Without a repeat rule the achievement pays once,
      // whatever the number of events. The n > 0 test above keeps n - 1 from wrapping.
      xp = as_count(repeat) ? first + (n - 1) * repeat_xp_of(id) : first;
    }
    // Set after the stored members are laid over, so the computed values win over members of the
    // same name in the event.
    copy["unlocked"] = n > 0;
    copy["count"] = n;
    copy["earned_xp"] = xp;
    out.xp += xp;
    out.achievements.emplace_back(std::move(copy));
  }
  return out;
}

// Stands in when the record has no presentation, both in the profile and in the sync revision.
json::object default_presentation() {
  return json::object{{"title", ""}, {"pinned", json::array{}}, {"updated_at", nullptr}};
}

// Works from the evaluated list, so it covers the achievements of the view, whereas unlocked_set
// reads the record directly.
EarnedSet unlocked_achievement_ids(const json::array& evaluated) {
  EarnedSet out;
  for (const value& e : evaluated)
    if (auto id = json::get_string(e, "id"); id && sessions::json_truthy(json::get(e, "unlocked")))
      out.emplace(*id);
  return out;
}

// A digest that changes when synced content changes. Achievements and goals enter by key alone,
// lap credits by key and numbers, distance credits and presentation in full. The active goal, the
// publication count and the acknowledgements do not enter, so changing them keeps the revision.
std::string sync_revision(const value& record, const value& presentation) {
  std::vector<std::string> keyed;
  for (auto [member, prefix] : {std::pair{"achievements", "a:"}, std::pair{"goals", "g:"}})
    if (const json::object* o = json::get_object(record, member))
      for (const auto& m : *o)
        keyed.push_back(std::string(prefix) + std::string(m.key()));
  // Sorted so that two records with the same entries, added in a different order, give the same
  // digest. The lap credit keys below are sorted for the same reason.
  std::sort(keyed.begin(), keyed.end());
  if (const json::object* credits = json::get_object(record, "lap_credits")) {
    std::vector<std::string_view> keys;
    for (const auto& m : *credits)
      keys.push_back(m.key());
    std::sort(keys.begin(), keys.end());
    for (auto key : keys)
      keyed.push_back("l:" + std::string(key) + ":" +
                      core::canonical_json_text(
                          json::member_or_null(credits->at(key), "lap_numbers"), false));
  }
  const value* distance = json::get(record, "distance_credits");
  // A record without distance credits gives the same text as one with an empty object, so creating
  // the empty section does not change the revision.
  keyed.push_back(core::canonical_json_text(distance ? *distance : value(json::object{}), true));
  keyed.push_back(core::canonical_json_text(presentation, true));
  std::string joined;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i) joined += '|';
    joined += keyed[i];
  }
  return core::sha256_hex(joined);
}

json::array goal_options_list(const value& view) {
  json::array out;
  bool sector_available = sessions::json_truthy(json::get(view, "sector_baseline_available"));
  for (const auto& entry : rules_section("training")) {
    json::object option = entry.value().is_object() ? entry.value().get_object() : json::object{};
    option["kind"] = entry.key();
    // Kinds that start with "sector_" are offered only when the view reports a sector baseline;
    // the others are always available.
    option["available"] = entry.key().starts_with("sector_") ? sector_available : true;
    out.emplace_back(std::move(option));
  }
  return out;
}

json::array completed_goals(const value& record) {
  // The pairs point into `record`, which must stay unchanged until the copies are made below.
  std::vector<std::pair<std::string, const value*>> goals;
  if (const json::object* o = json::get_object(record, "goals"))
    for (const auto& m : *o)
      goals.emplace_back(summary_sort_text(json::get(m.value(), "completed_at")), &m.value());
  // Latest first, with stored order kept among equal times. Goals without a completion time have
  // an empty text and end up last.
  std::stable_sort(goals.begin(), goals.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json::array out;
  for (std::size_t i = 0; i < goals.size() && i < kCompletedGoalsShown; ++i)
    out.emplace_back(json_copy_without_proof(*goals[i].second));
  return out;
}

// Stored goals whose `session_id` equals the given value (a missing member counts as null).
std::vector<const value*> stored_goals_of_session(const value& goals, const value& session_id) {
  std::vector<const value*> out;
  if (const json::object* o = goals.if_object())
    for (const auto& m : *o)
      if (json::member_or_null(m.value(), "session_id") == session_id) out.push_back(&m.value());
  return out;
}

// Works out what one session added to the totals. `total_mm` is the distance of all sessions,
// needed because whole kilometres are counted over the sum.
json::object session_recap(const value& record, const value& latest, std::uint64_t total_mm) {
  const value& session_id = json::member_or_null(latest, "session_id");
  const value& stored = json::member_or_null(record, "achievements");
  json::array achievements;
  std::uint64_t achievement_xp = 0;
  for (const auto& rule : progression::achievement_rules()) {
    std::vector<value> events = stored_events_with_id(stored, rule.id);
    std::vector<std::pair<std::pair<std::string, std::string>, const value*>> sorted;
    for (const value& e : events)
      sorted.push_back({{summary_sort_text(json::get(e, "earned_at")),
                         summary_sort_text(json::get(e, "event_id"))},
                        &e});
    // All events of the achievement are sorted, not just this session's, because the place in the
    // full list decides between first and repeat XP. The event id settles equal times.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // Skipped only after its place is counted: if another session earned the achievement first,
      // this session's event stands at i = 1 and pays the repeat amount.
      if (json::member_or_null(*sorted[i].second, "session_id") != session_id) continue;
      std::uint64_t xp = i == 0 ? rules_count("xp", rule.id) : repeat_xp_of(rule.id);
      achievement_xp += xp;
      achievements.emplace_back(json::object{{"id", rule.id}, {"xp", xp}});
    }
  }
  json::array goals;
  std::uint64_t goals_xp = 0;
  for (const value* goal : stored_goals_of_session(json::member_or_null(record, "goals"), session_id)) {
    std::uint64_t xp = goal_xp(*goal);
    goals_xp += xp;
    goals.emplace_back(json::object{{"id", json::copy_member(*goal, "id")},
                                    {"kind", json::copy_member(*goal, "kind")},
                                    {"xp", xp}});
  }
  std::string key = lap_credit_key(session_id.is_string() ? std::string_view(session_id.get_string())
                                                          : std::string_view());
  const value* lap_credit = nullptr;
  if (const json::object* credits = json::get_object(record, "lap_credits"))
    lap_credit = credits->if_contains(key);
  std::uint64_t laps_xp = 2 * (lap_credit ? lap_number_count(*lap_credit) : 0);
  std::uint64_t session_mm = 0;
  // The single credit is wrapped in an object so that the same summing function serves one session
  // and the whole record.
  if (const json::object* credits = json::get_object(record, "distance_credits"))
    if (const value* credit = credits->if_contains(key))
      session_mm = distance_credit_xp(json::object{{key, *credit}}).total_mm;
  // The kilometres gained are those with the session less those without it. With 2,300,000 mm in
  // total and 700,000 in the session, 2 - 1 gives 1 XP, though the session alone is under a
  // kilometre. The min keeps the unsigned subtraction from wrapping.
  std::uint64_t distance_xp =
      total_mm / 1'000'000 - (total_mm - std::min(session_mm, total_mm)) / 1'000'000;
  json::object sources{{"laps", laps_xp},
                       {"goals", goals_xp},
                       {"achievements", achievement_xp},
                       {"distance", distance_xp}};
  return json::object{{"xp", laps_xp + goals_xp + achievement_xp + distance_xp},
                      {"xp_sources", std::move(sources)},
                      {"achievements", std::move(achievements)},
                      {"goals", std::move(goals)}};
}

} // namespace

// Leaves `record` alone but writes the recap into the caller's `view`, so a caller that shows the
// view should use it after this call.
json::object progress_summary_build(const value& record, json::object& view) {
  Evaluated evaluated = evaluate_achievements(record, view);

  std::uint64_t credited_laps = 0;
  if (const json::object* credits = json::get_object(record, "lap_credits"))
    for (const auto& m : *credits)
      credited_laps += lap_number_count(m.value());
  std::uint64_t goals_xp = 0;
  if (const json::object* goals = json::get_object(record, "goals"))
    for (const auto& m : *goals)
      goals_xp += goal_xp(m.value());
  DistanceXp distance = distance_credit_xp(json::member_or_null(record, "distance_credits"));
  // Two XP per credited lap, the same rate the recap uses, plus goals, achievements and whole
  // kilometres.
  std::uint64_t total = 2 * credited_laps + goals_xp + evaluated.xp + distance.xp;

  const value* stored_presentation = json::get(record, "presentation");
  value presentation = stored_presentation ? *stored_presentation : value(default_presentation());

  const value& active = json::member_or_null(record, "active");
  // Stays null unless the active goal is completed, so the recommendation is told of a goal's kind
  // only once that goal is done.
  value last_goal;
  if (json::get_string(active, "status") == "completed") last_goal = json::copy_member(active, "kind");
  json::object recommended = progression::progression_recommend_goal(view, last_goal);

  value& latest = view["latest"];
  if (sessions::json_truthy(latest) && latest.is_object())
    latest.get_object()["recap"] = session_recap(record, latest, distance.total_mm);

  std::string revision = sync_revision(record, presentation);

  json::object profile = progress_level_summary(total);
  // The level follows from the total XP and decides the frame options below; 1 is used if it is
  // not a count.
  std::uint64_t level = as_count(profile.if_contains("level")).value_or(1);
  // The same four amounts that make up `total`; a new source has to be added in both places to
  // keep them in step.
  profile["xp_sources"] = json::object{{"achievements", evaluated.xp},
                                       {"goals", goals_xp},
                                       {"laps", 2 * credited_laps},
                                       {"distance", distance.xp}};
  profile["credited_laps"] = credited_laps;
  profile["lap_xp"] = 0;
  profile["xp_per_km"] = 1;
  profile["distance_mm"] = distance.total_mm;
  profile["presentation"] = presentation;
  profile["frame_options"] = frame_options_list(level);
  // Has to read the evaluated achievements before they are moved into the summary below.
  profile["title_options"] = title_options_list(unlocked_achievement_ids(evaluated.achievements));

  // Null when there is no active goal. Proof and baseline members are stripped, so they do not
  // reach the summary.
  value active_goal;
  if (sessions::json_truthy(active))
    active_goal = active.is_object() ? json_copy_without_proof_and_baseline_keys(active)
                                     : json::object{};

  json::object summary;
  summary["achievements"] = std::move(evaluated.achievements);
  summary["profile"] = std::move(profile);
  summary["active_goal"] = std::move(active_goal);
  summary["goal_options"] = goal_options_list(view);
  summary["recommended_goal"] = std::move(recommended);
  summary["completed_goals"] = completed_goals(record);
  summary["sync_revision"] = std::move(revision);
  return summary;
}

} // namespace quill::progress
