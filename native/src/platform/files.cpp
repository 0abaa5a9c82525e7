/*
 * Wraps Linux file calls, mostly reporting failure as the system's error text. The content copy
 * lets the kernel move the data first and drops to a read and write loop, at the offset already
 * reached, where the kernel refuses. Reads, writes and copies interrupted by a signal are retried.
 * Descriptors stay the caller's: nothing here opens or closes one.
 */
#include "platform/files.hpp"

#include "core/temp_file.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

namespace quill::platform {

namespace {

std::unexpected<std::string> os_failure(int err) {
  return std::unexpected(core::os_error_text(err));
}

// Only the default action is replaced. A handler installed with SA_SIGINFO sits in another field,
// so that flag is checked too before SIGIO is ignored.
void keep_sigio_from_ending_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO)) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGIO, &ignore, nullptr);
    }
  });
}

std::expected<void, std::string> copy_by_reading(int from_fd, int to_fd, off_t offset) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::pread(from_fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return {};
    offset += n;
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(to_fd, buf.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      written += w;
    }
  }
}

} // namespace

std::expected<std::uint64_t, std::string> free_bytes_for_user(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return os_failure(errno);
  // 1,000 blocks of 4,096 bytes give 4,096,000. A product past 64 bits is capped at the largest
  // value; a zero size skips the division and gives 0.
  std::uint64_t blocks = vfs.f_bavail, size = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

std::expected<ReadLease, int> take_read_lease(int fd) {
  keep_sigio_from_ending_process();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return ReadLease::Taken;
  // Both errnos are reported as EAGAIN, the one error a caller sees; any other failure becomes
  // Unavailable, which is a value and not an error.
  if (errno == EAGAIN || errno == EBUSY) return std::unexpected(EAGAIN);
  return ReadLease::Unavailable;
}

std::expected<void, std::string> copy_file_with_attributes(int from_fd, int to_fd) {
  // Taken before the copy, since reading may move the source's access time.
  struct stat st {};
  if (::fstat(from_fd, &st) != 0) return os_failure(errno);
  off_t offset = 0;
  for (;;) {
    // The call advances offset and the position of to_fd together, so a fallback after 1 GiB goes
    // on at byte 1,073,741,824 in both files.
    ssize_t n = ::copy_file_range(from_fd, &offset, to_fd, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Across file systems, or where the kernel cannot copy in place, read and write instead.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      if (auto copied = copy_by_reading(from_fd, to_fd, offset); !copied) return copied;
      break;
    }
    return os_failure(errno);
  }
  // Mode and times come last: writing can clear the set-user-ID bit and would renew the
  // modification time.
  if (::fchmod(to_fd, st.st_mode & 07777) != 0) return os_failure(errno);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to_fd, times) != 0) return os_failure(errno);
  return {};
}

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::expected<std::string, std::string> read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  // The kernel tests for the target and renames in one step, so no file can appear between a check
  // and the move.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return os_failure(errno);
  return {};
}

} // namespace quill::platform
