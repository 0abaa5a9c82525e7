/*
 * Runs the upgrade to schema 9 on archives that are missing, empty, at schema 8 or 7, damaged, or
 * of a refused version. Each test prepares one file in its temporary folder, calls the upgrade,
 * and inspects the result and the folder's contents with the sqlite3 shell. A successful upgrade
 * of an existing archive must leave exactly one backup at the old version; a failed one must leave
 * the data as it was and no extra files.
 */
#include "archive/archive.hpp"
#include "archive/archive_texts.hpp"
#include "archive_test_util.hpp"

#include <regex>

using namespace quill;
using namespace quill::archive;
namespace fs = std::filesystem;

namespace {

class ArchiveUpgrade : public test::ArchiveDir {
protected:
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& n : names())
      if (n.find("-backup-") != std::string::npos) out.push_back(n);
    return out;
  }
  // Compares SQL dumps from before and after the failed upgrade. A dump does not contain
  // user_version, so callers that care about the version check it themselves.
  void expect_failure_leaves_archive(const std::string& expected_error) {
    const std::string before = dump(db_);
    auto r = archive_upgrade_to_v9(db_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected_error);
    EXPECT_EQ(dump(db_), before);
    // A failed, rolled-back upgrade takes its backup away again.
    EXPECT_TRUE(backups().empty());
    for (const auto& n : names())
      EXPECT_FALSE(n.starts_with(".tmp")) << n;
  }
};

} // namespace

TEST_F(ArchiveUpgrade, MissingArchiveIsCreatedAtNineWithoutBackup) {
  ASSERT_TRUE(archive_upgrade_to_v9(db_));
  // The three tables are sessions, laps and full_laps.
  EXPECT_EQ(sqlite(db_, "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE "
                        "type='table'"),
            "9\n3\n");
  EXPECT_TRUE(backups().empty());
  ASSERT_TRUE(archive_upgrade_to_v9(db_)); // at 9 nothing happens
  EXPECT_TRUE(backups().empty());
}

TEST_F(ArchiveUpgrade, LegacyJsonBesideMissingArchive) {
  std::ofstream(dir_ / "player_runs.json") << "{}";
  auto r = archive_upgrade_to_v9(db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), texts::kLegacyJsonFound);
  // The refusal comes before anything is created: not even an empty database appears beside the
  // JSON file.
  EXPECT_EQ(names(), std::vector<std::string>{"player_runs.json"});
}

TEST_F(ArchiveUpgrade, SchemaEightGetsOneBackupAndUnchangedTables) {
  ASSERT_TRUE(archive_open(db_, true));
  // A single zero byte is no zlib stream, so an upgrade from schema 8 that tried to decode
  // previews would fail here.
  sqlite(db_, "INSERT INTO sessions (session_id, track_preview) VALUES ('s1', x'00')");
  const std::string tables = sqlite(db_, "SELECT * FROM sessions");
  ASSERT_TRUE(archive_upgrade_to_v9(db_));
  // The second call finds schema 9 and does nothing; the single backup counted next shows that.
  ASSERT_TRUE(archive_upgrade_to_v9(db_));
  ASSERT_EQ(backups().size(), 1u);
  const std::string backup = backups()[0];
  // The suffix has the form of a version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      backup, std::regex("player_runs\\.schema8-backup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                         "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.sqlite3")))
      << backup;
  EXPECT_EQ(sqlite(db_, "PRAGMA user_version"), "9\n");
  EXPECT_EQ(sqlite(db_, "SELECT * FROM sessions"), tables);
  const std::string b = (dir_ / backup).string();
  // The backup must be a complete database of its own, still at the old version, and not just a
  // copied main file with changes missing.
  EXPECT_EQ(sqlite(b, "PRAGMA user_version; PRAGMA integrity_check"), "8\nok\n");
  EXPECT_EQ(sqlite(b, "SELECT * FROM sessions"), tables);
}

TEST_F(ArchiveUpgrade, SchemaSevenMovesFullTelemetryOut) {
  fixture("schema7", db_);
  ASSERT_TRUE(archive_upgrade_to_v9(db_));
  EXPECT_EQ(sqlite(db_, "PRAGMA user_version"), "9\n");
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_TRUE(backups()[0].starts_with("player_runs.schema7-backup-"));
  EXPECT_EQ(sqlite((dir_ / backups()[0]).string(), "PRAGMA user_version"), "7\n");
  // One full lap per lap whose record held full telemetry (not for absent or null).
  EXPECT_EQ(sqlite(db_, "SELECT session_id, lap_number FROM full_laps ORDER BY 1, 2"),
            "s1|1\ns2|1\n");
  auto full =
      op(R"({"op":"load_full_lap","path":")" + db_ + R"(","session_id":"s1","lap_number":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(json::write_compact(*full),
            R"({"version":1,"columns":["t","speed","gear"],"rows":[[0,1.0,3],[1,1.5,null],)"
            R"([2,2.0,3],[3,2.5,3],[9,0.0,1]]})");
  // The lap records keep their "full_telemetry".
  auto laps = op(R"({"op":"load_laps","path":")" + db_ + R"(","session_id":"s1"})");
  // Laps come highest number first, so back() is the session's lowest-numbered lap.
  EXPECT_TRUE(laps->as_array().back().as_object().contains("full_telemetry"));
}

TEST_F(ArchiveUpgrade, SchemaSevenWithEqualStoredFullLapAddsNoSecondRow) {
  fixture("schema7-dup", db_);
  ASSERT_TRUE(archive_upgrade_to_v9(db_));
  // A full lap already stored with equal telemetry is accepted and not added again; different
  // telemetry for the same lap fails, as "schema7-conflict" below shows.
  EXPECT_EQ(sqlite(db_, "SELECT count(*) FROM full_laps"), "2\n");
}

TEST_F(ArchiveUpgrade, FailuresRollBackAndRemoveTheirBackup) {
  struct Case {
    const char* fixture;
    std::string error;
  } cases[] = {
      // -0.0 against 0.0: different telemetry.
      {"schema7-conflict", texts::kConflictingLegacyLaps},
      {"schema7-orphan", texts::kLegacyIntegrityFailed},
      {"schema7-badlap", texts::kCorruptDeflate},
  };
  for (const auto& c : cases) {
    fs::remove(db_);
    fixture(c.fixture, db_);
    SCOPED_TRACE(c.fixture);
    expect_failure_leaves_archive(c.error);
    // Confirms that the rollback also covers the version number, which the dump comparison cannot
    // see.
    EXPECT_EQ(sqlite(db_, "PRAGMA user_version"), "7\n");
  }
}

TEST_F(ArchiveUpgrade, RefusedSchemasGetNoBackup) {
  ASSERT_TRUE(archive_open(db_, true));
  // 6 and 10 lie just outside the versions handled, 7 to 9. The tables are still those of a sound
  // schema 8 archive, so the number alone causes the refusal.
  for (int v : {6, 10}) {
    sqlite(db_, "PRAGMA user_version=" + std::to_string(v));
    expect_failure_leaves_archive(texts::kUnsupportedSchema + std::to_string(v) +
                                  texts::kUnsupportedSchemaTail);
  }
  // The version is acceptable again, but a table is gone: the upgrade must check the tables before
  // trusting the number.
  sqlite(db_, "PRAGMA user_version=8; DROP TABLE full_laps");
  expect_failure_leaves_archive(
      "Incomplete archive table full_laps; original data was not replaced");
}

TEST_F(ArchiveUpgrade, EmptyFileIsAMissingArchive) {
  // Creates a file of zero bytes. It holds nothing worth keeping, so it becomes a new archive at 9
  // with no backup.
  std::ofstream(db_).flush();
  ASSERT_TRUE(archive_upgrade_to_v9(db_));
  EXPECT_EQ(sqlite(db_, "PRAGMA user_version"), "9\n");
  EXPECT_TRUE(backups().empty());
}
