/*
 * Saves, deletes, reads back and restores the credential files of a profile. Saving builds a
 * compact JSON text, seals it with the platform's data protection and hands the sealed bytes to
 * the atomic file write. The raw read and restore move those sealed bytes as they are, so a caller
 * can keep a copy before a change and put it back afterwards without unsealing anything.
 */
#include "accounts/credential_writers.hpp"

#include "core/atomic_file.hpp"
#include "core/text_length.hpp"
#include "platform/data_dir.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>

namespace quill::accounts {

namespace {

core::ApiError store_unavailable() { return {503, "secure_credential_store_unavailable"}; }

} // namespace

// Both ends of the range are accepted, and the count is of scalar values, not bytes: 32 two-byte
// characters are 64 bytes and pass.
std::optional<std::string> token_text_in_range(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::size_t n = core::scalar_count(*text);
  if (n < 32 || n > 128) return std::nullopt;
  return std::string(*text);
}

std::expected<void, core::ApiError> credential_save(const std::filesystem::path& path,
                                                    std::string_view token,
                                                    std::string_view username,
                                                    std::optional<std::uint64_t> member_id) {
  if (!token_text_in_range(token) || username.empty())
    return std::unexpected(store_unavailable());
  json::object plain;
  plain["token"] = token;
  plain["username"] = username;
  // The member is written even without an id, as an explicit null, so the stored object has the
  // same three keys either way.
  if (member_id)
    plain["member_id"] = *member_id;
  else
    plain["member_id"] = nullptr;
  const std::string text = json::write_compact(plain);
  auto blob = platform::dpapi_transform(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      platform::DataProtection::Protect);
  if (!blob) return std::unexpected(store_unavailable());
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent path and is refused here, before any folder is made.
  if (parent.empty() || !path.has_filename()) return std::unexpected(store_unavailable());
  if (!platform::create_private_dirs(parent)) return std::unexpected(store_unavailable());
  if (!core::write_file_atomic(
          path, std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()),
          0600))
    return std::unexpected(store_unavailable());
  return {};
}

std::expected<void, core::ApiError> credential_delete(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(store_unavailable());
}

std::expected<std::optional<std::string>, core::ApiError>
credential_read_raw(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Absence is a successful read with no value, which credential_restore_raw turns into a
    // delete. An empty file gives an empty string instead and is written back as an empty file.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(store_unavailable());
  }
  auto bytes = platform::read_all(fd.get());
  if (!bytes) return std::unexpected(store_unavailable());
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, core::ApiError>
credential_restore_raw(const std::filesystem::path& path, const std::optional<std::string>& bytes) {
  if (!bytes) return credential_delete(path);
  const std::filesystem::path parent = path.parent_path();
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (parent.empty() || !std::filesystem::is_directory(parent, ec))
    return std::unexpected(store_unavailable());
  if (!core::write_file_atomic(path, *bytes, 0600)) return std::unexpected(store_unavailable());
  return {};
}

std::optional<std::string> credential_token_text(std::optional<json::object> credential) {
  if (!credential) return std::nullopt;
  if (const json::value* token = credential->if_contains("token"); token && token->is_string())
    return std::string(token->as_string());
  return std::nullopt;
}

} // namespace quill::accounts
