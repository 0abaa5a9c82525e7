// Folding one progress record into another. Guest adoption moves the guest's progress into an
// account's record when an account is first used; the merge takes in the community service's
// record of the user and marks what it holds as acknowledged. Both only add: an entry is added
// when its key is missing, lap lists are united, distances keep the larger value, and a
// presentation gives way only to a later one.
#include "progress/progress_store.hpp"
#include "progress/read.hpp"
#include "progression/driving_distance.hpp"
#include "progression/view.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace quill::progress {
namespace {

using json::value;

// Wraps an error code as the failed side of a result; std::unexpected converts to the callers'
// expected types whatever their success type.
std::unexpected<std::string> fail(const char* code) { return std::unexpected(std::string(code)); }

// The member `key` of `obj`, an empty object inserted when it is missing. An existing member of
// another kind is left as it stands (nullptr): nothing is written into it.
json::object* ensure_object_member(json::object& obj, std::string_view key) {
  // A key that holds null counts as present, so it keeps its null and the caller gets nullptr
  // rather than a fresh object.
  if (!obj.contains(key)) obj[key] = json::object{};
  return obj[key].if_object();
}

// The integers of both lists that fit a signed 64-bit number, ascending and distinct.
json::array merge_lap_numbers(const value& first, const value& second) {
  // Takes [3, 1] and [1, 2, "x"] to [1, 2, 3]. A list that is not an array adds nothing, and
  // merging the same list a second time changes nothing.
  std::vector<std::int64_t> numbers;
  for (const value* list : {&first, &second})
    if (const json::array* a = list->if_array())
      for (const value& n : *a)
        if (n.is_int64() || (n.is_uint64() && n.get_uint64() <= INT64_MAX))
          numbers.push_back(*json::as_int(n));
  // Sorting has to come first, since std::unique drops equal numbers only where they stand side by
  // side.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return json::array(numbers.begin(), numbers.end());
}

// Whether the first presentation's `updated_at` is later than the second's; a first without one
// is never newer, a second without one is always older.
std::expected<bool, std::string> presentation_is_newer(const value& first, const value& second) {
  // Keeps three outcomes apart: a missing or falsy time is "none", a readable one is an instant,
  // and one that is present but cannot be parsed is an error.
  auto read = [](const value& p) -> std::expected<std::optional<sessions::Instant>, std::string> {
    const value* at = json::get(p, "updated_at");
    if (!at || !sessions::json_truthy(*at)) return std::nullopt;
    auto instant = sessions::parse_sample_timestamp(at);
    if (!instant) return std::unexpected(instant.error());
    return *instant;
  };
  // Both times are read before either answer is given, so an unreadable time on one side is
  // reported even when the other side has none.
  auto a = read(first);
  if (!a) return std::unexpected(a.error());
  auto b = read(second);
  if (!b) return std::unexpected(b.error());
  // This test goes before the next one, so when neither side has a time the answer is false and
  // the stored presentation stays.
  if (!*a) return false;
  if (!*b) return true;
  return **a > **b;
}
using json::member_or_null;

// A distance credit added by a merge: {event_id, earned_at, laps: {}}.
json::object new_distance_credit(std::string_view key, const value& source) {
  return json::object{
      {"event_id", key}, {"earned_at", json::copy_member(source, "earned_at")}, {"laps", json::object{}}};
}

// Unites the laps of `source` into the credit stored under `key`. A new credit starts with empty
// laps and then takes the same path as an existing one, so other members of `source` are not
// carried over; an existing credit keeps its own `earned_at`.
void merge_credit_laps(json::object& credits, std::string_view key, const value& source) {
  if (!credits.contains(key)) credits[key] = new_distance_credit(key, source);
  if (json::object* credit = credits[key].if_object())
    progression::merge_lap_distances((*credit)["laps"], member_or_null(source, "laps"));
}

// Hands back a reference into `v`, or one shared empty array, so callers can loop without a null
// test or a copy. `v` must outlive the reference.
const json::array& array_or_empty(const value& v, std::string_view key) {
  static const json::array kEmpty;
  const json::array* a = json::get_array(v, key);
  return a ? *a : kEmpty;
}
// Refuses a temporary at compile time: its array would be destroyed while the returned reference
// was still in use.
const json::array& array_or_empty(const value&&, std::string_view key) = delete;

} // namespace

// Writes into `target` as it goes. The presentation times are compared after the entries and
// credits are in, so an error from there leaves those additions in `target`.
Outcome progress_adopt_guest(json::object& target, const value& guest, std::string_view identity,
                             json::object& owners) {
  // Both sections must be objects in the guest record, or the adoption fails; the lap and distance
  // credits further down may be missing.
  for (std::string_view name : {"achievements", "goals"}) {
    const json::object* entries = json::get_object(guest, name);
    if (!entries) return fail("invalid_progress_store");
    for (const auto& entry : *entries) {
      json::object* into = target[name].if_object();
      if (!into) return fail("invalid_progress_store");
      // Where both records hold the key, the account's own entry stays as it is.
      if (!into->contains(entry.key())) (*into)[entry.key()] = entry.value();
    }
  }
  if (const json::object* credits = json::get_object(guest, "lap_credits"))
    for (const auto& credit : *credits) {
      // Asked for inside the loop, so a guest without lap credits does not give the account an
      // empty `lap_credits` member.
      json::object* into = ensure_object_member(target, "lap_credits");
      if (!into) continue;
      if (!into->contains(credit.key())) (*into)[credit.key()] = credit.value();
      // Account laps [1, 2] and guest laps [2, 5] become [1, 2, 5]. A credit copied just above is
      // merged with its own list, which leaves it sorted and distinct too.
      if (json::object* c = (*into)[credit.key()].if_object())
        (*c)["lap_numbers"] = merge_lap_numbers(member_or_null(*c, "lap_numbers"),
                                                member_or_null(credit.value(), "lap_numbers"));
    }
  if (const json::object* credits = json::get_object(guest, "distance_credits"))
    if (json::object* into = ensure_object_member(target, "distance_credits"))
      for (const auto& credit : *credits)
        merge_credit_laps(*into, credit.key(), credit.value());
  auto newer = presentation_is_newer(member_or_null(guest, "presentation"),
                                     member_or_null(target, "presentation"));
  if (!newer) return std::unexpected(newer.error());
  if (*newer) target["presentation"] = member_or_null(guest, "presentation");
  // The guest's active goal is taken only when the account has none; a goal already under way is
  // not replaced.
  if (!sessions::json_truthy(member_or_null(target, "active")))
    target["active"] = json::copy_member(guest, "active");
  // Entries owned by "guest" pass to the account. This comes after the last step that can fail, so
  // an error leaves `owners` untouched.
  for (auto& owner : owners)
    if (owner.value().is_string() && owner.value().get_string() == "guest") owner.value() = identity;
  return {};
}

// `record` must already be an object. It is changed step by step, so an error part way leaves the
// earlier additions in it.
Outcome progress_merge_remote(value& record, const value& remote, std::string_view username) {
  json::object& target = record.get_object();
  // Starts from what is already acknowledged for this user, so the merge never forgets an id. The
  // set also drops duplicates and fixes the order of the list written at the end.
  std::set<std::string> acked;
  if (const json::array* list = json::get_array(member_or_null(target, "acknowledged"), username))
    for (const value& id : *list)
      if (id.is_string()) acked.emplace(id.get_string());

  const json::object& rules = rules_section("rules");
  const json::object& repeat = rules_section("repeat");
  for (const value& a : array_or_empty(remote, "achievements")) {
    auto id = json::get_string(a, "id");
    // An achievement the rules do not know is passed over: neither stored nor acknowledged.
    if (!id || !rules.contains(*id)) continue;
    std::string key(*id);
    // A repeatable achievement is stored once per event, so id "x" with event "e1" gets the key
    // "x:e1"; one that cannot repeat uses "x" alone and needs no event id.
    if (repeat.contains(*id)) {
      auto event_id = json::get_string(a, "event_id");
      if (!event_id) return fail("invalid_event");
      key += ':';
      key += *event_id;
    }
    if (json::object* stored = target["achievements"].if_object(); stored && !stored->contains(key)) {
      json::object entry = a.get_object();
      entry["unlocked"] = true;
      (*stored)[key] = std::move(entry);
    }
    // Acknowledged even when the entry was already stored, because the service holds it either
    // way. The "a:" and "g:" prefixes keep an achievement and a goal with the same id apart.
    acked.insert("a:" + key);
  }

  const json::object& goal_rules = rules_section("goals");
  for (const value& g : array_or_empty(remote, "goals")) {
    auto kind = json::get_string(g, "kind");
    auto id = json::get_string(g, "id");
    // Unlike a credit without an event id, which fails the merge, a goal without an id or with an
    // unknown kind is skipped.
    if (!kind || !goal_rules.contains(*kind) || !id) continue;
    if (json::object* stored = target["goals"].if_object(); stored && !stored->contains(*id))
      (*stored)[*id] = g;
    std::string ack = "g:";
    ack += *id;
    acked.insert(std::move(ack));
  }

  for (const value& c : array_or_empty(remote, "lap_credits")) {
    auto event_id = json::get_string(c, "event_id");
    if (!event_id) return fail("invalid_lap_credits");
    // The numbers are checked before this credit touches the record, and the checked list feeds
    // both the credit and its acknowledgement.
    auto received = lap_numbers_validate(member_or_null(c, "lap_numbers"));
    if (!received) return std::unexpected(received.error());
    std::string key(*event_id);
    if (json::object* credits = ensure_object_member(target, "lap_credits")) {
      if (!credits->contains(key)) (*credits)[key] = c;
      if (json::object* credit = (*credits)[key].if_object())
        (*credit)["lap_numbers"] =
            merge_lap_numbers(member_or_null(*credit, "lap_numbers"), *received);
    }
    // Holds just the laps the service has reported. With [1, 2, 3] stored and [1, 2] received, the
    // credit stays [1, 2, 3] and the acknowledgement becomes [1, 2], so lap 3 still shows as
    // unacknowledged.
    if (json::object* ack = ensure_object_member(target, "lap_ack"))
      (*ack)[key] = merge_lap_numbers(member_or_null(*ack, key), *received);
  }

  for (const value& c : array_or_empty(remote, "distance_credits")) {
    auto event_id = json::get_string(c, "event_id");
    if (!event_id) return fail("invalid_distance_credits");
    if (auto valid = progression::validate_lap_distances(member_or_null(c, "laps")); !valid)
      return std::unexpected(valid.error());
    std::string key(*event_id);
    if (json::object* credits = ensure_object_member(target, "distance_credits"))
      merge_credit_laps(*credits, key, c);
    // Kept apart from the credit for the same reason as `lap_ack`: the credit may hold laps the
    // service has not reported.
    if (json::object* ack = ensure_object_member(target, "distance_ack")) {
      if (!ack->contains(key)) (*ack)[key] = json::object{};
      progression::merge_lap_distances((*ack)[key], member_or_null(c, "laps"));
    }
  }

  // Has to follow both credit loops, so that it works on the united laps, and to precede the level
  // worked out below, which counts the distances left.
  progression::drop_lap_credited_distances(record);

  const value& presentation = member_or_null(remote, "presentation");
  auto newer = presentation_is_newer(presentation, member_or_null(target, "presentation"));
  if (!newer) return std::unexpected(newer.error());
  if (*newer) {
    // The presentation is judged against the record as merged, so a title that rests on an
    // achievement received in this same call is checked with that achievement present.
    EarnedSet earned = unlocked_set(record);
    json::object view = progression::build_progression_view({});
    json::object summary = progress_summary_build(record, view);
    // The level comes from a full summary of the merged record; if it is not a count, level 1 is
    // used.
    std::uint64_t level = as_count(json::get(summary["profile"], "level")).value_or(1);
    auto checked = presentation_validate(presentation, earned, level);
    if (!checked) return std::unexpected(checked.error());
    (*checked)["updated_at"] = json::copy_member(presentation, "updated_at");
    target["presentation"] = std::move(*checked);
  }

  // The service's count replaces the stored one even when it is lower. A missing, negative or
  // fractional value leaves the stored count alone.
  if (const value* count = json::get(remote, "publication_count"))
    if (auto n = as_count(count)) target["publication_count"] = *n;

  json::array ack_list;
  for (const std::string& id : acked)
    ack_list.emplace_back(id);
  // Written last, so a failed merge leaves the old acknowledgements in place. Lists of other users
  // are not touched.
  if (json::object* by_user = target["acknowledged"].if_object()) (*by_user)[username] = std::move(ack_list);
  return {};
}

} // namespace quill::progress
