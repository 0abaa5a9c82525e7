/*
 * Sends archive operations through the core dispatcher as JSON text and compares the answers with
 * exact values or error texts. A test needing stored data first saves rows or copies a prepared
 * fixture to its own database path in a temporary folder. The sqlite3 shell then alters or
 * inspects that file from outside the library, so what was stored and what is read back are
 * checked separately. Some tests also call archive functions directly, to hold a snapshot open or
 * to upgrade to schema 9, and one pipes requests into the built command-line tool.
 */
#include "archive/archive.hpp"
#include "archive/archive_texts.hpp"
#include "archive_test_util.hpp"

using namespace quill;
using namespace quill::archive;
namespace fs = std::filesystem;

namespace {

class ArchiveOps : public test::ArchiveDir {
protected:
  // Splices `extra` in unescaped behind the path's closing quote, so it must start with a comma
  // and hold complete members. With `,"session_id":"s1"` the request ends in
  // `"path":"...","session_id":"s1"}`.
  json::Result call(const std::string& name, const std::string& extra = "") {
    return op(R"({"op":")" + name + R"(","path":")" + db_ + "\"" + extra + "}");
  }
  // A failed ASSERT here returns only from save(), so the calling test carries on with whatever is
  // in the file.
  void save(const std::string& rows) {
    auto r = call("save_archive", R"(,"rows":)" + rows);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::value(nullptr));
  }
};

} // namespace

TEST_F(ArchiveOps, UnknownNamesEndAtTheArchiveHandler) {
  // Names are matched exactly and by case: "load_full_laps" is one letter away from a real
  // operation and is still unknown.
  for (const char* name : {"load_full_laps", "Load_Sessions", "", "record_v9"}) {
    auto r = op(R"({"op":")" + std::string(name) + R"(","path":"x"})");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), texts::kUnknownOperation) << name;
  }
  auto missing_path = op(R"({"op":"load_sessions"})");
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error(), "Missing string path");
  // Calls the archive handler directly, so the error is the handler's own and not one from the
  // dispatcher in front of it.
  auto no_op = archive_op(*json::parse("{}"));
  ASSERT_FALSE(no_op);
  EXPECT_EQ(no_op.error(), "Missing string op");
}

TEST_F(ArchiveOps, ReadsOfMissingArchiveAnswerEmptyAndCreateNothing) {
  // The parent folder is absent as well, so a read that tried to create the archive would leave
  // "sub" behind.
  db_ = (dir_ / "sub" / "player_runs.sqlite3").string();
  EXPECT_EQ(*call("load_sessions"), json::object());
  EXPECT_EQ(*call("load_laps"), json::array()); // "session_id" is not read
  // A text lap number is an error on an existing archive; here it goes unnoticed because the
  // missing file is answered before the arguments are checked.
  EXPECT_EQ(*call("load_full_lap", R"(,"lap_number":"x")"), json::value(nullptr));
  EXPECT_EQ(*call("check_archive"), json::value(nullptr));
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
  // Once an old JSON file lies beside the missing database, the same reads must fail instead of
  // answering empty, or the old data would look like no data. This check too comes before the
  // arguments: load_laps has no session_id here.
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "player_runs.json") << "{}";
  for (const char* name : {"load_sessions", "load_laps", "load_full_lap", "check_archive"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), texts::kLegacyJsonNeedsRecovery);
  }
}

TEST_F(ArchiveOps, LoadSessionsConvertsByStorageClassAndOrdersByStart) {
  save(R"([{"session_id":"old","started_at":"2026-01-01T00:00:00.000000Z","best_lap_s":80,
            "is_favorite":true,"track_preview":[{"x":1.5}],"pit_stops":[{"lap":3}]},
           {"session_id":"new","started_at":"2026-02-01T00:00:00.000000Z","car_id":"7"},
           {"session_id":"none"}])");
  // Puts in values that a save does not write itself: a favorite flag other than 0 or 1, and NULL
  // where a save stores an encoded empty array. The reader must still give true and [].
  sqlite(db_, "UPDATE sessions SET is_favorite=2, track_preview=NULL WHERE session_id='new'");
  auto r = call("load_sessions");
  ASSERT_TRUE(r) << r.error();
  const auto& sessions = r->as_object();
  std::vector<std::string> order;
  for (const auto& m : sessions)
    order.emplace_back(m.key());
  // Latest start first, and the session without a start time last. The object's member order
  // carries this, so it has to survive the whole way to the answer.
  EXPECT_EQ(order, (std::vector<std::string>{"new", "old", "none"}));
  const auto& fresh = sessions.at("new").as_object();
  EXPECT_EQ(fresh.size(), 26u);
  EXPECT_EQ(fresh.at("is_favorite"), json::value(true));
  // Column affinity: the INTEGER column keeps a numeric text as an integer.
  EXPECT_EQ(fresh.at("car_id"), json::value(7));
  EXPECT_EQ(fresh.at("track_preview"), json::array());
  // A missing pit_stops stays null, unlike track_preview, which reads as an empty array.
  EXPECT_EQ(fresh.at("pit_stops"), json::value(nullptr));
  EXPECT_EQ(fresh.at("laps"), json::value(nullptr));
  const auto& old = sessions.at("old").as_object();
  EXPECT_EQ(json::write_compact(old.at("best_lap_s")), "80.0"); // REAL affinity
  EXPECT_EQ(json::write_compact(old.at("track_preview")), R"([{"x":1.5}])");
  EXPECT_EQ(json::write_compact(old.at("pit_stops")), R"([{"lap":3}])");
  // Members in the order of the scalar columns, then the previews, then "laps".
  std::vector<std::string> keys;
  for (const auto& m : old)
    keys.emplace_back(m.key());
  EXPECT_EQ(keys.front(), "session_id");
  EXPECT_EQ(keys[5], "car_category");
  // Positions 0 to 22 are the scalar columns, 23 and 24 the two previews and 25 is "laps", which
  // makes the 26 members counted above.
  EXPECT_EQ(keys[23], "track_preview");
  EXPECT_EQ(keys.back(), "laps");
}

TEST_F(ArchiveOps, LoadSessionsRefusesBlobsAndNullKeys) {
  fixture("blob-scalar", db_);
  auto blob = call("load_sessions");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "Invalid column display_name");
  // The blob row has to go first, otherwise its column error could be answered before the NULL key
  // is reached.
  sqlite(db_, "DELETE FROM sessions; INSERT INTO sessions (session_id) VALUES (NULL)");
  auto null_key = call("load_sessions");
  ASSERT_FALSE(null_key);
  EXPECT_EQ(null_key.error(), texts::kInvalidSessionId);
}

TEST_F(ArchiveOps, LoadLapsAndFullLap) {
  // Laps are saved in the order 1, 3, 2. Reading back 3, 2, 1 therefore shows sorting by number;
  // merely reversing the insertion order would give 2, 3, 1.
  save(R"([{"session_id":"s1","laps":[
    {"lap_number":1,"lap_time_s":80,"full_telemetry":{"columns":["t"],"rows":[[0.5]]}},
    {"lap_number":3,"lap_time_s":82},{"lap_number":2,"lap_time_s":81}]}])");
  auto laps = call("load_laps", R"(,"session_id":"s1")");
  ASSERT_TRUE(laps);
  std::vector<std::int64_t> numbers;
  for (const auto& lap : laps->as_array())
    numbers.push_back(lap.at("lap_number").as_int64());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(*call("load_laps", R"(,"session_id":"other")"), json::array());
  auto no_session = call("load_laps");
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), "Missing string session_id");

  EXPECT_EQ(json::write_compact(*call("load_full_lap", R"(,"session_id":"s1","lap_number":1)")),
            R"({"columns":["t"],"rows":[[0.5]]})");
  // Lap 2 exists without full telemetry and lap -1 does not exist, yet both answer null, so a
  // caller cannot tell the two apart from this answer.
  EXPECT_EQ(*call("load_full_lap", R"(,"session_id":"s1","lap_number":2)"), json::value(nullptr));
  EXPECT_EQ(*call("load_full_lap", R"(,"session_id":"s1","lap_number":-1)"), json::value(nullptr));
  // The lap number must be a JSON integer that fits in int64: 3.0 is a floating-point value even
  // though it is whole, and 18446744073709551615 is 2^64-1, beyond the signed range.
  for (const char* bad : {"3.0", "\"3\"", "18446744073709551615", "null"}) {
    auto r = call("load_full_lap", R"(,"session_id":"s1","lap_number":)" + std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), texts::kMissingLapNumber);
  }
}

// A long session's rows are decoded a few at a time: the laps still come back highest first,
// each as stored, and of several bad rows the first in that order is the one answered.
TEST_F(ArchiveOps, LoadLapsOfALongSessionKeepsRowOrderAndTheFirstFailure) {
  std::string laps = "[";
  for (int n = 1; n <= 25; ++n) {
    std::string trace = "[" + std::to_string(n);
    // Lap n gets n * 400 trace values, the first being n itself and the rest 0.5. Rows thus grow
    // from 400 to 10000 values, and a trace attached to the wrong lap shows in both its length and
    // its first value.
    for (int k = 1; k < n * 400; ++k)
      trace += ",0.5";
    laps += (n > 1 ? "," : "") + std::string(R"({"lap_number":)") + std::to_string(n) +
            R"(,"lap_time_s":)" + std::to_string(80 + n) + R"(.25,"trace_points":)" + trace +
            "]}";
  }
  save(R"([{"session_id":"s1","laps":)" + laps + "]}]");
  auto loaded = call("load_laps", R"(,"session_id":"s1")");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->as_array().size(), 25u);
  for (std::size_t i = 0; i < 25; ++i) {
    const json::value& lap = loaded->as_array()[i];
    const auto n = static_cast<std::int64_t>(25 - i);
    EXPECT_EQ(lap.at("lap_number"), json::value(n));
    // A fraction of .25 is exact in binary, so comparing doubles for equality is sound here.
    EXPECT_EQ(lap.at("lap_time_s"), json::value(80.25 + static_cast<double>(n)));
    const json::array& trace = lap.at("trace_points").as_array();
    EXPECT_EQ(trace.size(), static_cast<std::size_t>(n * 400));
    EXPECT_EQ(trace.at(0), json::value(n));
  }
  // The damage adds up over the cases, and their order matters. Laps are read highest first, so
  // each new bad row (4, then 9, then 17) comes before the earlier ones and takes over the answer.
  // With lap 17 damaged first, the later changes would never show.
  const struct {
    const char* change;
    std::string error;
  } bad[] = {
      {"UPDATE laps SET payload=X'0001' WHERE lap_number=4", texts::kCorruptDeflate},
      {"UPDATE laps SET payload='text' WHERE lap_number=9", "datatype mismatch"},
      {"UPDATE laps SET payload=X'789c' WHERE lap_number=17", texts::kCorruptDeflate},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.change);
    sqlite(db_, b.change);
    auto r = call("load_laps", R"(,"session_id":"s1")");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST_F(ArchiveOps, CheckArchive) {
  // An empty telemetry object still counts as a stored full lap, hence "full_laps":1 below.
  save(R"([{"session_id":"s1","laps":[{"lap_number":1,"lap_time_s":80,"full_telemetry":{}}]}])");
  EXPECT_EQ(json::write_compact(*call("check_archive")),
            R"({"schema":8,"integrity":"ok","counts":{"sessions":1,"laps":1,"full_laps":1}})");
  fs::remove(db_);
  fixture("orphan", db_);
  auto orphan = call("check_archive");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), texts::kForeignKeyFailed);
}

TEST_F(ArchiveOps, SnapshotSeesOneStateWhileWritersCommit) {
  save(
      R"([{"session_id":"s1","laps":[{"lap_number":1,"lap_time_s":80,"full_telemetry":{"v":1}}]}])");
  // The first read through the snapshot happens after the second save, so opening it must already
  // fix the state it sees. A transaction that waited for its first read would return v 2.
  auto snap = archive_open_snapshot(db_);
  ASSERT_TRUE(snap);
  save(
      R"([{"session_id":"s1","laps":[{"lap_number":1,"lap_time_s":80,"full_telemetry":{"v":2}}]}])");
  EXPECT_EQ(json::write_compact(*archive_read_full_lap(*snap, "s1", 1)), R"({"v":1})");
  EXPECT_EQ(json::write_compact(*archive_read_legacy_lap(*snap, "s1", 1)),
            R"({"lap_number":1,"lap_time_s":80})");
  EXPECT_EQ(*archive_read_legacy_lap(*snap, "s1", 2), json::value(nullptr));
  // A connection opened now sees v 2, which proves the second save was committed while the
  // snapshot was still open.
  auto fresh = archive_open(db_, false);
  EXPECT_EQ(json::write_compact(*archive_read_full_lap(*fresh, "s1", 1)), R"({"v":2})");
}

// The "done when" path through the real operation tool: a save answers null, the shell sees
// schema 8 in WAL mode, and an emptied file becomes an archive again.
TEST_F(ArchiveOps, SaveThroughTheOperationTool) {
  const std::string tool = std::string(QUILL_BIN_DIR) + "/quillstep-op";
  // The line is put between single quotes for the shell, so neither the path nor the rows may
  // contain one.
  const std::string line =
      R"({"op":"save_archive","path":")" + db_ +
      R"(","rows":[{"session_id":"s1","laps":[{"lap_number":1,"lap_time_s":80}]}]})";
  EXPECT_EQ(sh("echo '" + line + "' | " + tool), "null\n");
  EXPECT_EQ(sqlite(db_, "PRAGMA user_version; PRAGMA journal_mode"), "8\nwal\n");
  EXPECT_EQ(sh("echo '{\"op\":\"check_archive\",\"path\":\"" + db_ + "\"}' | " + tool),
            "{\"schema\":8,\"integrity\":\"ok\",\"counts\":{\"sessions\":1,\"laps\":1,"
            "\"full_laps\":0}}\n");
  EXPECT_EQ(sh("echo '{\"op\":\"load_full_laps\"}' | " + tool),
            "{\"error\":\"Unknown operation\"}\n");
  // Leaves the main file on its own before it is emptied. fs::remove merely returns false when a
  // side file is already gone.
  fs::remove(db_ + "-wal");
  fs::remove(db_ + "-shm");
  std::ofstream(db_, std::ios::trunc).flush();
  EXPECT_EQ(sh("echo '" + line + "' | " + tool), "null\n");
  EXPECT_EQ(sqlite(db_, "PRAGMA user_version; SELECT count(*) FROM laps"), "8\n1\n");
}

TEST_F(ArchiveOps, SaveAtSchemaNineStoresBlocksAndAtEightCompressedJson) {
  const std::string rows =
      R"([{"session_id":"s1","laps":[{"lap_number":1,"lap_time_s":80,"full_telemetry":)"
      R"({"version":1,"columns":["t"],"rows":[[1],[2]]}}]}])";
  save(rows);
  EXPECT_EQ(sqlite(db_, "SELECT hex(substr(payload,1,2)) FROM full_laps"), "789C\n");
  ASSERT_TRUE(archive_upgrade_to_v9(db_));
  // Clears the row written at schema 8, so the payload read next can only come from the save at
  // schema 9.
  sqlite(db_, "DELETE FROM full_laps");
  save(rows);
  // 51534C53 is "QSLS" in ASCII, followed by version 1 in four little-endian bytes; the 789C above
  // is a zlib header.
  EXPECT_EQ(sqlite(db_, "SELECT hex(substr(payload,1,8)) FROM full_laps"), "51534C5301000000\n");
  EXPECT_EQ(json::write_compact(*call("load_full_lap", R"(,"session_id":"s1","lap_number":1)")),
            R"({"version":1,"columns":["t"],"rows":[[1],[2]]})");
}
