#include "core/atomic_file.hpp"

#include "platform/random.hpp"

#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quill::core {

namespace {

constexpr int kNameAttempts = 64;

std::string os_error_text(int err) { return std::generic_category().message(err); }

using Fd = core::UniqueFd;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int fsync_retrying(int fd) {
  int rc;
  do
    rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

} // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes, unsigned mode) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  std::filesystem::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && raw_fd < 0; ++attempt) {
    auto suffix = platform::random_alphanumeric(6);
    if (!suffix) return std::unexpected(suffix.error());
    temp = folder / (".tmp" + *suffix);
    raw_fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd < 0 && errno != EEXIST)
      return std::unexpected(os_error_text(errno) + " at path \"" + temp.string() + "\"");
  }
  if (raw_fd < 0) return std::unexpected(std::string("too many temporary files exist"));
  Fd fd(raw_fd);

  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  };
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (fsync_retrying(fd.get()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename is only durable once the folder's entry list is on disk too. File systems that
  // cannot sync a folder say EINVAL; there is nothing further to do on those.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error_text(errno));
  if (fsync_retrying(dir.get()) != 0 && errno != EINVAL)
    return std::unexpected(os_error_text(errno));
  return {};
}

} // namespace quill::core
