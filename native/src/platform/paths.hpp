// Absolute paths that no symbolic link can redirect, standing in for the Windows check of
// reparse points on a path and its ancestors.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quill::platform {

// Makes `path` absolute by text (relative to the current folder, "." and ".." removed, links not
// followed), then looks at it and each ancestor up to the root without following links: parts
// that do not exist are passed over; a symbolic link fails with "Linked/reparse paths cannot be
// migrated: " and the offending path; any other error is the system's text. An empty path fails
// with "cannot make an empty path absolute".
std::expected<std::filesystem::path, std::string>
path_absolute_without_links(const std::filesystem::path& path);

} // namespace quill::platform
