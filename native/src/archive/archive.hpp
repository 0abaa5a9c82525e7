// The run archive player_runs.sqlite3: its schema and opening, the stored lap payloads, the
// archive operations and the upgrade to schema 9.
//
// Schema numbers ("PRAGMA user_version"): 7 for archives of earlier releases (only the upgrade
// takes them), 8 at creation, 9 after the upgrade. Every component opens its own connection for
// one operation and closes it when done. A file that holds no database yet (0 bytes, or no schema
// objects and user_version 0, as a failed first creation leaves it) counts as missing: a writable
// open creates the archive in it, a read-only open says "Archive does not exist".
#pragma once

#include "archive/sqlite.hpp"
#include "core/json.hpp"
#include "service/projections.hpp"

#include <array>
#include <filesystem>

namespace quill::archive {

// The 25 columns of a session row in the order of the write and the session fingerprint: the
// session members an archive write stores. The member list is made of string literals, so each
// view's data is a terminated C string, which the SQLite calls need.
inline constexpr std::array<const char*, 25> kSessionColumns = [] {
  std::array<const char*, 25> all{};
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = service::kArchiveSessionKeys[i].data();
  return all;
}();

// The 23 scalar columns of `sessions`, in the order in which the schema check, the operations and
// the write request go through them; the last two columns (track_preview and pit_stops) hold
// CompressedJson.
inline constexpr std::array<const char*, 23> kScalarColumns = [] {
  std::array<const char*, 23> scalar{};
  for (std::size_t i = 0; i < scalar.size(); ++i)
    scalar[i] = kSessionColumns[i];
  return scalar;
}();

inline constexpr int kBusyTimeoutMs = 10000;

// --- Schema and opening -------------------------------------------------------------------------

// Opens the archive at `path`; a writable open creates a missing archive at schema 8 (in WAL
// mode) together with missing folders. Existing archives are checked with archive_check_schema.
// Every connection has a 10 s busy timeout and foreign keys on; writable ones synchronous NORMAL.
Expected<Db> archive_open(const std::filesystem::path& path, bool writable);

// User version 8 or 9 and every required column of sessions, laps and full_laps.
Expected<void> archive_check_schema(Db& db);

// A JSON value as a scalar column value: NULL, INTEGER, REAL or TEXT; arrays and objects fail
// with "Scalar column contains structured data".
Expected<ColumnValue> archive_column_value(const json::value& v);

// The text of member `name`, or "Missing string <name>".
Expected<std::string> archive_required_text(const json::value& request, std::string_view name);

// The legacy JSON archive beside `path` (its extension replaced by "json") exists.
bool archive_legacy_json_exists(const std::filesystem::path& path);

// --- Stored lap payloads ------------------------------------------------------------------------

// The zlib stream (level 6) of the value's compact JSON text.
Expected<Bytes> compressed_json_encode(const json::value& v);
// The CompressedJson of a value whose compact JSON text is already written.
Expected<Bytes> compressed_text_encode(std::string_view compact_text);
// Inflates one zlib stream (bytes after its end are not read) and parses exactly one JSON value.
json::Result compressed_json_decode(std::span<const std::uint8_t> bytes);
// The same, inflating into `scratch`, whose room is kept for the next stream (its text is of no
// use to the caller).
json::Result compressed_json_decode(std::span<const std::uint8_t> bytes, std::string& scratch);
// The inflated text of one zlib stream, in `scratch`.
Expected<std::string_view> compressed_text_decode(std::span<const std::uint8_t> bytes,
                                                  std::string& scratch);
// A full_laps payload: a local telemetry block ("QSLS" + version 1) or CompressedJson.
json::Result archive_decode_lap_payload(std::span<const std::uint8_t> bytes);
// The first eight bytes of every local telemetry block.
inline constexpr std::array<std::uint8_t, 8> kTelemetryBlockPrefix = {'Q', 'S', 'L', 'S',
                                                                      1,   0,   0,   0};

// The local telemetry block of a lap's full telemetry, and back: the only calls into the block
// codec, so that every archive component stores and reads it the same way.
Expected<Bytes> archive_telemetry_block_encode(const json::value& full_telemetry);
json::Result archive_telemetry_block_decode(std::span<const std::uint8_t> bytes);

// Structural equality for stored telemetry round trips: member order does not matter, an integer
// never equals a double, and doubles are equal only with identical bit patterns (0.0 != -0.0).
bool archive_json_equal(const json::value& a, const json::value& b);

// --- Operations ---------------------------------------------------------------------------------

// load_sessions, load_laps, load_full_lap, check_archive, save_archive, compact_archive_copy;
// every other name answers "Unknown operation".
json::Result archive_op(const json::value& request);

// The existing archive, read-only, standing in one read transaction until it is closed.
Expected<Db> archive_open_snapshot(const std::filesystem::path& path);
// A session's stored lap records (as "load_laps" answers them), highest lap number first.
json::Result archive_load_laps(Db& db, std::string_view session_id);

// A stored lap record with the members named by the reader as text (json::TextMembers: the
// record with empty lists or objects in their place). A record in which they cannot be read as
// text (a duplicate key in them) is read whole, without texts.
struct LapRecordTexts {
  json::value lap;
  std::vector<std::optional<std::string>> texts;
};
// The lap records archive_load_laps reads from the archive at `path`, in its order, with the
// members `names` as text. Nothing where "load_laps" would answer otherwise than with lap records
// (no archive there, or one that fails): the caller reads the laps that way, and gets its answer.
std::optional<std::vector<LapRecordTexts>>
archive_load_lap_texts(const std::filesystem::path& path, std::string_view session_id,
                       std::span<const std::string_view> names);
// A lap's full telemetry, or null when it has none.
json::Result archive_read_full_lap(Db& db, std::string_view session_id, std::int64_t lap_number);
// A lap's stored record, or null when there is no such lap.
json::Result archive_read_legacy_lap(Db& db, std::string_view session_id, std::int64_t lap_number);

// --- Upgrade ------------------------------------------------------------------------------------

// Brings the archive at `path` to schema 9 (creating a missing one). Before changing an archive
// at 7 or 8 it writes a verified backup "<stem>.schema<N>-backup-<uuid>.sqlite3" beside it, which
// stays when the upgrade succeeds and is removed again when the upgrade fails and is rolled back.
Expected<void> archive_upgrade_to_v9(const std::filesystem::path& path);

// Whether the entry `path` of an archive's folder is what an upgrade stopped while it wrote its
// backup left behind: the temporary copy (a ".tmp" name of six letters and digits holding an
// SQLite database, or with SQLite's journal or log beside it) or SQLite's "-wal", "-shm" or
// "-journal" file of such a name. A temporary file of another writer (never a database) is not.
bool archive_upgrade_leftover(const std::filesystem::path& path);

} // namespace quill::archive
