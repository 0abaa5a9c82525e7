// The local API's /api/obs route as a plain function: method and body in, status and JSON out.
#include "obs/overlay.hpp"

#include "core/json.hpp"

namespace quill::obs {

namespace {
RouteAnswer failure(const ApiError& e) { return {e.status, boost::json::object{{"detail", e.code}}}; }
} // namespace

RouteAnswer obs_overlay_route(const OverlayHandle& state, std::string_view method,
                              std::string_view body) {
  if (!state) return failure({503, "obs_unavailable"});
  if (method == "GET") return {200, obs_overlay_settings_reply(*state)};
  if (method != "POST") return failure({405, "method_not_allowed"});
  auto parsed = json::parse(body);
  if (!parsed) return failure({422, "invalid_json"});
  auto r = obs_overlay_update(state, *parsed);
  if (!r) return failure(r.error());
  return {200, std::move(*r)};
}

} // namespace quill::obs
