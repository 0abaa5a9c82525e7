/*
 * Builds error answers as a status paired with a code text, reads loosely typed flags and members,
 * and checks the shape of JSON answers. The error constructors all go through one helper and
 * differ in status, code and whether a caller's text becomes the code. The shape checks rest on
 * small tests that take a possibly null member pointer, so an absent member fails like one of the
 * wrong type. Nothing here keeps state, so calls may come in whatever order.
 */
#include "api/errors.hpp"

#include "core/uuid_text.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cstdint>

namespace quill::api {

namespace {
ApiError error(std::uint16_t status, std::string code) { return ApiError{status, std::move(code)}; }

// The JSON library keeps signed and unsigned integers as separate kinds, so both are tested. A
// number held as a double fails even when whole, such as 5.0.
bool non_negative_integer(const json::value* v) {
  if (!v) return false;
  if (v->is_uint64()) return true;
  return v->is_int64() && v->get_int64() >= 0;
}

std::optional<std::int64_t> integer_of(const json::value* v) {
  if (!v) return std::nullopt;
  return json::as_int(*v);
}

// An empty string passes: the kind is tested, not the content.
bool has_text(const json::value& entry, std::string_view key) {
  const json::value* v = json::get(entry, key);
  return v && v->is_string();
}
} // namespace

ApiError invalid_json_error(std::string_view) { return error(422, "invalid_json"); }
ApiError object_required_error() { return error(422, "object_required"); }
ApiError not_found_error() { return error(404, "Not Found"); }
ApiError invalid_lap_number_error() { return error(422, "invalid_lap_number"); }
ApiError invalid_page_error() { return error(422, "invalid_page"); }
ApiError invalid_query_error() { return error(400, "invalid_query"); }
ApiError invalid_publication_id_error() { return error(422, "invalid_publication_id"); }
// Here the parser's text itself becomes the code, copied because the error outlives the view.
ApiError invalid_recording_preferences_error(std::string_view parser_text) {
  return error(422, std::string(parser_text));
}
ApiError catalog_unavailable_error(std::string_view) { return error(502, "catalog_unavailable"); }
ApiError community_unavailable_error(std::string_view) {
  return error(502, "community_unavailable");
}
ApiError state_unavailable_error() { return error(500, "state_unavailable"); }
ApiError export_read_failed_error(std::string_view) { return error(500, "export_read_failed"); }
ApiError recording_preferences_save_failed_error(std::string_view) {
  return error(500, "recording_preferences_save_failed");
}
ApiError method_not_allowed_error() { return error(405, "method_not_allowed"); }
ApiError internal_text_error(std::string text) { return error(500, std::move(text)); }

bool text_is_true(std::string_view text) { return text == "1" || text == "true"; }
bool text_is_false(std::string_view text) { return text == "0" || text == "false"; }
// Not the same as text_is_true: "yes", "False" and an empty text pass here but are not true there.
bool text_is_not_false(std::string_view text) { return !text_is_false(text); }

bool is_json_media_type(std::string_view text) {
  constexpr std::string_view kType = "application/json";
  // The length test must come first, since std::equal is given no end for kType and would read
  // past it on a longer text. It also turns away "application/json; charset=utf-8".
  return text.size() == kType.size() &&
         std::equal(text.begin(), text.end(), kType.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
         });
}

bool json_any_key_truthy(const json::object& object,
                         std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
    return sessions::json_truthy(object.if_contains(n));
  });
}

// The result points into `object`, so it holds only while that object lives and the member stays
// in place.
const json::value* json_first_truthy(const json::object& object,
                                     std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (const json::value* v = object.if_contains(n); sessions::json_truthy(v)) return v;
  return nullptr;
}

json::value json_first_truthy_member(const json::object& object,
                                     std::initializer_list<std::string_view> names,
                                     const json::value& fallback) {
  const json::value* v = json_first_truthy(object, names);
  // The fallback is returned as given, without a truth test of its own.
  return v ? *v : fallback;
}

bool usage_counts_are_integers(const json::value& answer) {
  const json::value* usage = json::get(answer, "usage");
  if (!usage || !usage->is_object()) return false;
  for (std::string_view key : {"bytes", "quota_bytes", "recent", "recent_limit"})
    if (!non_negative_integer(json::get(*usage, key))) return false;
  return true;
}

// One bad entry rejects the whole list, while an empty list passes. Both size limits are
// inclusive: 83886080 bytes passes, 83886081 does not.
bool catalog_items_shape_ok(const json::array& items) {
  if (items.size() > 10) return false;
  constexpr std::int64_t kMaxSize = 80LL * 1024 * 1024;
  return std::all_of(items.begin(), items.end(), [](const json::value& item) {
    auto id = json::get_string(item, "id");
    // The canonical form is used as a test alone; the entry keeps its id as it came.
    if (!id || !core::uuid_canonical_text(*id)) return false;
    for (std::string_view key : {"title", "track_name", "car_name", "created_at"})
      if (!has_text(item, key)) return false;
    if (!non_negative_integer(json::get(item, "lap_count"))) return false;
    auto size = integer_of(json::get(item, "size_bytes"));
    return size && *size >= 1 && *size <= kMaxSize;
  });
}

// An empty list passes, and so does a job whose "error" is an empty string, but a null "error"
// fails.
bool research_jobs_shape_ok(const json::array& jobs) {
  if (jobs.size() > 5) return false;
  return std::all_of(jobs.begin(), jobs.end(), [](const json::value& job) {
    return has_text(job, "id") && has_text(job, "status") && has_text(job, "error");
  });
}

} // namespace quill::api
