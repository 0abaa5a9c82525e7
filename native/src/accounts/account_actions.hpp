// The community account actions under /api/community/: account view, sign-in and sign-out of a
// service without local profiles, the progress upload and the vault's settings, record list and
// record deletion. They run on an archive working copy while the dispatcher holds the community
// client, never under the archive lock, so a slow web service does not hold up the telemetry.
#pragma once

#include "api/handlers.hpp"
#include "service/state.hpp"

#include <functional>
#include <string>

namespace quill::accounts {

// What the progress action needs of the progression routes.
struct AccountActionServices {
  // `progression_route` with the action "snapshot".
  std::function<api::ApiResult(service::ArchiveState&, const std::string& action,
                               const json::object& body)>
      progression_route;
  // `pilot_progress_payload`: "pending" (remote null) or "merge", for the user name.
  std::function<api::ApiResult(service::ArchiveState&, const std::string& action,
                               const json::value& username, const json::value& remote)>
      pilot_progress_payload;
  // The research actions ("research", "research-update", ...), which keep their own credentials.
  std::function<api::ApiResult(service::ArchiveState&, const std::string& action,
                               const json::object& body)>
      research_action;
};

api::ApiResult community_account_action(service::ArchiveState& state, const std::string& action,
                                        const json::object& body,
                                        const AccountActionServices& services);

} // namespace quill::accounts
