/*
 * Ties a finished community sign-in to a local profile, checks that a stored credential belongs to
 * the profile it is used for, and reads the sign-in fields. The binding works on a candidate store
 * and lets local_profile_switch run its callback, which writes the credential file first and the
 * store second. Nothing in memory moves to the new profile until both are written.
 */
#include "accounts/sign_in.hpp"

#include "accounts/account_linking.hpp"
#include "accounts/credential_writers.hpp"
#include "core/strip_text.hpp"
#include "core/text_length.hpp"

namespace quill::accounts {

ApiResult community_login_bind_profile(const service::ServiceState& state,
                                       const ApiRequest& request,
                                       const ProfileSwitchServices& services,
                                       std::string_view expected_active,
                                       const CommunityAnswer& answer, const json::object& body,
                                       const std::string& token) {
  // 1. The gate, exclusively and without waiting.
  auto gate = state.profile_gate->try_lock();
  if (!gate) return std::unexpected(api_error(409, "profile_busy"));
  if (gate->poisoned()) return std::unexpected(api_error(500, "state_unavailable"));
  // 2-4. The guard, the store, and no switch made meanwhile.
  if (auto checked = check_request_profile(state, request); !checked)
    return std::unexpected(checked.error());
  auto locked = lock_store(state.local_profiles, state.data_dir);
  if (!locked) return std::unexpected(locked.error());
  LocalProfilesStore& store = ***locked;
  // The guard compares the request's header with the active profile; this compares the id copied
  // before the web call. If the sign-in began under profile A and another request switched to B
  // meanwhile, it ends here with 409.
  if (local_profiles_active_id(store) != expected_active)
    return std::unexpected(api_error(409, "local_profile_changed"));
  // 5. The candidate store.
  const json::value* account_member = answer.if_contains("account");
  const json::value account = account_member ? *account_member : json::value(nullptr);
  const json::value* bind = body.if_contains("bind_profile");
  const json::value* claim = body.if_contains("claim_profile_id");
  // Stays empty when the member is absent or not a string, so a number or null counts as no claim.
  // In the same way, only a JSON true counts for "bind_profile".
  std::optional<std::string_view> claimed;
  if (claim && claim->is_string()) claimed = claim->as_string();
  auto candidate = local_profiles_link_login(store, account, bind && bind->is_bool() && bind->as_bool(),
                                             claimed);
  if (!candidate) return std::unexpected(api_error(409, candidate.error()));
  // 6. The target.
  const std::string target = local_profiles_active_id(*candidate);
  // 10. Its folder.
  auto folder = local_profile_data_dir(*candidate, target);
  if (!folder) return std::unexpected(api_error(500, folder.error()));
  SwitchPlan plan;
  plan.target_id = target;
  plan.target_folder = *folder;
  // False when the account lands on the profile already active. The switch then skips the
  // recording check and the archive load, so such a sign-in also works while telemetry is coming
  // in.
  plan.switching = target != expected_active;
  // 12-14. The credential file, then the store; the credential is put back when the store
  // cannot be written.
  plan.persist_store = [&](service::ArchiveState&) -> ApiCheck {
    const auto path = *folder / kCommunityTokenFile;
    // Read before the save overwrites the file, since these are the contents put back if the store
    // write fails.
    auto before = credential_read_raw(path);
    if (!before) return std::unexpected(before.error());
    const json::value& username = account.as_object().at("username");
    auto saved = credential_save(path, token, username.as_string(),
                                 json_whole_number(account.as_object().if_contains("member_id")));
    if (!saved) return std::unexpected(saved.error());
    if (auto written = local_profiles_save(store, *candidate); !written) {
      // If putting the credential back fails too, that error is answered in place of the store's.
      if (auto restored = credential_restore_raw(path, *before); !restored)
        return std::unexpected(restored.error());
      return std::unexpected(api_error(500, written.error()));
    }
    return {};
  };
  // 7-15.
  if (auto done = local_profile_switch(state, store, services, plan); !done)
    return std::unexpected(done.error());
  // 16.
  json::object result;
  result["account"] = account;
  result["profile_id"] = target;
  result["profile_changed"] = plan.switching;
  return result;
}

ApiCheck profile_require_same_account(const service::ArchiveState& state,
                                      const json::object& credential) {
  if (!state.profile_store) return {};
  auto locked = lock_store(state.profile_store, state.profile_store_dir);
  if (!locked) return std::unexpected(locked.error());
  // Looks up the profile the archive state names, not the store's active one, so the credential is
  // checked against the owner of the data at hand.
  auto profile = local_profile_find(***locked, state.active_profile_id);
  if (!profile) return std::unexpected(api_error(500, profile.error()));
  const json::value* account = (*profile)->if_contains("account");
  std::optional<std::uint64_t> owner;
  if (account && account->is_object())
    owner = json_whole_number(account->as_object().if_contains("member_id"));
  auto given = json_whole_number(credential.if_contains("member_id"));
  // Two absent ids do not count as a match. Owner 7 with credential 7 passes, as does 0 with 0;
  // owner 7 with 8, or with no id, gets 401.
  if (!owner || !given || *owner != *given)
    return std::unexpected(api_error(401, "profile_reauthentication_required"));
  return {};
}

std::expected<SignInCredentials, ApiError> community_sign_in_fields(const json::value& body) {
  auto username = json::get_string(body, "username");
  auto password = json::get_string(body, "password");
  if (!username || !password) return std::unexpected(api_error(400, "invalid_request"));
  const std::string_view trimmed = core::trim_unicode_white_space(*username);
  // Counts characters, not bytes: "Гость" is 5, though it takes 10 bytes in UTF-8. A name of white
  // space alone is trimmed to 0 and refused, while a password of two spaces counts as 2 and
  // passes.
  const std::size_t name_chars = core::scalar_count(trimmed);
  const std::size_t password_chars = core::scalar_count(*password);
  if (name_chars < 1 || name_chars > 254 || password_chars < 1 || password_chars > 256)
    return std::unexpected(api_error(400, "invalid_request"));
  // Copies both texts, because the trimmed name is only a view into the request body.
  return SignInCredentials{std::string(trimmed), std::string(*password)};
}

} // namespace quill::accounts
