// POST /api/community/publish: one run document published in the community catalog, with the
// user's explicit consent and the stored sign-in of the active profile. The document is passed on
// unchanged; the web service judges it.
#pragma once

#include "api/handlers.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::accounts {

using api::ApiRequest;
using api::ApiResult;
using service::ArchiveState;

ApiResult community_publish_route(ArchiveState& state, const ApiRequest& request);

// application/x-www-form-urlencoded text of the pairs, in their order: unreserved characters as
// they are, the blank as "+", every other byte as %XX (upper-case hexadecimal).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace quill::accounts
