// Paths as the migration and the voice components see them: made absolute by text alone, with
// every link on the way refused, and written as UTF-8 text for messages, markers and comparisons.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill::platform {

// The path's bytes as UTF-8 text; each byte that starts no well-formed character becomes U+FFFD.
// Never fails.
std::string path_text(const std::filesystem::path& path);
std::string utf8_with_replacement(std::string_view bytes);

// The path made absolute against the current folder, "." and ".." removed by text, a trailing
// "/" dropped. Links are not followed: the path itself and each ancestor up to "/" are examined
// with lstat, and a symbolic link, FIFO, socket or device among them fails with "Linked/reparse
// paths cannot be migrated: " and that ancestor's path text. Parts that do not exist yet are
// passed over. An empty path fails with "cannot make an empty path absolute"; other errors are
// the operating system's text.
std::expected<std::filesystem::path, std::string>
path_absolute_without_links(const std::filesystem::path& path);

// The refusal text for a linked or special path, shared by every check that makes it.
std::string linked_path_error(const std::filesystem::path& path);

} // namespace quill::platform
