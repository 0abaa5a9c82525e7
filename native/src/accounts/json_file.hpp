// JSON settings and state files, always replaced whole: the file on disk holds either its old or
// its new complete text, never a mixture. Shared by every settings file of the accounts, progress
// and OBS parts.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace quill::accounts {

// Writes `value` as compact JSON (members in the object's order, no trailing line break) over
// `target` through the one atomic file write. The parent folder is created when missing
// (private, 0700); a path without a parent folder fails with "invalid_profile_path" and creates
// nothing. The file is made private to the user (0600): these files hold keys and tokens. Other
// errors are the operating system's texts; on any failure the target keeps its previous content.
std::expected<void, std::string> write_json_file_atomic(const std::filesystem::path& target,
                                                        const boost::json::value& value);

} // namespace quill::accounts
