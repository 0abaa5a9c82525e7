// The protected credential files of a profile (`community-token.dpapi`, `research-guest.dpapi`):
// a blob of the platform's data protection around the compact JSON text of
// {"token", "username", "member_id"}. Reading never fails: a file that is missing, unreadable,
// of the wrong size, not openable by this user or not a credential reads as none.
#pragma once

#include "core/json.hpp"

#include <filesystem>
#include <optional>

namespace quill::accounts {

// Accepted sizes of a credential file on disk.
inline constexpr std::size_t kMaxCredentialFileBytes = 4096;

// The stored credential object as parsed (further members pass), when the file holds 1 to 4,096
// bytes that unprotect to one JSON object whose `token` and `username` are texts; else none.
std::optional<json::object> credential_load(const std::filesystem::path& path);

} // namespace quill::accounts
