/*
 * Drives the archive's write path with JSON documents and checks the reported number of changed
 * rows, the stored rows and the error texts. Most cases go through save, which parses a document,
 * builds a request from it and hands that to the session writer on db_. Saves within one test
 * build on each other, so an earlier one sets up the state that a later one changes, keeps or
 * deletes. Refused writes are mostly proved harmless by comparing a dump of the database taken
 * before with one taken after.
 */
#include "archive/archive.hpp"
#include "archive/archive_texts.hpp"
#include "archive/archive_write.hpp"
#include "archive_test_util.hpp"

#include <thread>

using namespace quill;
using namespace quill::archive;
namespace fs = std::filesystem;

namespace {

class ArchiveWrite : public test::ArchiveDir {
protected:
  std::expected<std::int64_t, std::string>
  save(const std::string& doc, const std::optional<std::string>& recovery = std::nullopt,
       bool compact = false) {
    // The parse result is dereferenced unchecked, so doc must be valid JSON. A builder error and a
    // writer error come back through the same result, and only the text tells them apart.
    auto request = archive_build_write_request(*json::parse(doc), {}, compact);
    if (!request) return std::unexpected(request.error());
    return archive_write_session(db_, *request, recovery);
  }
  std::string count(const char* table) {
    // A table name cannot be a bound parameter, so it is spliced in. The result keeps the trailing
    // newline, which is why expected counts read "2\n".
    return sqlite(db_, std::string("SELECT count(*) FROM ") + table);
  }
  // A staging database as the import makes it, with CompressedJson or block payloads.
  std::string stage(const std::vector<std::pair<std::int64_t, Bytes>>& laps) {
    // The name is fixed, so a second call within one test would address the same file.
    const std::string path = (dir_ / "stage.sqlite3").string();
    auto db = Db::open(path, Db::Mode::Create);
    EXPECT_TRUE(db->exec("CREATE TABLE full_laps(lap_number INTEGER PRIMARY KEY, payload BLOB "
                         "NOT NULL)"));
    for (const auto& [n, payload] : laps) {
      // A new statement for each row means no reset or clearing of bindings between inserts.
      auto st = db->prepare("INSERT INTO full_laps VALUES (?,?)");
      EXPECT_TRUE(st->bind_int(1, n));
      EXPECT_TRUE(st->bind_blob(2, payload));
      EXPECT_TRUE(st->run());
    }
    return path;
  }
  static std::string laps_doc(const std::string& sid, const std::string& laps_json) {
    // Both parts are inserted unescaped: sid must need no JSON escaping, and laps_json must be a
    // complete array, such as "[]".
    return R"({"rows":[{"session_id":")" + sid + R"(","laps":)" + laps_json + "}]}";
  }
};

const std::string kTwoLaps = R"([
  {"lap_number":1,"lap_time_s":80.5,"full_telemetry":{"columns":["t"],"rows":[[1]]}},
  {"lap_number":2,"lap_time_s":81.5,"full_telemetry":{"columns":["t"],"rows":[[2]]}}])";

} // namespace

TEST_F(ArchiveWrite, WritesCountsChangesAndWritesNothingTheSecondTime) {
  const std::string doc = laps_doc("s1", kTwoLaps);
  auto first = save(doc);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 5); // one session, two laps, two full laps
  // The count covers real changes, so an identical document reports 0 even though it lists the
  // same five rows.
  EXPECT_EQ(*save(doc), 0);
  EXPECT_EQ(count("full_laps"), "2\n");
  // A changed lap record rewrites that lap only.
  auto changed = save(laps_doc("s1", R"([
    {"lap_number":1,"lap_time_s":80.5,"full_telemetry":{"columns":["t"],"rows":[[1]]}},
    {"lap_number":2,"lap_time_s":81.75,"full_telemetry":{"columns":["t"],"rows":[[2]]}}])"));
  // Lap 2 goes from 81.5 to 81.75 while its telemetry stays equal, so neither its full lap nor the
  // session adds to the count.
  EXPECT_EQ(*changed, 1);
}

TEST_F(ArchiveWrite, CompactWritesRequireSchemaNine) {
  ASSERT_TRUE(save(laps_doc("s1", kTwoLaps)));
  const std::string before = dump(db_);
  // This document omits s1, so a write that got through would delete s1 as well as add s2. The
  // equal dumps rule out both.
  auto compact = save(laps_doc("s2", "[]"), std::nullopt, true);
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error(), texts::kCompactNeeds9);
  EXPECT_EQ(dump(db_), before);
}

// The document is the archive's whole content: a stored session it omits is deleted with its
// laps, one it lists without "laps" keeps them, and "laps": [] empties the session but keeps it.
TEST_F(ArchiveWrite, DocumentIsTheWholeArchive) {
  // Every session starts with a lap and a full lap, so a deletion that missed one of the three
  // tables would show.
  ASSERT_TRUE(save(R"({"rows":[
    {"session_id":"keep","laps":[{"lap_number":1,"lap_time_s":80,"full_telemetry":{"rows":[]}}]},
    {"session_id":"empty","laps":[{"lap_number":1,"lap_time_s":80,"full_telemetry":{"rows":[]}}]},
    {"session_id":"gone","laps":[{"lap_number":1,"lap_time_s":80,"full_telemetry":{"rows":[]}}]}]})"));
  ASSERT_TRUE(save(R"({"rows":[{"session_id":"keep"},{"session_id":"empty","laps":[]}]})"));
  EXPECT_EQ(sqlite(db_, "SELECT session_id FROM sessions ORDER BY 1"), "empty\nkeep\n");
  EXPECT_EQ(sqlite(db_, "SELECT session_id FROM laps"), "keep\n");
  EXPECT_EQ(sqlite(db_, "SELECT session_id FROM full_laps"), "keep\n");
  ASSERT_TRUE(save(R"({"rows":[]})"));
  EXPECT_EQ(count("sessions") + count("laps") + count("full_laps"), "0\n0\n0\n");
}

TEST_F(ArchiveWrite, RecoveryIdsAddWithoutDeletingAndApplyOnce) {
  ASSERT_TRUE(save(laps_doc("s1", kTwoLaps)));
  auto recovered = save(laps_doc("s2", kTwoLaps), std::string("r-1"));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(*recovered, 6); // five rows and the recovery's own
  EXPECT_EQ(sqlite(db_, "SELECT session_id FROM sessions ORDER BY 1"), "s1\ns2\n");
  const std::string before = dump(db_);
  // The recovery id decides, not the content: s3 is new data, but r-1 is already recorded, so
  // nothing is written.
  EXPECT_EQ(*save(laps_doc("s3", kTwoLaps), std::string("r-1")), 0);
  EXPECT_EQ(dump(db_), before);
  // Without an id this empty document would clear the archive. With one, both sessions stay and
  // r-2 is still recorded.
  ASSERT_TRUE(save(R"({"rows":[]})", std::string("r-2")));
  EXPECT_EQ(count("sessions"), "2\n");
  EXPECT_EQ(sqlite(db_, "SELECT id FROM desktop_recovery_applied ORDER BY 1"), "r-1\nr-2\n");
}

TEST_F(ArchiveWrite, KeptLapsDeleteDroppedLapsAndTheirFullLaps) {
  ASSERT_TRUE(save(laps_doc("s1", kTwoLaps)));
  // Lap 2 comes without full_telemetry and keeps its stored full lap. Leaving out telemetry is
  // therefore different from leaving out the lap, which removes both rows.
  ASSERT_TRUE(save(laps_doc("s1", R"([{"lap_number":2,"lap_time_s":81.5}])")));
  EXPECT_EQ(sqlite(db_, "SELECT lap_number FROM laps"), "2\n");
  EXPECT_EQ(sqlite(db_, "SELECT lap_number FROM full_laps"), "2\n");
}

TEST_F(ArchiveWrite, StagedFullLapsAreCopiedForLapsThatRemain) {
  ASSERT_TRUE(save(R"({"rows":[{"session_id":"s1"}]})"));
  const auto staged_payload = [](int v) {
    return *compressed_json_encode(json::object{{"rows", json::array{json::array{v}}}});
  };
  const std::string stage_path =
      stage({{1, staged_payload(1)}, {2, staged_payload(2)}, {9, staged_payload(9)}});
  // The hash is compared after the copy to show that the staging file was read without being
  // altered.
  const std::string before_stage = sha256sum(stage_path);
  // Staged laps are 1, 2 and 9, the document's are 1 and 3. Only lap 1 is in both; lap 3 gets a
  // lap row but no full lap.
  auto written = save(R"({"rows":[{"session_id":"s1","laps":[
      {"lap_number":1,"lap_time_s":80},{"lap_number":3,"lap_time_s":82}]}],
      "staged_full":{"path":")" +
                      stage_path + R"(","session_id":"s1"}})");
  ASSERT_TRUE(written) << written.error();
  // Lap 2 is not among the laps, lap 9 has no lap row: neither is copied.
  EXPECT_EQ(sqlite(db_, "SELECT lap_number FROM full_laps"), "1\n");
  // Reading back through the load operation also proves that the copied payload still decodes, not
  // just that a row exists.
  EXPECT_EQ(
      *op(R"({"op":"load_full_lap","path":")" + db_ + R"(","session_id":"s1","lap_number":1})"),
      *json::parse(R"({"rows":[[1]]})"));
  EXPECT_EQ(sha256sum(stage_path), before_stage);

  // A missing staging file fails instead of being created.
  auto missing = save(R"({"rows":[{"session_id":"s1"}],
      "staged_full":{"path":")" +
                      (dir_ / "none.sqlite3").string() + R"(","session_id":"s1"}})");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir_ / "none.sqlite3"));
}

TEST_F(ArchiveWrite, BlockPayloadsInStagingNeedSchemaNine) {
  ASSERT_TRUE(save(R"({"rows":[{"session_id":"s1"}]})"));
  // The payload is just the block prefix and one zero byte, and this is enough for the write to be
  // refused with the schema text.
  Bytes block(kTelemetryBlockPrefix.begin(), kTelemetryBlockPrefix.end());
  block.push_back(0);
  const std::string stage_path = stage({{1, block}});
  const std::string before = dump(db_);
  auto written = save(R"({"rows":[{"session_id":"s1","laps":[{"lap_number":1,"lap_time_s":80}]}],
      "staged_full":{"path":")" +
                      stage_path + R"(","session_id":"s1"}})");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), texts::kStagedNeeds9);
  EXPECT_EQ(dump(db_), before);

  ArchiveWriteRequest bad;
  // Built by hand instead of through save, because the bytes 0xFF and 0xFE cannot occur in valid
  // UTF-8 text.
  bad.staged = StagedFull{"\xff\xfe.sqlite3", "s1"};
  auto invalid = archive_write_session(db_, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), texts::kInvalidStagedPath);
}

// A failure on the n-th insert, after earlier sessions were written in the same call, leaves the
// archive exactly as it was.
TEST_F(ArchiveWrite, FailureMidTransactionLeavesArchiveUnchanged) {
  ASSERT_TRUE(save(laps_doc("s0", kTwoLaps)));
  // Each new session brings two laps and two full laps, so four counted inserts. With sessions
  // written in turn, 1 and 3 fail inside s1, and 6 fails inside s2 after s1 is complete.
  for (int n : {1, 3, 6}) {
    // The threshold is part of the trigger text, so each pass drops and recreates both triggers
    // and sets the shared counter back to 0.
    sqlite(db_, "CREATE TABLE IF NOT EXISTS fault_count(n INTEGER); DELETE FROM fault_count;"
                "INSERT INTO fault_count VALUES (0);"
                "DROP TRIGGER IF EXISTS fault_laps; DROP TRIGGER IF EXISTS fault_full;"
                "CREATE TRIGGER fault_laps BEFORE INSERT ON laps BEGIN "
                "UPDATE fault_count SET n = n + 1; "
                "SELECT RAISE(ABORT, 'injected fault') WHERE (SELECT n FROM fault_count) >= " +
                    std::to_string(n) +
                    "; END;"
                    "CREATE TRIGGER fault_full BEFORE INSERT ON full_laps BEGIN "
                    "UPDATE fault_count SET n = n + 1; "
                    "SELECT RAISE(ABORT, 'injected fault') WHERE (SELECT n FROM fault_count) >= " +
                    std::to_string(n) + "; END;");
    const std::string before = dump(db_);
    // The document also omits s0, so the rollback must bring back any deletion of it. The dump
    // includes fault_count too, whose increments from earlier inserts must be undone.
    auto written = save(R"({"rows":[{"session_id":"s1","laps":)" + kTwoLaps +
                        R"(},{"session_id":"s2","laps":)" + kTwoLaps + "}]}");
    ASSERT_FALSE(written) << n;
    EXPECT_EQ(written.error(), "injected fault");
    EXPECT_EQ(dump(db_), before) << n;
  }
}

// A writer and an upgrade that wait past the 10 s busy timeout fail with SQLite's busy text and
// change nothing. Both wait at once, so the test waits only once.
TEST_F(ArchiveWrite, HeldWriteLockPastTheBusyTimeoutFailsWithoutChanges) {
  ASSERT_TRUE(save(laps_doc("s0", kTwoLaps)));
  const std::string before = dump(db_);
  auto holder = Db::open(db_, Db::Mode::ReadWrite);
  ASSERT_TRUE(holder);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first write,
  // and nothing would block the threads.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  // Both results start out as successes, so the failure checks below pass only if the threads
  // really stored errors. Each thread writes its own variable, which is read after the join.
  std::expected<std::int64_t, std::string> written;
  std::expected<void, std::string> upgraded;
  std::thread writer([&] { written = save(R"({"rows":[]})"); });
  std::thread upgrader([&] { upgraded = archive_upgrade_to_v9(db_); });
  writer.join();
  upgrader.join();
  // The lock is released only after both joins, since an earlier rollback could let a waiting
  // thread succeed. No ASSERT may stand between start and join: its early return would destroy a
  // joinable thread and end the process.
  holder->rollback_quietly();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "database is locked");
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error(), "database is locked");
  EXPECT_EQ(dump(db_), before);
  // The holder's connection is still open here, so SQLite has not removed the -shm and -wal files.
  // The exact list also shows that the failed upgrade left no extra file behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"player_runs.sqlite3", "player_runs.sqlite3-shm",
                                               "player_runs.sqlite3-wal"}));
}
