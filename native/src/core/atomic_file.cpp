/*
 * Replaces a file by filling a temporary sibling and renaming it over the target.
 * write_file_atomic creates, writes, syncs, renames and syncs the folder in that order, and
 * returns at the first step that fails.
 */
#include "core/atomic_file.hpp"

#include "core/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quill::core {

namespace {

std::string plain_error_text(int err) { return std::generic_category().message(err); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept less than it was offered: if it takes 4 of 10 bytes, the loop goes on with
    // the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Where the temporary file could not be created, with the name that was tried.
std::string creation_error(int err, const std::filesystem::path& tried) {
  return plain_error_text(err) + " at path \"" + tried.string() + "\"";
}

} // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes, unsigned mode,
                                                   std::string_view rename_failure_prefix) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  auto temp = TempFile::create(folder, mode, creation_error);
  if (!temp) return std::unexpected(temp.error());

  if (!write_all(temp->fd(), bytes)) return std::unexpected(plain_error_text(errno));
  // The content must be on disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (fsync_retrying(temp->fd()) != 0) return std::unexpected(plain_error_text(errno));
  if (::rename(temp->path().c_str(), target.c_str()) != 0)
    return std::unexpected(std::string(rename_failure_prefix) + plain_error_text(errno));
  // From here on, an error return no longer means the old content is still in place.
  temp->keep();

  // The rename is only durable once the folder's entry list is on disk too.
  if (int err = fsync_folder(folder); err != 0) return std::unexpected(plain_error_text(err));
  return {};
}

} // namespace quill::core
