#include "api/run_list.hpp"

#include "api/archive_copy.hpp"
#include "api/errors.hpp"
#include "core/compat.hpp"
#include "service/helpers.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quill::api {

namespace {
// The attempts of the whole list on working copies before it is read under the mutex.
constexpr int kListAttempts = 3;
} // namespace

std::expected<void, std::string> run_load_laps(service::ArchiveState& state,
                                               std::string_view session_id) {
  json::value* row = state.session_index.if_contains(session_id);
  if (!row) return {};
  if (const json::value* laps = json::get(*row, "laps"); laps && laps->is_array()) return {};
  json::object args;
  args["session_id"] = session_id;
  auto loaded =
      service::archive_call(state.data_folder / "player_runs.sqlite3", "load_laps", args);
  if (!loaded) return std::unexpected(loaded.error());
  json::array laps = sessions::runs_sanitize_laps(std::move(*loaded), true);
  if (row->is_object()) row->get_object()["laps"] = std::move(laps);
  ++state.lap_cache_epoch;
  state.compact_laps.erase(std::string(session_id));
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

// One session's entry of the full list; none without driving.
std::optional<json::value> full_list_entry(std::string_view id, const json::value& row) {
  const service::SessionRef ref{id, &row};
  json::array one = service::runs_list_entries(std::span(&ref, 1), false);
  if (one.empty()) return std::nullopt;
  return std::move(one[0]);
}

// An attempt's copy and its sessions' entries in index order (none for a session without
// driving), or the error its lap load gave.
struct FullListCopy {
  service::ArchiveState copy;
  std::vector<std::pair<std::string, std::optional<json::value>>> entries;
  std::optional<core::ApiError> failed;
};

FullListCopy full_list_on(service::ArchiveState copy) {
  FullListCopy out;
  for (const std::string& id : service::runs_with_completed_laps(copy.session_index))
    if (auto loaded = run_load_laps(copy, id); !loaded) {
      out.failed = core::ApiError{500, loaded.error()};
      break;
    }
  if (!out.failed) {
    out.entries.reserve(copy.session_index.size());
    for (const auto& m : copy.session_index)
      out.entries.emplace_back(std::string(m.key()), full_list_entry(m.key(), m.value()));
  }
  out.copy = std::move(copy);
  return out;
}

json::value full_list_answer(json::array entries) {
  json::object out;
  out["runs"] = runs_list_sorted(std::move(entries));
  out["progression"] = nullptr;
  out["ts"] = service::now_unix_ms();
  return out;
}

// The list entry of a row whose laps are given apart (the row's own are not read): the row's
// members in order with those laps in the place of its "laps"; none without driving.
std::optional<json::value> entry_with_laps(const json::value& row, json::array laps) {
  if (!service::run_has_driving(row)) return std::nullopt;
  json::object entry;
  entry.reserve(row.get_object().size());
  for (const auto& m : row.get_object())
    if (m.key() == "laps")
      entry.emplace("laps", std::move(laps));
    else
      entry.emplace(m.key(), m.value());
  return json::value(std::move(entry));
}

// The locked read of the whole list on the real state, taking over from the last stale attempt
// the entry of every session that still reads as it did on that copy (its revision and its row,
// laps aside, unchanged): the answer is the one the real state gives, with only the sessions
// that changed since (the live one, a new import) read while the mutex is held. Of those, a
// session with loaded laps that the attempt listed too takes over the large members of its
// laps that still read the same, so the live session's row, changed at every sample, costs the
// hold a comparison of its laps and a copy of their small members, not a copy of every trace.
std::expected<json::value, core::ApiError> full_list_locked(service::ArchiveState& state,
                                                            FullListCopy* last) {
  std::map<std::string_view, std::optional<json::value>*> earlier;
  if (last && !last->failed)
    for (auto& [id, entry] : last->entries)
      earlier.emplace(id, &entry);
  const auto completed = service::runs_with_completed_laps(state.session_index);
  json::array entries;
  entries.reserve(state.session_index.size());
  for (auto& m : state.session_index) {
    const auto it = earlier.find(m.key());
    // A row whose laps the state loaded since reads its list entry from them.
    const json::value* copied = last ? last->copy.session_index.if_contains(m.key()) : nullptr;
    const bool loaded_on_both =
        !json::get_array(m.value(), "laps") || (copied && json::get_array(*copied, "laps"));
    if (it != earlier.end() && loaded_on_both &&
        archive_snapshot_still_current(state, last->copy, m.key())) {
      if (*it->second) entries.push_back(std::move(**it->second));
      continue;
    }
    const json::array* laps = json::get_array(m.value(), "laps");
    json::value* stale_laps = it != earlier.end() && *it->second ? json::get(**it->second, "laps")
                                                                 : nullptr;
    json::array* stale = stale_laps ? stale_laps->if_array() : nullptr;
    if (laps && stale) {
      if (auto entry = entry_with_laps(m.value(), laps_taken_over(*laps, *stale)))
        entries.push_back(std::move(*entry));
      continue;
    }
    if (std::ranges::find(completed, m.key()) != completed.end())
      if (auto loaded = run_load_laps(state, m.key()); !loaded)
        return std::unexpected(core::ApiError{500, loaded.error()});
    if (auto entry = full_list_entry(m.key(), m.value())) entries.push_back(std::move(*entry));
  }
  // The laps the copy loaded for rows the state has not loaded, as the locked read would have.
  if (last) archive_state_merge(state, last->copy, false);
  return json::value(std::move(entries));
}

} // namespace

std::expected<json::value, core::ApiError> runs_full_list_read(service::ArchiveStateLock& lock) {
  std::optional<FullListCopy> last;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    auto copied = archive_snapshot_in_steps(lock, std::nullopt, last ? &last->copy : nullptr);
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) continue;
    FullListCopy read = full_list_on(std::move(**copied));
    bool current = false;
    {
      auto guard = lock.lock();
      if (guard.poisoned()) return std::unexpected(state_unavailable_error());
      current = archive_snapshot_still_current(*guard, read.copy, std::nullopt);
      if (current) archive_state_merge(*guard, read.copy, false);
    }
    // The stale attempt replaces the one before it after the mutex is let go: dropping a copy
    // of every loaded lap takes a while.
    if (!current) {
      last = std::move(read);
      continue;
    }
    if (read.failed) return std::unexpected(*read.failed);
    json::array entries;
    entries.reserve(read.entries.size());
    for (auto& [id, entry] : read.entries)
      if (entry) entries.push_back(std::move(*entry));
    return full_list_answer(std::move(entries));
  }
  std::expected<json::value, core::ApiError> entries = json::value(nullptr);
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    entries = full_list_locked(*guard, last ? &*last : nullptr);
  }
  if (!entries) return std::unexpected(entries.error());
  return full_list_answer(std::move(entries->as_array()));
}

} // namespace quill::api
