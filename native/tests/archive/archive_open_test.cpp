/*
 * Checks when an archive may be opened, created or refused, plus the small conversions used around
 * it. Most tests put a file into a particular state with the sqlite tool, call archive_open in
 * read-only or writable mode, and compare the exact error text. They then look at the disk again,
 * because a refusal must leave the data as it was. The last tests cover column values, required
 * text and SQLite URIs without an archive.
 */
#include "archive/archive.hpp"
#include "archive/archive_texts.hpp"
#include "archive_test_util.hpp"
#include "../eventually.hpp"

#include <unistd.h>

#include <thread>

using namespace quill;
using namespace quill::archive;
namespace fs = std::filesystem;

namespace {

class ArchiveOpen : public test::ArchiveDir {};

// Follows the version number in the refusal: kUnsupportedSchema, then for example "7", then this
// text.
const std::string kSchemaTail =
    "; expected 8 or 9. Use recovery; original archive was not migrated.";

} // namespace

TEST_F(ArchiveOpen, CreatesMissingArchiveWithFoldersSchemaAndWal) {
  const std::string path = (dir_ / "a" / "b" / "player_runs.sqlite3").string();
  // The returned connection is a temporary and closes at the end of this statement, before the
  // sqlite tool reads the file.
  ASSERT_TRUE(archive_open(path, true));
  EXPECT_EQ(sqlite(path, "PRAGMA user_version; PRAGMA journal_mode"), "8\nwal\n");
  EXPECT_EQ(sqlite(path, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                         "ORDER BY type, name"),
            "index|laps_session_time_idx\nindex|sessions_started_at_idx\n"
            "index|sessions_track_car_idx\nindex|sessions_track_category_idx\n"
            "table|full_laps\ntable|laps\ntable|sessions\n");
  // The column order of sessions is the schema's, not the write's.
  EXPECT_EQ(sqlite(path, "SELECT group_concat(name) FROM pragma_table_info('sessions')"),
            "session_id,display_name,track_name,car_id,car_name,started_at,updated_at,status,"
            "ended_at,imported_at,source_session_id,laps_count,laps_driven,laps_completed,"
            "first_lap_number,max_lap_number,best_lap_s,track_preview,recording_source,"
            "driver_name,pit_stops,car_category,is_favorite,catalog_publication_id,"
            "catalog_author\n");
}

// Even the parent folder must stay absent, since a reader has no business leaving traces of an
// archive that was never made.
TEST_F(ArchiveOpen, ReadOnlyOpenOfMissingArchiveCreatesNothing) {
  const fs::path path = dir_ / "sub" / "player_runs.sqlite3";
  auto db = archive_open(path, false);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), texts::kArchiveMissing);
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST_F(ArchiveOpen, LegacyJsonBesideMissingArchiveRefusesCreation) {
  std::ofstream(dir_ / "player_runs.json") << "{}";
  auto db = archive_open(db_, true);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), texts::kLegacyJsonFound);
  EXPECT_EQ(names(), std::vector<std::string>{"player_runs.json"});
}

TEST_F(ArchiveOpen, RefusesOtherSchemaNumbersWithoutUpgrading) {
  // 7 and 10 are the nearest numbers outside the accepted 8 and 9; -1 shows that a negative
  // version is refused and printed with its sign.
  for (int version : {7, 10, -1}) {
    fs::remove(db_);
    ASSERT_TRUE(archive_open(db_, true));
    sqlite(db_, "PRAGMA user_version=" + std::to_string(version));
    for (bool writable : {false, true}) {
      auto db = archive_open(db_, writable);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error(), texts::kUnsupportedSchema + std::to_string(version) + kSchemaTail);
    }
    // Neither mode may have changed the number, not even the writable open.
    EXPECT_EQ(sqlite(db_, "PRAGMA user_version"), std::to_string(version) + "\n");
  }
}

// Something missing is refused with the name of its table, while additional columns and indexes
// are accepted. The version 9 case keeps the tables of a new archive, so both accepted versions
// pass the same check.
TEST_F(ArchiveOpen, ChecksRequiredTablesAndColumnsByName) {
  struct Case {
    const char* change;
    const char* table; // null: opens
  } cases[] = {
      {"DROP TABLE full_laps", "full_laps"},
      {"ALTER TABLE laps DROP COLUMN is_reference", "laps"},
      {"DROP INDEX laps_session_time_idx; ALTER TABLE sessions DROP COLUMN catalog_author",
       "sessions"},
      {"ALTER TABLE laps ADD COLUMN extra TEXT; CREATE INDEX more ON laps(extra)", nullptr},
      {"PRAGMA user_version=9", nullptr},
  };
  // Each case starts from a newly created archive, so that one change cannot hide or cause the
  // result of the next.
  for (const auto& c : cases) {
    fs::remove(db_);
    ASSERT_TRUE(archive_open(db_, true));
    sqlite(db_, c.change);
    auto db = archive_open(db_, false);
    if (!c.table) {
      EXPECT_TRUE(db) << c.change << ": " << db.error();
    } else {
      ASSERT_FALSE(db) << c.change;
      EXPECT_EQ(db.error(), std::string("Incomplete archive table ") + c.table +
                                "; original data was not replaced");
    }
  }
}

TEST_F(ArchiveOpen, ConnectionSettingsPerMode) {
  ASSERT_TRUE(archive_open(db_, true));
  for (bool writable : {false, true}) {
    // These settings belong to a connection and are not all stored in the file, so they are
    // queried through the handle itself and not with the sqlite tool.
    auto db = archive_open(db_, writable);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->query_int("PRAGMA foreign_keys"), 1);
    // NORMAL is 1; a read-only connection keeps SQLite's default FULL (2).
    EXPECT_EQ(*db->query_int("PRAGMA synchronous"), writable ? 1 : 2);
    // In milliseconds: a connection waits up to ten seconds for a lock before it reports busy.
    EXPECT_EQ(*db->query_int("PRAGMA busy_timeout"), 10000);
  }
}

// A failed first creation used to leave a file that every later open refused as schema 0, so the
// service never started again. Such a file now counts as missing.
TEST_F(ArchiveOpen, FileHoldingNoDatabaseYetCountsAsMissing) {
  for (const char* how : {"empty", "pragma-only"}) {
    fs::remove(db_);
    // The first variant is a file of zero bytes, the second a real database file with a header but
    // no tables.
    if (std::string(how) == "empty")
      std::ofstream(db_).flush();
    else
      sqlite(db_, "PRAGMA page_size=8192; VACUUM"); // a database file with no schema objects
    ASSERT_TRUE(fs::exists(db_));
    auto read = archive_open(db_, false);
    ASSERT_FALSE(read) << how;
    EXPECT_EQ(read.error(), texts::kArchiveMissing);
    // The operations treat the file as a missing archive and answer with an empty object or null,
    // not an error. They run before the writable open, which gives the file its schema.
    EXPECT_EQ(*op(R"({"op":"load_sessions","path":")" + db_ + "\"}"), json::object());
    EXPECT_EQ(*op(R"({"op":"check_archive","path":")" + db_ + "\"}"), json::value(nullptr));
    ASSERT_TRUE(archive_open(db_, true)) << how;
    EXPECT_EQ(sqlite(db_, "PRAGMA user_version; PRAGMA journal_mode"), "8\nwal\n") << how;
  }
}

// The version is 0 here as in a file without content, but a table exists. Version 0 alone
// therefore does not permit creation; the schema must be empty too.
TEST_F(ArchiveOpen, ForeignDatabaseAtVersionZeroIsNotOverwritten) {
  sqlite(db_, "CREATE TABLE other(x); INSERT INTO other VALUES (1)");
  for (bool writable : {false, true}) {
    auto db = archive_open(db_, writable);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), texts::kUnsupportedSchema + std::string("0") + kSchemaTail);
  }
  EXPECT_EQ(sqlite(db_, "SELECT x FROM other"), "1\n");
}

// The number of other processes that have `path` open (from /proc).
int others_holding(const fs::path& path) {
  // The links under /proc hold resolved absolute paths, so the wanted path is resolved the same
  // way before comparing.
  const fs::path wanted = fs::weakly_canonical(path);
  const std::string self = std::to_string(::getpid());
  int holders = 0;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    // Only numeric names are processes. This process is skipped because the test's own blocker has
    // the file open and would be counted.
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone; // the process may end while it is looked at
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", gone))
      if (fs::read_symlink(fd.path(), gone) == wanted) {
        // Leaving the loop at the first match counts a process once, however many descriptors it
        // has on the file.
        ++holders;
        break;
      }
  }
  return holders;
}

// Creation tests emptiness under the write lock: a creator that finds another's schema leaves it.
TEST_F(ArchiveOpen, TwoCreatorsMakeOneSchemaAndOneRetryText) {
  std::ofstream(db_).flush();
  // Hold the write lock on the empty file so that both creators queue behind it.
  auto blocker = Db::open(db_, Db::Mode::ReadWrite);
  ASSERT_TRUE(blocker);
  // IMMEDIATE takes the write lock now; a plain BEGIN would wait until the first write and block
  // nobody.
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  // Two real processes (a forked child must not inherit SQLite's in-process lock records).
  const std::string command = "echo '{\"op\":\"save_archive\",\"path\":\"" + db_ +
                              "\",\"rows\":[]}' | " + QUILL_BIN_DIR + "/quillstep-op";
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> answers(2);
  std::vector<std::thread> creators;
  for (int i = 0; i < 2; ++i)
    creators.emplace_back([&, i] { answers[i] = sh(command); });
  // Both processes have the file open (they find it empty) before the lock goes.
  const bool both_open = quill::test::eventually([&] { return others_holding(db_) >= 2; });
  // Nothing was written, so the file is still empty and whichever creator gets the lock first
  // makes the schema.
  blocker->rollback_quietly();
  for (auto& t : creators)
    t.join();
  // Either process may win. Sorting puts "null" before the error object, since "n" sorts before
  // "{".
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers,
            (std::vector<std::string>{
                "null\n", "{\"error\":\"" + std::string(texts::kArchiveAppeared) + "\"}\n"}));
  EXPECT_EQ(sqlite(db_, "SELECT count(*) FROM sqlite_master WHERE type='table'"), "3\n");
  EXPECT_EQ(sqlite(db_, "PRAGMA user_version"), "8\n");
  // Checked last and without aborting, because returning earlier with unjoined threads would
  // terminate the program.
  EXPECT_TRUE(both_open);
}

// Integers stay integers up to the signed 64-bit limits. 18446744073709551615 exceeds them and
// becomes a double, and "1e2" is a double although its value is whole. Booleans become 1 and 0;
// arrays and objects are refused even when empty.
TEST(ArchiveColumnValue, ConvertsJsonToColumnValues) {
  struct Case {
    const char* json;
    ColumnValue expected;
  } cases[] = {
      {"null", ColumnValue{}},
      {"true", std::int64_t{1}},
      {"false", std::int64_t{0}},
      {"-9223372036854775808", std::int64_t{INT64_MIN}},
      {"9223372036854775807", std::int64_t{INT64_MAX}},
      {"18446744073709551615", 1.8446744073709552e19},
      {"1.5", 1.5},
      {"1e2", 100.0},
      {"\"x\"", std::string("x")},
  };
  for (const auto& c : cases) {
    auto v = archive_column_value(*json::parse(c.json));
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(*v, c.expected) << c.json;
  }
  for (const char* structured : {"[]", "{}", "[1]"}) {
    auto v = archive_column_value(*json::parse(structured));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), texts::kStructuredScalar);
  }
}

TEST(ArchiveRequiredText, AbsentNullOrOtherTypesFailAlike) {
  EXPECT_EQ(*archive_required_text(*json::parse(R"({"path":"p"})"), "path"), "p");
  // The last document is not an object at all, and it must give the same text instead of failing
  // differently.
  for (const char* doc : {"{}", R"({"path":null})", R"({"path":5})", "[]"}) {
    auto t = archive_required_text(*json::parse(doc), "path");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "Missing string path");
  }
}

// Characters with a meaning in a URI are escaped and slashes kept, so "?mode=memory" in a file
// name remains part of the name; only the second argument adds parameters. A path starting with
// "//" gets an empty authority in front, otherwise "host" would be read as the authority.
TEST(ArchiveSqliteUri, PathsCannotChooseUriParameters) {
  EXPECT_EQ(sqlite_uri("/tmp/a b/x?mode=memory#f"), "file:/tmp/a%20b/x%3Fmode%3Dmemory%23f");
  EXPECT_EQ(sqlite_uri("rel/file:x", "mode=ro"), "file:rel/file%3Ax?mode=ro");
  EXPECT_EQ(sqlite_uri("//host/share"), "file:////host/share");
}
