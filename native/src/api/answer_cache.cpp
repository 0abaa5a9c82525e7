#include "api/answer_cache.hpp"

#include "api/errors.hpp"
#include "core/compat.hpp"
#include "core/parallel.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace quill::api {

namespace {

constexpr const char* kProgressFile = "pilot-progress.json";
constexpr const char* kCredentialFile = "community-token.dpapi";

// What a row without loaded laps is summarised from, as a digest. A row whose laps are loaded is
// summarised whole instead: its summary reads the laps' times and one lap's trace, far less than
// a digest of every lap would walk.
std::uint64_t row_fingerprint(const json::value& row) { return json::fingerprint(row); }

bool laps_loaded(const json::value& row) { return json::get_array(row, "laps") != nullptr; }

// One row's run-list entry, kept between builds.
struct RowEntry {
  std::optional<std::uint64_t> fingerprint; // of a row without loaded laps
  bool listed = false;  // the row has driving
  std::string started;  // the sort key: "started_at" as plain text, empty when not truthy
  std::string text;     // the summary as compact JSON
  json::object summary; // the same as JSON, for the worker's status snapshot
};
using RowEntryPtr = std::shared_ptr<const RowEntry>;

// The entry of `row` without its text, which write_entry_text adds (after the archive mutex is
// let go, where the build allows it).
std::shared_ptr<RowEntry> summarise(std::string_view id, const json::value& row,
                                    std::optional<std::uint64_t> fingerprint) {
  auto entry = std::make_shared<RowEntry>();
  entry->fingerprint = fingerprint;
  const service::SessionRef ref{id, &row};
  json::array entries = service::runs_list_entries(std::span(&ref, 1), true);
  if (!entries.empty() && entries[0].is_object()) {
    entry->listed = true;
    entry->summary = std::move(entries[0].get_object());
    const json::value* started = entry->summary.if_contains("started_at");
    if (sessions::json_truthy(started)) entry->started = core::plain_value_text(*started);
  }
  return entry;
}

void write_entry_text(RowEntry& entry) {
  if (entry.listed) entry.text = json::write_compact(entry.summary);
}

// A session's row of the last save document, with what it was made from: the fingerprint of the
// whole session (full telemetry included) and whether the archive held it. No row: the session
// had no driving and was not stored, so the save left it out.
struct SaveEntry {
  std::uint64_t fingerprint = 0;
  bool stored = false;
  std::shared_ptr<const json::value> row;
};

// One run's text and what it was read from.
struct RunEntry {
  std::string id;
  RunTextKey key;
  KeptRunPtr text;
  std::size_t bytes = 0;
};

std::vector<RunEntry>::iterator run_entry_of(std::vector<RunEntry>& runs, std::string_view id) {
  return std::find_if(runs.begin(), runs.end(), [&](const RunEntry& e) { return e.id == id; });
}

std::size_t run_text_bytes(const KeptRun& text) {
  std::size_t bytes = 0;
  for (const AnswerText& piece : text.pieces)
    bytes += piece ? piece->size() : 0;
  return bytes;
}

constexpr std::size_t kRunEntries = 8;
// The hand-offs a session's kept laps wait for it to be pending again.
constexpr unsigned kKeptIdleHandOffs = 64;
constexpr std::size_t kRunTextBytes = 64u << 20;

std::uint64_t session_revision_of(const ArchiveState& state, std::string_view id) {
  const auto it = state.session_revisions.find(std::string(id));
  return it == state.session_revisions.end() ? 0 : it->second;
}

// The two values are written as the same text: the same kinds, members in the same order.
bool same_value(const json::value& a, const json::value& b);
bool same_members(const json::object& a, const json::object& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->key() != j->key() || !same_value(i->value(), j->value())) return false;
  return true;
}
bool same_value(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (const json::object* oa = a.if_object()) return same_members(*oa, b.get_object());
  if (const json::array* xa = a.if_array()) {
    const json::array& xb = b.get_array();
    if (xa->size() != xb.size()) return false;
    for (std::size_t i = 0; i < xa->size(); ++i)
      if (!same_value((*xa)[i], xb[i])) return false;
    return true;
  }
  if (a.is_double())
    return std::bit_cast<std::uint64_t>(a.get_double()) ==
           std::bit_cast<std::uint64_t>(b.get_double());
  return a == b;
}

// `row` without its "laps" member reads as `without`, compared in place.
bool equal_without_laps(const json::value& row, const json::object& without) {
  const json::object* o = row.if_object();
  if (!o) return without.empty();
  auto it = without.begin();
  for (const auto& m : *o) {
    if (m.key() == "laps") continue;
    if (it == without.end() || it->key() != m.key() || !same_value(it->value(), m.value()))
      return false;
    ++it;
  }
  return it == without.end();
}

// A session's revision when its kept lap parts last read as its laps, and the worker's changes to
// it since, in order, each with the revision it moved on from: a filing of a lap (its number), or
// a save letting go of full telemetry it wrote (none).
struct SaveLapsSince {
  std::uint64_t revision = 0;
  std::vector<std::pair<std::uint64_t, std::optional<std::int64_t>>> steps;
};

// The laps whose large members may differ from the kept parts': the ones the worker filed since,
// when every move of the session's revision since then was one of the steps (a filing changes the
// filed lap, and only the small members the refresh sets on the others; a release only takes
// full telemetry away). Nothing when anything else moved it, and every member is compared.
std::optional<std::set<std::int64_t>> laps_changed_since(const SaveLapsSince& since,
                                                         std::uint64_t revision) {
  std::uint64_t at = since.revision;
  std::set<std::int64_t> filed;
  for (const auto& [from, lap] : since.steps) {
    if (from != at) return std::nullopt;
    ++at;
    if (lap) filed.insert(*lap);
  }
  if (at != revision) return std::nullopt;
  return filed;
}

struct AnswerCache {
  std::mutex build; // one run-list build at a time; taken before the archive mutex
  std::mutex save;  // the five below; taken under the archive mutex
  std::unordered_map<std::string, SaveEntry> save_rows;
  // Of the pending sessions, and of sessions pending lately whose laps are still loaded.
  std::unordered_map<std::string, std::vector<SaveLap>> save_laps;
  // Of the latter, the hand-offs since each was last pending.
  std::unordered_map<std::string, unsigned> save_laps_idle;
  std::map<std::pair<std::string, std::int64_t>, json::value> offered;
  // Of each session in save_laps: what moved its revision since its kept parts last read as its
  // laps (laps_changed_since).
  std::unordered_map<std::string, SaveLapsSince> save_since;
  std::mutex mutex; // the members below
  std::unordered_map<std::string, RowEntryPtr> rows;
  std::optional<ArchiveAnswerKey> list_key;
  AnswerText list;
  std::vector<RowEntryPtr> list_entries; // of `list`, in its order
  std::optional<ProgressionAnswerKey> progression_key;
  AnswerText progression;
  std::vector<RunEntry> runs; // least recently read first
  std::size_t run_bytes = 0;
  std::shared_ptr<ListEntries> full_list = std::make_shared<ListEntries>();
};

std::shared_ptr<AnswerCache> cache_of(ArchiveState& state) {
  if (!state.answer_cache) state.answer_cache = std::make_shared<AnswerCache>();
  return std::static_pointer_cast<AnswerCache>(state.answer_cache);
}

// A build in progress: each row of the index in order, with its kept entry when the row reads as
// it did at the last build, else its new entry, whose text is still to be written.
struct PlannedRow {
  std::string id;
  RowEntryPtr kept;
  std::shared_ptr<RowEntry> fresh;
};

// Under the archive mutex: each row's entry, kept from the last build when it still applies. A
// row without loaded laps is compared by its digest; a row with loaded laps (the live session
// among them) is summarised in place and compared by its summary, which reads only the laps'
// times and the trace of the lap its preview comes from: neither copies a lap.
std::vector<PlannedRow> plan_rows(const ArchiveState& state, AnswerCache& cache) {
  std::vector<PlannedRow> plan;
  plan.reserve(state.session_index.size());
  std::lock_guard lock(cache.mutex);
  for (const auto& m : state.session_index) {
    PlannedRow p;
    p.id = std::string(m.key());
    auto it = cache.rows.find(p.id);
    const RowEntryPtr* was = it != cache.rows.end() ? &it->second : nullptr;
    if (!laps_loaded(m.value())) {
      const std::uint64_t fingerprint = row_fingerprint(m.value());
      if (was && (*was)->fingerprint == fingerprint)
        p.kept = *was;
      else
        p.fresh = summarise(p.id, m.value(), fingerprint);
    } else {
      p.fresh = summarise(p.id, m.value(), std::nullopt);
      if (was && !(*was)->fingerprint && (*was)->listed == p.fresh->listed &&
          same_members((*was)->summary, p.fresh->summary)) {
        p.kept = *was;
        p.fresh.reset();
      }
    }
    plan.push_back(std::move(p));
  }
  return plan;
}

// Summarises the changed rows, orders the list newest first and keeps the result for `key`.
// Returns the list's entries in order.
std::vector<RowEntryPtr> finish_build(std::vector<PlannedRow>& plan, AnswerCache& cache,
                                      const ArchiveAnswerKey& key, AnswerText* text_out) {
  std::vector<RowEntryPtr> entries;
  entries.reserve(plan.size());
  for (PlannedRow& p : plan) {
    if (p.fresh) {
      write_entry_text(*p.fresh);
      p.kept = std::move(p.fresh);
    }
    entries.push_back(p.kept);
  }
  std::vector<RowEntryPtr> listed;
  listed.reserve(entries.size());
  std::size_t bytes = 2;
  for (const RowEntryPtr& e : entries)
    if (e->listed) {
      listed.push_back(e);
      bytes += e->text.size() + 1;
    }
  // Byte-wise comparison with a prefix counting as smaller; newest first, ties in index order.
  std::stable_sort(listed.begin(), listed.end(), [](const RowEntryPtr& a, const RowEntryPtr& b) {
    return a->started > b->started;
  });
  auto text = std::make_shared<std::string>();
  text->reserve(bytes);
  text->push_back('[');
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i) text->push_back(',');
    text->append(listed[i]->text);
  }
  text->push_back(']');
  AnswerText shared = std::move(text);
  {
    std::lock_guard lock(cache.mutex);
    cache.rows.clear();
    for (std::size_t i = 0; i < plan.size(); ++i)
      cache.rows.emplace(std::move(plan[i].id), entries[i]);
    cache.list_key = key;
    cache.list = shared;
    cache.list_entries = listed;
  }
  if (text_out) *text_out = std::move(shared);
  return listed;
}

// The whole-list entries of sessions the index no longer holds (deleted ones) go, as the rows
// of the last summary build tell, let go once no mutex is held: a long session's entry is tens
// of megabytes in pieces.
void drop_deleted_list_entries(AnswerCache& cache) {
  std::vector<ListEntryPtr> dropped;
  std::lock_guard lock(cache.mutex);
  ListEntries& full = *cache.full_list;
  std::lock_guard full_lock(full.mutex);
  for (auto it = full.entries.begin(); it != full.entries.end();)
    if (cache.rows.contains(it->first)) {
      ++it;
    } else {
      dropped.push_back(std::move(it->second));
      it = full.entries.erase(it);
    }
}

} // namespace

bool same_json_text(const json::value& a, const json::value& b) { return same_value(a, b); }

bool same_row_text_without_laps(const json::value& row, const json::object& without) {
  return equal_without_laps(row, without);
}

std::shared_ptr<ListEntries> list_entries_of(ArchiveState& state) { return cache_of(state)->full_list; }

ArchiveAnswerKey archive_answer_key(const ArchiveState& state) {
  return ArchiveAnswerKey{state.archive_revision, state.lap_cache_epoch};
}

std::expected<AnswerText, ApiError> runs_summary_text(service::ArchiveStateLock& lock) {
  std::shared_ptr<AnswerCache> cache;
  const auto cached = [&](const ArchiveState& state) -> AnswerText {
    std::lock_guard held(cache->mutex);
    return cache->list_key == archive_answer_key(state) ? cache->list : nullptr;
  };
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    cache = cache_of(*guard);
    if (AnswerText text = cached(*guard)) return text;
  }
  // One build at a time: a request that waited here usually finds the list already built.
  std::lock_guard building(cache->build);
  std::vector<PlannedRow> plan;
  ArchiveAnswerKey key;
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    // The state was replaced meanwhile (another profile): build for the one there now.
    if (guard->answer_cache != cache) {
      cache = cache_of(*guard);
      if (AnswerText text = cached(*guard)) return text;
    } else if (AnswerText text = cached(*guard)) {
      return text;
    }
    key = archive_answer_key(*guard);
    plan = plan_rows(*guard, *cache);
  }
  AnswerText text;
  finish_build(plan, *cache, key, &text);
  drop_deleted_list_entries(*cache);
  return text;
}

json::array runs_summary_list_locked(ArchiveState& state) {
  std::shared_ptr<AnswerCache> cache = cache_of(state);
  const ArchiveAnswerKey key = archive_answer_key(state);
  std::vector<RowEntryPtr> listed;
  bool hit = false;
  {
    std::lock_guard held(cache->mutex);
    hit = cache->list_key == key;
    if (hit) listed = cache->list_entries;
  }
  if (!hit) {
    std::vector<PlannedRow> plan = plan_rows(state, *cache);
    listed = finish_build(plan, *cache, key, nullptr);
  }
  json::array out;
  out.reserve(listed.size());
  for (const RowEntryPtr& e : listed)
    out.emplace_back(e->summary);
  return out;
}

namespace {

// The members of a lap object as parts of their own (each moved, not copied): a part kept for
// many hand-offs holds only its member, never the rest of the lap (its full telemetry above all).
SaveLap parts_of(json::value lap) {
  SaveLap out;
  if (json::object* o = lap.if_object()) {
    out.members.reserve(o->size());
    for (auto& m : *o)
      out.members.emplace_back(m.key(), std::make_shared<const json::value>(std::move(m.value())));
  } else {
    out.whole = std::make_shared<const json::value>(std::move(lap));
  }
  return out;
}

// What `parts` still hold moves to `released`.
void let_go(SaveLap& parts, std::vector<std::shared_ptr<const json::value>>& released) {
  for (auto& [key, value] : parts.members)
    if (value) released.push_back(std::move(value));
  if (parts.whole) released.push_back(std::move(parts.whole));
}

// Lap numbers each on one lap only (laps without a number count as repeats).
bool lap_numbers_unique(std::size_t count, const auto& number_at) {
  std::set<std::int64_t> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::int64_t> n = number_at(i);
    if (!n || !seen.insert(*n).second) return false;
  }
  return true;
}

// A pending session's laps for the hand-off: each member kept from the last hand-off (`kept`,
// taken from) while it reads the same, else the offered copy of a lap just filed while that reads
// the same, anything else copied. With `filed` (laps_changed_since), the large members are taken
// without being compared: of a lap filed since from its offered copy, of any other lap from its
// kept parts. Comparing every lap's trace at every lap's end grew with the session, in the
// worker's hold. What the kept and offered parts no longer carry goes to `released`.
std::vector<SaveLap> save_laps_of(std::string_view id, const json::array& laps,
                                  std::vector<SaveLap> kept, AnswerCache& cache,
                                  std::vector<std::shared_ptr<const json::value>>& released,
                                  const std::set<std::int64_t>* filed) {
  using Part = std::shared_ptr<const json::value>;
  const auto number_of = [](const SaveLap& lap) -> std::optional<std::int64_t> {
    for (const auto& [key, value] : lap.members)
      if (key == "lap_number" && value) return json::as_int(*value);
    return std::nullopt;
  };
  std::map<std::int64_t, std::size_t> kept_by_number;
  for (std::size_t i = kept.size(); i-- > 0;)
    if (const auto n = number_of(kept[i])) kept_by_number[*n] = i;
  // Matching laps by number needs numbers that name one lap each.
  if (filed &&
      !(lap_numbers_unique(laps.size(),
                           [&](std::size_t i) { return json::get_int(laps[i], "lap_number"); }) &&
        lap_numbers_unique(kept.size(), [&](std::size_t i) { return number_of(kept[i]); })))
    filed = nullptr;
  // The part `key` of `from` (at `at` or elsewhere) when it reads as `value` (or, unless
  // `compared`, whatever it reads as); it leaves `from`.
  const auto take = [](SaveLap* from, std::size_t at, std::string_view key,
                       const json::value& value, bool compared = true) -> Part {
    if (!from) return nullptr;
    auto& members = from->members;
    auto it = at < members.size() && members[at].first == key
                  ? members.begin() + static_cast<std::ptrdiff_t>(at)
                  : std::find_if(members.begin(), members.end(),
                                 [&](const auto& m) { return m.first == key; });
    if (it == members.end() || !it->second || (compared && !same_value(value, *it->second)))
      return nullptr;
    return std::move(it->second);
  };
  // Each lap's kept parts (each kept lap goes to one lap at most) and offer, in lap order; then
  // the laps are compared side by side on the process's helper threads, each into its own slot.
  struct Slot {
    SaveLap* was = nullptr;
    bool was_by_number = false;
    std::optional<SaveLap> offered;
    std::vector<Part> released;
  };
  std::vector<Slot> slots(laps.size());
  std::vector<bool> claimed(kept.size(), false);
  for (std::size_t i = 0; i < laps.size(); ++i) {
    const std::optional<std::int64_t> number = json::get_int(laps[i], "lap_number");
    std::optional<std::size_t> from;
    if (i < kept.size()) from = i;
    if (const auto it = number ? kept_by_number.find(*number) : kept_by_number.end();
        it != kept_by_number.end())
      from = it->second;
    if (from && !claimed[*from]) {
      claimed[*from] = true;
      slots[i].was = &kept[*from];
      slots[i].was_by_number = number && number_of(kept[*from]) == number;
    }
    if (number)
      if (auto it = cache.offered.find({std::string(id), *number}); it != cache.offered.end()) {
        slots[i].offered = parts_of(std::move(it->second));
        cache.offered.erase(it);
      }
  }
  std::vector<SaveLap> out(laps.size());
  core::parallel_for(laps.size(), core::parallel_threads(), [&](std::size_t i, std::size_t) {
    const json::value& lap = laps[i];
    Slot& slot = slots[i];
    SaveLap* was = slot.was;
    SaveLap* offer = slot.offered ? &*slot.offered : nullptr;
    SaveLap& part = out[i];
    if (const json::object* o = lap.if_object()) {
      part.members.reserve(o->size());
      // Where the lap's large members come from without a comparison, if anywhere.
      SaveLap* unchanged = nullptr;
      if (const auto number = json::get_int(lap, "lap_number"); filed && number)
        unchanged = filed->contains(*number) ? offer : slot.was_by_number ? was : nullptr;
      std::size_t at = 0;
      for (const auto& m : *o) {
        Part value = unchanged && large_member(m.value())
                         ? take(unchanged, at, m.key(), m.value(), false)
                         : nullptr;
        if (!value) value = take(was, at, m.key(), m.value());
        if (!value) value = take(offer, at, m.key(), m.value());
        if (!value) value = std::make_shared<const json::value>(m.value());
        part.members.emplace_back(m.key(), std::move(value));
        ++at;
      }
    } else if (was && was->whole && same_value(lap, *was->whole)) {
      part.whole = std::move(was->whole);
    } else {
      part.whole = std::make_shared<const json::value>(lap);
    }
    if (offer) let_go(*offer, slot.released);
  });
  for (Slot& slot : slots)
    for (Part& part : slot.released)
      released.push_back(std::move(part));
  for (SaveLap& left : kept)
    let_go(left, released);
  return out;
}

// The laps kept for a session with loaded laps that is not pending now, for when it is again:
// each member stays (it is compared then, not copied again), but a full telemetry that the row's
// lap no longer holds (written, let go) goes to `released`.
void keep_for_later(const json::array& laps, std::vector<SaveLap>& parts,
                    std::vector<std::shared_ptr<const json::value>>& released) {
  std::set<std::int64_t> with_full;
  for (const json::value& lap : laps)
    if (const json::object* o = lap.if_object(); o && o->contains("full_telemetry"))
      if (const auto number = json::get_int(lap, "lap_number")) with_full.insert(*number);
  for (SaveLap& part : parts) {
    std::optional<std::int64_t> number;
    for (const auto& [key, value] : part.members)
      if (key == "lap_number" && value) number = json::as_int(*value);
    if (number && with_full.contains(*number)) continue;
    for (auto& [key, value] : part.members)
      if (key == "full_telemetry" && value) released.push_back(std::move(value));
  }
}

} // namespace

SaveRows archive_save_rows_kept(ArchiveState& state, const service::PendingTest& pending,
                                const service::PendingTest& stored) {
  std::shared_ptr<AnswerCache> cache = cache_of(state);
  std::lock_guard held(cache->save);
  std::unordered_map<std::string, SaveEntry> kept;
  kept.reserve(state.session_index.size());
  std::unordered_map<std::string, std::vector<SaveLap>> kept_laps;
  std::unordered_map<std::string, unsigned> kept_idle;
  std::unordered_map<std::string, SaveLapsSince> kept_since;
  SaveRows out;
  out.rows.reserve(state.session_index.size());
  for (const auto& m : state.session_index) {
    const std::string_view id = m.key();
    const service::SessionRef ref{id, &m.value()};
    using Made = std::shared_ptr<const json::value>;
    const auto made = [&](const service::PendingTest& with_laps) -> Made {
      json::array rows = service::archive_save_rows(std::span(&ref, 1), with_laps, stored);
      if (rows.empty()) return nullptr;
      return std::make_shared<const json::value>(std::move(rows[0]));
    };
    // A pending session carries its laps, which change until they are written: the row is made
    // each time, its laps kept apart while they are an array.
    if (pending && pending(id)) {
      const json::array* laps = json::get_array(m.value(), "laps");
      if (!laps) {
        if (auto row = made(pending)) out.rows.push_back({std::move(row), std::nullopt});
        continue;
      }
      auto row = made({});
      if (!row) continue;
      std::vector<SaveLap> was;
      if (auto it = cache->save_laps.find(std::string(id)); it != cache->save_laps.end())
        was = std::move(it->second);
      const std::uint64_t revision = session_revision_of(state, id);
      std::optional<std::set<std::int64_t>> filed;
      if (auto it = cache->save_since.find(std::string(id)); it != cache->save_since.end())
        filed = laps_changed_since(it->second, revision);
      std::vector<SaveLap> parts =
          save_laps_of(id, *laps, std::move(was), *cache, out.released, filed ? &*filed : nullptr);
      out.rows.push_back({std::move(row), parts});
      kept_laps.emplace(std::string(id), std::move(parts));
      kept_since.emplace(std::string(id), SaveLapsSince{revision, {}});
      continue;
    }
    // A row whose laps are loaded is saved as its summary, made from the laps' times and one
    // trace: far less than a digest of every lap (full telemetry included) would walk, and this
    // runs in the worker's turn.
    if (const json::array* laps = json::get_array(m.value(), "laps")) {
      if (auto row = made(pending)) out.rows.push_back({std::move(row), std::nullopt});
      // The live session stops being pending once a save wrote it and turns pending again at its
      // next lap: its laps' parts wait here for then, so that hand-off copies only the new lap. A
      // session not pending for many hand-offs (a drive that ended) lets them go.
      if (auto it = cache->save_laps.find(std::string(id)); it != cache->save_laps.end()) {
        const unsigned idle = cache->save_laps_idle[std::string(id)] + 1;
        if (idle <= kKeptIdleHandOffs) {
          std::vector<SaveLap> parts = std::move(it->second);
          keep_for_later(*laps, parts, out.released);
          kept_laps.emplace(std::string(id), std::move(parts));
          kept_idle.emplace(std::string(id), idle);
          if (auto since = cache->save_since.find(std::string(id));
              since != cache->save_since.end())
            kept_since.emplace(std::string(id), std::move(since->second));
        }
      }
      continue;
    }
    SaveEntry entry{json::fingerprint(m.value()), stored && stored(id), nullptr};
    const auto it = cache->save_rows.find(std::string(id));
    if (it != cache->save_rows.end() && it->second.fingerprint == entry.fingerprint &&
        it->second.stored == entry.stored)
      entry.row = it->second.row;
    else
      entry.row = made(pending);
    if (entry.row) out.rows.push_back({entry.row, std::nullopt});
    kept.emplace(std::string(id), std::move(entry));
  }
  // The laps of sessions no longer pending, and offers no lap took, are let go with the rows.
  for (auto& [id, laps] : cache->save_laps)
    for (SaveLap& lap : laps)
      let_go(lap, out.released);
  for (auto& [key, lap] : cache->offered)
    out.released.push_back(std::make_shared<const json::value>(std::move(lap)));
  cache->offered.clear();
  cache->save_rows = std::move(kept);
  cache->save_laps = std::move(kept_laps);
  cache->save_laps_idle = std::move(kept_idle);
  cache->save_since = std::move(kept_since);
  return out;
}

json::value save_lap_value(const SaveLap& part, std::string_view without) {
  if (part.whole) return *part.whole;
  json::object lap;
  lap.reserve(part.members.size());
  for (const auto& [key, value] : part.members)
    if (without.empty() || key != without) lap.emplace(key, *value);
  return lap;
}

json::value save_row_value(const SaveRow& row) {
  json::value out = *row.row;
  if (!row.laps) return out;
  json::array laps;
  laps.reserve(row.laps->size());
  for (const SaveLap& part : *row.laps)
    laps.push_back(save_lap_value(part));
  out.as_object()["laps"] = std::move(laps);
  return out;
}

void archive_save_lap_offer(ArchiveState& state, std::string_view session_id,
                            std::int64_t lap_number, json::value lap) {
  if (lap.is_null()) return;
  std::shared_ptr<AnswerCache> cache = cache_of(state);
  std::lock_guard held(cache->save);
  cache->offered.insert_or_assign({std::string(session_id), lap_number}, std::move(lap));
  if (auto since = cache->save_since.find(std::string(session_id));
      since != cache->save_since.end())
    since->second.steps.emplace_back(session_revision_of(state, session_id), lap_number);
}

void archive_save_laps_released(ArchiveState& state, std::string_view session_id) {
  std::shared_ptr<AnswerCache> cache = cache_of(state);
  std::lock_guard held(cache->save);
  if (auto since = cache->save_since.find(std::string(session_id));
      since != cache->save_since.end())
    since->second.steps.emplace_back(session_revision_of(state, session_id), std::nullopt);
}

bool large_member(const json::value& v) {
  constexpr std::size_t kElements = 16;
  const json::array* a = v.if_array();
  const json::object* o = v.if_object();
  return (a && a->size() >= kElements) || (o && o->size() >= kElements);
}

RunTextKey run_text_key(const ArchiveState& state, std::string_view session_id) {
  RunTextKey key;
  key.archive_revision = state.archive_revision;
  key.session_revision = session_revision_of(state, session_id);
  if (const json::value* row = state.session_index.if_contains(session_id))
    key.row = sessions::run_without_laps(*row);
  return key;
}

std::string run_text_joined(const KeptRun& text) {
  return service::shared_pieces_join(text.pieces);
}

KeptRunPtr run_text_find(ArchiveState& state, std::string_view session_id) {
  const json::value* row = state.session_index.if_contains(session_id);
  if (!row) return nullptr;
  auto cache = cache_of(state);
  std::lock_guard held(cache->mutex);
  const auto it = run_entry_of(cache->runs, session_id);
  if (it == cache->runs.end()) return nullptr;
  const RunTextKey& key = it->key;
  const bool current = key.archive_revision == state.archive_revision ||
                       (key.session_revision == session_revision_of(state, session_id) &&
                        equal_without_laps(*row, key.row));
  if (!current) return nullptr;
  std::rotate(it, it + 1, cache->runs.end());
  return cache->runs.back().text;
}

KeptRunPtr run_text_earlier(ArchiveState& state, std::string_view session_id) {
  auto cache = cache_of(state);
  std::lock_guard held(cache->mutex);
  const auto it = run_entry_of(cache->runs, session_id);
  return it == cache->runs.end() ? nullptr : it->text;
}

void run_text_keep(ArchiveState& state, std::string_view session_id, RunTextKey key,
                   KeptRunPtr text) {
  if (!text) return;
  auto cache = cache_of(state);
  std::lock_guard held(cache->mutex);
  auto& runs = cache->runs;
  const auto it = run_entry_of(runs, session_id);
  if (it != runs.end()) {
    if (it->key.archive_revision > key.archive_revision) return;
    cache->run_bytes -= it->bytes;
    runs.erase(it);
  }
  const std::size_t bytes = run_text_bytes(*text);
  cache->run_bytes += bytes;
  runs.push_back(RunEntry{std::string(session_id), std::move(key), std::move(text), bytes});
  while (runs.size() > 1 && (runs.size() > kRunEntries || cache->run_bytes > kRunTextBytes)) {
    cache->run_bytes -= runs.front().bytes;
    runs.erase(runs.begin());
  }
}

std::string runs_answer_text(const std::string& list, std::string_view progression) {
  std::string out;
  out.reserve(list.size() + progression.size() + 48);
  out.append("{\"runs\":").append(list);
  out.append(",\"progression\":").append(progression);
  out.append(",\"ts\":").append(std::to_string(service::now_unix_ms())).push_back('}');
  return out;
}

std::optional<ProgressionAnswerKey> progression_answer_key(const ArchiveState& state) {
  auto progress = service::file_metadata_or_error(state.data_folder / kProgressFile);
  auto credential = service::file_metadata_or_error(state.data_folder / kCredentialFile);
  if (!progress || !credential) return std::nullopt;
  return ProgressionAnswerKey{archive_answer_key(state), *progress, *credential};
}

AnswerText progression_text_find(ArchiveState& state, const ProgressionAnswerKey& key) {
  auto cache = cache_of(state);
  std::lock_guard held(cache->mutex);
  return cache->progression_key == key ? cache->progression : nullptr;
}

void progression_text_keep(ArchiveState& state, const ProgressionAnswerKey& key, AnswerText text) {
  auto cache = cache_of(state);
  std::lock_guard held(cache->mutex);
  cache->progression_key = key;
  cache->progression = std::move(text);
}

} // namespace quill::api
