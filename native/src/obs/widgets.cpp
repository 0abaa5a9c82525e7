/*
 * Creates a browser source for an overlay widget in an OBS scene, or updates one that is already
 * there. obs_apply_widgets first checks the request against the overlay server's status without
 * contacting OBS, then confirms the scene collection and lists the scene's sources. From there it
 * either creates or changes a source, and reads the settings back from OBS through verify. An
 * instance id in the URL fragment ties a source to the request that created it. The collection is
 * checked once more right before each change, since the user can switch it between requests.
 */
#include "obs/widgets.hpp"

#include "core/json.hpp"
#include "obs/inspect.hpp"

namespace quill::obs {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using core::ApiError;

namespace {


// Takes whole numbers from 1 to 8192, both ends included: 0 and 8193 are refused. Doubles and
// booleans are turned away before the conversion, so 800.0 fails although it is whole.
std::optional<std::int64_t> size_in_range(const value& body, std::string_view key) {
  const value* v = json::get(body, key);
  if (!v || v->is_double() || v->is_bool()) return std::nullopt;
  auto n = json::as_int(*v);
  if (!n || *n < 1 || *n > 8192) return std::nullopt;
  return n;
}

// The result points into `list`, which must outlive it.
const value* find_by_name(const array& list, std::string_view name) {
  for (const value& s : list)
    if (json::get_string(s, "name") == std::optional<std::string_view>(name)) return &s;
  return nullptr;
}
// Refuses temporary arrays at compile time, since the returned pointer would dangle.
const value* find_by_name(const array&&, std::string_view name) = delete;

// All four values must match. The widget comes from the new URL, not from a field of the body, so
// an apply cannot turn a speed source into a fuel one.
const value* find_source(const array& list, const value& body, std::string_view widget) {
  for (const value& s : list) {
    if (json::member_or_null(s, "id") == json::member_or_null(body, "id") &&
        json::member_or_null(s, "container") == json::member_or_null(body, "container") &&
        json::member_or_null(s, "name") == json::member_or_null(body, "name") &&
        json::get_string(s, "widget") == std::optional<std::string_view>(widget))
      return &s;
  }
  return nullptr;
}
const value* find_source(const array&&, const value& body, std::string_view widget) = delete;

// Fails when OBS has moved to another collection, where the same scene or source name could mean
// something else.
std::expected<void, ApiError> same_collection(ObsSession& session, const std::string& expected) {
  auto current = obs_scene_collection(session);
  if (!current) return std::unexpected(current.error());
  if (*current != expected) return std::unexpected(obs_error("obs_collection_changed"));
  return {};
}

// Reads the input back and compares URL, width and height with what was sent. A difference gives
// obs_update_uncertain: OBS accepted the request, but its settings are not the ones asked for.
std::expected<void, ApiError> verify(ObsSession& session, std::string_view name,
                                     const std::string& url, const value& width,
                                     const value& height) {
  auto r = obs_request(session, "GetInputSettings", object{{"inputName", name}});
  if (!r) return std::unexpected(r.error());
  const value& settings = json::member_or_null(*r, "inputSettings");
  if (json::get_string(settings, "url") != std::optional<std::string_view>(url) ||
      json::member_or_null(settings, "width") != width ||
      json::member_or_null(settings, "height") != height)
    return std::unexpected(obs_error("obs_update_uncertain"));
  return {};
}

// Adds the id at the end of the fragment: "key=abc" with instance "1234" becomes
// "key=abc&instance=1234". The URL is taken by value, so the caller's copy stays unchanged.
WebUrl with_instance(WebUrl url, std::string_view instance) {
  url.fragment = url.fragment.value_or("") + "&instance=" + std::string(instance);
  return url;
}

} // namespace

std::string_view obs_widget_title(std::string_view widget) {
  static const std::pair<std::string_view, std::string_view> kTitles[] = {
      {"speed", "Speed"},          {"pedals", "Pedals"},
      {"steering", "Steering"},    {"timing", "Lap times"},
      {"fuel", "Fuel"},            {"tyres", "Tyre temperatures"},
      {"inputs", "Pedals + wheel"}, {"delta", "Delta"},
      {"forecast", "Fuel forecast"}, {"speedometer", "Speedometer"},
      {"tachometer", "Tachometer"}, {"pedals_split", "Split pedals"}};
  for (const auto& [id, title] : kTitles)
    if (id == widget) return title;
  // An id without a title is returned as it came, so the view then points into the caller's text
  // and lives only as long as that does.
  return widget;
}

// Any action other than "create" takes the apply path at the end. The checks that need no answer
// from OBS mostly come first, so a bad URL or size is refused before a request is sent.
std::expected<value, ApiError> obs_apply_widgets(ObsSession& session, std::string_view action,
                                                 const value& body, const value& overlay_status) {
  // 1. The overlay server must run, with a usable URL.
  const value* active = json::get(overlay_status, "active");
  auto overlay_text = json::get_string(overlay_status, "url");
  if (!active || !active->is_bool() || !active->get_bool() || !overlay_text)
    return std::unexpected(obs_error("obs_overlay_disabled"));
  auto overlay_url = web_url_parse(*overlay_text);
  if (!overlay_url) return std::unexpected(obs_error("obs_overlay_disabled"));

  // 2-6. The widget URL must be a widget page of that server with its key, and not a demo.
  auto body_text = json::get_string(body, "url");
  // The length is checked before parsing, so an oversized text never reaches the parser.
  if (!body_text || body_text->size() > 4095) return std::unexpected(obs_error("obs_invalid_request"));
  auto parsed = obs_parse_overlay_url(*body_text);
  if (!parsed) return std::unexpected(obs_error("obs_invalid_request"));
  const std::string widget = parsed->widget;
  auto body_pairs = form_pairs(parsed->url.fragment.value_or(""));
  auto overlay_pairs = overlay_url->fragment ? form_pairs(*overlay_url->fragment)
                                             : std::map<std::string, std::string>{};
  if (parsed->url.effective_port() != overlay_url->effective_port())
    return std::unexpected(obs_error("obs_invalid_request"));
  auto bk = body_pairs.find("key");
  auto ok = overlay_pairs.find("key");
  // Either neither URL has a key or both have the same one. A key on one side only is refused.
  bool keys_agree = (bk == body_pairs.end() && ok == overlay_pairs.end()) ||
                    (bk != body_pairs.end() && ok != overlay_pairs.end() && bk->second == ok->second);
  if (!keys_agree) return std::unexpected(obs_error("obs_invalid_request"));
  // Only the value "1" marks a demo page; demo=0 passes.
  if (auto demo = body_pairs.find("demo"); demo != body_pairs.end() && demo->second == "1")
    return std::unexpected(obs_error("obs_invalid_request"));

  // 7. Sizes.
  auto width = size_in_range(body, "width");
  if (!width) return std::unexpected(obs_error("obs_invalid_request"));
  auto height = size_in_range(body, "height");
  if (!height) return std::unexpected(obs_error("obs_invalid_request"));
  // The original JSON values are kept so that the same values go to OBS and into the comparison in
  // verify. Both members exist, since size_in_range has accepted them.
  const value width_v = *json::get(body, "width");
  const value height_v = *json::get(body, "height");

  // 8-10. Collection, scene and its overlay sources.
  std::string collection(json::get_string(body, "collection").value_or(""));
  if (auto same = same_collection(session, collection); !same) return std::unexpected(same.error());
  auto scene = json::get_string(body, "scene");
  if (!scene || scene->empty() || scene->size() > 1024)
    return std::unexpected(obs_error("obs_invalid_request"));
  auto list = obs_scene_items(session, *scene, 0);
  if (!list) return std::unexpected(list.error());

  if (action == "create") {
    auto instance = obs_instance_or_none(json::get_string(body, "creation_id").value_or(""));
    if (!instance) return std::unexpected(obs_error("obs_invalid_request"));
    // The name depends only on the widget and the creation id, so a repeated create arrives at the
    // same name. The escaped bytes are a middle dot in UTF-8: widget "speed" with an id starting
    // "1a2b3c4d" gives "QuillStep · Speed · 1a2b3c4d".
    std::string name = "QuillStep \xC2\xB7 " + std::string(obs_widget_title(widget)) + " \xC2\xB7 " +
                       instance->substr(0, 8);
    std::string final_url = with_instance(parsed->url, *instance).serialize();

    // The name carries just eight characters of the id, so a match is confirmed by the full
    // instance in the source's URL. If it agrees, the source is answered as it is, with no change
    // to its URL or size; otherwise the name belongs to something else.
    if (const value* existing = find_by_name(*list, name)) {
      auto r = obs_request(session, "GetInputSettings", object{{"inputName", name}});
      if (!r) return std::unexpected(r.error());
      auto url = json::get_string(json::member_or_null(*r, "inputSettings"), "url");
      auto found = url ? obs_parse_overlay_url(*url) : std::nullopt;
      if (found) {
        auto pairs = form_pairs(found->url.fragment.value_or(""));
        if (auto it = pairs.find("instance"); it != pairs.end() && it->second == *instance)
          return object{{"source", *existing}, {"created", false}};
      }
      return std::unexpected(obs_error("obs_name_conflict"));
    }
    if (auto same = same_collection(session, collection); !same) return std::unexpected(same.error());
    object settings;
    settings["url"] = final_url;
    settings["width"] = width_v;
    settings["height"] = height_v;
    // Sent only on create. The apply path leaves the frame rate out, so a value changed later in
    // OBS is kept.
    settings["fps"] = 30;
    settings["fps_custom"] = true;
    object data;
    data["sceneName"] = *scene;
    data["inputName"] = name;
    data["inputKind"] = "browser_source";
    data["inputSettings"] = std::move(settings);
    data["sceneItemEnabled"] = true;
    // A name in use outside the listed sources is refused by OBS itself, and obs_request turns
    // that into obs_name_conflict.
    auto created = obs_request(session, "CreateInput", data);
    if (!created) return std::unexpected(created.error());
    // Carries the same four members that find_source compares, so a client can send them back in a
    // later apply.
    object source;
    source["name"] = name;
    source["id"] = json::copy_member(*created, "sceneItemId");
    source["container"] = *scene;
    source["widget"] = widget;
    // A failure here does not remove the new input. A repeated create with the same id looks for
    // it by name.
    if (auto checked = verify(session, name, final_url, width_v, height_v); !checked)
      return std::unexpected(checked.error());
    return object{{"source", std::move(source)}, {"created", true}};
  }

  // apply
  const value* found = find_source(*list, body, widget);
  if (!found) return std::unexpected(obs_error("obs_source_missing"));
  value source = *found;
  std::string name(json::get_string(source, "name").value_or(""));
  auto current = obs_request(session, "GetInputSettings", object{{"inputName", name}});
  if (!current) return std::unexpected(current.error());
  // The name may by now belong to an input of another kind, which must not receive browser
  // settings.
  if (json::get_string(*current, "inputKind") != std::optional<std::string_view>("browser_source"))
    return std::unexpected(obs_error("obs_source_missing"));
  WebUrl final_parsed = parsed->url;
  auto old_url = json::get_string(json::member_or_null(*current, "inputSettings"), "url");
  // Carries the instance of the old URL over to the new one, so that a repeated create with the
  // original id still recognises the source. When the old URL cannot be parsed or has no valid
  // instance, the new URL is used as it came.
  if (auto old = old_url ? obs_parse_overlay_url(*old_url) : std::nullopt) {
    auto pairs = form_pairs(old->url.fragment.value_or(""));
    if (auto it = pairs.find("instance"); it != pairs.end() && obs_instance_or_none(it->second))
      final_parsed = with_instance(parsed->url, it->second);
  }
  std::string final_url = final_parsed.serialize();
  if (auto same = same_collection(session, collection); !same) return std::unexpected(same.error());
  object settings;
  settings["url"] = final_url;
  settings["width"] = width_v;
  settings["height"] = height_v;
  object data;
  data["inputName"] = name;
  data["inputSettings"] = std::move(settings);
  // Tells OBS to merge these settings into the existing ones; without it the input's other
  // settings would go back to their defaults.
  data["overlay"] = true;
  if (auto set = obs_request(session, "SetInputSettings", data); !set)
    return std::unexpected(set.error());
  if (auto checked = verify(session, name, final_url, width_v, height_v); !checked)
    return std::unexpected(checked.error());
  return object{{"source", std::move(source)}, {"created", false}};
}

} // namespace quill::obs
