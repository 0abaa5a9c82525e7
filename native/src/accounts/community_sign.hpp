// POST /api/community/login and /api/community/logout while the service has a local profile
// store. The sign-in asks the web service for a session without holding anything but the shared
// gate and the community client, then binds the session to a profile in an exclusive step; the
// sign-out switches to the guest profile, removes the stored session and only then, with every
// lock released, ends the session at the web service.
#pragma once

#include "accounts/profile_routes.hpp"

namespace quill::accounts {

using service::ServiceState;

ApiResult community_sign_in_route(const ServiceState& state, const ApiRequest& request,
                                  const ProfileSwitchServices& services);
ApiResult community_sign_out_route(const ServiceState& state, const ApiRequest& request,
                                   const ProfileSwitchServices& services);

} // namespace quill::accounts
