// The fixed error answers that several routes share, the exact truth tests of query flags, the
// JSON media-type test and the checks of community answers before they reach the front end.
// Pure functions; none fails.
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace quill::api {

using core::ApiError;

// The constructors that replace a failure take its text and drop it: what the client sees is
// the fixed code.
ApiError invalid_json_error(std::string_view dropped = {});
ApiError object_required_error();
ApiError not_found_error(); // 404 "Not Found", the answer of a path no table knows
ApiError invalid_lap_number_error();
ApiError invalid_page_error();
ApiError invalid_publication_id_error();
ApiError invalid_recording_preferences_error(std::string_view parser_text);
ApiError catalog_unavailable_error(std::string_view dropped = {});
ApiError community_unavailable_error(std::string_view dropped = {});
ApiError state_unavailable_error();
ApiError export_read_failed_error(std::string_view dropped = {});
ApiError recording_preferences_save_failed_error(std::string_view dropped = {});
ApiError method_not_allowed_error();
// 400 "invalid_query": a query text that does not decode as form pairs.
ApiError invalid_query_error();
// A failure text answered as the code of a 500 (lap loads, archive writes).
ApiError internal_text_error(std::string text);

// Query flags, exact and case-sensitive.
bool text_is_true(std::string_view text);      // "1", "true"
bool text_is_false(std::string_view text);     // "0", "false"
bool text_is_not_false(std::string_view text); // everything but "0", "false"

// Exactly "application/json" in any letter case (callers pass the first ";" part, trimmed).
bool is_json_media_type(std::string_view text);

// Whether any of `names` is a truthy member of `object` (absent members are false).
bool json_any_key_truthy(const json::object& object, std::initializer_list<std::string_view> names);
// The first truthy member of `names`, in list order; null when none is.
const json::value* json_first_truthy(const json::object& object,
                                     std::initializer_list<std::string_view> names);
const json::value* json_first_truthy(const json::object&&,
                                     std::initializer_list<std::string_view> names) = delete;
// A copy of the first truthy member of `names`, in list order; `fallback` when none is.
json::value json_first_truthy_member(const json::object& object,
                                     std::initializer_list<std::string_view> names,
                                     const json::value& fallback);

// "usage"'s "bytes", "quota_bytes", "recent" and "recent_limit" are all non-negative integers.
bool usage_counts_are_integers(const json::value& answer);
// At most 10 catalog entries with a UUID "id", text "title", "track_name", "car_name",
// "created_at", a non-negative integer "lap_count" and "size_bytes" from 1 to 80 MiB.
bool catalog_items_shape_ok(const json::array& items);
// At most 5 jobs, each with text "id", "status" and "error".
bool research_jobs_shape_ok(const json::array& jobs);

} // namespace quill::api
