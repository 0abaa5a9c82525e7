/*
 * Builds files under a random temporary name and moves them to their final name in one step. A
 * TempFile owns both the descriptor and the duty to remove the file; moving, publishing or keep()
 * ends that duty. For a durable result the caller runs sync() before publish_noreplace(), which
 * syncs only the folder.
 */
#include "core/temp_file.hpp"

#include "platform/random.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quill::core {

namespace {

constexpr int kNameAttempts = 64;

std::filesystem::path folder_of(const std::filesystem::path& p) {
  std::filesystem::path folder = p.parent_path();
  // A bare name such as "a.json" has an empty parent, which open() would reject.
  return folder.empty() ? std::filesystem::path(".") : folder;
}

} // namespace

bool temp_file_name(std::string_view name, std::string_view prefix) {
  // With ".tmp" only names of exactly 10 bytes pass, such as ".tmpa1B2c3".
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

int fsync_retrying(int fd) {
  int rc;
  do
    rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

int fsync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The errno is saved before close() can overwrite it.
  int err = fsync_retrying(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& folder,
                                                      unsigned mode, ErrorText error_text,
                                                      std::string_view prefix) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto suffix = platform::random_alphanumeric(6);
    if (!suffix) return std::unexpected(suffix.error());
    std::filesystem::path candidate = dir / (std::string(prefix) + *suffix);
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(std::move(candidate), fd);
    // Only a taken name is worth another try; any other error would meet the next name too.
    if (errno != EEXIST)
      return std::unexpected(error_text ? error_text(errno, candidate) : os_error_text(errno));
  }
  return std::unexpected(std::string("too many temporary files exist"));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), published_(other.published_) {
  // The source is left with no descriptor and marked published, so its destructor neither closes
  // nor unlinks what now belongs to the new object.
  other.fd_ = -1;
  other.published_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!published_) ::unlink(path_.c_str());
}

std::expected<void, std::string> TempFile::sync() const {
  if (fsync_retrying(fd_) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> TempFile::publish_noreplace(const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(os_error_text(errno));
  // Set before the folder sync: if that fails, the caller gets an error although the file already
  // stands at the target, and the destructor leaves the old name alone.
  published_ = true;
  // The rename is only durable once the folder's entry list is on disk too.
  if (int err = fsync_folder(folder_of(target)); err != 0)
    return std::unexpected(os_error_text(err));
  return {};
}

} // namespace quill::core
