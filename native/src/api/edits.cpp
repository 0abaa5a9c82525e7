#include "api/edits.hpp"

#include "api/errors.hpp"
#include "api/persist.hpp"
#include "api/run_get.hpp"
#include "api/run_list.hpp"
#include "core/strip_text.hpp"
#include "live/lap_rows.hpp"
#include "platform/random.hpp"
#include "recording/import.hpp"
#include "service/helpers.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace quill::api {

namespace {

ApiError not_found_for(std::string_view action) {
  if (action == "lap_delete") return ApiError{404, "lap_not_found"};
  if (action == "reference") return ApiError{404, "session_or_lap_not_found"};
  return ApiError{404, "session_not_found"};
}

// The body's "lap_number" when it is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> body_lap_number(const json::object& body) {
  const json::value* v = body.if_contains("lap_number");
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// Changes the row for `action`; an error leaves the index as the undo copy has it.
ApiCheck apply_edit(ArchiveState& state, const std::string& id, std::string_view action,
                    const json::object& body, std::optional<std::int64_t> path_lap) {
  json::object& row = state.session_index.at(id).as_object();
  if (action == "rename") {
    const json::value* name = body.if_contains("display_name");
    std::string trimmed(core::trim_unicode_white_space(
        name && name->is_string() ? std::string_view(name->get_string()) : std::string_view()));
    if (trimmed.empty()) return std::unexpected(ApiError{400, "display_name_required"});
    // The name is stored and served in every list: the length and characters an imported name
    // may have, no more.
    if (!recording::stored_name_acceptable(trimmed))
      return std::unexpected(ApiError{400, "display_name_invalid"});
    row["display_name"] = trimmed;
    if (!sessions::json_truthy(row.if_contains("updated_at")))
      row["updated_at"] = service::format_iso_seconds();
    return {};
  }
  if (action == "delete") {
    json::erase_keep_order(state.session_index, id);
    return {};
  }
  if (action == "favorite") {
    const json::value* flag = body.if_contains("is_favorite");
    if (!flag || !flag->is_bool())
      return std::unexpected(ApiError{400, "is_favorite_boolean_required"});
    row["is_favorite"] = flag->get_bool();
    return {};
  }
  // "reference" and "lap_delete"
  if (auto loaded = run_load_laps(state, id); !loaded)
    return std::unexpected(internal_text_error(loaded.error()));
  const std::optional<std::int64_t> lap_number = path_lap ? path_lap : body_lap_number(body);
  if (!lap_number) return std::unexpected(ApiError{400, "lap_number_required"});
  json::object& loaded_row = state.session_index.at(id).as_object();
  json::value* laps_value = loaded_row.if_contains("laps");
  if (!laps_value || !laps_value->is_array()) return std::unexpected(not_found_for(action));
  json::array& laps = laps_value->as_array();
  std::size_t at = 0;
  while (at < laps.size() && !service::lap_number_matches(laps[at], *lap_number))
    ++at;
  if (at == laps.size()) return std::unexpected(not_found_for(action));
  if (action == "reference") {
    if (!live::lap_row_is_clean(laps[at]))
      return std::unexpected(ApiError{404, "session_or_lap_not_found"});
    const json::value reference = laps[at];
    sessions::runs_refresh_laps(laps, reference, at);
  } else {
    laps.erase(laps.begin() + static_cast<std::ptrdiff_t>(at));
    sessions::runs_refresh_laps(laps, nullptr, std::nullopt);
    const auto remaining = static_cast<std::int64_t>(laps.size());
    loaded_row["laps_completed"] = remaining;
    loaded_row["laps_count"] = remaining;
    loaded_row["updated_at"] = service::format_iso_seconds();
  }
  state.pending_sessions.insert(id);
  return {};
}

} // namespace

ApiCheck session_edit_lap_check(std::string_view action, std::optional<std::int64_t> lap_number) {
  if (action == "lap_delete" && lap_number && *lap_number < 1)
    return std::unexpected(ApiError{400, "invalid_lap_number"});
  return {};
}

ApiResult session_edit(ArchiveState& state, const std::string& session_id, std::string_view action,
                       const json::object& body, std::optional<std::int64_t> lap_number) {
  if (auto lap_ok = session_edit_lap_check(action, lap_number); !lap_ok)
    return std::unexpected(lap_ok.error());
  if (!state.session_index.contains(session_id)) return std::unexpected(not_found_for(action));
  static constexpr std::string_view kActions[] = {"rename", "delete", "favorite", "reference",
                                                  "lap_delete"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
    return std::unexpected(not_found_error());

  // The undo copy: the whole index, loaded laps included, and the dirty set.
  json::object index_before = state.session_index;
  std::set<std::string> pending_before = state.pending_sessions;
  auto undo = [&] {
    state.session_index = std::move(index_before);
    state.pending_sessions = std::move(pending_before);
  };
  // A refused edit changed nothing but, perhaps, the lap cache it loaded, which stays.
  if (auto applied = apply_edit(state, session_id, action, body, lap_number); !applied)
    return std::unexpected(applied.error());
  if (auto written = service_persist_live_session(state); !written) {
    undo();
    return std::unexpected(internal_text_error(written.error()));
  }
  if (action == "delete" || action == "lap_delete") {
    ++state.archive_revision;
    if (auto generation = platform::random_uuid_v4()) state.generation_id = std::move(*generation);
  }
  next_count_for_key(state, session_id);

  json::object answer;
  answer["ok"] = true;
  if (action == "favorite") {
    answer["is_favorite"] = body.at("is_favorite");
  } else if (action == "lap_delete") {
    auto run = run_get(state, session_id);
    if (!run) return std::unexpected(run.error());
    answer["run"] = std::move(*run);
    answer["ts"] = service::now_unix_ms();
  } else {
    answer["ts"] = service::now_unix_ms();
  }
  return answer;
}

} // namespace quill::api
