// The archive operations and the lap payload queries other components run on their own
// connection.
#include "archive/archive.hpp"
#include "archive/archive_columns.hpp"
#include "archive/archive_maintenance.hpp"
#include "archive/archive_texts.hpp"
#include "archive/archive_write.hpp"
#include "core/parallel.hpp"

#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

namespace quill::archive {

namespace {

// Dispatches an archive request by its "op" text and offers lap readers that work on a connection
// the caller already holds. archive_op sends compaction and saving to code that opens the archive
// for itself, while the four reads share one connection opened there, and a missing archive is
// answered as an empty one. Single laps go through read_lap_payload with the decoder passed in.
// Whole sessions go through load_lap_rows, which first copies the blobs off the connection and
// then decodes them in parallel. Failures travel back as texts in an Expected.
json::Result error(const std::string& text) { return std::unexpected(text); }

// The payload of one lap row of `table` as a JSON value (null without a row), decoded by `decode`.
template <class Decode>
json::Result read_lap_payload(Db& db, const char* sql, std::string_view session_id,
                              std::int64_t lap_number, Decode decode) {
  // `sql` must take the session ID as parameter 1 and the lap number as parameter 2, and give the
  // payload as column 0, because everything here is bound and read by position.
  auto st = db.prepare(sql);
  if (!st) return error(st.error());
  if (auto b = st->bind_text(1, session_id); !b) return error(b.error());
  if (auto b = st->bind_int(2, lap_number); !b) return error(b.error());
  auto row = st->step();
  if (!row) return error(row.error());
  if (!*row) return json::value(nullptr);
  // A NULL or text payload is refused here, so `decode` is handed blob bytes alone. It runs while
  // the statement still stands on the row, so whatever it returns must not point into those bytes.
  if (st->column_type(0) != SQLITE_BLOB) return error("datatype mismatch");
  return decode(st->column_blob(0));
}

constexpr const char* kFullLapQuery =
    "SELECT payload FROM full_laps WHERE session_id=? AND lap_number=?";
constexpr const char* kLegacyLapQuery =
    "SELECT payload FROM laps WHERE session_id=? AND lap_number=?";

// Answers an object keyed by session ID. SELECT * gives the columns in the order of the table, so
// they are matched by name: extra columns are ignored and the order is free, but a missing one
// fails the whole read.
json::Result load_sessions(Db& db) {
  auto st = db.prepare("SELECT * FROM sessions ORDER BY started_at DESC");
  if (!st) return error(st.error());
  // index[k] is the result column that holds kSessionColumns[k], or -1 while none has been found.
  // If started_at is the fourth column of the table, its entry becomes 3.
  std::array<int, 25> index;
  index.fill(-1);
  for (int c = 0; c < st->column_count(); ++c)
    for (std::size_t k = 0; k < kSessionColumns.size(); ++k)
      if (std::string_view(st->column_name(c)) == kSessionColumns[k]) index[k] = c;
  // Checked once before any row, so an incomplete table is refused even when it is empty and the
  // row loop can use index[k] without a test.
  for (std::size_t k = 0; k < kSessionColumns.size(); ++k)
    if (index[k] < 0) return error(std::string("no such column: ") + kSessionColumns[k]);

  json::object reply;
  for (;;) {
    auto row = st->step();
    if (!row) return error(row.error());
    if (!*row) break;
    json::object session;
    session.reserve(26);
    for (std::size_t k = 0; k < kScalarColumns.size(); ++k) {
      // The positions were gathered for kSessionColumns, so this holds only while kScalarColumns
      // lists the same names in the same order as the front of that list.
      const int c = index[k];
      const std::string_view name = kScalarColumns[k];
      json::value v;
      switch (st->column_type(c)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
        // The flag is stored as an integer and answered as a boolean: 0 gives false and any other
        // number true.
        if (name == "is_favorite")
          v = st->column_int(c) != 0;
        else
          v = st->column_int(c);
        break;
      case SQLITE_FLOAT: {
        const double d = st->column_double(c);
        // JSON has no infinity, so such a number leaves `v` as it was constructed. NaN needs no
        // test because SQLite stores it as NULL.
        if (!std::isinf(d)) v = d;
        break;
      }
      case SQLITE_TEXT:
        v = st->column_text(c);
        break;
      // BLOB is the one SQLite type left, and a scalar column has no reading for it.
      default:
        return error(texts::kInvalidColumn + std::string(name));
      }
      session.emplace(name, std::move(v));
    }
    // track_preview: [] when NULL; pit_stops: null when NULL.
    for (std::size_t k = 23; k < 25; ++k) {
      // 23 and 24 are the places of the two compressed columns in kSessionColumns, behind the
      // scalar ones. `v` starts as the answer for NULL and is replaced only when there is a blob
      // to decode.
      const int c = index[k];
      json::value v = k == 23 ? json::value(json::array()) : json::value(nullptr);
      const int type = st->column_type(c);
      if (type == SQLITE_BLOB) {
        auto decoded = compressed_json_decode(st->column_blob(c));
        if (!decoded) return decoded;
        v = std::move(*decoded);
      } else if (type != SQLITE_NULL) {
        return error("datatype mismatch");
      }
      session.emplace(kSessionColumns[k], std::move(v));
    }
    // The reply needs a text key, so one session with a NULL or numeric ID fails the whole
    // operation.
    const json::value& id = session.at("session_id");
    if (!id.is_string()) return error(texts::kInvalidSessionId);
    // Lap rows are not read here; "load_laps" fetches them for one session at a time.
    session.emplace("laps", nullptr);
    // The key is copied because `id` refers into `session`, which the next statement moves away.
    const std::string key(id.get_string());
    reply.insert_or_assign(key, std::move(session));
  }
  return reply;
}

json::Result load_laps(Db& db, const json::value& request) {
  auto session_id = archive_required_text(request, "session_id");
  if (!session_id) return error(session_id.error());
  return archive_load_laps(db, *session_id);
}

// The lap number is looked at first, so a request lacking both fields is answered with
// kMissingLapNumber. A lap that has no row gives null, not an error.
json::Result load_full_lap(Db& db, const json::value& request) {
  const auto lap_number = json::get_int(request, "lap_number");
  if (!lap_number) return error(texts::kMissingLapNumber);
  auto session_id = archive_required_text(request, "session_id");
  if (!session_id) return error(session_id.error());
  return archive_read_full_lap(db, *session_id, *lap_number);
}

// A failed check is answered as an error and never as a reply, so "integrity" in the reply can
// only read "ok".
json::Result check_archive(Db& db) {
  auto integrity = db.query_texts("PRAGMA integrity_check");
  if (!integrity) return error(integrity.error());
  // SQLite gives one row per problem, or a single "ok" row, so both the row count and the text are
  // tested.
  if (integrity->size() != 1 || (*integrity)[0] != "ok") return error(texts::kIntegrityFailed);
  auto fk = db.prepare("PRAGMA foreign_key_check");
  if (!fk) return error(fk.error());
  auto violation = fk->step();
  if (!violation) return error(violation.error());
  if (*violation) return error(texts::kForeignKeyFailed);
  json::object counts;
  for (const char* table : {"sessions", "laps", "full_laps"}) {
    // A table name cannot be bound as a parameter, so it is joined to the text; the names come
    // from the fixed list above.
    auto n = db.query_int(std::string("SELECT count(*) FROM ") + table);
    if (!n) return error(n.error());
    counts[table] = *n;
  }
  auto schema = db.query_int("PRAGMA user_version");
  if (!schema) return error(schema.error());
  json::object reply;
  reply["schema"] = *schema;
  reply["integrity"] = "ok";
  reply["counts"] = std::move(counts);
  return reply;
}

json::Result save_archive(const std::string& path, const json::value& request) {
  std::int64_t version = 0;
  {
    // This connection serves only to learn the schema number. The inner scope closes it before
    // archive_write_session is given the same path.
    auto db = archive_open(path, true);
    if (!db) return error(db.error());
    auto v = db->query_int("PRAGMA user_version");
    if (!v) return error(v.error());
    version = *v;
  }
  // The last argument is true only for schema 9, so an archive still at 8 gets its request built
  // the other way.
  auto write = archive_build_write_request(request, ArchiveWriteBaseline{}, version == 9);
  if (!write) return error(write.error());
  auto written = archive_write_session(path, *write);
  if (!written) return error(written.error());
  return json::value(nullptr);
}

} // namespace

json::Result archive_read_full_lap(Db& db, std::string_view session_id, std::int64_t lap_number) {
  return read_lap_payload(db, kFullLapQuery, session_id, lap_number, archive_decode_lap_payload);
}

// Hands out the stored bytes undecoded. The optional stays empty when there is no row, which keeps
// a missing lap apart from a stored blob of length zero.
Expected<std::optional<Bytes>> archive_read_full_lap_payload(Db& db, std::string_view session_id,
                                                             std::int64_t lap_number) {
  std::optional<Bytes> payload;
  auto read = read_lap_payload(db, kFullLapQuery, session_id, lap_number,
                               [&](std::span<const std::uint8_t> bytes) -> json::Result {
                                 // The bytes are copied out because the row's memory goes away
                                 // with the statement. The null returned below only satisfies the
                                 // decoder's signature.
                                 payload.emplace(bytes.begin(), bytes.end());
                                 return json::value(nullptr);
                               });
  if (!read) return std::unexpected(read.error());
  return payload;
}

// Rows of `laps` are read as compressed JSON without looking for the telemetry block prefix,
// unlike the payloads of full_laps.
json::Result archive_read_legacy_lap(Db& db, std::string_view session_id, std::int64_t lap_number) {
  return read_lap_payload(db, kLegacyLapQuery, session_id, lap_number,
                          [](std::span<const std::uint8_t> bytes) {
                            return compressed_json_decode(bytes);
                          });
}

namespace {

// A session's stored lap rows, highest lap number first, each decoded by `decode(bytes, scratch)`
// (an Expected). The rows are read first and decoded after, a few at a time (a long session's
// rows are megabytes of text to inflate and parse), each thread inflating into room of its own.
// What fails first in row order is answered, as when each row was decoded as soon as it was read.
template <class Decode>
auto load_lap_rows(Db& db, std::string_view session_id, const Decode& decode)
    -> Expected<std::vector<typename std::invoke_result_t<Decode, std::span<const std::uint8_t>,
                                                          std::string&>::value_type>> {
  auto st = db.prepare("SELECT payload FROM laps WHERE session_id=? ORDER BY lap_number DESC");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, session_id); !b) return std::unexpected(b.error());
  std::vector<Bytes> payloads;
  // A read failure is kept and not returned at once, since a row before it may still fail to
  // decode. With laps 5, 4 and 3, if reading 3 fails and 5 does not decode, the error of 5 is
  // answered.
  std::optional<std::string> read_failure;
  for (;;) {
    auto row = st->step();
    if (!row) {
      read_failure = row.error();
      break;
    }
    if (!*row) break;
    if (st->column_type(0) != SQLITE_BLOB) {
      read_failure = "datatype mismatch";
      break;
    }
    // The next step() ends the life of the row's memory, so each blob is copied before moving on.
    const auto blob = st->column_blob(0);
    payloads.emplace_back(blob.begin(), blob.end());
  }
  using Decoded = std::invoke_result_t<Decode, std::span<const std::uint8_t>, std::string&>;
  // Slot i belongs to payload i, so the row order survives whichever thread finishes first, and no
  // two threads write the same slot.
  std::vector<Decoded> decoded(payloads.size());
  const std::size_t threads = core::parallel_threads();
  // One inflate buffer per worker, reused from row to row; sharing one between threads would mix
  // their texts.
  std::vector<std::string> scratch(threads);
  core::parallel_for(payloads.size(), threads, [&](std::size_t i, std::size_t worker) {
    decoded[i] = decode(payloads[i], scratch[worker]);
    // Swapping with an empty vector gives the compressed bytes back at once, where clear() would
    // keep the memory until the whole session is decoded.
    Bytes().swap(payloads[i]);
  });
  std::vector<typename Decoded::value_type> rows;
  rows.reserve(decoded.size());
  for (Decoded& row : decoded) {
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  // Reached only when every row read before the failure decoded, which makes this the first
  // failure in row order.
  if (read_failure) return std::unexpected(std::move(*read_failure));
  return rows;
}

} // namespace

// Highest lap number first. A session without lap rows, or one that does not exist, gives an empty
// array.
json::Result archive_load_laps(Db& db, std::string_view session_id) {
  auto rows = load_lap_rows(db, session_id,
                            [](std::span<const std::uint8_t> bytes, std::string& scratch) {
                              return compressed_json_decode(bytes, scratch);
                            });
  if (!rows) return error(rows.error());
  json::array laps;
  laps.reserve(rows->size());
  for (json::value& lap : *rows)
    laps.push_back(std::move(lap));
  return laps;
}

// Any failure, from opening to parsing, becomes nullopt and its text is dropped. An empty vector
// means that the archive was read and the session has no laps.
std::optional<std::vector<LapRecordTexts>>
archive_load_lap_texts(const std::filesystem::path& path, std::string_view session_id,
                       std::span<const std::string_view> names) {
  auto db = archive_open(path, false);
  if (!db) return std::nullopt;
  auto rows = load_lap_rows(
      *db, session_id,
      [&](std::span<const std::uint8_t> bytes, std::string& scratch) -> Expected<LapRecordTexts> {
        // `text` views `scratch`, which the next row on this thread overwrites. The lambda runs on
        // several threads at once and shares only `names`, which it does not change.
        auto text = compressed_text_decode(bytes, scratch);
        if (!text) return std::unexpected(std::move(text.error()));
        auto read = json::parse_with_text_members(*text, names);
        if (!read) return std::unexpected(std::move(read.error()));
        // An empty answer that is not an error falls through to a plain parse below, and the
        // record then carries no separate texts.
        if (*read) return LapRecordTexts{std::move((*read)->v), std::move((*read)->texts)};
        auto whole = json::parse(*text);
        if (!whole) return std::unexpected(std::move(whole.error()));
        return LapRecordTexts{std::move(*whole), {}};
      });
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

Expected<Db> archive_open_snapshot(const std::filesystem::path& path) {
  auto db = archive_open(path, false);
  if (!db) return db;
  // BEGIN alone takes no snapshot in SQLite; the first read does. The count forces that read now,
  // so later reads on this connection see one state of the archive for as long as the transaction
  // stays open.
  if (auto ok = db->exec("BEGIN; SELECT count(*) FROM full_laps;"); !ok)
    return std::unexpected(ok.error());
  return db;
}

json::Result archive_op(const json::value& request) {
  auto op = archive_required_text(request, "op");
  if (!op) return error(op.error());
  if (*op == "compact_archive_copy") return archive_compact_copy(request);
  // A new read operation must be added here and also be dispatched below, because the last line
  // runs check_archive for whatever name is left.
  const bool read = *op == "load_sessions" || *op == "load_laps" || *op == "load_full_lap" ||
                    *op == "check_archive";
  if (!read && *op != "save_archive") return error(texts::kUnknownOperation);
  auto path = archive_required_text(request, "path");
  if (!path) return error(path.error());
  if (!read) return save_archive(*path, request);

  auto db = archive_open(*path, false);
  if (!db) {
    // A missing archive (or a file that holds no database yet) has nothing to read.
    if (db.error() != texts::kArchiveMissing) return error(db.error());
    // Tested before the empty answers, or runs still held in a JSON archive would look like no
    // runs at all.
    if (archive_legacy_json_exists(*path)) return error(texts::kLegacyJsonNeedsRecovery);
    // Each empty answer has the shape of the real one: an object of sessions or an array of laps.
    // The null below serves both "load_full_lap" and "check_archive".
    if (*op == "load_sessions") return json::object();
    if (*op == "load_laps") return json::array();
    return json::value(nullptr);
  }
  if (*op == "load_sessions") return load_sessions(*db);
  if (*op == "load_laps") return load_laps(*db, request);
  if (*op == "load_full_lap") return load_full_lap(*db, request);
  return check_archive(*db);
}

} // namespace quill::archive
