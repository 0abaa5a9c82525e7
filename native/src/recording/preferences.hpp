// Recording preferences: the car categories whose sessions stay out of the run archive, and the
// recording category of a sample or session. Pure functions; nothing is kept between calls.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace quill::recording {

// "GR1", "GR2", "GR3", "GR4", "GRB", "GRN" from the value's extras "car_category" when it is
// exactly one of them; "OTHER" for anything else (lower case, missing extras, other kinds).
std::string_view recording_category_of(const json::value& value);

// The excluded set of {"excluded": [...]}: at most 7 entries, each one of the seven category
// texts; repeats dropped, byte order. Anything else fails with "invalid_recording_preferences".
std::expected<std::set<std::string>, std::string> recording_prefs_parse(const json::value& value);

} // namespace quill::recording
