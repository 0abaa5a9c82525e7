/*
 * Moves single recordings between the local archive and the community vault: an upload exports a
 * stored session to a temporary file and sends it, a restore downloads a record, verifies it and
 * imports it into the active profile. Both start in the route function, which parses the body and
 * fetches the stored token. Both transfers judge an answer by its head first and by its body only
 * afterwards. The archive lock is not held during a transfer, and the import searches a copy of
 * the archive state, then compares with the live one before saving.
 */
#include "community/vault.hpp"

#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/sign_in.hpp"
#include "api/archive_copy.hpp"
#include "api/export.hpp"
#include "api/import.hpp"
#include "api/matching.hpp"
#include "community/vault_http.hpp"
#include "core/digest.hpp"
#include "core/uuid_text.hpp"
#include "platform/https.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace quill::community {

namespace {

using accounts::api_error;

const ApiError kStateUnavailable{500, "state_unavailable"};
const ApiError kInvalidRequest{400, "invalid_request"};

// Closes the descriptor on every way out; the -1 of a failed open is left alone. Keep one object
// per descriptor, since a copy would close it a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The bearer token of the active profile's stored credential, checked against the profile's
// account under a short hold of the archive lock.
std::expected<std::string, ApiError> stored_token(const service::ServiceState& state) {
  if (!state.archive) return std::unexpected(kStateUnavailable);
  auto archive = state.archive->lock();
  if (archive.poisoned()) return std::unexpected(kStateUnavailable);
  auto credential = accounts::credential_load(archive->data_folder / accounts::kCommunityTokenFile);
  if (!credential) return std::unexpected(api_error(401, "unauthorized"));
  if (auto same = accounts::profile_require_same_account(*archive, *credential); !same)
    return std::unexpected(same.error());
  // Copied out, so the token stays usable after the lock and the credential are gone.
  return std::string(credential->at("token").as_string());
}

// The digits must reach the end of the text: "1024" gives 1024, while "", "12 ", "-1", "+5" and a
// number too large for 64 bits give none.
std::optional<std::uint64_t> content_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The two transfers' client: the shared set-up, the community CA when one is configured.
std::expected<accounts::CommunityClient, ApiError> transfer_client(std::chrono::milliseconds limit,
                                                                   std::string& base) {
  const accounts::CommunityEndpoint endpoint = accounts::community_endpoint();
  auto client = accounts::community_http_client(limit, endpoint.ca_file);
  if (!client) return std::unexpected(client.error());
  // Set only once the client exists. It can still be empty, so both callers test it before they
  // build a URL.
  base = endpoint.base_url;
  return client;
}

// The id is brought into canonical UUID form before it becomes part of a URL, so other text ends
// as 400 without a request.
ApiResult restore(const service::ServiceState& state, const VaultServices& services,
                  const json::value& body, const std::string& token) {
  auto id_text = json::get_string(body, "record_id");
  auto id = id_text ? core::uuid_canonical_text(*id_text) : std::nullopt;
  if (!id) return std::unexpected(kInvalidRequest);
  auto bytes = vault_download(token, *id, services.time_limit);
  if (!bytes) return std::unexpected(bytes.error());
  return vault_import_record(state, services, *bytes);
}

// Asks for the vault's state first, so nothing is exported for a vault that would not take it.
ApiResult upload(const service::ServiceState& state, const VaultServices& services,
                 const json::value& body, const std::string& token) {
  auto vault = accounts::community_request_checked("/api/desktop/vault/", token, std::nullopt,
                                                   kVaultAnswerLimit);
  if (!vault) return std::unexpected(vault.error());
  const json::value* service_enabled = vault->if_contains("service_enabled");
  // A missing or non-boolean member counts as off, here and for `enabled` below. The service's own
  // switch is tested first: if both are off, the answer is "vault_disabled" and not
  // "vault_opt_in_required".
  if (!service_enabled || !service_enabled->is_bool() || !service_enabled->as_bool())
    return std::unexpected(api_error(409, "vault_disabled"));
  const json::value* enabled = vault->if_contains("enabled");
  if (!enabled || !enabled->is_bool() || !enabled->as_bool())
    return std::unexpected(api_error(409, "vault_opt_in_required"));
  auto session_id = json::get_string(body, "session_id");
  if (!session_id) return std::unexpected(kInvalidRequest);
  const std::string id(*session_id);
  auto document = api::session_export_document(state, services.archive, id, std::nullopt);
  if (!document) return std::unexpected(document.error());
  // The export file is deleted when `file` goes, whatever the upload's outcome.
  auto file = api::record_export_temp_file(id, std::move(*document));
  if (!file) return std::unexpected(file.error());
  return vault_upload(token, file->path(), services.time_limit);
}

} // namespace

// Only the end of the path is looked at: "/upload" uploads, and every other path is taken as a
// restore. The body is parsed before the token is loaded, so broken JSON gives 400 even when
// nobody is signed in.
ApiResult vault_upload_route(const service::ServiceState& state, std::string_view path,
                             std::string_view body, const VaultServices& services) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(kInvalidRequest);
  auto token = stored_token(state);
  if (!token) return std::unexpected(token.error());
  if (path.ends_with("/upload")) return upload(state, services, *parsed, *token);
  return restore(state, services, *parsed, *token);
}

// Size and content come from one open descriptor, so a different file put at the path meanwhile is
// not what gets sent. Once the exchange has begun, an outcome that does not show whether the
// service took the record is reported as uncertain, not as failed.
ApiResult vault_upload(std::string_view token, const std::filesystem::path& file,
                       std::chrono::milliseconds time_limit) {
  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat info {};
  if (fd.fd < 0 || ::fstat(fd.fd, &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(api_error(500, "export_read_failed"));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // An empty file gets the same 413 as one that is too large, before a client is set up.
  if (size < 1 || size > kVaultRecordMaxBytes)
    return std::unexpected(api_error(413, "storage_quota_exceeded"));
  std::string base;
  auto client = transfer_client(time_limit, base);
  if (!client) return std::unexpected(client.error());
  // The token becomes part of a header line, so one that does not fit there is refused before
  // anything is sent.
  if (base.empty() || !platform::http_header_value_safe(token))
    return std::unexpected(accounts::community_unavailable_error());

  RawRequest request;
  request.url = base + "/api/desktop/vault/records/";
  request.headers = {"Authorization: Bearer " + std::string(token),
                     "Content-Type: application/octet-stream"};
  // The request only borrows the descriptor, so `fd` has to stay open until the exchange has
  // returned.
  request.file = UploadFile{fd.fd, size};
  request.body_policy = [](const AnswerHead& head) -> std::optional<std::size_t> {
    // No limit means that the body is not wanted; for a 404 the status alone decides.
    if (head.status == 404) return std::nullopt;
    return kVaultAnswerLimit;
  };
  RawOutcome answer = raw_exchange(client->handle.get(), request);
  if (!answer.head) return std::unexpected(accounts::vault_transfer_uncertain_error());
  const std::uint16_t status = answer.head->status;
  // Tested before completeness, because the policy above declined this body and its absence must
  // not be taken for a broken transfer.
  if (status == 404) return std::unexpected(api_error(409, "website_update_required"));
  if (answer.over_limit) return std::unexpected(api_error(502, "invalid_community_response"));
  if (!answer.complete) return std::unexpected(accounts::vault_transfer_uncertain_error());
  // A redirect counts as an invalid answer, whatever its body holds.
  if (status >= 300 && status <= 399)
    return std::unexpected(api_error(502, "invalid_community_response"));
  auto object = accounts::community_error_from_answer(status, answer.body);
  if (!object)
    return std::unexpected(accounts::community_map_missing_endpoint(std::move(object.error())));
  json::value result(std::move(*object));
  auto queued = json::get_string(result, "status");
  auto job_id = json::get_string(result, "job_id");
  // Only "queued" together with a UUID as job id confirms that the record was taken. A success
  // status with anything else stays uncertain.
  if (!queued || *queued != "queued" || !job_id || !core::uuid_canonical_text(*job_id))
    return std::unexpected(accounts::vault_transfer_uncertain_error());
  return result;
}

// Hands out bytes only if both length and SHA-256 match what the head declared.
// "download_unavailable" stands for a transfer that did not come about or broke off,
// "invalid_record" for an answer that contradicts or lacks its own declaration.
std::expected<std::string, ApiError> vault_download(std::string_view token,
                                                    std::string_view record_id,
                                                    std::chrono::milliseconds time_limit) {
  const ApiError unavailable = api_error(502, "download_unavailable");
  const ApiError invalid = api_error(502, "invalid_record");
  std::string base;
  auto client = transfer_client(time_limit, base);
  if (!client) return std::unexpected(client.error());
  if (base.empty() || !platform::http_header_value_safe(token)) return std::unexpected(unavailable);

  // Decided on the head: any status but 200, a malformed digest or a missing or out-of-range
  // length ends the exchange before the body.
  std::optional<std::string> digest;
  std::optional<std::uint64_t> length;
  RawRequest request;
  request.url = base + "/api/desktop/vault/records/" + std::string(record_id) + "/download/";
  request.headers = {"Authorization: Bearer " + std::string(token)};
  // Fills `digest` and `length` for the checks after the exchange. If a 200 is refused here, at
  // least one of them stays empty, which is how the refusal is recognised later.
  request.body_policy = [&](const AnswerHead& head) -> std::optional<std::size_t> {
    if (head.status != 200) return std::nullopt;
    auto header = head.header("x-quillstep-sha256");
    if (!header || !platform::http_header_value_safe(*header) || !is_hex_digest_any_case(*header))
      return std::nullopt;
    // The header may use capitals; lowered once here, it can be compared directly with the
    // computed digest.
    digest = ascii_lower(*header);
    // A body without a length of its own (chunked) has no length to check against.
    if (head.header("transfer-encoding")) return std::nullopt;
    auto declared = head.header("content-length");
    length = declared ? content_length(*declared) : std::nullopt;
    if (!length || *length < 1 || *length > kVaultRecordMaxBytes) {
      // Cleared so that a length out of range looks like a missing one later: a declared 0 ends as
      // "invalid_record".
      length.reset();
      return std::nullopt;
    }
    // With the declared length as the limit, a longer body shows up as over the limit.
    return static_cast<std::size_t>(*length);
  };
  RawOutcome answer = raw_exchange(client->handle.get(), request);
  if (!answer.head) return std::unexpected(unavailable);
  const std::uint16_t status = answer.head->status;
  if (status != 200) {
    if (status == 401) return std::unexpected(api_error(401, "unauthorized"));
    if (status == 404) return std::unexpected(api_error(404, "vault_record_not_found"));
    if (status == 429) return std::unexpected(api_error(429, "rate_limited"));
    // Statuses from 400 up keep their number, so 503 stays 503; a lower one such as 204 or 302 is
    // no error status and becomes 502.
    return std::unexpected(api_error(status >= 400 ? status : 502, "download_unavailable"));
  }
  // Has to come before the completeness test: a head refused by the policy leaves the exchange
  // unfinished and would otherwise be reported as unavailable.
  if (!digest || !length) return std::unexpected(invalid);
  // An answer that ended cleanly short of its declared length is a wrong length, not a failed
  // read.
  if (answer.short_body || answer.over_limit) return std::unexpected(invalid);
  if (!answer.complete) return std::unexpected(unavailable);
  if (answer.body.size() != *length || core::sha256_hex(answer.body) != *digest)
    return std::unexpected(invalid);
  return std::move(answer.body);
}

// Stages the bytes once, then makes up to `kVaultImportAttempts` tries: copy the state under the
// lock, search the copy without it, take the lock again, and save only if the matching runs are
// still the same.
ApiResult vault_import_record(const service::ServiceState& state, const VaultServices& services,
                              std::string_view bytes) {
  if (!state.archive) return std::unexpected(kStateUnavailable);
  std::filesystem::path folder;
  {
    auto archive = state.archive->lock();
    if (archive.poisoned()) return std::unexpected(kStateUnavailable);
    folder = archive->data_folder;
  }
  // The complete-lap check of the staging comes before any duplicate search.
  auto staged = api::import_stage_checked(bytes, kVaultImportFileName, folder);
  if (!staged) return std::unexpected(staged.error());
  // Refers into `staged`, which therefore has to live through all attempts.
  const json::value& run = staged->run();
  for (int attempt = 0; attempt < kVaultImportAttempts; ++attempt) {
    service::ArchiveState copy;
    {
      auto archive = state.archive->lock();
      if (archive.poisoned()) return std::unexpected(kStateUnavailable);
      copy = api::archive_state_snapshot(*archive, nullptr, std::nullopt);
    }
    // Both searches work on the copy, so the archive stays free for others while they run.
    auto duplicate = api::import_find_duplicate_run(copy, services.archive, run, &*staged);
    if (!duplicate) return std::unexpected(duplicate.error());
    auto first = api::vault_find_matching_runs(copy, services.archive, run);
    if (!first) return std::unexpected(first.error());
    // Declared outside the block so that the result outlives the archive lock, which must be
    // released before the engine state is locked.
    std::optional<ApiResult> saved;
    {
      auto archive = state.archive->lock();
      if (archive.poisoned()) return std::unexpected(kStateUnavailable);
      api::archive_state_merge(*archive, copy, false);
      auto second = api::vault_find_matching_runs(*archive, services.archive, run);
      if (!second) return std::unexpected(second.error());
      // If the copy had no matching run and the live archive now has one, the duplicate result may
      // be out of date. Leaving the block releases the lock, and the next attempt starts from a
      // fresh copy.
      if (*first != *second) continue;
      // `run` lies inside `staged`, which is handed to the same call, so the run goes in as a copy
      // of its own.
      const json::value run_copy = run;
      saved = api::import_save_run(*archive, services.archive, bytes, kVaultImportFileName,
                                   json::value(nullptr), &*staged, run_copy, *duplicate);
    }
    // The counter moves only after a successful save; a failed one is returned without telling the
    // clients of a change.
    if (*saved && state.telemetry) {
      // Clients that poll the live state learn that the stored runs changed (taken after the
      // archive lock: the engine state comes first in the lock order).
      auto runtime = state.telemetry->lock();
      if (!runtime.poisoned()) ++runtime->change_counter;
    }
    return std::move(*saved);
  }
  // Reached when every attempt met a changed archive; the run has not been saved, and the caller
  // may try again.
  return std::unexpected(api_error(409, "archive_changed_retry"));
}

} // namespace quill::community
