// Recording preferences: the car categories whose sessions stay out of the run archive, kept per
// profile as recording-preferences.json in its data folder, and the recording category of a
// sample or session. Nothing is kept between calls.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace quill::recording {

// "GR1", "GR2", "GR3", "GR4", "GRB", "GRN" from the value's extras "car_category" when it is
// exactly one of them; "OTHER" for anything else (lower case, missing extras, other kinds).
std::string_view recording_category_of(const json::value& value);
std::string_view recording_category_of(const json::value&&) = delete;

// The excluded set of {"excluded": [...]}: at most 7 entries, each one of the seven category
// texts; repeats dropped, byte order. Anything else fails with "invalid_recording_preferences".
std::expected<std::set<std::string>, std::string> recording_prefs_parse(const json::value& value);

inline constexpr const char* kRecordingPrefsFile = "recording-preferences.json";

// The excluded set stored in `folder`: empty without a file; the system's text when it cannot be
// read; "invalid_recording_preferences" for text that is not JSON or not accepted.
std::expected<std::set<std::string>, std::string>
recording_prefs_load(const std::filesystem::path& folder);

// Checks `requested` and writes {"excluded":[...]} (set order, compact) in place of the file,
// through a synced temporary file and a rename; answers the saved set. A failure leaves the old
// file as it was and no temporary file behind; a failed rename says "failed to persist temporary
// file: " and the system's text.
std::expected<std::set<std::string>, std::string>
recording_prefs_save(const std::filesystem::path& folder, const json::value& requested);

} // namespace quill::recording
