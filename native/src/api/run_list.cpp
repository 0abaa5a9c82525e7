#include "api/run_list.hpp"

#include "core/compat.hpp"
#include "service/helpers.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <vector>

namespace quill::api {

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


std::expected<json::value, core::ApiError> runs_list_payload(service::ArchiveState& state,
                                                             bool summary) {
  if (!summary) {
    for (const std::string& id : service::runs_with_completed_laps(state.session_index))
      if (auto loaded = run_load_laps(state, id); !loaded)
        return std::unexpected(core::ApiError{500, loaded.error()});
  }
  json::array entries = service::runs_list_entries(state.session_index, summary);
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
  return json::value(std::move(sorted));
}

} // namespace quill::api
