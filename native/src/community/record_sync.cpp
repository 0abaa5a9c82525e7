/*
 * Lists, reads and uploads run records on the community service with an account's token.
 * record_sync_route loads the token and, for a push, the run from the archive, while
 * record_sync_run is given both; the two meet in record_sync_exchange, which carries out the
 * action. A push has three steps in fixed order: prepare with the manifest, upload the objects the
 * server says it lacks, commit. The requests of one exchange share a RecordSyncContext and go
 * through record_sync_request, which decides what counts as a good answer and turns failures into
 * error codes.
 */
#include "community/record_sync.hpp"

#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/local_profiles.hpp"
#include "accounts/sign_in.hpp"
#include "api/run_get.hpp"
#include "archive/archive.hpp"
#include "archive/archive_columns.hpp"
#include "community/vault_http.hpp"
#include "core/uuid_text.hpp"
#include "platform/https.hpp"
#include "recording/record_container.hpp"
#include "recording/record_v3.hpp"
#include "sessions/runs.hpp"

#include <array>
#include <limits>
#include <set>

namespace quill::community {

namespace {

using accounts::api_error;

// The server's "detail" codes that reach the caller unchanged. Any other detail is replaced by
// "record_sync_unavailable", so a new server code has to be added here, and the array size raised,
// before callers can see it.
constexpr std::array<std::string_view, 9> kDetailCodes = {
    "authentication_required", "record_sync_disabled",       "too_many_uploads",
    "record_not_found",        "import_too_large",           "storage_quota_exceeded",
    "revision_conflict",       "unsupported_record_version", "missing_objects"};

// The default 502 serves failures without a usable HTTP status; an error answer passes its own
// status instead.
ApiError unavailable(std::uint16_t status = 502) {
  return api_error(status, "record_sync_unavailable");
}
ApiError invalid_record_id() { return api_error(422, "invalid_record_id"); }
ApiError invalid_revision() { return api_error(422, "invalid_revision"); }

// 64 characters 0-9, a-f: the only form in which object names and upload ids are taken.
bool is_lower_hex64(const json::value& v) {
  // Accepted names are placed straight into URL paths, so this check also keeps out slashes,
  // question marks and the like.
  if (!v.is_string() || v.as_string().size() != 64) return false;
  for (char c : v.as_string())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Stops at the largest value instead of wrapping, since a wrapped product could look small and
// slip under the cell limit. With a and b both 2^32, max / a is 2^32 - 1, which is less than b, so
// the maximum is returned. The test for zero guards the division.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above a, because a + b itself could already have wrapped.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t cell_count(const json::value& telemetry) {
  const json::array* rows = json::get_array(telemetry, "rows");
  const json::array* columns = json::get_array(telemetry, "columns");
  // Telemetry without both arrays counts as 0 cells, yet the lap still counts as having telemetry
  // and its payload is kept.
  if (!rows || !columns) return 0;
  return saturating_mul(rows->size(), columns->size());
}

// The content type as the answer judges it: visible ASCII or nothing, cut at ";", as it stands.
std::string content_type_of(const AnswerHead& head) {
  auto raw = head.header("content-type");
  if (!raw) return {};
  for (unsigned char c : *raw)
    if (c < 0x20 || c > 0x7E) return {};
  // "application/json; charset=utf-8" gives "application/json". Case and spaces are left alone, so
  // "Application/JSON" will not match later. Without a ";" the whole value is taken.
  return std::string(raw->substr(0, raw->find(';')));
}

// The two features must stand in exactly this order, and the size is tested before they are
// indexed. A true result also promises that "laps" is an array, which the block action relies on
// when it dereferences it.
bool manifest_acceptable(const json::value& manifest) {
  const json::array* features = json::get_array(manifest, "required_features");
  return json::get_string(manifest, "format") == recording::kRecordFormatName &&
         json::get_int(manifest, "version") == 2 && features && features->size() == 2 &&
         (*features)[0] == "column-xor-ref-v2" && (*features)[1] == "zstd-v1" &&
         json::get_array(manifest, "laps");
}

} // namespace

// The run to push, read from the archive file and not from the caller's working copy, whose lap
// lists are progression's compact rows: the laps as the run view gives them, then every lap's
// stored telemetry out of one read snapshot. A lap saved after the lap list was read is simply
// not part of this push. The payloads stay packed; only their declared shape is read here, for
// the size limit.
std::expected<RecordSyncRun, ApiError> record_sync_read_run(const service::ArchiveState& state,
                                                            const std::string& session_id) {
  const json::value* row = state.session_index.if_contains(session_id);
  if (!row) return std::unexpected(api_error(404, "session_not_found"));
  // run_get is given a private state with only this run and its laps set to null, so the caller's
  // lap lists cannot reach the result and the caller's state stays untouched.
  service::ArchiveState own;
  own.data_folder = state.data_folder;
  json::object bare = sessions::run_without_laps(*row);
  bare["laps"] = nullptr;
  own.session_index[session_id] = std::move(bare);
  ApiResult run = api::run_get(own, session_id);
  if (!run) return std::unexpected(run.error());
  json::value* laps = json::get(*run, "laps");
  if (!laps || !laps->is_array() || laps->as_array().empty())
    return std::unexpected(api_error(404, "session_or_lap_not_found"));
  auto snapshot = archive::archive_open_snapshot(state.data_folder / "player_runs.sqlite3");
  if (!snapshot) return std::unexpected(api_error(500, snapshot.error()));
  RecordSyncRun out;
  std::uint64_t cells = 0;
  for (json::value& lap : laps->as_array()) {
    auto number = json::get_int(lap, "lap_number");
    if (!number || !lap.is_object())
      return std::unexpected(api_error(404, "session_or_lap_not_found"));
    auto payload = archive::archive_read_full_lap_payload(*snapshot, session_id, *number);
    if (!payload) return std::unexpected(api_error(500, payload.error()));
    // Empty means that the lap has no stored telemetry, which is different from 0 cells: an empty
    // value leads to the check below, a zero keeps the payload.
    std::optional<std::uint64_t> lap_cells;
    if (*payload && recording::telemetry_block_recognised(**payload)) {
      auto shape = recording::telemetry_block_shape(**payload);
      if (!shape) return std::unexpected(api_error(500, shape.error()));
      lap_cells = saturating_mul(shape->first, shape->second);
    } else if (*payload) {
      // The older payload form holds JSON text, read whole to learn its shape.
      auto telemetry = archive::archive_decode_lap_payload(**payload);
      if (!telemetry) return std::unexpected(api_error(500, telemetry.error()));
      if (!telemetry->is_null()) lap_cells = cell_count(*telemetry);
    }
    if (!lap_cells) {
      // A lap that claims samples but has no stored telemetry stops the push, since the record
      // would silently lack data. A lap that claims none is skipped here: it stays in the run but
      // gets no payload.
      auto samples = json::get_number(lap, "full_sample_count");
      if (samples && *samples > 0)
        return std::unexpected(api_error(409, "full_telemetry_unavailable"));
      continue;
    }
    cells = saturating_add(cells, *lap_cells);
    // Checked after each lap, so reading stops at the first lap that takes the running total over
    // the limit. A total exactly at the limit passes.
    if (cells > kRecordSyncMaxCells) return std::unexpected(api_error(413, "import_too_large"));
    out.payloads.emplace(*number, std::move(**payload));
  }
  out.run = std::move(*run);
  return out;
}

// Unpacks the laps one at a time, as record_build_v2 asks for them, so that the whole run is never
// held here in decoded form. It uses up run.payloads: a second build from the same run would find
// no telemetry.
std::expected<recording::RecordV2Build, ApiError> record_sync_build(RecordSyncRun& run) {
  // Remembers a decoding failure apart from the builder's own result. Both reach the builder as
  // plain text, but a payload that cannot be read is a 500 and a run that cannot be made into a
  // record is a 400.
  std::optional<ApiError> unreadable;
  auto read_lap = [&](std::int64_t lap_number)
      -> std::expected<std::optional<recording::ColumnTable>, std::string> {
    auto found = run.payloads.find(lap_number);
    // No payload means a lap without telemetry, as let through by record_sync_read_run, and not an
    // error.
    if (found == run.payloads.end()) return std::nullopt;
    auto table = archive::archive_decode_lap_payload_columns(found->second);
    // Frees the packed bytes once they are decoded. The iterator is not used after this, and the
    // table must not refer to the payload.
    run.payloads.erase(found);
    if (!table) {
      unreadable = api_error(500, table.error());
      return std::unexpected(table.error());
    }
    return std::move(*table);
  };
  auto build = recording::record_build_v2(run.run, read_lap);
  // Looked at before the build result, so the 500 wins over the 400 that the failed build would
  // otherwise give.
  if (unreadable) return std::unexpected(*unreadable);
  if (!build) return std::unexpected(api_error(400, build.error()));
  return std::move(*build);
}

// The reason passed in is not reported; callers see the same code whatever it was.
ApiError record_sync_invalid_response_error(std::string_view) {
  return api_error(502, "invalid_record_sync_response");
}

// The token and the account match are settled before the archive is read or anything is sent. Only
// a push needs the local run; the other actions go on with a null builder.
ApiResult record_sync_route(service::ArchiveState& state, const std::string& action,
                            const json::object& body, std::chrono::milliseconds time_limit) {
  auto credential = accounts::credential_load(state.data_folder / accounts::kCommunityTokenFile);
  if (!credential) return std::unexpected(api_error(401, "unauthorized"));
  if (auto same = accounts::profile_require_same_account(state, *credential); !same)
    return std::unexpected(same.error());
  const std::string token(credential->at("token").as_string());
  if (action != "push") return record_sync_exchange(token, action, body, nullptr, time_limit);
  const json::value request(body);
  auto session_id = json::get_string(request, "session_id");
  if (!session_id) return std::unexpected(api_error(422, "invalid_session_id"));
  auto run = record_sync_read_run(state, std::string(*session_id));
  if (!run) return std::unexpected(run.error());
  // Captures the run by reference, which holds because the exchange calls the builder before it
  // returns. Packing is put off until the exchange has checked the record id and the expected
  // revision, so a bad request does not pay for it.
  const RecordSyncBuilder build = [&] { return record_sync_build(*run); };
  return record_sync_exchange(token, action, body, &build, time_limit);
}

// Takes the token and a complete run from the caller, without the credential, account and archive
// steps of record_sync_route. With a null run a push ends in "invalid_session_id", while the other
// actions work as usual.
ApiResult record_sync_run(std::string_view token, const std::string& action,
                          const json::object& body, const json::value* run,
                          std::chrono::milliseconds time_limit) {
  if (!run) return record_sync_exchange(token, action, body, nullptr, time_limit);
  const RecordSyncBuilder build = [&]() -> std::expected<recording::RecordV2Build, ApiError> {
    auto built = recording::record_build_v2(*run);
    if (!built) return std::unexpected(api_error(400, built.error()));
    return std::move(*built);
  };
  return record_sync_exchange(token, action, body, &build, time_limit);
}

ApiResult record_sync_exchange(std::string_view token, const std::string& action,
                               const json::object& body, const RecordSyncBuilder* build,
                               std::chrono::milliseconds time_limit) {
  const accounts::CommunityEndpoint endpoint = accounts::community_endpoint();
  auto client = accounts::community_http_client(time_limit, endpoint.ca_file);
  if (!client) return std::unexpected(record_sync_invalid_response_error());
  RecordSyncContext context{endpoint.base_url, std::string(token), std::move(*client)};
  const json::value request(body);

  if (action == "list") {
    auto after = json::get_string(request, "after");
    // A missing or non-text "after" becomes an empty cursor, which is sent as "?after=" with
    // nothing behind it. Only a non-empty cursor has to be a UUID.
    const std::string cursor(after ? *after : std::string_view());
    if (!cursor.empty() && !core::uuid_canonical_text(cursor))
      return std::unexpected(invalid_record_id());
    auto answer = record_sync_json_request(context, "?after=" + cursor, nullptr);
    if (!answer) return std::unexpected(answer.error());
    return json::value(std::move(*answer));
  }
  auto id_text = json::get_string(request, "record_id");
  // Every action from here on needs a record id, so an unknown action with a bad id reports the
  // id. The canonical text, not the caller's spelling, goes into the URLs.
  auto id = id_text ? core::uuid_canonical_text(*id_text) : std::nullopt;
  if (!id) return std::unexpected(invalid_record_id());

  if (action == "manifest") {
    auto answer = record_sync_json_request(context, *id + "/manifest/", nullptr);
    if (!answer) return std::unexpected(answer.error());
    return json::value(std::move(*answer));
  }
  if (action == "block") {
    const json::value& sha = json::member_or_null(request, "sha256");
    if (!is_lower_hex64(sha)) return std::unexpected(record_sync_invalid_response_error());
    auto revision = accounts::json_whole_number(body.if_contains("revision"));
    if (!revision) return std::unexpected(invalid_revision());
    // The manifest is fetched first because it holds the descriptor needed to decode the block and
    // shows the current revision. If the caller asks for revision 3 and the manifest says 4, the
    // answer is a 409 and no block is fetched.
    auto answer = record_sync_json_request(context, *id + "/manifest/", nullptr);
    if (!answer) return std::unexpected(answer.error());
    const json::value fetched(std::move(*answer));
    auto current = accounts::json_whole_number(fetched.as_object().if_contains("revision"));
    if (!current || *current != *revision)
      return std::unexpected(api_error(409, "revision_conflict"));
    const json::value& manifest = json::member_or_null(fetched, "manifest");
    if (!manifest_acceptable(manifest))
      return std::unexpected(record_sync_invalid_response_error());
    const std::string digest(sha.as_string());
    // The digest must be listed in the manifest, so a block foreign to this record is never
    // requested. The descriptor points into `fetched`, which therefore has to live until decoding
    // is done.
    const json::value* descriptor =
        record_sync_find_block(*json::get_array(manifest, "laps"), digest);
    if (!descriptor) return std::unexpected(record_sync_invalid_response_error());
    // The revision is sent again because the record can change between the two requests. No body
    // together with binary set means a download, answered with raw bytes.
    auto bytes = record_sync_request(
        context, *id + "/objects/" + digest + "/?revision=" + std::to_string(*revision),
        std::nullopt, true, kRecordSyncBlockLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto decoded = recording::record_decode_sync_block(
        recording::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
        *descriptor);
    if (!decoded) return std::unexpected(record_sync_invalid_response_error(decoded.error()));
    return std::move(*decoded);
  }
  if (action == "push") {
    auto expected = accounts::json_whole_number(body.if_contains("expected_revision"));
    // The revision is checked before the builder runs, as building is the costly part.
    if (!expected || *expected > kRecordSyncMaxExpectedRevision)
      return std::unexpected(invalid_revision());
    if (!build) return std::unexpected(api_error(422, "invalid_session_id"));
    auto built = (*build)();
    if (!built) return std::unexpected(built.error());
    return record_sync_push(context, *id, *expected, *built);
  }
  return std::unexpected(api_error(404, "unknown_record_sync_action"));
}

// Sends the manifest, then only the objects the server reports as missing, then the commit. An
// error at any point returns without committing. The expected revision travels with the prepare
// request alone; later requests are tied to it by the upload id.
ApiResult record_sync_push(RecordSyncContext& context, const std::string& record_id,
                           std::uint64_t expected_revision, const recording::RecordV2Build& build) {
  json::object prepare_body;
  prepare_body["manifest"] = build.manifest;
  prepare_body["expected_revision"] = expected_revision;
  const json::value prepare_value(std::move(prepare_body));
  auto prepared = record_sync_json_request(context, record_id + "/prepare/", &prepare_value);
  if (!prepared) return std::unexpected(prepared.error());

  auto result = [](std::uint64_t revision, std::uint64_t bytes, std::uint64_t blocks) {
    json::object out;
    out["revision"] = revision;
    out["uploaded_bytes"] = bytes;
    out["uploaded_blocks"] = blocks;
    return json::value(std::move(out));
  };
  const json::value* committed = prepared->if_contains("committed");
  if (!committed || !committed->is_bool())
    return std::unexpected(record_sync_invalid_response_error());
  // The server may finish at the prepare step, in which case nothing was uploaded and both
  // counters are 0.
  if (committed->as_bool()) {
    auto revision = accounts::json_whole_number(prepared->if_contains("revision"));
    if (!revision) return std::unexpected(record_sync_invalid_response_error());
    return result(*revision, 0, 0);
  }
  const json::value answer(std::move(*prepared));
  const json::value& upload = json::member_or_null(answer, "upload");
  const json::array* missing = json::get_array(answer, "missing");
  if (!is_lower_hex64(upload) || !missing || missing->size() > kRecordSyncMaxMissing)
    return std::unexpected(record_sync_invalid_response_error());
  const std::string upload_id(upload.as_string());
  std::set<std::string> seen;
  std::uint64_t bytes = 0, blocks = 0;
  // Each name is checked just before its upload: right form, not seen before, and part of this
  // build. For a list of A, B, A the first two are sent, the repeated A ends the push, and no
  // commit follows.
  for (const json::value& name : *missing) {
    if (!is_lower_hex64(name)) return std::unexpected(record_sync_invalid_response_error());
    const std::string key(name.as_string());
    if (!seen.insert(key).second) return std::unexpected(record_sync_invalid_response_error());
    auto object = build.objects.find(key);
    if (object == build.objects.end())
      return std::unexpected(record_sync_invalid_response_error());
    // A view of the object's bytes without copying them; `build` outlives the request.
    const std::string_view data(reinterpret_cast<const char*>(object->second.data()),
                                object->second.size());
    auto sent = record_sync_request(context, "uploads/" + upload_id + "/objects/" + key + "/", data,
                                    true, kRecordSyncUploadAnswerLimit);
    if (!sent) return std::unexpected(sent.error());
    // Counts object bytes only after a successful upload: two objects of 1,000 and 500 bytes
    // report 1,500 bytes and 2 blocks.
    bytes += object->second.size();
    ++blocks;
  }
  // Makes the commit carry an empty JSON object as its body; a null pointer would send no body at
  // all.
  const json::value empty = json::object{};
  auto commit = record_sync_json_request(context, "uploads/" + upload_id + "/commit/", &empty);
  if (!commit) return std::unexpected(commit.error());
  auto revision = accounts::json_whole_number(commit->if_contains("revision"));
  if (!revision) return std::unexpected(record_sync_invalid_response_error());
  return result(*revision, bytes, blocks);
}

std::expected<std::string, ApiError> record_sync_request(RecordSyncContext& context,
                                                         std::string_view suffix,
                                                         std::optional<std::string_view> body,
                                                         bool binary, std::size_t limit) {
  // The token becomes part of a header line, so one that does not pass the check is refused before
  // a request is built.
  if (context.base.empty() || !platform::http_header_value_safe(context.token))
    return std::unexpected(unavailable());
  RawRequest request;
  request.url = context.base + "/api/desktop/records/" + std::string(suffix);
  request.headers.push_back("Authorization: Bearer " + context.token);
  request.headers.emplace_back("User-Agent: QuillStep Desktop");
  if (body)
    request.headers.push_back(binary ? "Content-Type: application/octet-stream"
                                     : "Content-Type: application/json");
  request.body = body;
  // Chooses how much body to accept once the status is known. A redirect gets no size, as it is
  // refused below whatever it contains, and an error answer gets the small upload limit, since
  // only its detail code is of use.
  request.body_policy = [limit](const AnswerHead& head) -> std::optional<std::size_t> {
    if (head.status >= 300 && head.status <= 399) return std::nullopt;
    return head.status >= 400 ? kRecordSyncUploadAnswerLimit : limit;
  };
  RawOutcome answer = raw_exchange(context.client.handle.get(), request);
  if (!answer.head) return std::unexpected(unavailable());
  const std::uint16_t status = answer.head->status;
  // Redirects are judged before the over-limit and completeness tests, so they give the same error
  // whatever happened to their body.
  if (status >= 300 && status <= 399) return std::unexpected(record_sync_invalid_response_error());
  if (answer.over_limit) return std::unexpected(record_sync_invalid_response_error());
  if (!answer.complete) return std::unexpected(unavailable());
  // The server's status is kept. A 409 with the detail "revision_conflict" comes out as exactly
  // that, while a 503 with an HTML page becomes a 503 with "record_sync_unavailable".
  if (status >= 400) {
    auto parsed = json::parse(answer.body);
    auto detail = parsed ? json::get_string(*parsed, "detail") : std::nullopt;
    for (std::string_view code : kDetailCodes)
      if (detail && *detail == code) return std::unexpected(api_error(status, code));
    return std::unexpected(unavailable(status));
  }
  const std::string type = content_type_of(*answer.head);
  // An upload is binary on the way out but answered with JSON; only a binary request without a
  // body expects raw bytes back.
  const bool wants_binary = !body && binary;
  // Nothing but 200 counts as success, so a 201 or 204 is refused even with the right content
  // type.
  if (status != 200 || type != (wants_binary ? "application/octet-stream" : "application/json"))
    return std::unexpected(record_sync_invalid_response_error());
  return std::move(answer.body);
}

std::expected<json::object, ApiError> record_sync_json_request(RecordSyncContext& context,
                                                               std::string_view suffix,
                                                               const json::value* body) {
  // Holds the serialised body that `view` points into, so it must stay alive until the request
  // returns. With a null body both stay empty and no content type is sent.
  std::optional<std::string> text;
  if (body) text = json::write_compact(*body);
  std::optional<std::string_view> view;
  if (text) view = *text;
  auto answer = record_sync_request(context, suffix, view, false, kRecordSyncJsonLimit);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = json::parse(*answer);
  if (!parsed || !parsed->is_object()) return std::unexpected(record_sync_invalid_response_error());
  return std::move(parsed->as_object());
}

// Returns a pointer into `laps`, valid only as long as that array is alive and unchanged. Laps
// without blocks are passed over, and when a digest is listed more than once the first descriptor
// is taken.
const json::value* record_sync_find_block(const json::array& laps, std::string_view sha256) {
  for (const json::value& lap : laps) {
    const json::array* blocks = json::get_array(lap, "blocks");
    if (!blocks) continue;
    for (const json::value& descriptor : *blocks)
      if (json::get_string(descriptor, "sha256") == sha256) return &descriptor;
  }
  return nullptr;
}

} // namespace quill::community
