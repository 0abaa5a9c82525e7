// The local HTTP API's request, result and the handlers its route tables call. The tables (the
// first-level dispatcher and the second-level router) are fixed; the handlers of other modules
// reach them as function objects in `ApiHandlers`, bound in native/src/lib/modules.cpp, so that
// nothing here includes a higher module. A member left empty answers 404 {"detail":"Not Found"}
// from its row until its module registers it.
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"
#include "service/http_types.hpp"
#include "service/state.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::api {

using core::ApiError;
using service::ArchiveState;
using service::HttpRequest;
using service::HttpResponse;
using service::ServiceState;

// A JSON answer (sent with 200) or an error (sent as {"detail": code}).
using ApiResult = std::expected<json::value, ApiError>;
// An answer that is already compact JSON text (sent with 200 as it stands).
using ApiTextResult = std::expected<std::string, ApiError>;
// A check that passes or answers an error.
using ApiCheck = std::expected<void, ApiError>;

// What the dispatcher receives: the path as received (never percent-decoded), the query as
// form pairs (last value wins), the headers and the whole body.
struct ApiRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header `name` (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// A catalog item's metadata handed to the import of a downloaded catalog document.
using CatalogItem = json::object;

struct ApiHandlers {
  // --- first-level rows that take the whole service state ---
  // Local profiles (rows 1-2): method, path, body and headers.
  std::function<ApiResult(const ServiceState&, const ApiRequest&)> local_profiles_route;
  // The profile header check run after the gate is taken. Empty: passes (a service without
  // local profiles).
  std::function<ApiCheck(const ServiceState&, const ApiRequest&)> check_request_profile;
  // Community sign-in and sign-out while the local-profile store exists (rows 3-4).
  std::function<ApiResult(const ServiceState&, const ApiRequest&)> community_sign_in_route;
  std::function<ApiResult(const ServiceState&, const ApiRequest&)> community_sign_out_route;
  // Cached snapshots of the summary run list, /health and the replay status (rows 5-7).
  std::function<ApiResult(const ServiceState&, const ApiRequest&)> service_snapshot_route;
  // The inline control routes (rows 8-17): relay settings, OBS control, recording preferences,
  // OBS overlay, health, replay status, replay start and stop, new live session. `route` names
  // the row: "relay", "obs_control", "recording_preferences", "obs", "obs_control_action",
  // "health", "replay_status", "replay_start", "replay_stop", "runs_new".
  std::function<ApiResult(const ServiceState&, std::string_view route, const ApiRequest&)>
      inline_control_route;
  // The OBS routes (rows 9, 11, 12): the overlay settings on "/api/obs", the OBS control
  // status and actions on "/api/obs/control" and below it; each answers its own 405s.
  std::function<ApiResult(const ServiceState&, const ApiRequest&)> obs_route;
  // Vault upload or restore (row 18): path and body.
  std::function<ApiResult(const ServiceState&, const ApiRequest&)> vault_upload_route;
  // Catalog preview and download of a publication (rows 23-24); the id is a hyphenated
  // lower-case UUID. The download gives the document's bytes and the item's metadata.
  std::function<ApiResult(const ServiceState&, const std::string& publication_id)>
      catalog_preview;
  std::function<std::expected<std::pair<std::string, CatalogItem>, ApiError>(
      const ServiceState&, const std::string& publication_id)>
      catalog_download;

  // --- second-level router handlers, on the archive state they are given ---
  std::function<ApiResult(ArchiveState&, const std::string& body, const std::string& filename,
                          const std::optional<CatalogItem>& catalog_item)>
      run_import_route;
  // The same import on the service's archive state, which it locks itself only for its short
  // steps (POST /api/runs/import and the catalog import come here from the dispatcher).
  std::function<ApiResult(service::ArchiveStateLock&, const std::string& body,
                          const std::string& filename,
                          const std::optional<CatalogItem>& catalog_item)>
      run_import_unlocked;
  std::function<ApiResult(ArchiveState&, const std::string& body, const std::string& filename)>
      run_inspect_route;
  std::function<ApiResult(ArchiveState&, const ApiRequest&)> community_publish_route;
  std::function<ApiResult(ArchiveState&, bool summary)> runs_list_payload;
  std::function<ApiResult(ArchiveState&, const std::string& operation, const json::object& body)>
      progression_route;
  // The "snapshot" of `progression_route` that writes nothing: for a reader that could not take
  // the community client's mutex, which every writer of the progress document holds.
  std::function<ApiResult(ArchiveState&)> progression_snapshot_unsaved;
  std::function<ApiResult(ArchiveState&, const std::string& session_id, std::int64_t lap_number,
                          const std::string& scope)>
      category_best_route;
  std::function<ApiResult(const std::filesystem::path& profile_folder, bool write,
                          const json::object& body)>
      training_tasks_route;
  std::function<ApiResult(ArchiveState&, const std::string& action, const json::object& body)>
      community_account_action;
  std::function<ApiResult(ArchiveState&, const std::string& action, const json::object& body)>
      record_sync_route;
  std::function<ApiResult(std::int64_t page, const std::string& q, const std::string& track,
                          const std::string& car)>
      catalog_list;
  // The polled reads answer from the archive state's finished answers (api/answer_cache.hpp):
  // the summary run list with or without progression and GET "/api/progression". Off: they are
  // built as JSON through the slots above on every request.
  bool cached_answers = false;
  // Progression's compact lap rows of a lap list, for the working copies of the community,
  // progression and catalog routes. Empty: those copies carry the laps without full telemetry.
  std::function<json::array(const json::array& laps)> progression_compact_lap_rows;

  // --- handlers that build their own HTTP answer (the request frame's first three kinds) ---
  // GET api/runs/{S}/laps/{L}/telemetry: the session segment as written (the body decodes it),
  // the lap segment's read, and the request (its headers and body).
  std::function<HttpResponse(const ServiceState&, const std::string& session_segment,
                             std::expected<std::int64_t, std::string> lap_number,
                             const ApiRequest& request)>
      lap_telemetry_blocking;
  // GET api/runs/{S}/record: the session segment as written (the body decodes it), the query and
  // the request (its headers).
  std::function<HttpResponse(const ServiceState&, const std::string& session_segment,
                             const std::map<std::string, std::string>& query,
                             const ApiRequest& request)>
      record_download_route;
  // Any method on a path beginning "/api/engineer/".
  std::function<HttpResponse(const ServiceState&, const ApiRequest&)> engineer_route;
};

// The handlers the product runs with (native/src/lib/modules.cpp).
const ApiHandlers& api_handlers();

} // namespace quill::api
