// Writing the protected credential files of a profile: save, delete, and the raw read and
// restore that let a flow put a credential file back to its earlier bytes when a later step
// fails. Every failure is 503 "secure_credential_store_unavailable"; the underlying file or
// protection error never leaves here. Files are private to the user (0600).
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::accounts {

inline constexpr std::string_view kCommunityTokenFile = "community-token.dpapi";

// The text itself when it has 32 to 128 characters (Unicode scalar values), else none.
std::optional<std::string> token_text_in_range(std::optional<std::string_view> text);

// Protects {"token", "username", "member_id"} (member id null when not given) into `path`,
// replacing the file whole; missing folders are made. A token outside 32 to 128 characters or an
// empty user name is refused before anything is written.
std::expected<void, core::ApiError> credential_save(const std::filesystem::path& path,
                                                    std::string_view token,
                                                    std::string_view username,
                                                    std::optional<std::uint64_t> member_id);

// Removes the file; a missing file is success.
std::expected<void, core::ApiError> credential_delete(const std::filesystem::path& path);

// The file's bytes as stored (still protected); none when it does not exist.
std::expected<std::optional<std::string>, core::ApiError>
credential_read_raw(const std::filesystem::path& path);

// Puts back what credential_read_raw gave: the bytes written whole (the folder must still
// exist; it is not made again), or the file removed when there were none.
std::expected<void, core::ApiError>
credential_restore_raw(const std::filesystem::path& path, const std::optional<std::string>& bytes);

// A copy of the loaded credential's `token` when it is a text; the object is released.
std::optional<std::string> credential_token_text(std::optional<json::object> credential);

} // namespace quill::accounts
