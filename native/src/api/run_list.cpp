#include "api/run_list.hpp"

#include "api/answer_cache.hpp"
#include "api/archive_copy.hpp"
#include "api/errors.hpp"
#include "core/compat.hpp"
#include "live/lap_rows.hpp"
#include "service/helpers.hpp"
#include "service/projections.hpp"
#include "service/worker.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill::api {

namespace {

// The attempts of the whole list in short holds before it is read in one.
constexpr int kListAttempts = 3;
// How long one hold of the archive mutex goes on reading a session's laps (at least one lap).
constexpr auto kLapsHoldBudget = std::chrono::microseconds(2000);

// The stored laps of a session as the archive file holds them (sanitised, full telemetry kept).
std::expected<json::array, std::string> stored_laps(const std::filesystem::path& data_folder,
                                                    std::string_view session_id) {
  json::object args;
  args["session_id"] = session_id;
  auto loaded = service::archive_call(data_folder / "player_runs.sqlite3", "load_laps", args);
  if (!loaded) return std::unexpected(loaded.error());
  return sessions::runs_sanitize_laps(std::move(*loaded), true);
}

} // namespace

void run_take_loaded_laps(service::ArchiveState& state, json::value& row, std::string_view id,
                          json::array laps) {
  if (row.is_object()) row.get_object()["laps"] = std::move(laps);
  ++state.lap_cache_epoch;
  state.compact_laps.erase(std::string(id));
}

std::expected<void, std::string> run_load_laps(service::ArchiveState& state,
                                               std::string_view session_id) {
  json::value* row = state.session_index.if_contains(session_id);
  if (!row) return {};
  if (const json::value* laps = json::get(*row, "laps"); laps && laps->is_array()) return {};
  auto laps = stored_laps(state.data_folder, session_id);
  if (!laps) return std::unexpected(laps.error());
  run_take_loaded_laps(state, *row, session_id, std::move(*laps));
  return {};
}


json::array runs_list_sorted(json::array entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json::value* started = json::get(entries[i], "started_at");
    keys.emplace_back(sessions::json_truthy(started) ? core::plain_value_text(*started)
                                                     : std::string(),
                      i);
  }
  // std::string compares byte by byte with a prefix counting as smaller; newest first.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json::array sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys)
    sorted.push_back(std::move(entries[key.second]));
  return sorted;
}

std::expected<json::value, core::ApiError> runs_list_payload(service::ArchiveState& state,
                                                             bool summary) {
  if (!summary) {
    for (const std::string& id : service::runs_with_completed_laps(state.session_index))
      if (auto loaded = run_load_laps(state, id); !loaded)
        return std::unexpected(core::ApiError{500, loaded.error()});
  }
  return json::value(runs_list_sorted(service::runs_list_entries(state.session_index, summary)));
}

namespace {

using service::SharedPieces;
using Part = std::shared_ptr<const json::value>;

AnswerText text_piece(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

const AnswerText& comma_piece() {
  static const AnswerText comma = text_piece(",");
  return comma;
}

bool completed_laps(const json::value& row) {
  const json::value* completed = json::get(row, "laps_completed");
  const auto count = completed ? json::as_number(*completed) : std::nullopt;
  return count && *count > 0.0;
}

// The entry still reads as the session does: the same revision, laps as loaded and as many, and
// the row (laps aside, "laps" in the same place) written the same.
bool entry_reads_as(const ListEntry& entry, const json::value& row, std::uint64_t revision) {
  const json::array* laps = json::get_array(row, "laps");
  if (entry.revision != revision || entry.laps_loaded != (laps != nullptr) ||
      entry.lap_count != (laps ? laps->size() : 0))
    return false;
  std::optional<std::size_t> laps_at;
  if (const json::object* o = row.if_object()) {
    std::size_t at = 0;
    for (const auto& m : *o) {
      if (m.key() == "laps") {
        laps_at = at;
        break;
      }
      ++at;
    }
  }
  return laps_at == entry.laps_at && same_row_text_without_laps(row, entry.row);
}

// The laps an entry's laps are compared with: by lap number, else in the same place.
struct EarlierLaps {
  std::map<std::int64_t, const ListLap*> by_number;
  const std::vector<ListLap>* in_order = nullptr;

  void add(const std::vector<ListLap>& laps) {
    for (const ListLap& lap : laps)
      for (const auto& [key, value] : lap.parts.members)
        if (key == "lap_number" && value) {
          if (const auto n = json::as_int(*value)) by_number.try_emplace(*n, &lap);
          break;
        }
    if (!in_order) in_order = &laps;
  }
  const ListLap* of(const json::value& lap, std::size_t at) const {
    if (const auto n = lap.is_object() ? json::get_int(lap, "lap_number") : std::nullopt)
      if (const auto it = by_number.find(*n); it != by_number.end()) return it->second;
    return in_order && at < in_order->size() ? &(*in_order)[at] : nullptr;
  }
};

// How many elements of a long array member are copied between two readings of the clock.
constexpr std::size_t kElementsPerStep = 256;

// The time one hold may take: its first step always goes, so every hold takes something; a read
// that holds the mutex throughout (or none) has no end.
class HoldBudget {
public:
  explicit HoldBudget(bool endless)
      : endless_(endless), until_(std::chrono::steady_clock::now() + kLapsHoldBudget) {}
  bool spent() {
    if (endless_ || !stepped_) return stepped_ = true, false;
    return std::chrono::steady_clock::now() >= until_;
  }

private:
  bool endless_;
  bool stepped_ = false;
  std::chrono::steady_clock::time_point until_;
};

// A lap taken in more than one hold: what is taken of it so far.
struct LapCursor {
  ListLap lap;
  bool all_kept = false;
  std::size_t member = 0;           // the next member of the lap object
  std::optional<json::array> array; // a long array member being copied
};

// The member `key` of `was` (at `at` or elsewhere) when it reads as `value`.
Part kept_member(const ListLap* was, std::size_t at, std::string_view key,
                 const json::value& value) {
  if (!was) return nullptr;
  const auto& members = was->parts.members;
  auto it = at < members.size() && members[at].first == key
                ? members.begin() + static_cast<std::ptrdiff_t>(at)
                : std::find_if(members.begin(), members.end(),
                               [&](const auto& e) { return e.first == key; });
  if (it == members.end() || !it->second || !same_json_text(*it->second, value)) return nullptr;
  return it->second;
}

// Takes `lap` without its full telemetry into `c`, from where it stopped: each member shared
// from `was` where it reads the same, and its text too when every member did; a long array (the
// trace) copied a few hundred elements at a time. False when the budget ran out first.
bool take_lap(const json::value& lap, const ListLap* was, LapCursor& c, HoldBudget& budget) {
  const json::object* o = lap.if_object();
  if (!o) {
    if (was && was->parts.whole && same_json_text(lap, *was->parts.whole))
      c.lap = *was;
    else
      c.lap.parts.whole = std::make_shared<const json::value>(lap);
    return true;
  }
  if (c.member == 0 && !c.array) {
    c.all_kept = was && !was->parts.whole;
    c.lap.parts.members.reserve(o->size());
  }
  auto& members = c.lap.parts.members;
  for (; c.member < o->size(); ++c.member) {
    const auto& m = *(o->begin() + static_cast<std::ptrdiff_t>(c.member));
    if (m.key() == "full_telemetry") continue;
    if (!c.array) {
      if (Part kept = kept_member(was, members.size(), m.key(), m.value())) {
        members.emplace_back(std::string(m.key()), std::move(kept));
        continue;
      }
      c.all_kept = false;
      const json::array* long_array = m.value().if_array();
      if (!long_array || long_array->size() <= kElementsPerStep) {
        members.emplace_back(std::string(m.key()), std::make_shared<const json::value>(m.value()));
        continue;
      }
      c.array.emplace().reserve(long_array->size());
    }
    const json::array& from = m.value().get_array();
    while (c.array->size() < from.size()) {
      if (budget.spent()) return false;
      const std::size_t end = std::min(from.size(), c.array->size() + kElementsPerStep);
      for (std::size_t i = c.array->size(); i < end; ++i)
        c.array->push_back(from[i]);
    }
    members.emplace_back(std::string(m.key()),
                         std::make_shared<const json::value>(std::move(*c.array)));
    c.array.reset();
  }
  if (c.all_kept && members.size() == was->parts.members.size()) c.lap.text = was->text;
  return true;
}

void write_member(std::string& out, std::string_view key, const json::value& value) {
  json::append_compact(out, key);
  out.push_back(':');
  json::append_compact(out, value);
}

void write_lap_text(ListLap& lap) {
  if (lap.text) return;
  std::string out;
  if (lap.parts.whole) {
    json::append_compact(out, *lap.parts.whole);
  } else {
    out.push_back('{');
    for (const auto& [key, value] : lap.parts.members) {
      if (out.size() > 1) out.push_back(',');
      write_member(out, key, *value);
    }
    out.push_back('}');
  }
  lap.text = text_piece(std::move(out));
}

// The entry's text: the row's members in order with its laps (without full telemetry) in the
// place of its "laps", or last when it has none.
void write_entry_pieces(ListEntry& entry) {
  std::string head = "{";
  std::string tail = "]";
  std::size_t at = 0;
  for (const auto& m : entry.row) {
    const bool before = !entry.laps_at || at < *entry.laps_at;
    std::string& out = before ? head : tail;
    if (before ? head.size() > 1 : true) out.push_back(',');
    write_member(out, m.key(), m.value());
    ++at;
  }
  if (head.size() > 1) head.push_back(',');
  head.append("\"laps\":[");
  tail.push_back('}');
  entry.pieces.clear();
  entry.pieces.reserve(2 + 2 * entry.laps->size());
  entry.pieces.push_back(text_piece(std::move(head)));
  for (std::size_t i = 0; i < entry.laps->size(); ++i) {
    if (i) entry.pieces.push_back(comma_piece());
    entry.pieces.push_back((*entry.laps)[i].text);
  }
  entry.pieces.push_back(text_piece(std::move(tail)));
}

// A session of one read of the whole list: its kept entry when it still read the same at the
// read's first hold, else its new entry, made from the row as it read then, and what is left to
// take of its laps: from the state in short holds, or from the archive file.
struct Planned {
  std::string id;
  ListEntryPtr kept;
  std::shared_ptr<ListEntry> fresh;
  enum class Laps { ready, from_state, from_file } laps = Laps::ready;
  std::optional<std::vector<ListLap>> taken; // the laps taken, their texts still to write
  ListEntryPtr earlier; // the entry kept before, whose laps serve where they read the same
};

const std::shared_ptr<const std::vector<ListLap>>& no_laps() {
  static const auto none = std::make_shared<const std::vector<ListLap>>();
  return none;
}

// The read's first hold: which sessions still read as their kept entries.
std::vector<Planned> plan_list(const ArchiveState& state,
                               const std::unordered_map<std::string, ListEntryPtr>& kept) {
  std::vector<Planned> plan;
  plan.reserve(state.session_index.size());
  for (const auto& m : state.session_index) {
    Planned p;
    p.id = std::string(m.key());
    const json::value& row = m.value();
    const std::uint64_t revision = service::session_revision(state, p.id);
    const auto it = kept.find(p.id);
    if (it != kept.end() && entry_reads_as(*it->second, row, revision)) {
      p.kept = it->second;
      plan.push_back(std::move(p));
      continue;
    }
    if (it != kept.end()) p.earlier = it->second;
    auto fresh = std::make_shared<ListEntry>();
    fresh->revision = revision;
    if (const json::object* o = row.if_object()) {
      fresh->row.reserve(o->size());
      for (const auto& member : *o)
        if (member.key() == "laps")
          fresh->laps_at = fresh->row.size();
        else
          fresh->row.emplace(member.key(), member.value());
    }
    const json::array* laps = json::get_array(row, "laps");
    fresh->laps_loaded = laps != nullptr;
    fresh->lap_count = laps ? laps->size() : 0;
    fresh->listed = service::run_has_driving(row);
    if (const json::value* started = fresh->row.if_contains("started_at");
        sessions::json_truthy(started))
      fresh->started = core::plain_value_text(*started);
    if (laps) {
      // Laps are only ever changed with a new revision of their session: the row alone changed
      // (the live session at every sample), and its laps are the ones kept.
      const ListEntry* was = p.earlier.get();
      if (was && was->laps_loaded && was->revision == revision &&
          was->lap_count == fresh->lap_count)
        fresh->laps = was->laps;
      else
        p.laps = Planned::Laps::from_state;
    } else if (completed_laps(row)) {
      p.laps = Planned::Laps::from_file;
    } else {
      fresh->laps = no_laps();
    }
    p.fresh = std::move(fresh);
    plan.push_back(std::move(p));
  }
  return plan;
}

// Whether the session reads as its new entry says for its laps: the same revision, its laps as
// loaded and as many.
bool laps_still_as_planned(const ArchiveState& state, const Planned& p) {
  const json::value* row = state.session_index.if_contains(p.id);
  if (!row || service::session_revision(state, p.id) != p.fresh->revision) return false;
  const json::array* laps = json::get_array(*row, "laps");
  return (laps != nullptr) == p.fresh->laps_loaded &&
         (laps ? laps->size() : 0) == p.fresh->lap_count;
}

EarlierLaps earlier_laps_of(const Planned& p, const std::vector<ListLap>* carried) {
  EarlierLaps out;
  if (carried) out.add(*carried);
  if (p.earlier && p.earlier->laps) out.add(*p.earlier->laps);
  return out;
}

// Whether a session that changed since its entry still has driving, its laps being `laps`.
bool listed_with(const ListEntry& entry, const json::array& laps) {
  return sessions::json_truthy(entry.row.if_contains("pit_stops")) ||
         std::ranges::any_of(laps, live::lap_row_is_complete);
}

using Carried = std::unordered_map<std::string, std::vector<ListLap>>;

// The laps of a changed session from the state: a few in each hold (all in one when `held`),
// each hold first testing that the session's laps still read as at the first hold. False when
// they changed; what was taken goes to `carried` for the next attempt.
template <class Hold>
std::expected<bool, ApiError> laps_from_state(const Hold& hold, bool held, Planned& p,
                                              const EarlierLaps& earlier, Carried& carried) {
  std::vector<ListLap> taken;
  taken.reserve(p.fresh->lap_count);
  LapCursor cursor;
  while (taken.size() < p.fresh->lap_count) {
    auto step = hold([&](ArchiveState& state) {
      if (!laps_still_as_planned(state, p)) return false;
      const json::array& laps = *json::get_array(state.session_index.at(p.id), "laps");
      HoldBudget budget(held);
      do {
        const std::size_t at = taken.size();
        if (!take_lap(laps[at], earlier.of(laps[at], at), cursor, budget)) break;
        taken.push_back(std::move(cursor.lap));
        cursor = {};
      } while (taken.size() < laps.size() && !budget.spent());
      return true;
    });
    if (!step) return std::unexpected(step.error());
    if (!*step) {
      carried[p.id] = std::move(taken);
      return false;
    }
  }
  p.taken = std::move(taken);
  return true;
}

// The laps of a session whose laps the state has not loaded, read from the archive file without
// the mutex; they become the row's loaded laps while the session still reads as at the first
// hold. False when it changed meanwhile.
template <class Hold>
std::expected<bool, ApiError> laps_from_file(const Hold& hold, const std::filesystem::path& folder,
                                             Planned& p, const EarlierLaps& earlier) {
  auto loaded = stored_laps(folder, p.id);
  if (!loaded) return std::unexpected(ApiError{500, loaded.error()});
  std::vector<ListLap> laps;
  laps.reserve(loaded->size());
  HoldBudget endless(true);
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    LapCursor cursor;
    take_lap((*loaded)[i], earlier.of((*loaded)[i], i), cursor, endless);
    laps.push_back(std::move(cursor.lap));
  }
  p.fresh->listed = listed_with(*p.fresh, *loaded);
  auto merged = hold([&](ArchiveState& state) {
    json::value* row = state.session_index.if_contains(p.id);
    if (!row || service::session_revision(state, p.id) != p.fresh->revision ||
        !same_row_text_without_laps(*row, p.fresh->row))
      return false;
    // Another read may have loaded them meanwhile; the entry then says it read them unloaded,
    // and the next read takes them from the row.
    if (!json::get_array(*row, "laps")) {
      p.fresh->laps_loaded = true;
      p.fresh->lap_count = loaded->size();
      run_take_loaded_laps(state, *row, p.id, std::move(*loaded));
    }
    return true;
  });
  if (!merged || !*merged) return merged;
  p.taken = std::move(laps);
  return true;
}

// One attempt at the sessions that changed since their entries were kept. With `held` (the last
// attempt) everything is read in that one hold, the archive file too, as a locked read does.
// False when a session changed meanwhile (the entries of the others are still good).
std::expected<bool, ApiError> take_changed(service::ArchiveStateLock& lock, ArchiveState* held,
                                           const std::filesystem::path& folder,
                                           std::vector<Planned>& plan, Carried& carried) {
  const auto hold = [&](const auto& fn) -> std::expected<bool, ApiError> {
    if (held) return fn(*held);
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    return fn(*guard);
  };
  bool current = true;
  for (Planned& p : plan) {
    if (!p.fresh || p.laps == Planned::Laps::ready) continue;
    std::vector<ListLap> carried_laps;
    if (auto it = carried.find(p.id); it != carried.end()) {
      carried_laps = std::move(it->second);
      carried.erase(it);
    }
    const EarlierLaps earlier = earlier_laps_of(p, &carried_laps);
    if (held && p.laps == Planned::Laps::from_file) {
      if (auto read = run_load_laps(*held, p.id); !read)
        return std::unexpected(ApiError{500, read.error()});
      const json::value& row = held->session_index.at(p.id);
      const json::array* laps = json::get_array(row, "laps");
      p.fresh->laps_loaded = laps != nullptr;
      p.fresh->lap_count = laps ? laps->size() : 0;
      p.fresh->listed = service::run_has_driving(row);
      p.laps = Planned::Laps::from_state;
    }
    auto taken = p.laps == Planned::Laps::from_file
                     ? laps_from_file(hold, folder, p, earlier)
                     : laps_from_state(hold, held != nullptr, p, earlier, carried);
    if (!taken) return taken;
    current = current && *taken;
  }
  return current;
}

// The kept entries after an attempt: every session of its first hold with an entry (a session
// that changed meanwhile keeps its earlier one). What the map held before is let go by the caller.
std::unordered_map<std::string, ListEntryPtr> entries_after(std::vector<Planned>& plan) {
  std::unordered_map<std::string, ListEntryPtr> out;
  out.reserve(plan.size());
  for (Planned& p : plan) {
    if (p.fresh && p.taken) {
      for (ListLap& lap : *p.taken)
        write_lap_text(lap);
      p.fresh->laps = std::make_shared<const std::vector<ListLap>>(std::move(*p.taken));
    }
    if (p.fresh && p.fresh->laps) {
      write_entry_pieces(*p.fresh);
      p.kept = std::move(p.fresh);
    }
    if (p.kept)
      out.emplace(p.id, p.kept);
    else if (p.earlier)
      out.emplace(p.id, p.earlier);
  }
  return out;
}

SharedPieces list_answer(const std::vector<Planned>& plan) {
  std::vector<const ListEntry*> listed;
  listed.reserve(plan.size());
  std::size_t pieces = 2;
  for (const Planned& p : plan)
    if (p.kept->listed) {
      listed.push_back(p.kept.get());
      pieces += p.kept->pieces.size() + 1;
    }
  // Byte-wise comparison with a prefix counting as smaller; newest first, ties in index order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const ListEntry* a, const ListEntry* b) { return a->started > b->started; });
  SharedPieces out;
  out.reserve(pieces);
  static const AnswerText head = text_piece("{\"runs\":[");
  out.push_back(head);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i) out.push_back(comma_piece());
    out.insert(out.end(), listed[i]->pieces.begin(), listed[i]->pieces.end());
  }
  out.push_back(text_piece("],\"progression\":null,\"ts\":" +
                           std::to_string(service::now_unix_ms()) + "}"));
  return out;
}

} // namespace

std::expected<SharedPieces, ApiError> runs_full_list_pieces(service::ArchiveStateLock& lock) {
  std::shared_ptr<ListEntries> entries;
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    entries = list_entries_of(*guard);
  }
  std::lock_guard building(entries->build);
  Carried carried;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kListAttempts;
    std::unordered_map<std::string, ListEntryPtr> kept;
    {
      std::lock_guard held(entries->mutex);
      kept = entries->entries;
    }
    std::vector<Planned> plan;
    std::filesystem::path folder;
    std::expected<bool, ApiError> current = true;
    {
      auto guard = lock.lock();
      if (guard.poisoned()) return std::unexpected(state_unavailable_error());
      // The state was replaced meanwhile (another profile): its own entries serve from here on.
      if (auto now = list_entries_of(*guard); now != entries) {
        entries = std::move(now);
        kept.clear();
      }
      plan = plan_list(*guard, kept);
      folder = guard->data_folder;
      if (last) current = take_changed(lock, &*guard, folder, plan, carried);
    }
    if (!last) current = take_changed(lock, nullptr, folder, plan, carried);
    if (!current) return std::unexpected(current.error());
    auto after = entries_after(plan);
    {
      std::lock_guard held(entries->mutex);
      entries->entries.swap(after);
    }
    if (*current) return list_answer(plan);
  }
}

} // namespace quill::api
