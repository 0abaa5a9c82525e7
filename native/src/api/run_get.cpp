#include "api/run_get.hpp"

#include "api/errors.hpp"
#include "api/run_list.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>

namespace quill::api {

ApiResult run_get(ArchiveState& state, const std::string& session_id) {
  if (!state.session_index.contains(session_id))
    return std::unexpected(ApiError{404, "session_not_found"});
  if (auto loaded = run_load_laps(state, session_id); !loaded)
    return std::unexpected(internal_text_error(loaded.error()));
  const json::value& row = state.session_index.at(session_id);
  json::object answer = sessions::run_without_laps(row);
  json::array laps = sessions::runs_number_session_laps(
      sessions::runs_sanitize_laps(json::member_or_null(row, "laps"), false));
  answer["stats"] =
      sessions::runs_compute_stats(std::span<const json::value>(laps.data(), laps.size()));
  answer["laps"] = std::move(laps);
  return answer;
}

json::value progression_attach_track_previews(const ArchiveState& state, json::value progression) {
  json::value* records = json::get(progression, "records");
  if (!records || !records->is_array()) return progression;
  for (auto& record : records->as_array()) {
    if (!record.is_object()) continue;
    auto id = json::get_string(record, "session_id");
    const json::value* row = state.session_index.if_contains(id ? *id : std::string_view());
    record.as_object()["track_preview"] = row ? json::copy_member(*row, "track_preview") : nullptr;
  }
  return progression;
}

} // namespace quill::api
