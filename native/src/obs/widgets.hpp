// Placing overlay widgets into an OBS scene as browser sources ("create") and changing the URL and
// size of one placed earlier ("apply"), over one open session. The widget URL must point at the
// running overlay server with its current key; a repeated create with the same creation id finds
// the source made before instead of making a second one; afterwards OBS must report exactly the
// settings that were sent.
#pragma once

#include "core/api_error.hpp"
#include "obs/session.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace quill::obs {

// `overlay_status` is the ObsOverlayStatus of the overlay part, or null. Answers
// {source, created}.
std::expected<boost::json::value, core::ApiError>
obs_apply_widgets(ObsSession& session, std::string_view action, const boost::json::value& body,
                  const boost::json::value& overlay_status);

// The OBS source title of a widget ("Speed", "Lap times", ...).
std::string_view obs_widget_title(std::string_view widget);

} // namespace quill::obs
