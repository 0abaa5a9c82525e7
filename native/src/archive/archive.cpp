#include "archive/archive.hpp"

#include "archive/archive_detail.hpp"
#include "archive/archive_texts.hpp"
#include "core/temp_file.hpp"

#include <sys/stat.h>

#include <set>

namespace quill::archive {

namespace {

// A new archive has to pass archive_check_schema the next time it is opened, so a column added to
// the required lists must be added here too. The cascades on laps and full_laps act only on
// connections that have foreign_keys on.
constexpr const char* kSchemaBatch =
    "CREATE TABLE sessions ("
    "session_id TEXT PRIMARY KEY,"
    "display_name TEXT,"
    "track_name TEXT,"
    "car_id INTEGER,"
    "car_name TEXT,"
    "started_at TEXT,"
    "updated_at TEXT,"
    "status TEXT,"
    "ended_at TEXT,"
    "imported_at TEXT,"
    "source_session_id TEXT,"
    "laps_count INTEGER NOT NULL DEFAULT 0,"
    "laps_driven INTEGER NOT NULL DEFAULT 0,"
    "laps_completed INTEGER NOT NULL DEFAULT 0,"
    "first_lap_number INTEGER NOT NULL DEFAULT 0,"
    "max_lap_number INTEGER NOT NULL DEFAULT 0,"
    "best_lap_s REAL,"
    "track_preview BLOB,"
    "recording_source TEXT NOT NULL DEFAULT 'live',"
    "driver_name TEXT,"
    "pit_stops BLOB,"
    "car_category TEXT,"
    "is_favorite INTEGER NOT NULL DEFAULT 0,"
    "catalog_publication_id TEXT,"
    "catalog_author TEXT);"
    "CREATE INDEX sessions_started_at_idx ON sessions(started_at DESC);"
    "CREATE INDEX sessions_track_car_idx ON sessions(track_name, car_id);"
    "CREATE INDEX sessions_track_category_idx ON sessions(track_name, car_category);"
    "CREATE TABLE laps ("
    "session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,"
    "lap_number INTEGER NOT NULL,"
    "lap_time_s REAL NOT NULL,"
    "is_partial INTEGER NOT NULL,"
    "is_reference INTEGER NOT NULL,"
    "payload BLOB NOT NULL,"
    "PRIMARY KEY (session_id, lap_number));"
    "CREATE INDEX laps_session_time_idx ON laps(session_id, lap_time_s);"
    "CREATE TABLE full_laps ("
    "session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,"
    "lap_number INTEGER NOT NULL,"
    "payload BLOB NOT NULL,"
    "PRIMARY KEY (session_id, lap_number));";

// Creation of a new archive, in a missing file or in one that holds no database yet.
Expected<Db> create_archive(const std::filesystem::path& path) {
  // Tested before any folder or file is made, so a refusal leaves nothing behind on disk.
  if (archive_legacy_json_exists(path))
    return std::unexpected(std::string(texts::kLegacyJsonFound));
  // A bare file name has an empty parent, and then there is no folder to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(core::os_error_text(ec.value()));
  }
  auto db = detail::open_connection(path, Db::Mode::Create);
  if (!db) return db;
  if (auto ok = db->exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
  // The write lock is held from here: a database that another process created meanwhile is seen
  // now and left alone (closing the connection abandons this transaction).
  auto objects = db->query_int("SELECT count(*) FROM sqlite_master");
  if (!objects) return std::unexpected(objects.error());
  auto version = db->query_int("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  // The same test as holds_no_database, repeated because the answer archive_open acted on was read
  // without the write lock and may be out of date.
  if (*objects != 0 || *version != 0) return std::unexpected(std::string(texts::kArchiveAppeared));
  if (auto ok = db->exec(kSchemaBatch); !ok) return std::unexpected(ok.error());
  if (auto ok = db->exec("PRAGMA user_version=8; COMMIT"); !ok) return std::unexpected(ok.error());
  // These wait for the commit because SQLite cannot switch to WAL inside a transaction and ignores
  // foreign_keys there. WAL is recorded in the file, so later connections find it set; the other
  // two last only as long as this connection.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
    if (auto ok = db->exec(pragma); !ok) return std::unexpected(ok.error());
  return db;
}

} // namespace

namespace detail {

// Every failure of stat gives false, so a file in a folder that may not be searched counts as
// missing too, while a directory at the path counts as existing.
bool file_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Expected<bool> holds_no_database(Db& db) {
  auto version = db.query_int("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  // A non-zero number settles it without counting objects. A file with number 0 and one table is
  // not empty either, and archive_open then rejects it as unsupported schema 0.
  if (*version != 0) return false;
  auto objects = db.query_int("SELECT count(*) FROM sqlite_master");
  if (!objects) return std::unexpected(objects.error());
  return *objects == 0;
}

Expected<Db> open_connection(const std::filesystem::path& path, Db::Mode mode) {
  auto db = Db::open(path, mode);
  if (!db) return std::unexpected(db.error());
  // Set before the connection runs its first statement, so that even this one waits up to 10 s for
  // another connection's lock.
  if (auto ok = db->busy_timeout_ms(kBusyTimeoutMs); !ok) return std::unexpected(ok.error());
  return db;
}

double elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

} // namespace detail

using detail::file_exists;
using detail::holds_no_database;
using detail::open_connection;

bool archive_legacy_json_exists(const std::filesystem::path& path) {
  std::filesystem::path legacy = path;
  // For example, player_runs.sqlite3 gives player_runs.json in the same folder.
  legacy.replace_extension("json");
  return file_exists(legacy);
}

Expected<Db> archive_open(const std::filesystem::path& path, bool writable) {
  if (!file_exists(path)) {
    if (!writable) return std::unexpected(std::string(texts::kArchiveMissing));
    return create_archive(path);
  }
  auto db = open_connection(path, writable ? Db::Mode::ReadWrite : Db::Mode::ReadOnly);
  if (!db) return db;
  auto empty = holds_no_database(*db);
  if (!empty) return std::unexpected(empty.error());
  if (*empty) {
    if (!writable) return std::unexpected(std::string(texts::kArchiveMissing));
    { Db probe = std::move(*db); } // closed before the creation opens its own connection
    return create_archive(path);
  }
  // Applies to readers and writers alike, so an archive at schema 7 is refused here in both modes.
  if (auto ok = archive_check_schema(*db); !ok) return std::unexpected(ok.error());
  // SQLite keeps this setting per connection and not in the file, so each open has to repeat it
  // for the cascades to work.
  if (auto ok = db->exec("PRAGMA foreign_keys=ON"); !ok) return std::unexpected(ok.error());
  if (writable)
    if (auto ok = db->exec("PRAGMA synchronous=NORMAL"); !ok) return std::unexpected(ok.error());
  return db;
}

// Columns are compared by name alone: extra columns pass, and types and order are not looked at.
// The first missing column ends the check with the name of its table.
Expected<void> archive_check_schema(Db& db) {
  auto version = db.query_int("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version != 8 && *version != 9)
    return std::unexpected(texts::kUnsupportedSchema + std::to_string(*version) +
                           texts::kUnsupportedSchemaTail);
  static const std::vector<const char*> kLaps = {"session_id", "lap_number",   "lap_time_s",
                                                 "is_partial", "is_reference", "payload"};
  static const std::vector<const char*> kFullLaps = {"session_id", "lap_number", "payload"};
  static const std::vector<const char*> kSessions(kSessionColumns.begin(), kSessionColumns.end());
  const std::pair<const char*, const std::vector<const char*>*> tables[] = {
      {"sessions", &kSessions}, {"laps", &kLaps}, {"full_laps", &kFullLaps}};
  for (const auto& [table, required] : tables) {
    auto st = db.prepare(std::string("PRAGMA table_info(") + table + ")");
    if (!st) return std::unexpected(st.error());
    std::set<std::string> names;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // Column 1 of table_info is the column's name; column 0 is its position.
      names.insert(st->column_text(1));
    }
    for (const char* column : *required)
      if (!names.contains(column))
        return std::unexpected(texts::kIncompleteTable + std::string(table) +
                               texts::kIncompleteTableTail);
  }
  return {};
}

Expected<ColumnValue> archive_column_value(const json::value& v) {
  switch (v.kind()) {
  case json::kind::null:
    return ColumnValue{};
  case json::kind::bool_:
    return ColumnValue{std::int64_t{v.get_bool() ? 1 : 0}};
  case json::kind::int64:
    return ColumnValue{v.get_int64()};
  case json::kind::uint64: {
    const std::uint64_t u = v.get_uint64();
    // SQLite integers are signed 64-bit: 9223372036854775807 still fits and stays INTEGER, while
    // 9223372036854775808 becomes REAL, where large values can lose their last digits.
    if (u <= static_cast<std::uint64_t>(INT64_MAX))
      return ColumnValue{static_cast<std::int64_t>(u)};
    return ColumnValue{static_cast<double>(u)};
  }
  case json::kind::double_:
    return ColumnValue{v.get_double()};
  case json::kind::string:
    return ColumnValue{std::string(v.get_string())};
  default:
    return std::unexpected(std::string(texts::kStructuredScalar));
  }
}

Expected<std::string> archive_required_text(const json::value& request, std::string_view name) {
  if (auto text = json::get_string(request, name)) return std::string(*text);
  return std::unexpected(texts::kMissingString + std::string(name));
}

} // namespace quill::archive
