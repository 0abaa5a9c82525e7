#include "archive/migration_checks.hpp"

#include "archive/emergency_save.hpp"
#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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
    return fail(platform::os_error_text(errno));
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
    return fail(platform::os_error_text(errno));
  }
  fs::path file = staging / "player_runs.sqlite3";
  sqlite3* raw = nullptr;
  int rc =
      ::sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, ::sqlite3_close);
  auto error = [&] { return fail(raw ? ::sqlite3_errmsg(raw) : ::sqlite3_errstr(rc)); };
  if (rc != SQLITE_OK) return error();
  if (::sqlite3_busy_timeout(raw, 1000) != SQLITE_OK) return error();
  sqlite3_stmt* stmt = nullptr;
  if (::sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK)
    return error();
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, ::sqlite3_finalize);
  std::vector<std::string> rows;
  for (;;) {
    rc = ::sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return error();
    const unsigned char* text = ::sqlite3_column_text(stmt, 0);
    if (!text && ::sqlite3_errcode(raw) == SQLITE_NOMEM) return error();
    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  guard.reset();
  if (rows.size() != 1 || rows[0] != "ok")
    return fail("Database integrity check failed: player_runs.sqlite3");
  if (::sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return error();
  if (::sqlite3_close(db.release()) != SQLITE_OK) return fail("unable to close the staged archive");
  return {};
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
    return fail(platform::os_error_text(errno));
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
