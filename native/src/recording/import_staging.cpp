/*
 * Turns a recording container into a run in memory plus a SQLite file holding the laps' telemetry,
 * joined in one movable owner that deletes the file's folder. record_import_stage makes the
 * folder, opens one transaction and lends its connection to the reader, which inserts blocks as it
 * goes. The owner is built only after commit and close; until then a failure removes the folder by
 * hand. Later lookups reopen the database read-only for each call, and lap_digest joins a stored
 * block with the lap left in the run to work out a digest put off during staging.
 */
#include "recording/import_staging.hpp"

#include "platform/random.hpp"
#include "recording/record_columns.hpp"
#include "recording/record_container.hpp"
#include "recording/record_identity.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quill::recording {

namespace {

constexpr int kFolderAttempts = 100;

std::unexpected<std::string> save_failed() {
  return std::unexpected(std::string("import_save_failed"));
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// mkdir both tests the name and takes it, so two imports cannot end up with the same folder. A
// name in use gives EEXIST and a new suffix is drawn, up to 100 times; after another error a new
// name would not help, so it ends at once.
std::optional<std::filesystem::path> make_folder(const std::filesystem::path& parent) {
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    auto suffix = platform::random_alphanumeric(6);
    if (!suffix) return std::nullopt;
    std::filesystem::path candidate = parent / (".record-import-" + *suffix);
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The connection, closed on every path; closing with the transaction open abandons it.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    // SQLite usually hands back a handle even when opening fails, so this also frees a connection
    // that never opened.
    if (db) sqlite3_close_v2(db);
  }
};

} // namespace

StagedImport::StagedImport(json::value run, std::filesystem::path folder,
                           std::map<std::int64_t, core::Sha256> lap_digests,
                           std::map<std::int64_t, StagedLapShell> lap_shells)
    : run_(std::move(run)), folder_(std::move(folder)), lap_digests_(std::move(lap_digests)),
      lap_shells_(std::move(lap_shells)) {}

StagedImport::StagedImport(StagedImport&& other) noexcept
    : run_(std::move(other.run_)), folder_(std::move(other.folder_)),
      lap_digests_(std::move(other.lap_digests_)), lap_shells_(std::move(other.lap_shells_)) {
  // A moved-from path has no promised value. Cleared, it keeps the source's destructor from
  // deleting the folder that now belongs to the new object.
  other.folder_.clear();
}

std::expected<std::optional<Bytes>, std::string>
StagedImport::staged_block(std::int64_t lap_number) const {
  Connection conn;
  const std::string path = database_path().string();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &conn.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(conn.db, "SELECT payload FROM full_laps WHERE lap_number=?", -1, &st,
                         nullptr) != SQLITE_OK)
    return save_failed();
  std::optional<Bytes> out;
  int rc = sqlite3_bind_int64(st, 1, lap_number);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
    // The blob's memory belongs to the statement, so it is copied before the finalize below. A row
    // with an empty blob gives an empty block, which stays distinct from nullopt for no row.
    out.emplace(data, data + sqlite3_column_bytes(st, 0));
    // lap_number is the primary key, so there is no second row to step to; the found row is
    // counted as done so that one test covers both outcomes.
    rc = SQLITE_DONE;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return save_failed();
  return out;
}

std::expected<std::optional<core::Sha256>, std::string>
StagedImport::lap_digest(std::int64_t lap_number) const {
  if (auto known = lap_digests_.find(lap_number); known != lap_digests_.end())
    return known->second;
  if (!lap_shells_.contains(lap_number)) return std::nullopt;
  const json::value* staged_lap = lap(lap_number);
  auto block = staged_block(lap_number);
  if (!block) return std::unexpected(block.error());
  // A lap staged by column has both an entry in the run and a row in the database, so lacking
  // either is a failure, not an empty answer. The digest is not kept: asking again decodes the
  // block again.
  if (!staged_lap || !*block) return save_failed();
  auto table = telemetry_block_decode_columns(**block);
  if (!table) return save_failed();
  return record_lap_digest(*staged_lap, *table);
}

const json::value* StagedImport::lap(std::int64_t lap_number) const {
  if (const json::array* laps = json::get_array(run_, "laps"))
    for (const json::value& candidate : *laps)
      if (json::get_int(candidate, "lap_number") == lap_number) return &candidate;
  return nullptr;
}

StagedImport::~StagedImport() {
  if (!folder_.empty()) remove_folder(folder_);
}

std::expected<StagedImport, std::string> record_import_stage(ByteView bytes,
                                                             const std::filesystem::path& parent) {
  const auto folder = make_folder(parent);
  if (!folder) return save_failed();
  // From here on every failure removes the folder again.
  auto fail = [&](std::string text) {
    remove_folder(*folder);
    return std::unexpected(std::move(text));
  };
  std::map<std::int64_t, core::Sha256> digests;
  std::map<std::int64_t, StagedLapShell> shells;
  json::Result run;
  {
    Connection conn;
    const std::string path = (*folder / "telemetry.sqlite3").string();
    if (sqlite3_open_v2(path.c_str(), &conn.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      return fail("import_save_failed");
    // The table is created before BEGIN and so commits by itself; the laps' inserts then share one
    // transaction instead of paying for a commit each.
    if (sqlite3_exec(conn.db,
                     "CREATE TABLE full_laps(lap_number INTEGER PRIMARY KEY, payload BLOB NOT "
                     "NULL); BEGIN;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("import_save_failed");
    RecordStagingTarget target;
    target.connection = conn.db;
    run = record_read_file(bytes, kRecordMaxContainerBytes, target);
    if (!run) return fail(run.error());
    if (sqlite3_exec(conn.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("import_save_failed");
    digests = std::move(target.lap_digests);
    shells = std::move(target.lap_shells);
    // Closed here and not left to the destructor, so that a failing close fails the staging. The
    // pointer is cleared only on success, which keeps the destructor from closing the handle
    // twice.
    if (sqlite3_close(conn.db) != SQLITE_OK) return fail("import_save_failed");
    conn.db = nullptr;
  }
  return StagedImport(std::move(*run), *folder, std::move(digests), std::move(shells));
}

} // namespace quill::recording
