// The progress document `pilot-progress.json` and the four profile operations around it:
// "protect" and "unprotect" (secrets at rest, base64 in and out), "load_progress" and
// "save_progress" (the whole document, read and replaced atomically).
//
// The document is {"version": 2, "profiles": {...}, "owners": {...}}; further top-level members
// pass through. A legacy single-profile document (version 1) is upgraded in memory on load into
// the "guest" profile and stored in the new form by the next save.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <string>

namespace quill::progress {

// "invalid_progress_store" unless `version` is the JSON integer 2 and `profiles` and `owners`
// are objects.
std::expected<void, std::string> validate_progress_store(const json::value& doc);

// The document of a profile that has earned nothing yet.
json::object empty_progress_store();

// Answers "protect", "unprotect", "load_progress" and "save_progress"; any other op is refused
// with "Unknown profile operation" and nothing is written.
json::Result profile_dispatch(const json::value& request);

} // namespace quill::progress
