#include "archive/migration_checks.hpp"

#include "archive/emergency_save.hpp"
#include "archive/sqlite.hpp"
#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/temp_file.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace quill::archive {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The whole file `name` in the staging folder's top; nothing when it is not there.
std::expected<std::optional<std::string>, std::string> read_top_file(int staging_fd,
                                                                     const char* name) {
  UniqueFd fd(::openat(staging_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return fail(core::os_error_text(errno));
  }
  auto text = platform::read_all(fd.get());
  if (!text) return fail(text.error());
  return std::move(*text);
}

std::expected<void, std::string> check_side_file(int staging_fd, const char* name) {
  auto text = read_top_file(staging_fd, name);
  if (!text) return fail(text.error());
  if (!*text) return {};
  std::string_view body = **text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (auto parsed = json::parse(body); !parsed) return fail(parsed.error());
  return {};
}

std::expected<void, std::string> check_staged_archive(int staging_fd, const fs::path& staging) {
  struct stat st {};
  if (::fstatat(staging_fd, "player_runs.sqlite3", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(core::os_error_text(errno));
  }
  auto db = Db::open(staging / "player_runs.sqlite3", Db::Mode::ReadWrite);
  if (!db) return fail(db.error());
  if (auto r = db->busy_timeout_ms(1000); !r) return r;
  auto rows = db->query_texts("PRAGMA integrity_check");
  if (!rows) return fail(rows.error());
  if (rows->size() != 1 || (*rows)[0] != "ok")
    return fail("Database integrity check failed: player_runs.sqlite3");
  // Folds a write-ahead log copied along with the archive into the archive file.
  return db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

} // namespace

std::expected<void, std::string> migration_check_staged(int staging_fd, const fs::path& staging) {
  for (const char* name : {"player_runs.json", "pilot-progress.json"})
    if (auto r = check_side_file(staging_fd, name); !r) return r;
  return check_staged_archive(staging_fd, staging);
}

std::expected<void, std::string> migration_rebind_recovery(int staging_fd, const fs::path& staging,
                                                           const fs::path& source,
                                                           const fs::path& destination) {
  struct stat st {};
  if (::fstatat(staging_fd, kRecoveryFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(core::os_error_text(errno));
  }
  // Checked as a record of the legacy folder, where it was staged; a record that is not valid
  // there stays as it was copied (and is refused at start, never lost).
  fs::path copy = staging / kRecoveryFileName;
  auto record = recovery_read_record(copy, source);
  if (!record) return {};
  // The destination has no links anywhere above it, so its absolute path is its real path.
  record->as_object()["archive"] = recovery_digest_of_real_path(destination);
  return core::write_file_atomic(copy, json::write_compact(*record), 0600);
}

} // namespace quill::archive
