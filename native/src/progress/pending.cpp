/*
 * Builds one size-limited batch of the entries in a progress record that a user's acknowledgements
 * do not cover yet. Achievements and goals are filtered by a set of acknowledged ids gathered
 * first, while lap and distance credits are compared with their own acknowledgement members,
 * credit by credit, and cut into chunks. The counters run on past the limits, and the last step
 * reads them to decide whether the presentation may go along. The record is only read, and the
 * batch holds copies of its values.
 */
#include "progress/pending.hpp"

#include "sessions/values.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quill::progress {
namespace {

using json::value;

// The chunk limits below hold for the whole batch and not for each credit, so 20 chunks of 200
// laps carry at most 4,000 laps, however many sessions they come from.
constexpr std::size_t kLapsPerChunk = 200;
constexpr std::size_t kLapChunks = 20;
constexpr std::size_t kDistanceChunks = 20;
constexpr std::size_t kEntries = 50;

// A null pointer or a non-array gives an empty list. Doubles are left out even when as_int yields
// a number for them; order and repeats stay as they are.
std::vector<std::int64_t> integers_of(const value* list) {
  std::vector<std::int64_t> out;
  if (list && list->is_array())
    for (const value& v : list->as_array())
      if (auto n = json::as_int(v); n && !v.is_double()) out.push_back(*n);
  return out;
}

const json::object* object_at(const value& v, std::string_view key) {
  return json::get_object(v, key);
}
// The result points into `v`, so a temporary would leave it dangling at the end of the call's
// expression; this overload turns such a call into a compile error.
const json::object* object_at(const value&&, std::string_view key) = delete;

// Entries with a proof whose acknowledgement id is not in the user's list, in member order.
void pending_entries(const value& record, std::string_view member, std::string_view prefix,
                     const std::set<std::string, std::less<>>& acked, json::array& out,
                     std::size_t& count) {
  const json::object* entries = object_at(record, member);
  if (!entries) return;
  for (const auto& e : *entries) {
    // The id is made from the member's key, not from an `id` inside the entry: key "first" with
    // prefix "a" is looked up as "a:first".
    std::string id = std::string(prefix) + ":" + std::string(e.key());
    if (acked.contains(id) || !e.value().is_object() || !e.value().as_object().contains("proof"))
      continue;
    // The count goes on after the list is full, so a 51st entry leaves 50 in `out` and 51 in
    // `count`, which tells the caller that something was left out.
    if (++count <= kEntries) out.push_back(e.value());
  }
}

} // namespace

json::object progress_pending_batch(const value& record, std::string_view username) {
  std::set<std::string, std::less<>> acked;
  if (const json::object* ack = object_at(record, "acknowledged"))
    if (const value* list = ack->if_contains(username); list && list->is_array())
      for (const value& id : list->as_array())
        if (id.is_string()) acked.emplace(id.as_string());

  json::array achievements, goals, lap_chunks, distance_chunks;
  std::size_t n_achievements = 0, n_goals = 0, n_lap_chunks = 0, n_distance_chunks = 0;
  pending_entries(record, "achievements", "a", acked, achievements, n_achievements);
  pending_entries(record, "goals", "g", acked, goals, n_goals);

  if (const json::object* credits = object_at(record, "lap_credits")) {
    const json::object* lap_ack = object_at(record, "lap_ack");
    for (const auto& c : *credits) {
      std::vector<std::int64_t> done =
          integers_of(lap_ack ? lap_ack->if_contains(c.key()) : nullptr);
      std::vector<std::int64_t> pending = integers_of(json::get(c.value(), "lap_numbers"));
      // std::unique drops only neighbouring repeats, so the sort has to come first. With [3, 1, 3]
      // pending and 1 acknowledged, the steps give [1, 3] and then [3].
      std::sort(pending.begin(), pending.end());
      pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
      std::erase_if(pending, [&](std::int64_t n) {
        return std::find(done.begin(), done.end(), n) != done.end();
      });
      for (std::size_t at = 0; at < pending.size(); at += kLapsPerChunk) {
        // Skipping with `continue` instead of leaving the loop keeps the counter honest about the
        // full backlog: 450 laps count as three chunks (200, 200 and 50) even when none fits any
        // more.
        if (++n_lap_chunks > kLapChunks) continue;
        value chunk = c.value();
        json::array numbers;
        for (std::size_t i = at; i < std::min(pending.size(), at + kLapsPerChunk); ++i)
          numbers.emplace_back(pending[i]);
        if (chunk.is_object()) chunk.as_object()["lap_numbers"] = std::move(numbers);
        lap_chunks.push_back(std::move(chunk));
      }
    }
  }

  if (const json::object* credits = object_at(record, "distance_credits")) {
    const json::object* distance_ack = object_at(record, "distance_ack");
    for (const auto& c : *credits) {
      const json::object* laps = object_at(c.value(), "laps");
      if (!laps) continue;
      const value* acked_laps = distance_ack ? distance_ack->if_contains(c.key()) : nullptr;
      std::vector<const boost::json::key_value_pair*> pending;
      for (const auto& lap : *laps) {
        const value* seen = acked_laps ? json::get(*acked_laps, lap.key()) : nullptr;
        // The stored values are compared, not just the lap keys, so a lap whose entry differs from
        // the acknowledged one is reported again.
        if (!seen || *seen != lap.value()) pending.push_back(&lap);
      }
      for (std::size_t at = 0; at < pending.size(); at += kLapsPerChunk) {
        if (++n_distance_chunks > kDistanceChunks) continue;
        json::object part;
        for (std::size_t i = at; i < std::min(pending.size(), at + kLapsPerChunk); ++i)
          part[pending[i]->key()] = pending[i]->value();
        value chunk = c.value();
        // The copy is surely an object, because `laps` was found in it above.
        chunk.as_object()["laps"] = std::move(part);
        distance_chunks.push_back(std::move(chunk));
      }
    }
  }

  json::object batch{{"distance_credits", std::move(distance_chunks)},
                     {"achievements", std::move(achievements)},
                     {"goals", std::move(goals)},
                     {"lap_credits", std::move(lap_chunks)}};
  // Exactly 50 achievements still count as whole; one more holds the presentation back.
  bool whole = n_achievements <= kEntries && n_goals <= kEntries && n_lap_chunks <= kLapChunks &&
               n_distance_chunks <= kDistanceChunks;
  const value& presentation = json::member_or_null(record, "presentation");
  if (whole && sessions::json_truthy(presentation)) batch["presentation"] = presentation;
  return batch;
}

} // namespace quill::progress
