#include "service/migration_progress.hpp"

#include "core/named_thread.hpp"

#include <cerrno>
#include <cstdio>

namespace quill::service {

std::string migration_progress_line(const json::value& progress) {
  json::object line;
  line["migration_progress"] = progress;
  std::string text = json::write_compact(line);
  text.push_back('\n');
  return text;
}

void migration_emit_progress(bool enabled, json::value progress) {
  if (!enabled) return;
  const std::string line = migration_progress_line(progress);
  // One fwrite per line keeps lines whole when other output shares the stream.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) std::clearerr(stdout);
  if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

void migration_stdin_watchdog(const MigrationCancelFlag& cancel, int fd) {
  char piece[256];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break; // end of input or a read error: either way the parent is gone
  }
  cancel->store(true, std::memory_order_release);
}

std::expected<void, std::string> migration_spawn_stdin_watchdog(MigrationCancelFlag cancel) {
  auto thread = core::NamedThread::spawn(
      "", [cancel = std::move(cancel)] { migration_stdin_watchdog(cancel, STDIN_FILENO); });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

} // namespace quill::service
