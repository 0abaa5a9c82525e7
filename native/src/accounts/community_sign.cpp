#include "accounts/community_sign.hpp"

#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/sign_in.hpp"

namespace quill::accounts {

using service::ArchiveState;

namespace {

struct SignOutOutcome {
  ApiResult answer;
  std::optional<std::string> token; // the session to end once every lock is released
};

SignOutOutcome sign_out_locked(const ServiceState& state, const ApiRequest& request,
                               const ProfileSwitchServices& services) {
  // 1. The gate, exclusively and without waiting.
  auto gate = state.profile_gate->try_lock();
  if (!gate) return {std::unexpected(api_error(409, "profile_busy")), std::nullopt};
  if (gate->poisoned()) return {std::unexpected(api_error(500, "state_unavailable")), std::nullopt};
  // 2. The guard.
  if (auto checked = check_request_profile(state, request); !checked)
    return {std::unexpected(checked.error()), std::nullopt};
  // 3. The store and the signed-out candidate.
  auto locked = lock_store(state.local_profiles, state.data_dir);
  if (!locked) return {std::unexpected(locked.error()), std::nullopt};
  LocalProfilesStore& store = ***locked;
  auto candidate = local_profiles_after_logout(store);
  if (!candidate) return {std::unexpected(api_error(500, candidate.error())), std::nullopt};
  // 4. The guest was active already.
  const std::string guest = local_profiles_active_id(*candidate);
  if (guest == local_profiles_active_id(store)) {
    json::object ok;
    ok["ok"] = true;
    return {ok, std::nullopt};
  }
  // 7. The guest's folder.
  auto folder = local_profile_data_dir(*candidate, guest);
  if (!folder) return {std::unexpected(api_error(500, folder.error())), std::nullopt};
  std::optional<std::string> token;
  SwitchPlan plan;
  plan.target_id = guest;
  plan.target_folder = *folder;
  // 9-12. The signed-out profile's credential goes, then the store is written; the credential is
  // put back when the store cannot be.
  plan.persist_store = [&](ArchiveState& current) -> ApiCheck {
    const auto path = current.data_folder / kCommunityTokenFile;
    auto before = credential_read_raw(path);
    if (!before) return std::unexpected(before.error());
    token = credential_token_text(credential_load(path));
    if (auto deleted = credential_delete(path); !deleted) return std::unexpected(deleted.error());
    if (auto written = local_profiles_save(store, *candidate); !written) {
      token.reset();
      if (auto restored = credential_restore_raw(path, *before); !restored)
        return std::unexpected(restored.error());
      return std::unexpected(api_error(500, written.error()));
    }
    return {};
  };
  if (auto done = local_profile_switch(state, store, services, plan); !done)
    return {std::unexpected(done.error()), std::nullopt};
  json::object answer;
  answer["ok"] = true;
  answer["profile_id"] = guest;
  answer["profile_changed"] = true;
  return {answer, token};
}

} // namespace

ApiResult community_sign_in_route(const ServiceState& state, const ApiRequest& request,
                                  const ProfileSwitchServices& services) {
  // 1-3. The body.
  auto body = json::parse(request.body);
  if (!body) return std::unexpected(api_error(422, "invalid_json"));
  auto fields = community_sign_in_fields(*body);
  if (!fields) return std::unexpected(fields.error());
  std::string expected_active;
  CommunityAnswer answer;
  {
    // 4-5. The shared gate and the guard.
    auto gate = state.profile_gate->read();
    if (gate.poisoned()) return std::unexpected(api_error(500, "state_unavailable"));
    if (auto checked = check_request_profile(state, request); !checked)
      return std::unexpected(checked.error());
    // 6. The active profile as it stands before the web service is asked.
    {
      auto locked = lock_store(state.local_profiles, state.data_dir);
      if (!locked) return std::unexpected(locked.error());
      expected_active = local_profiles_active_id(***locked);
    }
    // 7-9. The sign-in call under the community client only.
    auto client = state.community_client->lock();
    if (client.poisoned()) return std::unexpected(api_error(500, "state_unavailable"));
    json::object login;
    login["username"] = fields->username;
    login["password"] = fields->password;
    const std::string text = json::write_compact(login);
    auto called = community_request_checked("/api/desktop/login/", std::nullopt, text);
    if (!called) return std::unexpected(called.error());
    answer = std::move(*called);
  }
  // 10. The token.
  const json::value* token_member = answer.if_contains("token");
  std::optional<std::string_view> token_text;
  if (token_member && token_member->is_string()) token_text = token_member->as_string();
  auto token = token_text_in_range(token_text);
  if (!token) return std::unexpected(api_error(502, "invalid_community_response"));
  // 11-12. The binding; a failed one ends the new session again.
  const json::object empty;
  const json::object& request_object = body->is_object() ? body->as_object() : empty;
  auto bound = community_login_bind_profile(state, request, services, expected_active, answer,
                                            request_object, *token);
  if (!bound) (void)community_sign_out_call(*token);
  return bound;
}

ApiResult community_sign_out_route(const ServiceState& state, const ApiRequest& request,
                                   const ProfileSwitchServices& services) {
  SignOutOutcome outcome = sign_out_locked(state, request, services);
  // 15. Every lock is released: the old session is ended at the web service.
  if (outcome.token) (void)community_sign_out_call(*outcome.token);
  return std::move(outcome.answer);
}

} // namespace quill::accounts
