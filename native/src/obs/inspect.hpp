// Reading OBS Studio's picture of the overlay: the current scene collection, the scenes, and the
// overlay widget sources (browser sources whose URL is one of QuillStep's widget pages) in the
// chosen scene and the groups inside it. Also the URL rules of the WHATWG URL Standard that
// recognising and composing widget URLs needs. Nothing here changes OBS.
#pragma once

#include "core/api_error.hpp"
#include "obs/session.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::obs {

// A URL parsed and normalised as the WHATWG URL Standard does for the special schemes (http,
// https, ws, wss, ftp): scheme and host lower-cased, IPv4 forms such as 127.1 or 0x7f.0.0.1
// written as dotted quads, the scheme's default port dropped, dot segments resolved, "\" read as
// "/", and the characters each part may not hold percent-encoded. Other schemes are not parsed.
struct WebUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised, beginning "/"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The port the URL reaches: the explicit one or the scheme's default.
  std::optional<std::uint16_t> effective_port() const;
  std::string serialize() const;
};

std::optional<WebUrl> web_url_parse(std::string_view text);

// application/x-www-form-urlencoded pairs ("+" as space, percent-decoding); the last value of a
// repeated name wins.
std::map<std::string, std::string> form_pairs(std::string_view text);

extern const std::vector<std::string_view> kWidgetIds;

struct OverlayUrl {
  std::string widget;
  WebUrl url;
};
// The widget id of an overlay widget page URL (http, host 127.0.0.1, path /overlay, no user, no
// query, a fragment naming one of the twelve widgets), with the parsed URL; none otherwise.
std::optional<OverlayUrl> obs_parse_overlay_url(std::string_view text);

// The canonical text (36 characters, lower case, hyphens) of a UUID written hyphenated, as 32
// hexadecimal digits, braced or as a "urn:uuid:" name; none for anything else.
std::optional<std::string> obs_instance_or_none(std::string_view text);

std::expected<std::string, core::ApiError> obs_scene_collection(ObsSession& session);
std::expected<boost::json::value, core::ApiError>
obs_scene_snapshot(ObsSession& session, std::optional<std::string_view> preferred_scene);
std::expected<boost::json::array, core::ApiError> obs_scene_items(ObsSession& session,
                                                                  std::string_view name, int depth);

} // namespace quill::obs
