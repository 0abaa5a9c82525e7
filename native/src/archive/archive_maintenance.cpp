/*
 * Makes a compacted schema 9 copy of an archive under a new name, leaving the source to be read
 * only. The source is copied into a temporary file, where rewrite_laps re-encodes each full lap
 * and compares the decoded result with the original before storing it. The copy is then vacuumed,
 * checked, switched to WAL, closed, synced and published, in that order, so the destination name
 * appears only after the checks have passed. Sizes and timings gathered per lap go into the reply,
 * with extra rounds from benchmark_lap for one chosen session.
 */
#include "archive/archive_maintenance.hpp"

#include "archive/archive.hpp"
#include "archive/archive_detail.hpp"
#include "archive/archive_texts.hpp"
#include "core/temp_file.hpp"

#include <sys/stat.h>

#include <chrono>

namespace quill::archive {

namespace {

using Clock = std::chrono::steady_clock;
using detail::elapsed_ms_since;

// Lets a function that returns json::Result pass on the text of a failed Expected of another type.
json::Result error(std::string text) { return std::unexpected(std::move(text)); }

// Three rounds of the old and the new stored form on one lap's telemetry.
json::Result benchmark_lap(const json::value& telemetry) {
  json::array old_write, old_read, new_write, new_read;
  for (int round = 0; round < 3; ++round) {
    // The clock is restarted right before each of the four calls, so the bookkeeping and error
    // checks between them are not measured.
    auto t = Clock::now();
    auto old_bytes = compressed_json_encode(telemetry);
    old_write.push_back(elapsed_ms_since(t));
    if (!old_bytes) return error(old_bytes.error());
    t = Clock::now();
    auto old_value = compressed_json_decode(*old_bytes);
    old_read.push_back(elapsed_ms_since(t));
    if (!old_value) return old_value;
    t = Clock::now();
    auto new_bytes = archive_telemetry_block_encode(telemetry);
    new_write.push_back(elapsed_ms_since(t));
    if (!new_bytes) return error(new_bytes.error());
    t = Clock::now();
    auto new_value = archive_decode_lap_payload(*new_bytes);
    new_read.push_back(elapsed_ms_since(t));
    if (!new_value) return new_value;
    // Both forms are compared with the input outside the timed spans; a single difference discards
    // the whole benchmark.
    if (!archive_json_equal(*old_value, telemetry) || !archive_json_equal(*new_value, telemetry))
      return error(texts::kBenchmarkMismatch);
  }
  json::object out;
  out["old_write_ms"] = std::move(old_write);
  out["old_read_ms"] = std::move(old_read);
  out["new_write_ms"] = std::move(new_write);
  out["new_read_ms"] = std::move(new_read);
  return out;
}

// The key of one full_laps row. The keys are collected up front so that no listing cursor is open
// on the table while its rows are updated.
struct ListedLap {
  std::string session_id;
  std::int64_t lap_number;
};

// Steps 11-14 on the copy: every full lap decoded, re-encoded, checked and written back, then
// schema 9, in one transaction. Appends the lap entries.
Expected<void> rewrite_laps(Db& copy, const std::optional<std::string>& benchmark_session,
                            json::array& entries) {
  // The inner block ends the listing statement before the transaction begins. Its ORDER BY also
  // fixes the order of the entries in the reply.
  std::vector<ListedLap> listed;
  {
    auto st = copy.prepare("SELECT session_id,lap_number FROM full_laps ORDER BY "
                           "session_id,lap_number");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      listed.push_back({st->column_text(0), st->column_int(1)});
    }
  }
  // An early return below leaves this transaction open; the caller rolls it back.
  if (auto ok = copy.exec("BEGIN DEFERRED"); !ok) return ok;
  auto read = copy.prepare("SELECT payload FROM full_laps WHERE session_id=? AND lap_number=?");
  if (!read) return std::unexpected(read.error());
  auto update = copy.prepare("UPDATE full_laps SET payload=? WHERE session_id=? AND lap_number=?");
  if (!update) return std::unexpected(update.error());
  for (const ListedLap& lap : listed) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
    // come before the binds.
    read->reset();
    if (auto b = read->bind_text(1, lap.session_id); !b) return b;
    if (auto b = read->bind_int(2, lap.lap_number); !b) return b;
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    // SQLite does not enforce the declared column type, so a payload could be stored as text; such
    // a lap ends the rewrite.
    if (read->column_type(0) != SQLITE_BLOB)
      return std::unexpected(std::string("datatype mismatch"));
    const auto blob = read->column_blob(0);
    // SQLite's column memory lasts only until the statement is stepped or reset, so the bytes are
    // copied for use in the rest of the round.
    const Bytes stored(blob.begin(), blob.end());

    auto t = Clock::now();
    // Takes both stored forms, so laps that are already telemetry blocks, as a schema 9 source may
    // hold, go through the same path.
    auto a = archive_decode_lap_payload(stored);
    const double old_read_ms = elapsed_ms_since(t);
    if (!a) return std::unexpected(a.error());
    t = Clock::now();
    auto encoded = archive_telemetry_block_encode(*a);
    // A lap the block encoder cannot take is no failure: its stored bytes are kept unchanged and
    // the entry says "converted": false, with new_bytes equal to old_bytes.
    const bool converted = encoded.has_value();
    const Bytes payload = converted ? std::move(*encoded) : stored;
    const double new_write_ms = elapsed_ms_since(t);
    t = Clock::now();
    auto b = archive_decode_lap_payload(payload);
    const double new_read_ms = elapsed_ms_since(t);
    if (!b) return std::unexpected(b.error());
    // The comparison is strict about numbers: an integer 1 that came back as 1.0, or 0.0 as -0.0,
    // stops the rewrite, while a changed member order does not.
    if (!archive_json_equal(*a, *b))
      return std::unexpected(texts::kRoundTripMismatch + lap.session_id + texts::kRoundTripLap +
                             std::to_string(lap.lap_number) + texts::kRoundTripTail);

    json::object entry;
    entry["session_id"] = lap.session_id;
    entry["lap_number"] = lap.lap_number;
    const json::array* rows = json::get_array(*a, "rows");
    // Telemetry without a "rows" array, such as a stored null, counts as 0 samples.
    entry["samples"] = static_cast<std::int64_t>(rows ? rows->size() : 0);
    entry["old_bytes"] = static_cast<std::int64_t>(stored.size());
    entry["new_bytes"] = static_cast<std::int64_t>(payload.size());
    entry["old_read_ms"] = old_read_ms;
    entry["new_write_ms"] = new_write_ms;
    entry["new_read_ms"] = new_read_ms;
    entry["converted"] = converted;
    // A lap that differs has already returned above, so an entry that gets here is exact.
    entry["exact"] = true;
    if (benchmark_session && *benchmark_session == lap.session_id) {
      auto bench = benchmark_lap(*a);
      if (!bench) return std::unexpected(bench.error());
      entry["benchmark"] = std::move(*bench);
    }

    update->reset();
    if (auto ok = update->bind_blob(1, payload); !ok) return ok;
    if (auto ok = update->bind_text(2, lap.session_id); !ok) return ok;
    if (auto ok = update->bind_int(3, lap.lap_number); !ok) return ok;
    if (auto ok = update->run(); !ok) return ok;
    entries.push_back(std::move(entry));
  }
  // Part of the same transaction as the payloads, so the copy cannot show 9 with only some of its
  // laps rewritten.
  if (auto ok = copy.exec("PRAGMA user_version=9"); !ok) return ok;
  return copy.exec("COMMIT");
}

} // namespace

json::Result archive_compact_copy(const json::value& request) {
  const auto start = Clock::now();
  auto source_path = archive_required_text(request, "path");
  if (!source_path) return error(source_path.error());
  auto destination = archive_required_text(request, "destination");
  if (!destination) return error(destination.error());
  const std::filesystem::path dest(*destination);
  // An early exit before the costly work; the destination may still appear meanwhile, which is why
  // the end uses publish_noreplace.
  if (detail::file_exists(dest)) return error(texts::kDestinationExists);
  // Catches a path that ends in a separator, such as "copies/", which names a folder but no file.
  if (!dest.has_filename()) return error(texts::kDestinationDirMissing);
  std::optional<std::string> benchmark_session;
  if (auto s = json::get_string(request, "benchmark_session")) benchmark_session = std::string(*s);

  // Created in the destination's folder so that both names are on one file system, and publishing
  // needs no second copy of the data.
  auto temp = core::TempFile::create(dest.parent_path());
  if (!temp) return error(temp.error());
  json::array entries;
  std::int64_t converted_laps = 0;
  std::string integrity;
  {
    // Declared after the temporary file, so the connections close before it is removed.
    auto copy = [&]() -> Expected<Db> {
      // Opened read-only, so a missing source is an error and is not created. This connection
      // closes when the lambda returns, leaving only the target open.
      auto source = archive_open(*source_path, false);
      if (!source) return std::unexpected(source.error());
      // Opened directly because archive_open would take a file without a database for a missing
      // archive. The backup then brings over the tables together with user_version.
      auto target = Db::open(temp->path(), Db::Mode::ReadWrite);
      if (!target) return target;
      if (auto ok = target->backup_from(*source); !ok) return std::unexpected(ok.error());
      return target;
    }();
    if (!copy) return error(copy.error());
    // The backup also carries over the source's WAL mode; DELETE keeps the following work out of a
    // separate log. foreign_keys has to be set here, before rewrite_laps begins its transaction.
    if (auto ok = copy->exec("PRAGMA journal_mode=DELETE; PRAGMA foreign_keys=ON;"); !ok)
      return error(ok.error());
    if (auto ok = rewrite_laps(*copy, benchmark_session, entries); !ok) {
      copy->rollback_quietly();
      return error(ok.error());
    }
    // VACUUM cannot run inside a transaction, so it follows the commit. It rebuilds the file
    // without the pages that smaller payloads left free.
    if (auto ok = copy->exec("VACUUM"); !ok) return error(ok.error());
    auto check = copy->query_text("PRAGMA integrity_check");
    if (!check) return error(check.error());
    if (*check != "ok") return error(texts::kCompactIntegrityFailed);
    integrity = *check;
    // The check yields one row per violation, so 0 means that no lap refers to a session that is
    // absent.
    auto fk = copy->query_int("SELECT count(*) FROM pragma_foreign_key_check");
    if (!fk) return error(fk.error());
    if (*fk != 0) return error(texts::kCompactForeignKeyFailed);
    // SQLite answers with the mode now in effect and may keep the old one without an error, hence
    // the comparison of the text. The mode stays recorded in the published file.
    auto wal = copy->query_text("PRAGMA journal_mode=WAL");
    if (!wal) return error(wal.error());
    if (*wal != "wal") return error(texts::kCompactWalFailed);
  }
  // Comes after the block because closing the last connection moves the log into the main file,
  // and only that file is published. Syncing first puts the contents on disk before the name
  // appears.
  if (auto ok = temp->sync(); !ok) return error(ok.error());
  struct stat st;
  if (::fstat(temp->fd(), &st) != 0) return error(core::os_error_text(errno));
  if (auto ok = temp->publish_noreplace(dest); !ok)
    return error(texts::kPersistFailed + ok.error());

  // Counted before the entries are moved into the reply; their size is read before that move too.
  for (const auto& e : entries)
    if (e.as_object().at("converted").as_bool()) ++converted_laps;
  json::object reply;
  reply["destination"] = *destination;
  reply["new_bytes"] = static_cast<std::int64_t>(st.st_size);
  reply["converted_laps"] = converted_laps;
  reply["verified_laps"] = static_cast<std::int64_t>(entries.size());
  // Whole seconds with fraction for the entire call, backup and sync included, whereas the lap
  // entries hold milliseconds.
  reply["elapsed_s"] = std::chrono::duration<double>(Clock::now() - start).count();
  reply["integrity"] = integrity;
  reply["laps"] = std::move(entries);
  return reply;
}

} // namespace quill::archive
