/*
 * Carries out one community account action: the entry point at the end picks a function by action
 * name, which calls the web service and checks the shape of its reply before using it. Login and
 * the research actions run before the saved credential is read; the others get that credential,
 * which supplies their token. The token file in the data folder is the shared state: login writes
 * it, the account view rewrites or deletes it, and logout deletes it. Progress and the vault
 * actions first require that the current profile matches the credential. Errors travel back as
 * values, with 502 for a malformed reply.
 */
#include "accounts/account_actions.hpp"

#include "accounts/account_linking.hpp"
#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/local_profiles.hpp"
#include "accounts/sign_in.hpp"
#include "api/errors.hpp"
#include "core/dispatch.hpp"
#include "core/uuid_text.hpp"

namespace quill::accounts {

namespace {

using api::ApiResult;

// 4 × 1024 × 1024. Used for the progress reply only; the account and vault calls pass
// kCommunityAnswerLimit instead.
constexpr std::size_t kProgressAnswerLimit = 4'194'304;

// The pointer converts to bool, so an empty list still counts as a list; only a missing member or
// one of another type gives false.
bool is_list(const json::value& v, std::string_view key) { return json::get_array(v, key); }

std::filesystem::path token_path(const service::ArchiveState& state) {
  return state.data_folder / kCommunityTokenFile;
}

// The result is dropped on purpose: callers have already settled what they will report, and a
// failed remote sign-out must not change it.
void best_effort_sign_out(std::string_view token) { (void)community_sign_out_call(token); }

// Asks the service who owns the saved token, then brings the local profile link and the token file
// in line with the reply. An ended session is a normal answer here, not an error.
ApiResult account(service::ArchiveState& state, const json::object& credential) {
  const std::string token(credential.at("token").as_string());
  auto answer = community_request("/api/desktop/account/", token, std::nullopt, false,
                                  kCommunityAnswerLimit);
  if (!answer) {
    ApiError mapped = community_map_missing_endpoint(std::move(answer.error()));
    // Only a 401 counts as signed out. Any other failure, such as an outage, returns here with the
    // token file untouched, so the user stays signed in.
    if (mapped.status != 401) return std::unexpected(mapped);
    if (auto deleted = credential_delete(token_path(state)); !deleted)
      return std::unexpected(deleted.error());
    json::object out;
    out["authenticated"] = false;
    return out;
  }
  const json::value account = json::copy_member(json::value(std::move(*answer)), "account");
  if (!json::get_string(account, "username"))
    return std::unexpected(api_error(502, "invalid_community_response"));
  if (auto linked = local_profiles_community_reply(state, account, false, true); !linked)
    return std::unexpected(linked.error());
  const json::value& stored_name = credential.at("username");
  const json::value stored_member = json::copy_member(json::value(credential), "member_id");
  const json::value account_member = json::copy_member(account, "member_id");
  // The file is rewritten only when the name or member id differs from the service's. After a
  // rename from "ann" to "anna", the same token is saved again under "anna"; with no change,
  // nothing is written.
  if (stored_name != account.at("username") || stored_member != account_member) {
    auto saved = credential_save(token_path(state), token, account.at("username").as_string(),
                                 json_whole_number(account.as_object().if_contains("member_id")));
    if (!saved) return std::unexpected(saved.error());
  }
  json::object out;
  out["authenticated"] = true;
  out["account"] = account;
  return out;
}

// Order matters: the service issues a token, the local profile is linked, and only then is the
// credential saved. A refused link therefore leaves any earlier token file as it was.
ApiResult login(service::ArchiveState& state, const json::object& body) {
  auto fields = community_sign_in_fields(json::value(body));
  if (!fields) return std::unexpected(fields.error());
  json::object request;
  request["username"] = fields->username;
  request["password"] = fields->password;
  auto answer = community_request_checked("/api/desktop/login/", std::nullopt,
                                          json::write_compact(request));
  if (!answer) return std::unexpected(answer.error());
  const json::value* account = answer->if_contains("account");
  const json::value* token = answer->if_contains("token");
  if (!account || !json::get_string(*account, "username") || !token || !token->is_string())
    return std::unexpected(api_error(502, "invalid_community_response"));
  const std::string new_token(token->as_string());
  const json::value* bind = body.if_contains("bind_profile");
  // Binding needs a real boolean true. A missing bind_profile, the string "true" or the number 1
  // all count as false.
  if (auto linked = local_profiles_community_reply(
          state, *account, bind && bind->is_bool() && bind->as_bool(), false);
      !linked) {
    // The service has already opened a session, but its token will not be stored. Signing out here
    // keeps that session from staying open with nobody holding its token.
    best_effort_sign_out(new_token);
    return std::unexpected(linked.error());
  }
  auto saved = credential_save(token_path(state), new_token, account->at("username").as_string(),
                               json_whole_number(account->as_object().if_contains("member_id")));
  if (!saved) {
    best_effort_sign_out(new_token);
    return std::unexpected(saved.error());
  }
  // Only the account goes back to the caller; the token stays in the credential file.
  json::object out;
  out["account"] = *account;
  return out;
}

// The local file goes first. If it cannot be deleted, the error returns before the service is
// told, so file and session both remain. Once it is gone, logout reports ok even when the service
// cannot be reached; the token is still at hand in the loaded credential.
ApiResult logout(service::ArchiveState& state, const json::object& credential) {
  if (auto deleted = credential_delete(token_path(state)); !deleted)
    return std::unexpected(deleted.error());
  best_effort_sign_out(credential.at("token").as_string());
  json::object out;
  out["ok"] = true;
  return out;
}

// Uploads the pending batch with a profile summary, merges the service's reply into the local
// records, then reads those records again for the answer.
ApiResult progress(service::ArchiveState& state, const json::object& credential,
                   const AccountActionServices& services) {
  if (auto same = profile_require_same_account(state, credential); !same)
    return std::unexpected(same.error());
  // Calling an empty std::function throws, so unset services become an ordinary error before any
  // work starts.
  if (!services.progression_route || !services.pilot_progress_payload)
    return std::unexpected(community_unavailable_error());
  const json::object empty;
  auto snapshot = services.progression_route(state, "snapshot", empty);
  if (!snapshot) return snapshot;
  const json::value username = credential.at("username");
  auto batch = services.pilot_progress_payload(state, "pending", username, nullptr);
  if (!batch) return batch;
  if (!batch->is_object()) return std::unexpected(community_unavailable_error());
  json::object summary_request;
  summary_request["op"] = "profile_summary";
  summary_request["value"] = *snapshot;
  summary_request["anonymize"] = true;
  const auto& ops = core::op_handlers();
  if (!ops.rewards_dispatch) return std::unexpected(community_unavailable_error());
  auto summary = ops.rewards_dispatch(summary_request);
  if (!summary) return std::unexpected(community_unavailable_error());
  batch->as_object()["summary"] = std::move(*summary);
  auto answer = community_request_checked("/api/desktop/progress/",
                                          std::string_view(credential.at("token").as_string()),
                                          json::write_compact(*batch), kProgressAnswerLimit);
  if (!answer) return std::unexpected(answer.error());
  const json::value* remote = answer->if_contains("progress");
  // Every part is checked before the merge, so a reply lacking, say, only "goals" gives 502 and
  // nothing from it reaches the local records.
  if (!remote || !remote->is_object() || !is_list(*remote, "achievements") ||
      !is_list(*remote, "goals") || !is_list(*remote, "lap_credits") ||
      !is_list(*remote, "distance_credits") || !json::get_object(*remote, "presentation"))
    return std::unexpected(api_error(502, "invalid_community_response"));
  // The upload has already been accepted by this point, so an error from here on does not mean
  // that the service received nothing.
  if (!services.pilot_progress_payload(state, "merge", username, *remote))
    return std::unexpected(community_unavailable_error());
  // Snapshot and pending batch are read a second time because the merge may have changed both; the
  // earlier copies would report the state before the upload.
  auto second = services.progression_route(state, "snapshot", empty);
  if (!second) return second;
  auto second_batch = services.pilot_progress_payload(state, "pending", username, nullptr);
  if (!second_batch) return second_batch;
  json::object ledger;
  for (std::string_view key : {"profile", "achievements", "completed_goals", "sync_revision"})
    ledger[key] = json::copy_member(*second, key);
  json::object out;
  out["ledger"] = std::move(ledger);
  // Tells the caller whether entries still wait after this round. A second batch that is not an
  // object gives false.
  out["pending_more"] =
      second_batch->is_object() &&
      api::json_any_key_truthy(second_batch->as_object(),
                               {"achievements", "goals", "lap_credits", "distance_credits"});
  return out;
}

bool is_vault_action(std::string_view action) {
  return action == "vault" || action == "vault-update" || action == "vault-records" ||
         action == "vault-delete";
}

ApiError invalid_answer() { return api_error(502, "invalid_community_response"); }

// The settings answer: both switches, the four usage counts and an optional clean-up date.
bool vault_state_shape_ok(const json::value& answer) {
  const json::value* expires = json::get(answer, "expires_at");
  // has_value tests that the switch is present, not that it is on: "enabled": false passes, a
  // missing "enabled" fails.
  return json::get_bool(answer, "enabled").has_value() &&
         json::get_bool(answer, "service_enabled").has_value() &&
         api::usage_counts_are_integers(answer) &&
         (!expires || expires->is_null() || expires->is_string());
}

// `vault` (no body sent) and `vault-update` ({"enabled"}).
ApiResult vault_settings(service::ArchiveState& state, const json::object& credential,
                         const json::object& body, bool update) {
  if (auto same = profile_require_same_account(state, credential); !same)
    return std::unexpected(same.error());
  std::optional<std::string> request;
  if (update) {
    const json::value* enabled = body.if_contains("enabled");
    // Only this boolean is forwarded. A body of {"enabled": true, "x": 1} is sent as
    // {"enabled":true}, and "enabled": 1 is refused with 400 before any request.
    if (!enabled || !enabled->is_bool()) return std::unexpected(api_error(400, "invalid_request"));
    json::object sent;
    sent["enabled"] = enabled->as_bool();
    request = json::write_compact(sent);
  }
  auto answer = community_request_checked("/api/desktop/vault/",
                                          std::string_view(credential.at("token").as_string()),
                                          request, kCommunityAnswerLimit);
  if (!answer) return std::unexpected(answer.error());
  json::value out(std::move(*answer));
  if (!vault_state_shape_ok(out)) return std::unexpected(invalid_answer());
  return out;
}

ApiResult vault_records(service::ArchiveState& state, const json::object& credential) {
  if (auto same = profile_require_same_account(state, credential); !same)
    return std::unexpected(same.error());
  auto answer = community_request_checked("/api/desktop/vault/records/",
                                          std::string_view(credential.at("token").as_string()),
                                          std::nullopt, kCommunityAnswerLimit);
  if (!answer) return std::unexpected(answer.error());
  json::value out(std::move(*answer));
  // Both pointers refer into out, so out must stay unchanged while they are in use. The null tests
  // below come first because the shape checks dereference them.
  const json::array* records = json::get_array(out, "records");
  const json::array* jobs = json::get_array(out, "jobs");
  if (!records || !jobs || !api::catalog_items_shape_ok(*records) ||
      !api::research_jobs_shape_ok(*jobs))
    return std::unexpected(invalid_answer());
  return out;
}

ApiResult vault_delete(service::ArchiveState& state, const json::object& credential,
                       const json::object& body) {
  if (auto same = profile_require_same_account(state, credential); !same)
    return std::unexpected(same.error());
  const json::value* given = body.if_contains("record_id");
  // The id becomes part of the request path, so only the canonical UUID text is used, never the
  // caller's own spelling. A missing, non-string or unparsable id ends as 422 without a request.
  const std::optional<std::string> id =
      given && given->is_string() ? core::uuid_canonical_text(given->as_string()) : std::nullopt;
  if (!id) return std::unexpected(api_error(422, "invalid_record_id"));
  auto answer = community_request_checked("/api/desktop/vault/records/" + *id + "/delete/",
                                          std::string_view(credential.at("token").as_string()),
                                          std::string_view("{}"), kCommunityAnswerLimit);
  if (!answer) return std::unexpected(answer.error());
  json::value out(std::move(*answer));
  // The service must name the very record that was asked for, in canonical form. A missing
  // "deleted" yields an empty optional, which never equals a filled one, so it also gives 502.
  if (json::get_string(out, "deleted") != std::optional<std::string_view>(*id))
    return std::unexpected(invalid_answer());
  return out;
}

} // namespace

ApiResult community_account_action(service::ArchiveState& state, const std::string& action,
                                   const json::object& body,
                                   const AccountActionServices& services) {
  if (action == "login") return login(state, body);
  // Matches by prefix, so an unknown name such as "research-x" also goes to the callback, which
  // must reject it itself.
  if (action.starts_with("research")) {
    if (!services.research_action) return std::unexpected(api_error(404, "Not Found"));
    return services.research_action(state, action, body);
  }
  auto credential = credential_load(token_path(state));
  // Without a credential, logout has nothing left to do and succeeds, and the account view reports
  // signed out. Neither contacts the service.
  if (!credential) {
    json::object out;
    if (action == "logout") {
      out["ok"] = true;
      return out;
    }
    if (action == "account") {
      out["authenticated"] = false;
      return out;
    }
    // Keep this test in step with the dispatch below. An action added only there would answer 404
    // instead of 401 to a signed-out user.
    if (action == "progress" || is_vault_action(action))
      return std::unexpected(api_error(401, "unauthorized"));
    return std::unexpected(api_error(404, "Not Found"));
  }
  if (action == "account") return account(state, *credential);
  if (action == "logout") return logout(state, *credential);
  if (action == "progress") return progress(state, *credential, services);
  if (action == "vault") return vault_settings(state, *credential, body, false);
  if (action == "vault-update") return vault_settings(state, *credential, body, true);
  if (action == "vault-records") return vault_records(state, *credential);
  if (action == "vault-delete") return vault_delete(state, *credential, body);
  return std::unexpected(api_error(404, "Not Found"));
}

} // namespace quill::accounts
