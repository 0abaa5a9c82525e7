// Record sync: archived runs kept in the community web service as content-addressed records (a
// version-2 manifest plus block objects named by the SHA-256 of their raw bytes). A push sends
// the manifest with the revision the desktop expects, uploads only the objects the service
// names as missing and commits; the other actions list records, read a manifest and fetch and
// decode one block. Nothing is remembered between requests.
//
// The route runs like the other community actions: on the dispatcher's working copy, with the
// community client held and the archive lock free. A push reads the run from the archive file
// itself (its laps, then every lap's stored telemetry from one read snapshot), so no exchange
// with the service ever waits on, or holds up, the archive; the record is then built lap by lap
// from typed columns, so a long run never stands in memory as JSON rows.
#pragma once

#include "accounts/community_client.hpp"
#include "api/handlers.hpp"
#include "recording/record_columns.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quill::community {

using api::ApiResult;
using core::ApiError;

inline constexpr std::chrono::milliseconds kRecordSyncTimeLimit{30'000};
inline constexpr std::size_t kRecordSyncJsonLimit = 8'454'144;
inline constexpr std::size_t kRecordSyncBlockLimit = 16'777'216;
inline constexpr std::size_t kRecordSyncUploadAnswerLimit = 65'536;
inline constexpr std::size_t kRecordSyncMaxMissing = 2'048;
inline constexpr std::uint64_t kRecordSyncMaxExpectedRevision = 9'223'372'036'854'775'806ULL;
inline constexpr std::uint64_t kRecordSyncMaxCells = 128'000'000;

// What every exchange of one local request shares: one client for all of them.
struct RecordSyncContext {
  std::string base;
  std::string token;
  accounts::CommunityClient client;
};

ApiError record_sync_invalid_response_error(std::string_view dropped = {});

// POST /api/community/records/{action} with its body object. `time_limit` bounds each exchange.
ApiResult record_sync_route(service::ArchiveState& state, const std::string& action,
                            const json::object& body,
                            std::chrono::milliseconds time_limit = kRecordSyncTimeLimit);

// A session to push as the archive file holds it: the session with its laps (without their
// telemetry) and each lap's stored full-telemetry payload, still packed, under its lap number.
struct RecordSyncRun {
  json::value run;
  std::map<std::int64_t, recording::Bytes> payloads;
};

// The session to push, read from the archive file of `state`'s data folder (not from its lap
// lists, which may be a working copy's compact rows): the laps as the run view gives them, then
// every lap's payload out of one read snapshot, which closes before anything is built or sent.
std::expected<RecordSyncRun, ApiError> record_sync_read_run(const service::ArchiveState& state,
                                                            const std::string& session_id);

// The run's version-2 record, each lap's payload unpacked into typed columns in its turn and
// released once the lap's blocks are built (the payloads are consumed).
std::expected<recording::RecordV2Build, ApiError> record_sync_build(RecordSyncRun& run);

// What a push sends, built only when the request has passed its own checks.
using RecordSyncBuilder = std::function<std::expected<recording::RecordV2Build, ApiError>()>;

// The exchanges of one action; `build` (the record of the session to push) for "push" only.
ApiResult record_sync_exchange(std::string_view token, const std::string& action,
                               const json::object& body, const RecordSyncBuilder* build,
                               std::chrono::milliseconds time_limit = kRecordSyncTimeLimit);
// The same with the session to push as a document with every lap's telemetry.
ApiResult record_sync_run(std::string_view token, const std::string& action,
                          const json::object& body, const json::value* run,
                          std::chrono::milliseconds time_limit = kRecordSyncTimeLimit);

ApiResult record_sync_push(RecordSyncContext& context, const std::string& record_id,
                           std::uint64_t expected_revision, const recording::RecordV2Build& build);

// One exchange below "/api/desktop/records/": the answer body, or the mapped error.
std::expected<std::string, ApiError> record_sync_request(RecordSyncContext& context,
                                                         std::string_view suffix,
                                                         std::optional<std::string_view> body,
                                                         bool binary, std::size_t limit);

std::expected<json::object, ApiError> record_sync_json_request(RecordSyncContext& context,
                                                               std::string_view suffix,
                                                               const json::value* body);

// The first descriptor, lap by lap, whose "sha256" is `sha256`.
const json::value* record_sync_find_block(const json::array& laps, std::string_view sha256);
const json::value* record_sync_find_block(const json::array&&, std::string_view sha256) = delete;

} // namespace quill::community
