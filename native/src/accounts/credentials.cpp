/*
 * Loads a credential by a bounded read, then unprotection, then a JSON parse and a check of the
 * two required members. A failure at one step ends the load with no value.
 */
#include "accounts/credentials.hpp"

#include "platform/data_protection.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace quill::accounts {

namespace {

// At most `limit` bytes of the file; none on any open or read failure.
std::optional<std::vector<std::uint8_t>> read_at_most(const std::filesystem::path& path,
                                                      std::size_t limit) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> bytes(limit);
  std::size_t used = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file, and repeats a call broken off by a signal.
  while (used < limit) {
    ssize_t n = ::read(fd.get(), bytes.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Drops the unused zero-filled tail; with it, the size check in the caller would see the full
  // limit for every file.
  bytes.resize(used);
  return bytes;
}

} // namespace

std::optional<json::object> credential_load(const std::filesystem::path& path) {
  // One byte more than accepted tells an oversized file from one of exactly the limit.
  auto blob = read_at_most(path, kMaxCredentialFileBytes + 1);
  if (!blob || blob->empty() || blob->size() > kMaxCredentialFileBytes) return std::nullopt;
  auto plain = platform::dpapi_transform(*blob, platform::DataProtection::Unprotect);
  if (!plain) return std::nullopt;
  auto parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& credential = parsed->as_object();
  const json::value* token = credential.if_contains("token");
  const json::value* username = credential.if_contains("username");
  if (!token || !token->is_string() || !username || !username->is_string()) return std::nullopt;
  // Only the types were checked: empty texts and an absent `member_id` pass, so callers test for
  // those themselves.
  return credential;
}

} // namespace quill::accounts
