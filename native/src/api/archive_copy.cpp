#include "api/archive_copy.hpp"

#include "api/errors.hpp"
#include "sessions/runs.hpp"

namespace quill::api {

namespace {

constexpr int kCopyAttempts = 3;

std::uint64_t revision_of(const ArchiveState& state, std::string_view id) {
  auto it = state.session_revisions.find(std::string(id));
  return it == state.session_revisions.end() ? 0 : it->second;
}

bool laps_loaded(const json::value& row) {
  const json::value* laps = json::get(row, "laps");
  return laps && laps->is_array();
}

// The session is in both indexes, the state has not loaded its laps, and neither its revision
// nor its row (laps aside) moved since the copy was taken.
bool row_unchanged_and_unloaded(const ArchiveState& state, const ArchiveState& copy,
                                std::string_view id) {
  const json::value* ours = state.session_index.if_contains(id);
  const json::value* theirs = copy.session_index.if_contains(id);
  if (!ours || !theirs || laps_loaded(*ours)) return false;
  if (revision_of(state, id) != revision_of(copy, id)) return false;
  return sessions::run_without_laps(*ours) == sessions::run_without_laps(*theirs);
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
  return sessions::run_without_laps(*ours) == sessions::run_without_laps(*theirs);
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

ApiResult archive_locked_read(ArchiveStateLock& lock, const ArchiveRead& read) {
  auto guard = lock.lock();
  if (guard.poisoned()) return std::unexpected(state_unavailable_error());
  return read(*guard);
}

std::optional<ApiResult> archive_copy_attempts(ArchiveStateLock& lock,
                                               const std::optional<std::string>& filter,
                                               const ArchiveRead& read) {
  const std::optional<std::string_view> filter_view =
      filter ? std::optional<std::string_view>(*filter) : std::nullopt;
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    ArchiveState copy;
    {
      auto guard = lock.lock();
      if (guard.poisoned()) return std::unexpected(state_unavailable_error());
      copy = archive_state_snapshot(*guard, nullptr, filter_view);
    }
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
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    if (under_lock) {
      first = under_lock(*guard);
      if (!first) return first;
    }
    copy = archive_state_snapshot(*guard, &compact, std::nullopt);
  }
  ApiResult answer = read(copy);
  auto guard = lock.lock();
  if (guard.poisoned()) return std::unexpected(state_unavailable_error());
  archive_state_merge(*guard, copy, true);
  return answer;
}

} // namespace quill::api
