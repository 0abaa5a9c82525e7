#include "api/archive_copy.hpp"

#include "api/answer_cache.hpp"
#include "api/errors.hpp"
#include "sessions/runs.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quill::api {

namespace {

constexpr int kCopyAttempts = 3;
// Loaded laps copied from the state in one hold of the archive mutex: a long session's laps are
// a few hundred kilobytes each, and the telemetry worker waits for every hold.
constexpr std::size_t kLapsPerHold = 1;
// How often a writing request lets the archive mutex go again to wait for another writer's file
// write before it waits for it with the mutex held.
constexpr int kFileWaits = 3;
// The revision of a copy that describes no state as a whole (the counter never gets there).
constexpr std::uint64_t kNoRevision = UINT64_MAX;

std::uint64_t revision_of(const ArchiveState& state, std::string_view id) {
  auto it = state.session_revisions.find(std::string(id));
  return it == state.session_revisions.end() ? 0 : it->second;
}

bool laps_loaded(const json::value& row) {
  const json::value* laps = json::get(row, "laps");
  return laps && laps->is_array();
}

constexpr std::string_view kLargeLapMembers[] = {"trace_points", "channels", "metric_sources"};
bool large_lap_member(std::string_view key) {
  return std::ranges::find(kLargeLapMembers, key) != std::end(kLargeLapMembers);
}

// `lap` without full telemetry, its large members taken over from `stale` (a copy of the lap
// made earlier) where they read the same.
json::value lap_taken_over(const json::value& lap, json::object* stale) {
  const json::object* o = lap.if_object();
  if (!o) return lap;
  if (!stale) return service::strip_full_telemetry(*o);
  json::object copy;
  copy.reserve(o->size());
  for (const auto& m : *o) {
    if (m.key() == "full_telemetry") continue;
    json::value* earlier = large_lap_member(m.key()) ? stale->if_contains(m.key()) : nullptr;
    if (earlier && same_json_text(*earlier, m.value()))
      copy.emplace(m.key(), std::move(*earlier));
    else
      copy.emplace(m.key(), m.value());
  }
  return copy;
}

// The laps of `stale` by lap number.
std::map<std::int64_t, json::object*> laps_by_number(json::array& stale) {
  std::map<std::int64_t, json::object*> out;
  for (json::value& lap : stale)
    if (json::object* o = lap.if_object())
      if (const auto n = json::get_int(lap, "lap_number")) out.emplace(*n, o);
  return out;
}

json::object* stale_lap_of(std::map<std::int64_t, json::object*>& stale, const json::value& lap) {
  const auto n = lap.is_object() ? json::get_int(lap, "lap_number") : std::nullopt;
  const auto it = n ? stale.find(*n) : stale.end();
  if (it == stale.end()) return nullptr;
  json::object* found = it->second;
  stale.erase(it);
  return found;
}

} // namespace

json::array laps_taken_over(const json::array& laps, json::array& stale) {
  auto by_number = laps_by_number(stale);
  json::array out;
  out.reserve(laps.size());
  for (const json::value& lap : laps)
    out.push_back(lap_taken_over(lap, stale_lap_of(by_number, lap)));
  return out;
}

bool same_row_without_laps(const json::value& a, const json::value& b) {
  static const json::object kNone;
  const json::object& oa = a.is_object() ? a.get_object() : kNone;
  const json::object& ob = b.is_object() ? b.get_object() : kNone;
  std::size_t compared = 0;
  for (const auto& m : oa) {
    if (m.key() == "laps") continue;
    const json::value* other = ob.if_contains(m.key());
    if (!other || *other != m.value()) return false;
    ++compared;
  }
  return compared == ob.size() - (ob.contains("laps") ? 1 : 0);
}

namespace {

// The session is in both indexes, the state has not loaded its laps, and neither its revision
// nor its row (laps aside) moved since the copy was taken.
bool row_unchanged_and_unloaded(const ArchiveState& state, const ArchiveState& copy,
                                std::string_view id) {
  const json::value* ours = state.session_index.if_contains(id);
  const json::value* theirs = copy.session_index.if_contains(id);
  if (!ours || !theirs || laps_loaded(*ours)) return false;
  if (revision_of(state, id) != revision_of(copy, id)) return false;
  return same_row_without_laps(*ours, *theirs);
}

} // namespace

ArchiveState archive_state_snapshot(const ArchiveState& state, const CompactLapBuilder* compact,
                                    std::optional<std::string_view> filter) {
  ArchiveState copy;
  copy.data_folder = state.data_folder;
  service::run_laps_projection(state.session_index, filter,
                               compact ? *compact : CompactLapBuilder{}, copy.session_index);
  copy.write_caches = state.write_caches;
  copy.session_revisions = state.session_revisions;
  copy.inspection_cache = state.inspection_cache;
  copy.generation_id = state.generation_id;
  copy.archive_revision = state.archive_revision;
  copy.active_profile_id = state.active_profile_id;
  // The owner's store: the same-account check and the ledger identity read it on copies too.
  copy.profile_store = state.profile_store;
  copy.profile_store_dir = state.profile_store_dir;
  copy.profile_gate = state.profile_gate;
  copy.progress_cache = state.progress_cache;
  if (compact) {
    if (!filter) {
      copy.compact_laps.share(state.compact_laps);
    } else if (auto entry = state.compact_laps.find(std::string(*filter))) {
      copy.compact_laps.set(std::string(*filter), std::move(*entry));
    }
  }
  return copy;
}

bool archive_snapshot_still_current(const ArchiveState& state, const ArchiveState& copy,
                                    std::optional<std::string_view> filter) {
  if (state.archive_revision == copy.archive_revision) return true;
  if (!filter) return false;
  const json::value* ours = state.session_index.if_contains(*filter);
  const json::value* theirs = copy.session_index.if_contains(*filter);
  if (!ours || !theirs) return false;
  if (revision_of(state, *filter) != revision_of(copy, *filter)) return false;
  return same_row_without_laps(*ours, *theirs);
}

void archive_state_merge(ArchiveState& state, ArchiveState& copy, bool skip_laps) {
  if (state.archive_revision == copy.archive_revision)
    state.inspection_cache = copy.inspection_cache;
  if (!skip_laps) {
    for (auto& m : copy.session_index) {
      json::value* laps = json::get(m.value(), "laps");
      if (!laps || !laps->is_array() || !row_unchanged_and_unloaded(state, copy, m.key())) continue;
      state.session_index.at(m.key()).as_object()["laps"] = std::move(*laps);
      *laps = nullptr;
      ++state.lap_cache_epoch;
    }
  }
  // A copy that filled or dropped nothing still shares the state's entries: nothing to carry.
  if (copy.compact_laps.same_entries(state.compact_laps)) {
    copy.compact_laps.replace({});
    return;
  }
  for (auto& [id, rows] : copy.compact_laps.take())
    if (row_unchanged_and_unloaded(state, copy, id)) state.compact_laps.set(id, std::move(rows));
}

std::expected<std::optional<ArchiveState>, ApiError>
archive_snapshot_in_steps(ArchiveStateLock& lock, std::optional<std::string_view> filter,
                          ArchiveState* earlier) {
  ArchiveState copy;
  // The sessions whose laps the state had loaded at the first hold, with their lap counts.
  std::vector<std::pair<std::string, std::size_t>> loaded;
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    // The loaded laps stand aside while the rest is copied, so that hold copies none of them;
    // they go back however the copy ends.
    std::vector<std::pair<json::value*, json::value>> aside;
    struct PutBack {
      std::vector<std::pair<json::value*, json::value>>& aside;
      ~PutBack() {
        for (auto& [at, laps] : aside)
          *at = std::move(laps);
      }
    } put_back{aside};
    const auto set_aside = [&](std::string_view id, json::value& row) {
      json::value* laps = json::get(row, "laps");
      if (!laps || !laps->is_array()) return;
      loaded.emplace_back(std::string(id), laps->get_array().size());
      aside.emplace_back(laps, std::move(*laps));
      *laps = nullptr;
    };
    if (filter) {
      if (json::value* row = guard->session_index.if_contains(*filter)) set_aside(*filter, *row);
    } else {
      aside.reserve(guard->session_index.size());
      for (auto& m : guard->session_index)
        set_aside(m.key(), m.value());
    }
    copy = archive_state_snapshot(*guard, nullptr, filter);
  }
  // Sessions that changed while their laps were being copied.
  std::vector<std::string> changed;
  for (const auto& [id, count] : loaded) {
    json::value& laps_of_copy = copy.session_index.at(id).as_object()["laps"];
    if (earlier) {
      // The laps the earlier copy took of a session that has not changed since are its laps now.
      auto guard = lock.lock();
      if (guard.poisoned()) return std::unexpected(state_unavailable_error());
      json::value* before = earlier->session_index.if_contains(id);
      json::value* laps = before ? json::get(*before, "laps") : nullptr;
      if (laps && laps->is_array() && laps->get_array().size() == count &&
          archive_snapshot_still_current(*guard, copy, id) &&
          archive_snapshot_still_current(*guard, *earlier, id)) {
        laps_of_copy = std::move(*laps);
        *laps = nullptr;
        continue;
      }
    }
    // Laps an earlier copy took of a session that changed since (the live one, at every sample)
    // still give their large members where those read the same.
    std::map<std::int64_t, json::object*> stale;
    if (earlier)
      if (json::value* before = earlier->session_index.if_contains(id))
        if (json::value* laps = json::get(*before, "laps"); laps && laps->is_array())
          stale = laps_by_number(laps->get_array());
    json::array& out = laps_of_copy.emplace_array();
    out.reserve(count);
    for (std::size_t first = 0; first < count; first += kLapsPerHold) {
      auto guard = lock.lock();
      if (guard.poisoned()) return std::unexpected(state_unavailable_error());
      // Each session's laps are tested on their own, so the live session changing on every
      // worker turn does not spoil the copy of the others.
      const json::value* row = guard->session_index.if_contains(id);
      const json::array* laps = row ? json::get_array(*row, "laps") : nullptr;
      if (!archive_snapshot_still_current(*guard, copy, id) || !laps || laps->size() != count) {
        changed.push_back(id);
        break;
      }
      for (std::size_t i = first; i < std::min(count, first + kLapsPerHold); ++i)
        out.push_back(lap_taken_over((*laps)[i], stale_lap_of(stale, (*laps)[i])));
    }
  }
  if (changed.empty()) return copy;
  if (filter) return std::nullopt;
  // The copy no longer shows the state of one instant: the changed sessions leave it, and its
  // revision is one the state never has, so it fails every test of the whole copy while the
  // sessions left in it still pass their own.
  for (const std::string& id : changed)
    json::erase_keep_order(copy.session_index, id);
  copy.archive_revision = kNoRevision;
  return copy;
}

ApiResult archive_locked_read(ArchiveStateLock& lock, const ArchiveRead& read) {
  auto guard = lock.lock();
  if (guard.poisoned()) return std::unexpected(state_unavailable_error());
  return read(*guard);
}

ApiResult archive_hold_with_file_lock(ArchiveStateLock& lock, const ArchiveFileWrite& write) {
  for (int wait = 0;; ++wait) {
    std::shared_ptr<std::mutex> file_lock;
    {
      auto guard = lock.lock();
      if (guard.poisoned()) return std::unexpected(state_unavailable_error());
      file_lock = service::archive_file_lock_of(*guard);
      // Every writer takes the file lock with the archive mutex held, so once it is free here it
      // stays free until this hold ends.
      std::unique_lock writing(*file_lock, std::try_to_lock);
      if (!writing.owns_lock() && wait == kFileWaits) writing.lock();
      if (writing.owns_lock()) return write(*guard, writing);
    }
    std::lock_guard finished(*file_lock);
  }
}

ApiResult archive_locked_write(ArchiveStateLock& lock, const ArchiveRead& write) {
  return archive_hold_with_file_lock(
      lock, [&](ArchiveState& state, std::unique_lock<std::mutex>& writing) {
        // The write takes the file lock itself; no other writer can take it before.
        writing.unlock();
        return write(state);
      });
}

std::optional<ApiResult> archive_copy_attempts(ArchiveStateLock& lock,
                                               const std::optional<std::string>& filter,
                                               const ArchiveRead& read) {
  const std::optional<std::string_view> filter_view =
      filter ? std::optional<std::string_view>(*filter) : std::nullopt;
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    auto copied = archive_snapshot_in_steps(lock, filter_view, nullptr);
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) continue;
    ArchiveState& copy = **copied;
    ApiResult answer = read(copy);
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    if (archive_snapshot_still_current(*guard, copy, filter_view)) {
      archive_state_merge(*guard, copy, false);
      return answer;
    }
  }
  return std::nullopt;
}

ApiResult archive_plain_read(ArchiveStateLock& lock, const std::optional<std::string>& filter,
                             const ArchiveRead& read) {
  if (auto answer = archive_copy_attempts(lock, filter, read)) return std::move(*answer);
  return archive_locked_read(lock, read);
}

ApiResult archive_progression_read(ArchiveStateLock& lock, const CompactLapBuilder& compact,
                                   const ArchiveRead& under_lock, const ArchiveRead& read) {
  ArchiveState copy;
  ApiResult first = json::value(nullptr);
  std::vector<std::string> ids;
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    if (under_lock) {
      first = under_lock(*guard);
      if (!first) return first;
    }
    // No session id is a lone NUL: the bookkeeping and the compact rows' cache, no row yet.
    copy = archive_state_snapshot(*guard, &compact, std::string_view("\0", 1));
    copy.compact_laps.share(guard->compact_laps);
    ids.reserve(guard->session_index.size());
    for (const auto& m : guard->session_index)
      ids.emplace_back(m.key());
    std::erase_if(guard->loaded_compact_rows,
                  [&](const auto& kept) { return !guard->session_index.contains(kept.first); });
  }
  // The sessions are projected one per hold: the whole archive's rows in one would keep the
  // telemetry worker waiting for as long as the archive is large. A session that moved since the
  // first hold comes with its revision and compact rows as they are at its own hold (so the merge
  // tests the row it took); one gone since stays out.
  for (const std::string& id : ids) {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    if (!guard->session_index.contains(id)) continue;
    const std::uint64_t now = revision_of(*guard, id);
    // The rows of loaded laps are made once per revision of the session, not at every read.
    const CompactLapBuilder kept = [&](const json::array& laps) {
      auto& rows = guard->loaded_compact_rows[id];
      if (rows.revision != now || rows.laps != laps.size())
        rows = {now, laps.size(), compact(laps)};
      return rows.rows;
    };
    service::run_laps_projection(guard->session_index, id, compact ? kept : compact,
                                 copy.session_index);
    if (now == revision_of(copy, id)) continue;
    copy.session_revisions[id] = now;
    if (auto rows = guard->compact_laps.find(id))
      copy.compact_laps.set(id, std::move(*rows));
    else
      copy.compact_laps.erase(id);
  }
  ApiResult answer = read(copy);
  auto guard = lock.lock();
  if (guard.poisoned()) return std::unexpected(state_unavailable_error());
  archive_state_merge(*guard, copy, true);
  return answer;
}

} // namespace quill::api
