// The upgrade of a run archive to schema 9, with a verified backup of an existing archive.
#include "archive/archive.hpp"
#include "archive/archive_detail.hpp"
#include "archive/archive_texts.hpp"
#include "core/temp_file.hpp"
#include "platform/random.hpp"

#include <unistd.h>

#include <array>
#include <fstream>

namespace quill::archive {

namespace {

using detail::file_exists;

// Brings an archive to schema 9 in one write transaction, so that it ends up either fully upgraded
// or as it was. archive_upgrade_to_v9 opens or creates the archive and takes the write lock.
// upgrade_inside then checks the schema, backs up an archive that already existed, copies the
// telemetry out of schema-7 lap records, checks the result and sets the version last. On failure
// the transaction is rolled back and its backup removed. Apart from this, archive_upgrade_leftover
// tells whether a file is a database left under a temporary name.
Expected<void> fail(std::string text) { return std::unexpected(std::move(text)); }

// The first row of "PRAGMA integrity_check" reads exactly "ok".
Expected<bool> integrity_ok(Db& db) {
  // A damaged database describes its first problem in this row, so the first row alone decides.
  auto first = db.query_text("PRAGMA integrity_check");
  if (!first) return std::unexpected(first.error());
  return *first == "ok";
}

// Writes "<stem>.schema<V>-backup-<uuid>.sqlite3" beside the archive: an online backup into a
// temporary file, checked, synced and renamed without replacing. Returns the backup's path.
Expected<std::filesystem::path> write_backup(const std::filesystem::path& path,
                                             std::int64_t version) {
  if (!path.has_filename()) return std::unexpected(std::string(texts::kArchiveDirMissing));
  const std::filesystem::path folder = path.parent_path();
  // Created in the archive's own folder, because a rename works only within one file system.
  auto temp = core::TempFile::create(folder);
  if (!temp) return std::unexpected(temp.error());
  {
    // A second, read-only connection. The caller's transaction holds the write lock but has
    // changed nothing yet, so the copy shows the archive as it was before the upgrade.
    auto source = detail::open_connection(path, Db::Mode::ReadOnly);
    if (!source) return std::unexpected(source.error());
    auto target = Db::open(temp->path(), Db::Mode::Create);
    if (!target) return std::unexpected(target.error());
    if (auto ok = target->backup_from(*source); !ok) return std::unexpected(ok.error());
    auto ok = integrity_ok(*target);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(std::string(texts::kBackupIntegrityFailed));
  }
  // Both connections were closed by the scope above, so SQLite has finished with the file before
  // it is synced and renamed.
  if (auto ok = temp->sync(); !ok) return std::unexpected(ok.error());
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return std::unexpected(uuid.error());
  // For runs.sqlite3 at schema 8 the name starts with runs.schema8-backup- and goes on with the
  // uuid. A path without a folder gets "." as its folder.
  const std::filesystem::path backup = (folder.empty() ? std::filesystem::path(".") : folder) /
                                       (path.stem().string() + ".schema" + std::to_string(version) +
                                        "-backup-" + *uuid + ".sqlite3");
  if (auto ok = temp->publish_noreplace(backup); !ok)
    return std::unexpected(texts::kPersistFailed + ok.error());
  return backup;
}

// Moves each schema-7 lap record's "full_telemetry" into full_laps (CompressedJson); a full lap
// already stored for the same lap must hold equal telemetry.
Expected<void> move_legacy_telemetry(Db& db) {
  if (auto ok = db.exec("CREATE TABLE IF NOT EXISTS full_laps ("
                        "session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE "
                        "CASCADE,lap_number INTEGER NOT NULL,payload BLOB NOT NULL,"
                        "PRIMARY KEY (session_id, lap_number))");
      !ok)
    return ok;
  // The table and the number 8 come before the schema check, which does not take a 7. Both belong
  // to the caller's transaction, so a rollback undoes them too.
  if (auto ok = db.exec("PRAGMA user_version=8"); !ok) return ok;
  if (auto ok = archive_check_schema(db); !ok) return ok;
  // The lap rows are only read: each record keeps its own "full_telemetry", and full_laps receives
  // a copy.
  auto laps = db.prepare("SELECT session_id,lap_number,payload FROM laps");
  auto existing = db.prepare("SELECT payload FROM full_laps WHERE session_id=? AND lap_number=?");
  auto insert = db.prepare("INSERT INTO full_laps VALUES (?,?,?)");
  for (auto* st : {&laps, &existing, &insert})
    if (!*st) return fail(st->error());
  for (;;) {
    auto row = laps->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    const std::string session_id = laps->column_text(0);
    const std::int64_t lap_number = laps->column_int(1);
    auto record = compressed_json_decode(laps->column_blob(2));
    if (!record) return fail(record.error());
    const json::value* full = json::get(*record, "full_telemetry");
    // A lap without telemetry gets no full_laps row, so reading it later gives null.
    if (!full || full->is_null()) continue;

    // The statement is reused for each lap, and SQLite refuses new bindings until it has been
    // reset.
    existing->reset();
    if (auto b = existing->bind_text(1, session_id); !b) return b;
    if (auto b = existing->bind_int(2, lap_number); !b) return b;
    auto found = existing->step();
    if (!found) return fail(found.error());
    if (*found) {
      // The stored row may be in either form, so both sides are compared as JSON values and not as
      // bytes.
      auto stored = archive_decode_lap_payload(existing->column_blob(0));
      if (!stored) return fail(stored.error());
      if (!archive_json_equal(*stored, *full)) return fail(texts::kConflictingLegacyLaps);
      continue;
    }
    auto bytes = compressed_json_encode(*full);
    if (!bytes) return fail(bytes.error());
    insert->reset();
    if (auto b = insert->bind_text(1, session_id); !b) return b;
    if (auto b = insert->bind_int(2, lap_number); !b) return b;
    if (auto b = insert->bind_blob(3, *bytes); !b) return b;
    if (auto ok = insert->run(); !ok) return ok;
  }
}

// Steps 3-7 inside the transaction; `backup` receives the backup's path once it exists.
Expected<void> upgrade_inside(Db& db, const std::filesystem::path& path, bool existed,
                              std::optional<std::filesystem::path>& backup) {
  auto version = db.query_int("PRAGMA user_version");
  if (!version) return fail(version.error());
  const std::int64_t v = *version;
  // Schema 7 is let through because move_legacy_telemetry runs the same check once the missing
  // table exists. Any other number must pass here first.
  if (v != 7)
    if (auto ok = archive_check_schema(db); !ok) return ok;
  // Already at 9: no backup is written, and the caller commits a transaction that changed nothing.
  if (v == 9) return {};
  // Has to stay ahead of the first write, so that a failed backup stops the upgrade before
  // anything is altered.
  if (existed) {
    auto written = write_backup(path, v);
    if (!written) return fail(written.error());
    // Handed over as soon as the file exists, so that the caller can remove it if a later step
    // fails.
    backup = std::move(*written);
  }
  if (v == 7)
    if (auto ok = move_legacy_telemetry(db); !ok) return ok;
  // Runs after the telemetry has been copied, so the new rows are checked as well, and before the
  // version says 9.
  auto sound = integrity_ok(db);
  if (!sound) return fail(sound.error());
  auto fk = db.prepare("PRAGMA foreign_key_check");
  if (!fk) return fail(fk.error());
  auto violation = fk->step();
  if (!violation) return fail(violation.error());
  if (!*sound || *violation) return fail(texts::kLegacyIntegrityFailed);
  return db.exec("PRAGMA user_version=9");
}

} // namespace

bool archive_upgrade_leftover(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // SQLite's side files carry the database name plus a suffix. The suffix is cut off and the rest
  // tested, so a side file counts even when its database is gone.
  for (std::string_view side : {"-wal", "-shm", "-journal"})
    if (name.ends_with(side) && core::temp_file_name(name.substr(0, name.size() - side.size())))
      return true;
  if (!core::temp_file_name(name)) return false;
  std::error_code ec;
  // Appending with += keeps the suffix on the file name, where / would make it a folder entry. A
  // side file next to the temporary file is proof enough, without reading the header.
  for (std::string_view side : {"-wal", "-journal"})
    if (std::filesystem::exists(std::filesystem::path(path) += side, ec)) return true;
  // An SQLite database begins with these 16 bytes.
  constexpr std::string_view kHeader("SQLite format 3\0", 16);
  std::array<char, 16> head{};
  std::ifstream in(path, std::ios::binary);
  // A file shorter than 16 bytes fails the read and is not counted, whatever its name.
  return in.read(head.data(), head.size()) && std::string_view(head.data(), head.size()) == kHeader;
}

Expected<void> archive_upgrade_to_v9(const std::filesystem::path& path) {
  bool existed = file_exists(path);
  // Starts as an error only because there is no connection yet; one of the two branches below
  // fills it.
  Expected<Db> db = std::unexpected(std::string());
  if (existed) {
    db = detail::open_connection(path, Db::Mode::ReadWrite);
    if (!db) return fail(db.error());
    // A file that holds no database yet is a missing archive: created, and given no backup.
    auto empty = detail::holds_no_database(*db);
    if (!empty) return fail(empty.error());
    // The connection is moved into a scope of its own, which closes it before archive_open opens
    // the same path.
    if (*empty) {
      { Db probe = std::move(*db); }
      existed = false;
    }
  }
  if (!existed) {
    db = archive_open(path, true);
    if (!db) return fail(db.error());
  }
  // IMMEDIATE takes the write lock at once, so no other writer can change the archive between
  // reading its version, backing it up and committing.
  if (auto ok = db->exec("BEGIN IMMEDIATE"); !ok) return ok;
  std::optional<std::filesystem::path> backup;
  auto upgraded = upgrade_inside(*db, path, existed, backup);
  // A failed COMMIT is handled like any failed step, with a rollback and the backup removed.
  if (upgraded) upgraded = db->exec("COMMIT");
  if (!upgraded) {
    db->rollback_quietly();
    // The archive is as it was; a backup of this failed attempt would only pile up while the
    // service retries its start.
    if (backup) ::unlink(backup->c_str());
  }
  return upgraded;
}

} // namespace quill::archive
