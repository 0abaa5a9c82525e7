#include "archive/emergency_save.hpp"

#include "core/temp_file.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quill::archive {

namespace fs = std::filesystem;

std::expected<void, std::string> storage_reserve_keep(const fs::path& dir, std::uint64_t bytes) {
  const fs::path path = dir / kStorageReserveFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Counted by allocated blocks: a sparse file of the right length holds back nothing.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_blocks) * 512 >= bytes) return {};
    if (!S_ISREG(st.st_mode) || ::unlink(path.c_str()) != 0)
      return std::unexpected(core::os_error_text(S_ISREG(st.st_mode) ? errno : EEXIST));
  }
  auto free = platform::free_bytes_for_user(dir);
  if (!free) return std::unexpected(free.error());
  if (*free / 2 < bytes) return std::unexpected(core::os_error_text(ENOSPC));
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(core::os_error_text(errno));
  // Real blocks (posix_fallocate writes them where the file system cannot allocate), so removing
  // the file later gives the space back to whoever needs it.
  if (const int err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes)); err != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(core::os_error_text(err));
  }
  return {};
}

bool storage_reserve_release(const fs::path& dir) {
  return ::unlink((dir / kStorageReserveFileName).c_str()) == 0;
}

} // namespace quill::archive
