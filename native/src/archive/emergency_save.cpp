/*
 * Keeps a save document on disk as a recovery record when it is to reach the archive later, and
 * applies such records. Staging wraps the document with a version, an ID, a digest of the data
 * folder's real path and a digest of the document, then publishes it at the first of two locations
 * that accepts it. Applying visits the same locations in the same order, turns each record into a
 * write request and deletes the file once the archive has committed. Both directions go through
 * recovery_read_record, so a record counts as staged only if the later reader would accept it.
 */
#include "archive/emergency_save.hpp"

#include "archive/archive_write.hpp"
#include "core/digest.hpp"
#include "core/temp_file.hpp"
#include "platform/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace quill::archive {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Shared by the checks on file ownership and on record content; a record refused while being
// applied stays on disk.
constexpr const char* kInvalidRecord = "Invalid update recovery file; original retained";
constexpr const char* kPending = "Previous update recovery must be restored first";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> os_fail(int err) { return std::unexpected(core::os_error_text(err)); }

// Owned by this user and writable by nobody else: what a record and its folder must be.
bool private_to_user(const struct stat& st) {
  // Mode 0755 passes because 0755 & 0022 is 0, while 0775 leaves 0020 and is refused. Read
  // permission for others is not tested.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True for an empty string, so callers settle the length first.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A UUID in one of its usual text forms: 32 hex digits, hyphenated (8-4-4-4-12), in braces, or
// with the "urn:uuid:" prefix; either letter case.
bool uuid_text(std::string_view s) {
  // 45 characters are the 9 of the prefix plus 36, and 38 are two braces plus 36. Both reduce to
  // the hyphenated form checked below; the form without hyphens is accepted only bare.
  if (s.size() == 45) {
    std::string prefix(s.substr(0, 9));
    for (char& c : prefix)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return false;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  }
  if (s.size() == 32) return is_hex(s);
  if (s.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u})
    if (s[i] != '-') return false;
  return is_hex(s.substr(0, 8)) && is_hex(s.substr(9, 4)) && is_hex(s.substr(14, 4)) &&
         is_hex(s.substr(19, 4)) && is_hex(s.substr(24, 12));
}

std::expected<std::string, std::string> read_private_file(const fs::path& path) {
  // Without blocking: a FIFO planted under the record's name must not hang the service's start.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes open fail with ELOOP when the name is a symbolic link, which is reported as
  // an invalid record, not as a system error.
  if (!fd) {
    if (errno == ELOOP) return fail(kInvalidRecord);
    return os_fail(errno);
  }
  struct stat st {};
  struct stat folder {};
  // The type and owner are taken from the open descriptor, so they describe the very file that is
  // read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // lstat does not follow a link, so a parent folder that is itself a symbolic link fails the
  // S_ISDIR test.
  if (::lstat(parent.c_str(), &folder) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode) || !private_to_user(st) || !S_ISDIR(folder.st_mode) ||
      !private_to_user(folder))
    return fail(kInvalidRecord);
  return platform::read_all(fd.get());
}

// With lstat a dangling symbolic link still counts as present. Any lstat error reads as absent,
// but the link() in write_record will not replace an existing name.
bool location_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Publishes `text` as `location`: an exclusive temporary file beside it is written and synced,
// then linked to the location's name (which fails when a record is there already), and read back.
std::expected<void, std::string> write_record(const fs::path& location, const std::string& text,
                                              const fs::path& dir) {
  if (!location.has_parent_path()) return fail("Invalid recovery directory");
  fs::path parent = location.parent_path();
  if (auto made = platform::create_private_dirs(parent); !made) return fail(made.error());
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail(uuid.error());
  // Kept in the same folder because a hard link cannot cross file systems.
  fs::path temp = parent / (".update-recovery-" + *uuid + ".tmp");
  // Wrapped in a lambda so that every early return still reaches the removal of the temporary file
  // below.
  auto written = [&]() -> std::expected<void, std::string> {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return os_fail(errno);
    // The reader refuses a record in a folder that others may write (a data folder made under
    // umask 002): such a folder is no place for one, and the next location is tried instead.
    struct stat folder {};
    if (::lstat(parent.c_str(), &folder) != 0) return os_fail(errno);
    if (!S_ISDIR(folder.st_mode) || !private_to_user(folder))
      return fail("Invalid recovery directory");
    if (auto w = platform::write_all(fd.get(), text); !w) return w;
    // The content is synced before the name exists, so the record's name does not appear ahead of
    // its data. Syncing the folder after the link does the same for the name itself.
    if (core::fsync_retrying(fd.get()) != 0) return os_fail(errno);
    fd.reset();
    if (::link(temp.c_str(), location.c_str()) != 0) return os_fail(errno);
    if (int err = core::fsync_folder(parent); err != 0) return os_fail(err);
    // Runs the full set of reader checks, so a document without "rows", or with a staged_full that
    // is not null, is turned down here.
    if (auto back = recovery_read_record(location, dir); !back) {
      // A record this staging reports as failed must not stay behind to be refused at the next
      // start: the name goes, as long as it still is the file linked above.
      struct stat linked {}, ours {};
      // Comparing device and inode needs the temporary name, which is why that name is removed
      // only after this block.
      if (::lstat(location.c_str(), &linked) == 0 && ::lstat(temp.c_str(), &ours) == 0 &&
          linked.st_dev == ours.st_dev && linked.st_ino == ours.st_ino)
        ::unlink(location.c_str());
      return fail(back.error());
    }
    return {};
  }();
  ::unlink(temp.c_str());
  // On success the record lives on under its linked name; only the second name of the same file
  // has gone.
  return written;
}

} // namespace

// Expects a path that is already resolved, because the digest covers its text: two spellings of
// one folder would give two digests.
std::string recovery_digest_of_real_path(const fs::path& real_path) {
  return core::sha256_hex(platform::path_text(real_path));
}

std::expected<std::string, std::string> recovery_data_dir_digest(const fs::path& dir) {
  // realpath allocates the result with malloc when given a null buffer, so it is released with
  // free.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(dir.c_str(), nullptr), std::free);
  if (!real) return os_fail(errno);
  struct stat st {};
  if (::stat(real.get(), &st) != 0) return os_fail(errno);
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  return recovery_digest_of_real_path(real.get());
}

// A null pointer is digested as JSON null. The reader parses the record and serializes the request
// again before comparing, so write_compact must give the same text after a round trip.
std::expected<std::string, std::string> recovery_request_digest(const json::value* request) {
  return core::sha256_hex(json::write_compact(request ? *request : json::value(nullptr)));
}

// The order is the order of preference: the data folder first, then a folder under the recovery
// base. The latter is named by the data folder's digest, so that different data folders do not
// share one record.
std::expected<std::array<fs::path, 2>, std::string> recovery_file_paths(const fs::path& dir) {
  auto digest = recovery_data_dir_digest(dir);
  if (!digest) return fail(digest.error());
  auto base = platform::recovery_dir_path();
  if (!base) return fail(base.error());
  return std::array<fs::path, 2>{dir / kRecoveryFileName, *base / *digest / kRecoveryFileName};
}

std::expected<json::value, std::string> recovery_read_record(const fs::path& path,
                                                             const fs::path& dir) {
  auto text = read_private_file(path);
  if (!text) return fail(text.error());
  auto record = json::parse(*text);
  if (!record) return fail(record.error());

  // The parser may hold the number as signed or unsigned, so both are accepted; a floating-point
  // 1.0 is not.
  auto version = json::get(*record, "version");
  bool version_ok = version && ((version->is_int64() && version->as_int64() == 1) ||
                                (version->is_uint64() && version->as_uint64() == 1));
  if (!record->is_object() || !version_ok) return fail(kInvalidRecord);
  auto archive = json::get_string(*record, "archive");
  if (!archive) return fail(kInvalidRecord);
  auto folder_digest = recovery_data_dir_digest(dir);
  if (!folder_digest) return fail(folder_digest.error());
  // Ties the record to one data folder: a record copied into another folder, or one whose folder
  // has moved, no longer matches.
  if (*archive != *folder_digest) return fail(kInvalidRecord);
  auto sha = json::get_string(*record, "sha256");
  if (!sha) return fail(kInvalidRecord);
  auto request_digest = recovery_request_digest(json::get(*record, "request"));
  if (!request_digest) return fail(request_digest.error());
  if (*sha != *request_digest) return fail(kInvalidRecord);
  auto id = json::get_string(*record, "id");
  // This ID later becomes the key in desktop_recovery_applied, so it has to be well formed before
  // anything is applied.
  if (!id || !uuid_text(*id)) return fail(kInvalidRecord);
  const json::value& request = json::member_or_null(*record, "request");
  if (!json::get_array(request, "rows")) return fail(kInvalidRecord);
  // A staged_full value only names another file; the laps in it would not be part of the record.
  if (auto staged = json::get(request, "staged_full"); staged && !staged->is_null())
    return fail(kInvalidRecord);
  return record;
}

std::expected<void, std::string> recovery_stage_update(const fs::path& dir,
                                                       const json::value& save_document) {
  auto paths = recovery_file_paths(dir);
  if (!paths) return fail(paths.error());
  auto digest = recovery_request_digest(&save_document);
  if (!digest) return fail(digest.error());

  // Both locations are examined before anything is written. An unreadable record, or one for a
  // different document, in either place stops the staging, so pending changes are not passed over.
  for (const fs::path& location : *paths) {
    if (!location_exists(location)) continue;
    auto pending = recovery_read_record(location, dir);
    if (!pending) return fail(pending.error());
    if (json::get_string(*pending, "sha256") != std::optional<std::string_view>(*digest))
      return fail(kPending);
  }

  // Each staging draws a new ID, while the sha256 depends on the document alone; that is what lets
  // a repeated staging recognise its own earlier record.
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail(uuid.error());
  auto folder_digest = recovery_data_dir_digest(dir);
  if (!folder_digest) return fail(folder_digest.error());
  json::object record;
  record["version"] = 1;
  record["id"] = *uuid;
  record["archive"] = *folder_digest;
  record["sha256"] = *digest;
  record["request"] = save_document;
  const std::string text = json::write_compact(record);

  std::vector<std::string> errors;
  for (const fs::path& location : *paths) {
    std::expected<void, std::string> outcome;
    // Looked at again because a record may have appeared since the first loop. One with the same
    // digest leaves outcome at its default, success, and nothing is written.
    if (location_exists(location)) {
      auto pending = recovery_read_record(location, dir);
      if (!pending)
        outcome = fail(pending.error());
      else if (json::get_string(*pending, "sha256") != std::optional<std::string_view>(*digest))
        outcome = fail(kPending);
    } else {
      outcome = write_record(location, text, dir);
    }
    // One stored copy is enough. The second location is tried only when the first fails, and the
    // errors are joined with "; " if both do.
    if (outcome) return {};
    errors.push_back(outcome.error());
  }
  std::string joined = "Emergency save failed: ";
  for (std::size_t i = 0; i < errors.size(); ++i)
    joined += (i ? "; " : "") + errors[i];
  return fail(joined);
}

std::expected<void, std::string> recovery_apply_pending(const fs::path& dir) {
  auto paths = recovery_file_paths(dir);
  if (!paths) return std::unexpected(paths.error());
  for (const fs::path& location : *paths) {
    struct stat st {};
    if (::lstat(location.c_str(), &st) != 0) {
      // Only a missing name or folder means that nothing is pending. Any other error ends the run,
      // since a record might be there unseen.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(core::os_error_text(errno));
    }
    auto record = recovery_read_record(location, dir);
    if (!record) return std::unexpected(record.error());
    // The empty baseline matches no fingerprint, so every session and lap in the record is
    // included. Compact is true, so the write is refused unless the archive is at schema 9, and
    // the record then stays in place.
    auto request = archive_build_write_request(json::member_or_null(*record, "request"), {}, true);
    if (!request) return std::unexpected(request.error());
    // The record's ID makes a second application of the same record write nothing.
    std::string id(*json::get_string(*record, "id"));
    // The file is removed only after this has committed. If the process stops in between, the next
    // run finds the ID already applied, gets 0 back and just deletes the file.
    auto written = archive_write_session(dir / "player_runs.sqlite3", *request, id);
    if (!written) return std::unexpected(written.error());
    ::unlink(location.c_str());
  }
  return {};
}

} // namespace quill::archive
