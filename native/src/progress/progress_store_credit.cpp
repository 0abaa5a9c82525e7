// The credit pass: brings a profile's record up to date with its sessions (distance credits of
// newly driven laps, one-time achievements, repeat events) and moves the active goal on. A lap,
// achievement or event already recorded is never recorded again nor refreshed, so a second pass
// over the same input changes nothing.
#include "core/compat.hpp"
#include "core/strip_text.hpp"
#include "progress/progress_store.hpp"
#include "progress/read.hpp"
#include "progression/challenge.hpp"
#include "progression/driving_distance.hpp"
#include "progression/keys.hpp"
#include "progression/view.hpp"
#include "sessions/values.hpp"

#include <set>
#include <string>
#include <unordered_set>

namespace quill::progress {
namespace {

using json::value;

std::unexpected<std::string> fail(const char* code) { return std::unexpected(std::string(code)); }

// A member of another type is replaced by an empty object and its content is lost. The returned
// reference holds only until `obj` gains or loses a member.
json::object& object_member(json::object& obj, std::string_view key) {
  value& slot = obj[key];
  if (!slot.is_object()) slot = json::object{};
  return slot.get_object();
}

// The lap numbers of the session's lap credit, which earn no distance credit.
std::unordered_set<std::int64_t> credited_laps(const json::object& record, std::string_view key) {
  std::unordered_set<std::int64_t> out;
  const value* credits = record.if_contains("lap_credits");
  const value* credit = credits ? json::get(*credits, key) : nullptr;
  if (const json::array* numbers = credit ? json::get_array(*credit, "lap_numbers") : nullptr)
    for (const value& n : *numbers)
      if (!n.is_double())
        if (auto i = json::as_int(n)) out.insert(*i);
  return out;
}

// A lap number that may earn credits: a JSON integer from 1 to 1,000,000 (3.0 does not).
std::optional<std::int64_t> creditable_lap_number(const value& lap) {
  const value* n = json::get(lap, "lap_number");
  if (!n || n->is_double()) return std::nullopt;
  auto i = json::as_int(*n);
  if (!i || *i < 1 || *i > progression::kMaxLapNumber) return std::nullopt;
  return i;
}

// A row that does not count for progression is passed over before its id is looked at, so only a
// counting row without `session_id` is an error. Laps with an unusable number, a lap credit or no
// distance are skipped one by one.
Outcome credit_distances(json::object& record, std::span<const value> rows, const value& now) {
  for (const value& row : rows) {
    if (!progression::session_counts_for_progression(row)) continue;
    auto session_id = json::get_string(row, "session_id");
    if (!session_id) return fail("invalid_session_id");
    std::string key = lap_credit_key(*session_id);
    // One reading serves all laps of the row, since nothing in this pass writes to `lap_credits`.
    std::unordered_set<std::int64_t> credited = credited_laps(record, key);
    const json::array* laps = json::get_array(row, "laps");
    if (!laps) continue;
    for (const value& lap : *laps) {
      auto n = creditable_lap_number(lap);
      if (!n || credited.contains(*n)) continue;
      std::uint64_t d = progression::lap_distance(lap);
      if (d == 0) continue;
      // The credit is created only once a lap has earned something, so a session without
      // creditable laps leaves no empty entry behind.
      json::object& credits = object_member(record, "distance_credits");
      value* credit = credits.if_contains(key);
      if (!credit)
        credit = &(credits[key] =
                       json::object{{"event_id", key}, {"laps", json::object{}}, {"earned_at", now}});
      if (!credit->is_object()) continue; // another writer's shape; left as it stands
      // Laps are keyed by their number as text: lap 7 with 5,200,000 mm becomes {"7":
      // {"distance_mm": 5200000}}.
      json::object lap_entry{{std::to_string(*n), json::object{{"distance_mm", d}}}};
      progression::merge_lap_distances(credit->get_object()["laps"], lap_entry);
    }
  }
  return {};
}

// One-time achievements are filed under their id, repeatable ones under id and event id together,
// so the same achievement can be stored once per event.
Outcome record_achievements(json::object& record, const value& view, const value& now) {
  const json::object& repeat = rules_section("repeat");
  json::object& stored = object_member(record, "achievements");
  if (const json::array* entries = json::get_array(view, "achievements"))
    for (const value& a : *entries) {
      auto id = json::get_string(a, "id");
      if (!id) return fail("invalid_achievement");
      // Ids listed in the `repeat` rules are left to the second loop. An id already stored keeps
      // its first `earned_at` and proof.
      if (repeat.contains(*id) || !sessions::json_truthy(json::get(a, "unlocked")) ||
          stored.contains(*id))
        continue;
      json::object entry = a.is_object() ? a.get_object() : json::object{};
      entry["event_id"] = "milestone";
      entry["earned_at"] = now;
      // The proof holds the metrics at the time of earning. It also makes the entry reportable, as
      // the pending batch skips entries without a `proof` member.
      entry["proof"] = json::copy_member(view, "metrics");
      stored[*id] = std::move(entry);
    }
  if (const json::array* events = json::get_array(view, "repeat_events"))
    for (const value& e : *events) {
      auto id = json::get_string(e, "id");
      if (!id) return fail("invalid_achievement");
      auto event_id = json::get_string(e, "event_id");
      if (!event_id) return fail("invalid_event");
      // Achievement "clean" with event "s1" is stored as "clean:s1", and a second event "s2" gets
      // its own entry.
      std::string key = std::string(*id) + ":" + std::string(*event_id);
      // A plain entry of a repeatable achievement gives its time to the first event met.
      value earned_at = now;
      if (const value* plain = stored.if_contains(*id)) {
        // The time is copied before the erase, because `plain` points into `stored`. With a plain
        // entry from time T and two new events, the first gets T and the second gets `now`, as the
        // plain entry is gone by then.
        earned_at = json::copy_member(*plain, "earned_at");
        json::erase_keep_order(stored, *id);
      }
      if (stored.contains(key)) continue;
      json::object entry = e.is_object() ? e.get_object() : json::object{};
      entry["earned_at"] = std::move(earned_at);
      stored[key] = std::move(entry);
    }
  return {};
}

// A missing member and a value that is not a number both read as 0, so a session without a
// baseline starts from lap 0.
double number_or_zero(const value* v) { return v ? json::as_number(*v).value_or(0.0) : 0.0; }

// Copies each counting row with only the laps driven after the goal began. With a baseline of 12,
// laps 13 and up remain; a session unknown at the start keeps every lap numbered above 0. A row
// whose laps are all older stays in the list with an empty `laps`.
json::array goal_rows_after_baseline(std::span<const value> rows, const value& goal) {
  json::array out;
  const value& baselines = json::member_or_null(goal, "baseline_laps");
  for (const value& row : rows) {
    if (!progression::session_counts_for_progression(row)) continue;
    std::string_view session = json::get_string(row, "session_id").value_or("");
    double baseline = number_or_zero(json::get(baselines, session));
    json::array later;
    if (const json::array* laps = json::get_array(row, "laps"))
      for (const value& lap : *laps)
        if (number_or_zero(json::get(lap, "lap_number")) > baseline) later.push_back(lap);
    // get_object does not check the type, so only objects may get past the progression test above.
    json::object copy = row.get_object();
    copy["laps"] = std::move(later);
    out.emplace_back(std::move(copy));
  }
  return out;
}

std::uint64_t count_records_beating_baseline(const value& records, const value& goal) {
  std::uint64_t count = 0;
  const value& baselines = json::member_or_null(goal, "baseline_records");
  if (const json::array* list = records.if_array())
    for (const value& record : *list) {
      const value* b = json::get(baselines, progression::progression_combination_key_json(record));
      // A combination without a time at the start has nothing to beat and is not counted.
      if (!b || b->is_null()) continue;
      // The margin keeps rounding noise from counting as an improvement: against a baseline of
      // 90.0 s, 89.999 counts and 89.9996 does not.
      if (number_or_zero(json::get(record, "best_lap_s")) < number_or_zero(b) - 0.0005) ++count;
    }
  return count;
}

// The folded, stripped track names of a view's records, ascending by bytes: the one rule goal
// start and goal progress share for "tracks already driven".
std::set<std::string> view_track_keys(const value& view) {
  std::set<std::string> out;
  if (const json::array* records = json::get_array(view, "records"))
    for (const value& r : *records)
      out.insert(
          core::casefold_text(core::strip_text(json::get_string(r, "track_name").value_or(""))));
  return out;
}

} // namespace

// Measures the goal afresh from the rows on each call and overwrites `progress`; nothing is added
// up between calls. Without a goal whose status is "active" it returns at once.
Outcome progress_update_active_goal(json::object& record, std::span<const value> rows,
                                    const value& now) {
  value& active = record["active"];
  if (!sessions::json_truthy(active) || json::get_string(active, "status") != "active") return {};
  // `goal` and `active` are the same object, so what is written through one is read through the
  // other. A status text was just read from it, so it is an object.
  json::object& goal = active.get_object();

  json::array goal_rows = goal_rows_after_baseline(rows, active);
  std::span<const value> goal_span(goal_rows.data(), goal_rows.size());
  json::object view = progression::build_progression_view(goal_span);
  json::object metrics =
      view["metrics"].is_object() ? view["metrics"].get_object() : json::object{};
  // The view knows only laps driven since the start and cannot tell whether they beat earlier
  // times, so improvements are counted against the baselines kept in the goal.
  progression::json_set_max_number(
      metrics, "bests", static_cast<double>(count_records_beating_baseline(view["records"], active)));

  // Both sides hold keys made by view_track_keys, so they compare directly: a baseline of
  // {"alpha"} and a view of {"alpha", "beta"} give one new track.
  std::set<std::string> baseline_tracks;
  if (const json::array* b = json::get_array(active, "baseline_tracks"))
    for (const value& t : *b)
      if (t.is_string()) baseline_tracks.emplace(t.get_string());
  std::uint64_t new_tracks = 0;
  for (const std::string& track : view_track_keys(view))
    if (!baseline_tracks.contains(track)) ++new_tracks;
  metrics["new_tracks"] = new_tracks;

  json::object challenge = progression::progression_challenge_metrics(
      goal_span, json::member_or_null(active, "baseline_records"),
      json::member_or_null(active, "baseline_sectors"));
  // Set last, so a challenge metric replaces one of the same name from the view.
  for (const auto& m : challenge)
    metrics[m.key()] = m.value();

  auto kind = json::get_string(active, "kind");
  // Metric and target come from the current rules, not from the copies put into the goal at its
  // start. A kind without a rule fails the whole credit pass.
  const value* rule = kind ? rules_section("goals").if_contains(*kind) : nullptr;
  if (!rule) return fail("invalid_goal");
  std::string_view metric = json::get_string(*rule, "metric").value_or("");
  double target = number_or_zero(json::get(*rule, "target"));
  double measured = number_or_zero(metrics.if_contains(metric));
  // Capped at the target: with a target of 50, a measured 62.5 is stored as 50 and completes the
  // goal, while 20 is stored as 20 and leaves it active.
  double progress = measured < target ? measured : target;
  goal["progress"] = progress;
  if (progress < target) return {};

  // With this status later calls return at the top, so the completion time and the proof are set
  // only once. The finished goal also stays in `active`.
  goal["status"] = "completed";
  goal["completed_at"] = now;
  json::object proof{{"laps", json::member_or_null(metrics, "laps")}};
  // When the goal's metric is `laps` itself, this writes the same member again and the proof has
  // just one.
  proof[metric] = json::member_or_null(metrics, metric);
  goal["proof"] = std::move(proof);
  goal["session_id"] = json::copy_member(view["latest"], "session_id");
  auto id = json::get_string(active, "id");
  if (!id) return fail("invalid_goal");
  // The id and the finished goal are copied before object_member runs, since that may insert
  // `goals` into `record` and move what `active` refers to.
  std::string goal_id(*id);
  json::object finished = json_copy_without_baseline_keys(active);
  json::object& goals = object_member(record, "goals");
  // A goal already filed under this id is kept as it is.
  if (!goals.contains(goal_id)) goals[goal_id] = std::move(finished);
  return {};
}

// Stops at the first error and leaves the changes of earlier steps in `record`, so the caller has
// to discard the record on failure.
Outcome progress_credit_sessions(json::object& record, std::span<const value> rows,
                                 const value& view, const value& now) {
  if (!record.contains("distance_credits")) record["distance_credits"] = json::object{};
  if (auto r = credit_distances(record, rows, now); !r) return r;
  if (auto r = record_achievements(record, view, now); !r) return r;
  return progress_update_active_goal(record, rows, now);
}

// Stores a goal together with a picture of what was driven before it, which
// progress_update_active_goal later subtracts. Asking again for the kind that is already active
// changes nothing, so its baselines and progress survive; another kind replaces the running goal
// without filing it.
Outcome progress_start_goal(json::object& record, std::span<const value> owned_rows,
                            const value& view, const value& request) {
  std::string_view kind = json::get_string(request, "kind").value_or("");
  const value& active = json::member_or_null(record, "active");
  if (json::get_string(active, "status") == "active" && json::get_string(active, "kind") == kind)
    return {};
  json::object sectors = progression::progression_sector_baselines(owned_rows);
  // Sector goals compare with earlier sector times, so without any there is nothing to measure
  // against.
  if (kind.starts_with("sector_") && sectors.empty()) return fail("sector_baseline_required");

  json::object laps;
  for (const value& row : owned_rows) {
    // The highest lap number is kept, whatever the order of the list: laps 3, 7 and 5 give 7, and
    // only laps from 8 on will count. A session without laps gets 0.
    double top = 0.0;
    if (const json::array* list = json::get_array(row, "laps"); list && !list->empty()) {
      top = number_or_zero(json::get(list->front(), "lap_number"));
      for (std::size_t i = 1; i < list->size(); ++i)
        top = std::max(top, number_or_zero(json::get((*list)[i], "lap_number")));
    }
    laps[json::get_string(row, "session_id").value_or("")] = top;
  }
  json::object records;
  if (const json::array* list = json::get_array(view, "records"))
    for (const value& r : *list)
      records[progression::progression_combination_key_json(r)] = json::copy_member(r, "best_lap_s");
  json::array tracks;
  for (const std::string& t : view_track_keys(view))
    tracks.emplace_back(t);

  json::object goal{{"id", json::copy_member(request, "id")},
                    {"kind", kind},
                    {"status", "active"},
                    {"started_at", json::copy_member(request, "now")},
                    {"progress", 0},
                    {"baseline_sectors", std::move(sectors)},
                    {"baseline_laps", std::move(laps)},
                    {"baseline_records", std::move(records)},
                    {"baseline_tracks", std::move(tracks)}};
  // The rule's members are added last, so one that shares a name with a member above replaces it.
  if (const value* rule = rules_section("goals").if_contains(kind); rule && rule->is_object())
    for (const auto& m : rule->get_object())
      goal[m.key()] = m.value();
  record["active"] = std::move(goal);
  return {};
}

} // namespace quill::progress
