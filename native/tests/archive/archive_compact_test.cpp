/*
 * Drives the compact_archive_copy operation against small archives and checks both its JSON reply
 * and the files it leaves. The fixture saves laps through save_archive, compacts into a separate
 * "out" folder, then inspects source and copy with the sqlite tool and the archive reader.
 * Checksums of the source, taken before and after, show that compaction does not write to it.
 * Listing "out" shows whether anything besides the finished copy remains.
 */
#include "archive/archive.hpp"
#include "archive/archive_texts.hpp"
#include "archive_test_util.hpp"

using namespace quill;
using namespace quill::archive;
namespace fs = std::filesystem;

namespace {

class ArchiveCompact : public test::ArchiveDir {
protected:
  std::string dest() const { return (dir_ / "out" / "compact.sqlite3").string(); }
  // `extra` is pasted after the destination's closing quote, so it must start with a comma, as in
  // `,"benchmark_session":"s1"`. Paths go in unescaped and must not contain quotes or backslashes.
  json::Result compact(const std::string& destination, const std::string& extra = "") {
    return op(R"({"op":"compact_archive_copy","path":")" + db_ + R"(","destination":")" +
              destination + "\"" + extra + "}");
  }
  void save(const std::string& rows) {
    auto r = op(R"({"op":"save_archive","path":")" + db_ + R"(","rows":)" + rows + "}");
    ASSERT_TRUE(r) << r.error();
  }
  // Directory order is unspecified, so the result can be compared directly only while at most one
  // name is expected.
  std::vector<std::string> out_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "out"))
      out.push_back(e.path().filename());
    return out;
  }
  // The folder has to exist beforehand: compaction does not create the destination's parent.
  void SetUp() override {
    ArchiveDir::SetUp();
    fs::create_directory(dir_ / "out");
  }
};

std::string lap(int number, const json::value& full) {
  return R"({"lap_number":)" + std::to_string(number) + R"(,"lap_time_s":80.5,"full_telemetry":)" +
         json::write_compact(full) + "}";
}

} // namespace

TEST_F(ArchiveCompact, CopiesEveryLapAsVerifiedBlocksAndLeavesTheSourceAlone) {
  const json::value a = telemetry(5000, 1.0); // two chunks
  const json::value b = telemetry(3, -0.0);
  const json::value refused = *json::parse(R"({"columns":["t"]})"); // no rows: kept as it is
  save(R"([{"session_id":"s1","laps":[)" + lap(1, a) + "," + lap(2, b) +
       R"(]},{"session_id":"s2","laps":[)" + lap(1, b) + "," + lap(2, refused) + "]}]");
  const std::string before = sha256sum(db_);
  auto r = compact(dest(), R"(,"benchmark_session":"s1")");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sha256sum(db_), before);
  // The exact list also rules out leftover "-wal" or "-shm" files, although the copy is in WAL
  // mode.
  EXPECT_EQ(out_names(), std::vector<std::string>{"compact.sqlite3"});
  const auto& reply = r->as_object();
  std::vector<std::string> keys;
  for (const auto& m : reply)
    keys.emplace_back(m.key());
  // The keys are compared in sequence, so a change in the reply's member order fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"destination", "new_bytes", "converted_laps",
                                            "verified_laps", "elapsed_s", "integrity", "laps"}));
  // Four laps are saved and three can be encoded as blocks. The refused one is carried over
  // unchanged, so it counts as verified but not as converted.
  EXPECT_EQ(reply.at("converted_laps"), json::value(3));
  EXPECT_EQ(reply.at("verified_laps"), json::value(4));
  EXPECT_EQ(reply.at("integrity"), json::value("ok"));
  EXPECT_EQ(reply.at("new_bytes").as_int64(), static_cast<std::int64_t>(fs::file_size(dest())));
  const auto& laps = reply.at("laps").as_array();
  ASSERT_EQ(laps.size(), 4u);
  EXPECT_EQ(laps[0].at("samples"), json::value(5000));
  EXPECT_EQ(laps[3].at("converted"), json::value(false));
  EXPECT_EQ(laps[3].at("samples"), json::value(0));
  // Equal sizes fit a payload that was copied without re-encoding.
  EXPECT_EQ(laps[3].at("old_bytes"), laps[3].at("new_bytes"));
  EXPECT_EQ(laps[2].at("session_id"), json::value("s2"));
  EXPECT_FALSE(laps[2].as_object().contains("benchmark"));
  // Only the laps of the session named in the request, s1, carry timings: four measurements with
  // three values each.
  for (int i = 0; i < 2; ++i) {
    const auto& bench = laps[i].at("benchmark").as_object();
    ASSERT_EQ(bench.size(), 4u);
    for (const auto& m : bench)
      EXPECT_EQ(m.value().as_array().size(), 3u);
  }
  // The benchmark needs the block encoder: a session holding a refused lap fails it.
  auto refused_bench =
      compact((dir_ / "out" / "b.sqlite3").string(), R"(,"benchmark_session":"s2")");
  ASSERT_FALSE(refused_bench);
  EXPECT_EQ(refused_bench.error(), "Invalid local telemetry block; archive was not replaced");

  EXPECT_EQ(sqlite(dest(), "PRAGMA user_version; PRAGMA journal_mode; PRAGMA integrity_check"),
            "9\nwal\nok\n");
  EXPECT_EQ(sqlite(db_, "PRAGMA user_version"), "8\n");
  // Blocks are recognised by their first four payload bytes; the refused lap lacks them, which
  // gives 3 of 4.
  EXPECT_EQ(sqlite(dest(), "SELECT count(*) FROM full_laps WHERE substr(payload,1,4)=x'51534C53'"),
            "3\n");
  // The copy answers the same telemetry.
  auto copy = archive_open(dest(), false);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(archive_json_equal(*archive_read_full_lap(*copy, "s1", 1), a));
  EXPECT_TRUE(archive_json_equal(*archive_read_full_lap(*copy, "s1", 2), b));

  // A source at 9 whose laps are blocks already: each is re-encoded and counts as converted.
  auto again = op(R"({"op":"compact_archive_copy","path":")" + dest() + R"(","destination":")" +
                  (dir_ / "out" / "again.sqlite3").string() + "\"}");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("converted_laps"), json::value(3));
}

TEST_F(ArchiveCompact, EmptyArchiveAndBadArguments) {
  // No rows still gives an archive with the full schema. Compacting it succeeds even though the
  // benchmark session matches nothing, and the copy is at version 9 in WAL mode.
  save("[]");
  auto r = compact(dest(), R"(,"benchmark_session":"nobody")");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::write_compact(r->at("laps")), "[]");
  EXPECT_EQ(r->at("verified_laps"), json::value(0));
  EXPECT_EQ(sqlite(dest(), "PRAGMA user_version; PRAGMA journal_mode"), "9\nwal\n");

  // The first case relies on the copy made above, which now occupies dest(). The last one has a
  // missing parent folder and reports the system's own error text.
  struct Case {
    std::string destination;
    std::string error;
  } cases[] = {
      {dest(), texts::kDestinationExists},
      {"", texts::kDestinationDirMissing},
      {"/", texts::kDestinationExists},
      {(dir_ / "nowhere" / "x.sqlite3").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto bad = compact(c.destination);
    ASSERT_FALSE(bad) << c.destination;
    EXPECT_EQ(bad.error(), c.error) << c.destination;
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  auto missing = op(R"({"op":"compact_archive_copy","destination":"x"})");
  EXPECT_EQ(missing.error(), "Missing string path");
}

TEST_F(ArchiveCompact, FailuresLeaveNoDestinationAndNoTemporaryFile) {
  // A missing source.
  auto missing = op(R"({"op":"compact_archive_copy","path":")" + (dir_ / "none.sqlite3").string() +
                    R"(","destination":")" + dest() + "\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), texts::kArchiveMissing);
  EXPECT_TRUE(out_names().empty());

  // A damaged stored block fails with the decoder's text.
  save(R"([{"session_id":"s1","laps":[{"lap_number":1,"lap_time_s":80}]}])");
  // The lap is saved without telemetry, then a nine-byte payload is inserted directly. It starts
  // with the block marker but holds no usable content, so it reaches the decoder and fails there.
  sqlite(db_, "INSERT INTO full_laps VALUES ('s1', 1, x'51534C530100000000')");
  // Hashed after the direct insert, so that a difference could come only from the compaction.
  const std::string before = sha256sum(db_);
  auto damaged = compact(dest());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "Invalid local telemetry block; archive was not replaced");
  EXPECT_TRUE(out_names().empty());
  EXPECT_EQ(sha256sum(db_), before);
}
