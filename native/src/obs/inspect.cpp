// The scene walk: collection, scenes and the overlay sources of one scene, groups included.
#include "obs/inspect.hpp"

#include "core/json.hpp"

namespace quill::obs {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using core::ApiError;

namespace {
// Depth 0 is the scene itself, so groups are followed through levels 1 to 8; a group at level 9
// fails the whole walk with "obs_scene_too_complex".
constexpr int kMaxGroupDepth = 8;
ApiError fail(const char* code) { return {409, code}; }
} // namespace

std::expected<std::string, ApiError> obs_scene_collection(ObsSession& session) {
  auto r = obs_request(session, "GetSceneCollectionList", object{});
  if (!r) return std::unexpected(r.error());
  auto name = json::get_string(*r, "currentSceneCollectionName");
  if (!name) return std::unexpected(fail("obs_protocol"));
  return std::string(*name);
}

// Lists the overlay sources directly in `name` and, by recursion, in its groups. They keep the
// order in which OBS gives the items, a group's contents standing where the group was. The first
// failed request ends the walk with its error, so a caller gets the full list or none.
std::expected<array, ApiError> obs_scene_items(ObsSession& session, std::string_view name,
                                               int depth) {
  if (depth > kMaxGroupDepth) return std::unexpected(fail("obs_scene_too_complex"));
  // OBS reads a group's items through a request of its own, so at any depth above 0 `name` must be
  // a group, not a scene.
  auto r = obs_request(session, depth == 0 ? "GetSceneItemList" : "GetGroupSceneItemList",
                       object{{"sceneName", name}});
  if (!r) return std::unexpected(r.error());
  const array* items = json::get_array(*r, "sceneItems");
  if (!items) return std::unexpected(fail("obs_protocol"));
  array out;
  for (const value& item : *items) {
    auto source = json::get_string(item, "sourceName");
    if (!source) continue;
    if (json::get_bool(item, "isGroup").value_or(false)) {
      auto inner = obs_scene_items(session, *source, depth + 1);
      if (!inner) return std::unexpected(inner.error());
      for (auto& v : *inner) out.push_back(std::move(v));
      continue;
    }
    if (json::get_string(item, "inputKind") != std::optional<std::string_view>("browser_source"))
      continue;
    // Each browser source costs one more request, since the item list does not carry its URL.
    auto settings = obs_request(session, "GetInputSettings", object{{"inputName", *source}});
    if (!settings) return std::unexpected(settings.error());
    const value& input = json::member_or_null(*settings, "inputSettings");
    auto url = json::get_string(input, "url");
    if (!url) continue;
    auto overlay = obs_parse_overlay_url(*url);
    if (!overlay) continue;
    object entry;
    entry["name"] = *source;
    entry["id"] = json::copy_member(item, "sceneItemId");
    // The scene or group that directly holds the item, not the scene the walk began in: scene item
    // ids count only within their own container.
    entry["container"] = name;
    entry["widget"] = overlay->widget;
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<value, ApiError> obs_scene_snapshot(ObsSession& session,
                                                  std::optional<std::string_view> preferred) {
  auto collection = obs_scene_collection(session);
  if (!collection) return std::unexpected(collection.error());
  auto list = obs_request(session, "GetSceneList", object{});
  if (!list) return std::unexpected(list.error());
  const array* scenes = json::get_array(*list, "scenes");
  if (!scenes) return std::unexpected(fail("obs_protocol"));
  array names;
  bool preferred_found = false;
  for (const value& s : *scenes) {
    auto n = json::get_string(s, "sceneName");
    if (!n) continue;
    if (preferred && *n == *preferred) preferred_found = true;
    names.emplace_back(*n);
  }
  std::string chosen;
  // A preferred scene that is not in the list falls back to the program scene. With neither,
  // `chosen` stays empty, no items are requested, and the reply has an empty scene name and no
  // sources.
  if (preferred_found)
    chosen = *preferred;
  else if (auto current = json::get_string(*list, "currentProgramSceneName"))
    chosen = *current;
  array sources;
  if (!chosen.empty()) {
    auto walked = obs_scene_items(session, chosen, 0);
    if (!walked) return std::unexpected(walked.error());
    sources = std::move(*walked);
  }
  object out;
  out["collection"] = *collection;
  out["scenes"] = std::move(names);
  out["scene"] = chosen;
  out["sources"] = std::move(sources);
  return out;
}

} // namespace quill::obs
