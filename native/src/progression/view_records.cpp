/*
 * Keeps the best lap of each combination while the view replays its laps. The view asks for the
 * baseline before a session, passes each complete lap to record_step, and takes the sorted records
 * once the replay is over. index_ maps a combination id to a position in entries_; entries are
 * only appended, so those positions stay right. A best replaces the whole record, carrying over
 * the track name, the previous best time and the history.
 */
#include "core/compat.hpp"
#include "core/strip_text.hpp"
#include "progression/read.hpp"
#include "progression/view_detail.hpp"

#include <algorithm>
#include <cmath>

namespace quill::progression::view {

namespace {

// The history keeps this many of its newest bests.
constexpr std::size_t kHistoryLimit = 60;

json::object history_entry(const json::value& row, const json::value& lap) {
  json::object h;
  h.reserve(6);
  h.emplace("time_s", member(lap, "lap_time_s"));
  h.emplace("session_id", member(row, "session_id"));
  h.emplace("lap_number", member(lap, "lap_number"));
  h.emplace("car_name", member(row, "car_name"));
  h.emplace("date", progression_session_time(row));
  h.emplace("url", member(row, "url"));
  return h;
}

// Every member but the history comes from the session and the lap that set the best.
json::object make_record(const std::string& track_name, const json::value& row,
                         const json::value& lap, json::value previous_best, json::array history) {
  json::object r;
  r.reserve(13);
  r.emplace("track_name", track_name);
  r.emplace("car_name", member(row, "car_name"));
  r.emplace("car_id", member(row, "car_id"));
  r.emplace("car_category", normalize_car_category(member(row, "car_category")));
  r.emplace("best_lap_s", member(lap, "lap_time_s"));
  r.emplace("previous_best_s", std::move(previous_best));
  r.emplace("session_id", member(row, "session_id"));
  r.emplace("lap_number", member(lap, "lap_number"));
  r.emplace("achieved_at", progression_session_time(row));
  r.emplace("url", member(row, "url"));
  // A row without the member shows an empty preview; one whose preview is null keeps null.
  const json::object* o = row.if_object();
  const json::value* preview = o ? o->if_contains("track_preview") : nullptr;
  r.emplace("track_preview", preview ? *preview : json::value(json::array()));
  r.emplace("history", std::move(history));
  return r;
}

} // namespace

// The zero byte keeps the two parts apart: without it, track "ab" with category "c" and track "a"
// with category "bc" would share one id.
std::string key_id(const CombinationKey& key) {
  std::string id = key.track;
  id.push_back('\0');
  id += key.category;
  return id;
}

// Returns a copy, so the laps recorded afterwards cannot change the value the caller holds.
json::value RecordBook::baseline(const std::optional<CombinationKey>& key) const {
  if (!key) return nullptr;
  auto it = index_.find(key_id(*key));
  if (it == index_.end()) return nullptr;
  const json::value* best = entries_[it->second].record.if_contains("best_lap_s");
  return best ? *best : json::value(nullptr);
}

// The first lap of a combination founds its record without counting as a best or raising an event.
// After that only a clearly faster lap changes anything. Laps must arrive in replay order, since
// each is judged against the record as it stands.
void RecordBook::record_step(const json::value& row, const CombinationKey& key,
                             const std::string& id, const json::value& lap, double t,
                             Replay& replay) {
  auto found = index_.find(id);
  if (found == index_.end()) {
    // A record exists only for a track that already has its display name.
    auto name = track_names_.find(key.track);
    if (name == track_names_.end()) {
      const json::value& track = member(row, "track_name");
      name = track_names_
                 .emplace(key.track, track.is_string()
                                         ? std::string(core::strip_text(track.get_string()))
                                         : std::string())
                 .first;
    }
    // The size is read before the push, so it is the position the new entry is about to take.
    index_.emplace(id, entries_.size());
    entries_.push_back(
        {key, make_record(name->second, row, lap, nullptr, json::array{history_entry(row, lap)})});
    return;
  }
  json::object& record = entries_[found->second].record;
  const json::value* old_best = record.if_contains("best_lap_s");
  const double best = old_best ? number_or_zero(*old_best) : 0.0;
  // Against a best of 90.000, a lap of 89.9996 is ignored and one of 89.9990 counts. Written as a
  // negation, the test also turns away a time that is NaN.
  if (!(t < best - 0.0005)) return;
  MetricCounters& c = replay.counters;
  // Raised before the event is built, so the proof already includes this best.
  c.bests += 1;
  replay.repeat_events.emplace_back(progression_repeat_event(
      row, lap, "personal_best", json::object{{"laps", c.laps}, {"bests", c.bests}}));
  // Gain is the largest single improvement and not a sum: going from 91.0 to 90.2 to 90.0 leaves
  // 0.8.
  const double improvement = best - t;
  if (!std::isnan(improvement)) c.gain = std::max(c.gain, improvement);
  json::array history;
  // The history can be moved out, because the record it came from is replaced below.
  if (json::value* h = record.if_contains("history"); h && h->is_array())
    history = std::move(h->get_array());
  history.emplace_back(history_entry(row, lap));
  // Trims from the front, so the oldest bests go first: 61 entries lose one.
  if (history.size() > kHistoryLimit)
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryLimit));
  // The old best and the track name are copied out before the assignment, which destroys the
  // members they are read from.
  json::value previous = old_best ? *old_best : json::value(nullptr);
  const std::string track_name(record.at("track_name").get_string());
  record = make_record(track_name, row, lap, std::move(previous), std::move(history));
}

// The records are copies, which lets the caller add members to them. The keys are pointers into
// entries_ and hold only until another combination is added or the book is destroyed.
std::vector<std::pair<const CombinationKey*, json::object>> RecordBook::ordered() const {
  struct Sorted {
    std::string track, car;
    std::size_t at;
  };
  std::vector<Sorted> order;
  order.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const json::object& r = entries_[i].record;
    // make_record always writes track_name and car_name, so at() finds both.
    const json::value& track = r.at("track_name");
    order.push_back({core::casefold_text(track.is_string() ? std::string_view(track.get_string())
                                                           : std::string_view()),
                     key_text(r.at("car_name")), i});
  }
  // Tracks compare by their folded text, so spellings that differ only in case sort together. Full
  // ties keep the order in which the records were created.
  std::stable_sort(order.begin(), order.end(), [](const Sorted& a, const Sorted& b) {
    if (int c = a.track.compare(b.track)) return c < 0;
    return a.car < b.car;
  });
  std::vector<std::pair<const CombinationKey*, json::object>> out;
  out.reserve(order.size());
  for (const auto& s : order)
    out.emplace_back(&entries_[s.at].key, entries_[s.at].record);
  return out;
}

} // namespace quill::progression::view
