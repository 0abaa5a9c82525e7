// Binding a community sign-in to a local profile: the exclusive half of the sign-in, which links
// the account, switches the profile when needed and writes the credential file and the store,
// undoing the credential when the store cannot be written; and the same-account check of every
// action that acts with a stored credential.
#pragma once

#include "accounts/community_client.hpp"
#include "accounts/profile_routes.hpp"

#include <string>
#include <string_view>

namespace quill::accounts {

// The exclusive half of a sign-in. `expected_active` is the active profile id copied before the
// web service was called; a store that moved on meanwhile answers 409 "local_profile_changed".
// Answers {"account", "profile_id", "profile_changed"}.
ApiResult community_login_bind_profile(const service::ServiceState& state,
                                       const ApiRequest& request,
                                       const ProfileSwitchServices& services,
                                       std::string_view expected_active,
                                       const CommunityAnswer& answer, const json::object& body,
                                       const std::string& token);

// Passes without an owner; otherwise the owner profile's account `member_id` and the object's
// `member_id` must be equal whole numbers of 0 or more: else 401
// "profile_reauthentication_required" (500 with the store's code when the profile is missing,
// 500 "state_unavailable" when the store is poisoned).
ApiCheck profile_require_same_account(const service::ArchiveState& state,
                                      const json::object& credential);

// The sign-in request's user name (trimmed of Unicode white space, 1 to 254 characters) and
// password (1 to 256 characters, as given); 400 "invalid_request" otherwise.
struct SignInCredentials {
  std::string username;
  std::string password;
};
std::expected<SignInCredentials, ApiError> community_sign_in_fields(const json::value& body);

} // namespace quill::accounts
