// Which local profile carries a community account: the profile that receives the account at
// sign-in, whether the account the service reports may be attached to the profile that owns the
// service's archive, and that profile's ledger identity (the owner key of its progress).
#pragma once

#include "accounts/local_profiles.hpp"
#include "core/api_error.hpp"
#include "service/state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quill::accounts {

// The candidate document of a sign-in: the account sits on the right profile and that profile is
// active. Writes nothing; the caller holds the store. Errors: "invalid_community_response",
// "profile_not_found", "profile_link_confirmation_required", "account_has_local_profile", or the
// random generator's text.
std::expected<LocalProfilesStore, std::string>
local_profiles_link_login(const LocalProfilesStore& store, const json::value& account,
                          bool bind_profile, std::optional<std::string_view> claimed_profile_id);

// Attaches the account to the profile that owns `owner` and writes the store when that changes
// it. Takes the store's mutex itself.
std::expected<void, std::string> local_profile_link_account(const service::ArchiveState& owner,
                                                            const json::value& account,
                                                            bool link_confirmation, bool refresh);

// The account actions' form: succeeds without an owner; "invalid_community_response" as 502,
// every other refusal as 409.
std::expected<void, core::ApiError>
local_profiles_community_reply(const service::ArchiveState& state, const json::value& account,
                               bool link_confirmation, bool refresh);

// The owner profile's `ledger_identity` (null when the member is missing, or when the state has
// no owner). Errors:
// "state_unavailable", "profile_not_found".
std::expected<json::value, std::string>
local_profile_ledger_identity(const service::ArchiveState& owner);

} // namespace quill::accounts
