// The community research actions: the front end reads and changes the driver's research state
// ("research", "research-update", "research-erase", "research-invitation",
// "research-invitation-import", "research-availability"). A driver without an account takes part
// as a research guest under a credential the desktop makes for it (`research-guest.dpapi`); once
// the profile also holds an account credential, the next action claims the guest's research for
// the account and moves its local jobs. Every research state the service answers becomes the
// owner's local policy, and the answer carries the owner's local job counts as `local_queue`.
#pragma once

#include "api/handlers.hpp"
#include "core/json.hpp"
#include "service/state.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::community {

inline constexpr std::string_view kResearchGuestFile = "research-guest.dpapi";
// Research guest tokens: this prefix, then the 32 hexadecimal digits of two random UUIDs.
inline constexpr std::string_view kResearchGuestTokenPrefix = "qs_";

// A new guest token (67 characters). Fails only when the random generator does.
std::expected<std::string, std::string> research_guest_token();

// `given` when there is one, else the guest credential of `folder`.
std::optional<json::object> research_guest_credential_load(std::optional<json::object> given,
                                                           const std::filesystem::path& folder);

// Blocking; every request is one exchange of the community client (20 s at most).
api::ApiResult community_research_action(service::ArchiveState& state, const std::string& action,
                                         const json::object& body);

} // namespace quill::community
