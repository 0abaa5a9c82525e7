#include "desktop/src/open_files.hpp"

#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quill::desktop {

bool is_recording_file(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() != 10) return false;
  static constexpr std::string_view kExt = ".quillstep";
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExt[i]) return false;
  }
  return true;
}

void OpenFiles::enqueue(std::span<const std::string> args,
                        const std::filesystem::path& working_folder, std::size_t skip) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return;
  for (std::size_t i = skip; i < args.size(); ++i) {
    std::filesystem::path p(args[i]);
    if (!is_recording_file(p)) continue;
    if (!p.is_absolute()) p = working_folder / p;
    bool queued = false;
    for (const auto& entry : queue_)
      if (entry.path == p) queued = true;
    if (queued) continue;
    if (queue_.size() > kOpenFilesLimit - 1) {
      std::fputs("WARN app_lib::open_files: Too many pending recording files\n", stderr);
      return;
    }
    queue_.push_back({++last_id_, p});
  }
}

std::expected<json::value, std::string> OpenFiles::next() {
  auto guard = lock_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("file_queue_unavailable"));
  if (queue_.empty()) return json::value(nullptr);
  json::object entry;
  entry["id"] = queue_.front().id;
  entry["name"] = platform::path_text(queue_.front().path.filename());
  return json::value(std::move(entry));
}

std::expected<std::filesystem::path, std::string> OpenFiles::pending_path(std::uint64_t id) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("file_queue_unavailable"));
  if (queue_.empty() || queue_.front().id != id)
    return std::unexpected(std::string("file_not_pending"));
  return queue_.front().path;
}

std::expected<void, std::string> OpenFiles::done(std::uint64_t id) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("file_queue_unavailable"));
  if (!queue_.empty() && queue_.front().id == id) queue_.pop_front();
  return {};
}

std::expected<std::string, std::string> external_file_load(const std::filesystem::path& path,
                                                           std::uint64_t limit) {
  const std::string unavailable = "file_unavailable";
  // O_NOFOLLOW refuses a symbolic link at the last component before anything is read, and
  // O_NONBLOCK keeps the open itself from waiting: a FIFO or a device named like a recording
  // would otherwise hold this thread (and the exit that waits for it) until someone writes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(unavailable);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(unavailable);
  }
  // A regular file reads the same either way; the flag only mattered for the open.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto limit_text = [&](std::uint64_t n) {
    return "record_limit_file:" + std::to_string(n) + ":" + std::to_string(limit);
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected(limit_text(static_cast<std::uint64_t>(st.st_size)));
  }
  std::string bytes;
  // One allocation of the expected size plus the one byte that tells a grown file apart.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      if (got > limit) break;
      bytes.resize(std::min<std::uint64_t>(limit + 1, got * 2 + 65536));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(unavailable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > limit) return std::unexpected(limit_text(got));
  bytes.resize(got);
  return bytes;
}

} // namespace quill::desktop
