// The compact session write: one immediate transaction per request.
#include "archive/archive_write.hpp"

#include "archive/archive_texts.hpp"

namespace quill::archive {

namespace {

// Staged paths reach SQLite as UTF-8 text.
bool is_utf8(std::string_view s) {
  // Smallest code point that needs n continuation bytes, indexed by n. It rejects overlong forms:
  // C0 80 decodes to 0, which is below kMin[1] = 0x80.
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    // The lead byte gives n, the number of continuation bytes, and the top bits of cp. C3 A9
    // starts with n = 1 and cp = 3, and the second byte makes it (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the string is
    // refused before the loop reads past it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Surrogates (D800 to DFFF) and values above 10FFFF are refused too, although their bit
    // pattern is well formed.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Builds the upsert from kSessionColumns, so the placeholders follow the order in which
// SessionWrite::row is bound. The last two loops start at 1 because column 0 is the conflict key.
// The WHERE uses IS NOT, which also compares NULLs, so a row equal to the stored one is not
// updated and does not count as a change.
std::string session_upsert_sql() {
  std::string sql = "INSERT INTO sessions (";
  for (std::size_t i = 0; i < kSessionColumns.size(); ++i)
    sql += (i ? "," : "") + std::string(kSessionColumns[i]);
  sql += ") VALUES (";
  for (std::size_t i = 0; i < kSessionColumns.size(); ++i)
    sql += i ? ",?" : "?";
  sql += ") ON CONFLICT(session_id) DO UPDATE SET ";
  for (std::size_t i = 1; i < kSessionColumns.size(); ++i)
    sql += (i > 1 ? "," : "") + std::string(kSessionColumns[i]) + "=excluded." + kSessionColumns[i];
  sql += " WHERE ";
  for (std::size_t i = 1; i < kSessionColumns.size(); ++i)
    sql += (i > 1 ? " OR " : "") + std::string(kSessionColumns[i]) + " IS NOT excluded." +
           kSessionColumns[i];
  return sql;
}

// The payload alone decides whether a stored lap is updated. It is made from the whole lap record
// without its full telemetry, so the time and flag columns are refreshed along with it.
constexpr const char* kLapUpsert =
    "INSERT INTO laps VALUES (?,?,?,?,?,?) ON CONFLICT(session_id,lap_number) DO UPDATE SET "
    "lap_time_s=excluded.lap_time_s,is_partial=excluded.is_partial,is_reference=excluded.is_"
    "reference,payload=excluded.payload WHERE payload IS NOT excluded.payload";
constexpr const char* kFullLapUpsert =
    "INSERT INTO full_laps VALUES (?,?,?) ON CONFLICT(session_id,lap_number) DO UPDATE SET "
    "payload=excluded.payload WHERE payload IS NOT excluded.payload";

// Steps 6-12 of the write, inside the transaction. False: the recovery was applied before.
Expected<bool> write_inside(Db& db, const ArchiveWriteRequest& request,
                            const std::optional<std::string>& recovery_id) {
  // Each error return from here on leaves the transaction open; the caller rolls it back.
  if (auto ok = archive_check_schema(db); !ok) return std::unexpected(ok.error());
  if (recovery_id) {
    if (auto ok =
            db.exec("CREATE TABLE IF NOT EXISTS desktop_recovery_applied (id TEXT PRIMARY KEY)");
        !ok)
      return std::unexpected(ok.error());
    // The marker is looked up before any archive row is touched. When it is found, the false
    // result makes the caller roll back and report 0 changes.
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM desktop_recovery_applied WHERE id=?)");
    if (!st) return std::unexpected(st.error());
    if (auto ok = st->bind_text(1, *recovery_id); !ok) return std::unexpected(ok.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row && st->column_int(0) != 0) return false;
  }
  if (request.compact) {
    // Asked again although the caller has already checked it: that check ran before the write lock
    // was held, so another connection could have changed the version in between.
    auto version = db.query_int("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    if (*version != 9) return std::unexpected(std::string(texts::kCompactNeeds9));
  }

  // All six statements are prepared once and reused for every session. They are checked together,
  // before the first row is written.
  auto session_upsert = db.prepare(session_upsert_sql());
  auto lap_upsert = db.prepare(kLapUpsert);
  auto full_upsert = db.prepare(kFullLapUpsert);
  auto lap_numbers = db.prepare("SELECT lap_number FROM laps WHERE session_id=?");
  auto lap_delete = db.prepare("DELETE FROM laps WHERE session_id=? AND lap_number=?");
  auto full_orphans = db.prepare("DELETE FROM full_laps WHERE session_id=? AND lap_number NOT IN "
                                 "(SELECT lap_number FROM laps WHERE session_id=?)");
  for (auto* st :
       {&session_upsert, &lap_upsert, &full_upsert, &lap_numbers, &lap_delete, &full_orphans})
    if (!*st) return std::unexpected(st->error());

  // Binds `values` from parameter 1 and runs the statement once.
  const auto run_with = [](Statement& st, auto&& bind_all) -> Expected<void> {
    // SQLite refuses to bind to a statement that has been stepped and not reset. A reset keeps the
    // old bindings, so each callback must set every parameter again.
    st.reset();
    if (auto ok = bind_all(); !ok) return ok;
    return st.run();
  };

  for (const SessionWrite& write : request.sessions) {
    // An absent row means the session's fingerprint was unchanged; its laps are still handled
    // below.
    if (write.row) {
      auto ok = run_with(*session_upsert, [&]() -> Expected<void> {
        // SQLite numbers parameters from 1, so array element 0 goes to parameter 1 and element 24
        // to parameter 25.
        for (std::size_t i = 0; i < write.row->size(); ++i)
          if (auto b = session_upsert->bind(static_cast<int>(i + 1), (*write.row)[i]); !b) return b;
        return {};
      });
      if (!ok) return std::unexpected(ok.error());
    }
    for (const LapWrite& lap : write.laps) {
      if (lap.lap_row) {
        auto ok = run_with(*lap_upsert, [&]() -> Expected<void> {
          for (std::size_t i = 0; i < lap.lap_row->size(); ++i)
            if (auto b = lap_upsert->bind(static_cast<int>(i + 1), (*lap.lap_row)[i]); !b) return b;
          return {};
        });
        if (!ok) return std::unexpected(ok.error());
      }
      // Independent of lap_row: the builder encodes full telemetry whenever the document carries
      // it, even for a lap whose record is unchanged. The WHERE of the upsert then skips identical
      // bytes.
      if (lap.full_payload) {
        auto ok = run_with(*full_upsert, [&]() -> Expected<void> {
          if (auto b = full_upsert->bind_text(1, write.session_id); !b) return b;
          if (auto b = full_upsert->bind_int(2, lap.lap_number); !b) return b;
          return full_upsert->bind_blob(3, *lap.full_payload);
        });
        if (!ok) return std::unexpected(ok.error());
      }
    }
    // Without kept_laps the stored laps stay as they are, whereas an empty set deletes all of
    // them. With laps 1, 2 and 3 stored and {1, 3} kept, only lap 2 goes.
    if (write.kept_laps) {
      lap_numbers->reset();
      if (auto b = lap_numbers->bind_text(1, write.session_id); !b)
        return std::unexpected(b.error());
      // The numbers are collected before the first delete, so the query is not still walking the
      // table while rows are removed from it.
      std::vector<std::int64_t> stored;
      for (;;) {
        auto row = lap_numbers->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        stored.push_back(lap_numbers->column_int(0));
      }
      for (std::int64_t number : stored) {
        if (write.kept_laps->contains(number)) continue;
        auto ok = run_with(*lap_delete, [&]() -> Expected<void> {
          if (auto b = lap_delete->bind_text(1, write.session_id); !b) return b;
          return lap_delete->bind_int(2, number);
        });
        if (!ok) return std::unexpected(ok.error());
      }
      // Runs after the upserts and deletes above, because it compares against the laps table as
      // they leave it. It clears any full lap of this session that has no lap row.
      auto ok = run_with(*full_orphans, [&]() -> Expected<void> {
        if (auto b = full_orphans->bind_text(1, write.session_id); !b) return b;
        return full_orphans->bind_text(2, write.session_id);
      });
      if (!ok) return std::unexpected(ok.error());
    }
  }

  // Sessions go with their laps and full laps.
  auto remove = db.prepare("DELETE FROM sessions WHERE session_id=?");
  if (!remove) return std::unexpected(remove.error());
  // Explicit removals apply whatever keep_unlisted and the recovery ID say, and an ID that is not
  // stored simply deletes nothing.
  for (const std::string& id : request.removed_sessions) {
    auto ok = run_with(*remove, [&] { return remove->bind_text(1, id); });
    if (!ok) return std::unexpected(ok.error());
  }
  // Skipped for a recovery and for keep_unlisted. Otherwise session_ids must name every session
  // that is to survive: an empty set clears the archive.
  if (!recovery_id && !request.keep_unlisted) {
    // The document is the archive's whole content: sessions it no longer lists go too.
    auto ids = db.query_texts("SELECT session_id FROM sessions");
    if (!ids) return std::unexpected(ids.error());
    for (const std::string& id : *ids) {
      if (request.session_ids.contains(id)) continue;
      auto ok = run_with(*remove, [&] { return remove->bind_text(1, id); });
      if (!ok) return std::unexpected(ok.error());
    }
  }

  if (request.staged) {
    // Has to follow the lap writes and deletes, since the join copies only laps that main.laps now
    // holds: with 1 to 5 staged and 1 to 4 stored, lap 5 is left out. The session ID is bound
    // twice, once as the value to store and once to select the laps. A full lap already stored
    // under the same key is replaced.
    auto copy = db.prepare("INSERT OR REPLACE INTO main.full_laps SELECT ?,s.lap_number,s.payload "
                           "FROM record_stage.full_laps s JOIN main.laps l ON l.session_id=? AND "
                           "l.lap_number=s.lap_number");
    if (!copy) return std::unexpected(copy.error());
    auto ok = run_with(*copy, [&]() -> Expected<void> {
      if (auto b = copy->bind_text(1, request.staged->session_id); !b) return b;
      return copy->bind_text(2, request.staged->session_id);
    });
    if (!ok) return std::unexpected(ok.error());
  }

  // The marker commits together with the rows, so an ID is recorded exactly when its changes are.
  if (recovery_id) {
    auto mark = db.prepare("INSERT INTO desktop_recovery_applied VALUES (?)");
    if (!mark) return std::unexpected(mark.error());
    auto ok = run_with(*mark, [&] { return mark->bind_text(1, *recovery_id); });
    if (!ok) return std::unexpected(ok.error());
  }
  return true;
}

} // namespace

// Everything that can be refused without the write lock is checked first; then write_inside runs
// between BEGIN IMMEDIATE and COMMIT. Its result picks the ending: an error rolls back and is
// passed on, false rolls back and returns 0, and true commits.
std::expected<std::int64_t, std::string>
archive_write_session(const std::filesystem::path& path, const ArchiveWriteRequest& request,
                      const std::optional<std::string>& recovery_id, int busy_timeout_ms) {
  auto db = archive_open(path, true);
  if (!db) return std::unexpected(db.error());
  // Must precede BEGIN IMMEDIATE, which is where the wait for another writer takes place.
  if (busy_timeout_ms != kBusyTimeoutMs)
    if (auto ok = db->busy_timeout_ms(busy_timeout_ms); !ok) return std::unexpected(ok.error());
  if (request.compact) {
    auto version = db->query_int("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    if (*version != 9) return std::unexpected(std::string(texts::kCompactNeeds9));
  }
  if (request.staged) {
    if (!is_utf8(request.staged->path))
      return std::unexpected(std::string(texts::kInvalidStagedPath));
    // Read-only, so that a missing staging file fails here instead of being created.
    auto attach = db->prepare("ATTACH DATABASE ? AS record_stage");
    if (!attach) return std::unexpected(attach.error());
    if (auto b = attach->bind_text(1, sqlite_uri(request.staged->path, "mode=ro")); !b)
      return std::unexpected(b.error());
    if (auto ok = attach->run(); !ok) return std::unexpected(ok.error());
    // A request that is not compact has not had its schema version checked, so one staged payload
    // that begins with the telemetry block prefix is enough to refuse the write.
    if (!request.compact) {
      auto count = db->prepare("SELECT count(*) FROM record_stage.full_laps WHERE "
                               "substr(payload,1,8)=?");
      if (!count) return std::unexpected(count.error());
      if (auto b = count->bind_blob(1, kTelemetryBlockPrefix); !b)
        return std::unexpected(b.error());
      auto row = count->step();
      if (!row) return std::unexpected(row.error());
      if (*row && count->column_int(0) != 0)
        return std::unexpected(std::string(texts::kStagedNeeds9));
    }
  }
  // IMMEDIATE takes the write lock at once, so what write_inside reads (schema, marker, stored lap
  // numbers) cannot be changed by another connection before it writes.
  if (auto ok = db->exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
  auto written = write_inside(*db, request, recovery_id);
  if (!written) {
    db->rollback_quietly();
    return std::unexpected(written.error());
  }
  if (!*written) {
    // Also undoes the CREATE TABLE that write_inside may have run.
    db->rollback_quietly();
    return 0;
  }
  // A COMMIT that fails can leave the transaction open, hence the explicit rollback.
  if (auto ok = db->exec("COMMIT"); !ok) {
    db->rollback_quietly();
    return std::unexpected(ok.error());
  }
  // Counts since this connection was opened, the recovery marker included, so a recovery that
  // finds all its rows already stored still returns at least 1.
  return db->total_changes();
}

} // namespace quill::archive
