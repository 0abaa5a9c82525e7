// Recording containers end to end: record_encode through the operation tool checked by
// independent ZIP readers, the version-3 export and its readers, parse_run_import, and the
// import staging database.
#include "core/base64.hpp"
#include "core/dispatch.hpp"
#include "recording/import.hpp"
#include "recording/import_staging.hpp"
#include "recording/record_columns.hpp"
#include "recording/record_container.hpp"
#include "recording/record_identity.hpp"
#include "recording/record_v3.hpp"

#include "../engine/recording_test_util.hpp"
#include "container_test_util.hpp"
#include "record_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quill;
using namespace quill::test;
using recording::Bytes;

namespace {

// Puts a session into the form the readers return, so their output can be compared with it. A
// failure is recorded without ending the test, and the null value returned then makes a later
// comparison with a real run fail too.
json::value normalised(const json::value& run) {
  auto r = recording::import_normalize_run(run);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : json::value();
}

// Keeps only lines that end in a newline: "a\nb" gives just "a", and empty text gives an empty
// list. The tools used here end their last line with a newline, so the last entry is not lost.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
    out.push_back(text.substr(start, i - start));
  return out;
}

// Folds success and failure into one string, so a single comparison checks both that a call failed
// and with which code.
std::string run_error(const json::Result& r) { return r ? "ok" : r.error(); }

} // namespace

TEST(RecordEncode, TwoLapRunThroughTheOperationToolIsAStandardZip) {
  // Lap 1 has 5,000 rows (two blocks), lap 2 none.
  json::value run = session(2, 5000);
  // The member is removed, not emptied. Lap 2 then adds no object, and both objects counted below
  // come from lap 1.
  run.at("laps").as_array()[1].as_object().erase("full_telemetry");
  json::object request{{"op", "record_encode"}, {"session", run}};
  auto [answers, status] = run_op_tool({json::write_compact(request)});
  ASSERT_EQ(status, 0);
  ASSERT_EQ(answers.size(), 1u);
  const json::value reply = J(answers[0]);
  ASSERT_TRUE(json::get_string(reply, "content")) << answers[0];
  auto bytes = core::base64_decode(*json::get_string(reply, "content"));
  ASSERT_TRUE(bytes);

  // The outside tools take a path, so the decoded bytes have to be on disk. The folder object must
  // stay alive until the last shell call.
  ScratchDir dir;
  const auto file = dir.path / "r.quillstep";
  write_file(file, *bytes);
  auto [listing, zipinfo_status] = shell("zipinfo '" + file.string() + "'");
  ASSERT_EQ(zipinfo_status, 0) << listing;
  // zipinfo prints a heading and a totals line around the entries, so lines are picked by their
  // leading mode text. A leading "?" is accepted here so that an entry of unknown type is still
  // counted and then fails the permission check below.
  std::vector<std::string> entries;
  for (const std::string& line : lines_of(listing))
    if (line.rfind("-rw", 0) == 0 || line.rfind("?", 0) == 0) entries.push_back(line);
  ASSERT_EQ(entries.size(), 3u) << listing; // manifest and two distinct objects
  // "defN" is deflate at the normal level and "stor" is uncompressed. The date is the earliest a
  // ZIP entry can hold; a fixed one keeps the clock out of the file's bytes.
  EXPECT_NE(entries[0].find(" defN 80-Jan-01 00:00 manifest.json"), std::string::npos)
      << entries[0];
  std::vector<std::string> names;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].rfind("-rw-r--r--", 0), 0u) << entries[i];
    EXPECT_NE(entries[i].find(" stor 80-Jan-01 00:00 objects/"), std::string::npos) << entries[i];
    // The name is the last field of the line, so the rest of the line from "objects/" on is the
    // whole name: 8 characters of folder and 64 hex digits of a SHA-256.
    names.push_back(entries[i].substr(entries[i].find("objects/")));
    EXPECT_EQ(names.back().size(), 8u + 64u);
  }
  // This version's objects stand in name order, whereas a version-3 export keeps them in the order
  // they were made.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(entries[0].rfind("-rw-r--r--", 0), 0u);
  // Both tools read every entry back and check its CRC, so a zero status covers the data as well
  // as the headers.
  EXPECT_EQ(shell("python3 -m zipfile -t '" + file.string() + "'").second, 0);
  EXPECT_EQ(shell("unzip -t '" + file.string() + "'").second, 0);

  // The round trip goes back through the dispatcher. Decoding answers the normalised run, so the
  // comparison is with that form and not with the session as it was sent.
  json::object decode{{"op", "record_decode"}, {"content", *json::get_string(reply, "content")}};
  auto decoded = core::core_dispatch_op(json::value(decode));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(same_value(*decoded, normalised(run)));
}

TEST(RecordEncode, IdenticalBlocksShareOneObjectAndLapsWithoutTelemetryHaveNone) {
  json::value run = session(2, 100);
  auto& laps = run.at("laps").as_array();
  // A copied table encodes to the same bytes and so to the same hash, which names the object. Two
  // laps then refer to one stored object.
  laps[1].as_object()["full_telemetry"] = laps[0].at("full_telemetry");
  auto build = recording::record_build_v2(run);
  ASSERT_TRUE(build) << build.error();
  EXPECT_EQ(build->objects.size(), 1u);
  const auto& entries = build->manifest.at("laps").as_array();
  // Sharing happens in the object store only: each lap keeps its own full list of references, and
  // the lists are equal.
  EXPECT_EQ(entries[0].at("blocks"), entries[1].at("blocks"));

  json::value bare = session(1, 0);
  // An explicit null is a different case from an absent member: there is nothing to encode, yet
  // the key has to survive in the manifest.
  bare.at("laps").as_array()[0].as_object()["full_telemetry"] = nullptr;
  build = recording::record_build_v2(bare);
  ASSERT_TRUE(build) << build.error();
  EXPECT_TRUE(build->objects.empty());
  // The key stays in the lap's metadata as its last member, and the entry has no "blocks" member
  // at all, not even an empty list. Order counts here because the JSON object keeps the order of
  // insertion.
  const json::object& metadata =
      build->manifest.at("laps").as_array()[0].at("metadata").as_object();
  EXPECT_EQ((metadata.end() - 1)->key(), "full_telemetry");
  EXPECT_FALSE(build->manifest.at("laps").as_array()[0].as_object().contains("blocks"));
}

TEST(RecordOp, RefusesOtherOperationsAndBadContent) {
  EXPECT_EQ(run_error(recording::record_op(J(R"({"op":"record_x"})"))), "invalid_record");
  EXPECT_EQ(run_error(recording::record_op(J(R"({"op":"record_decode","content":5})"))),
            "invalid_record");
  // Padded base64 comes in groups of four. This text has five characters, with a padding sign too
  // many; the next has three, with its padding missing. Both are refused with the same code as
  // content that is not a string.
  EXPECT_EQ(run_error(recording::record_op(J(R"({"op":"record_decode","content":"QUJD="})"))),
            "invalid_record");
  EXPECT_EQ(run_error(recording::record_op(J(R"({"op":"record_decode","content":"QUI"})"))),
            "invalid_record");
}

TEST(RecordV3, ExportStoresObjectsInProductionOrderThenTheManifest) {
  // One row more than the 4,096 a block holds, so every lap needs a second block. Two laps of
  // three objects each, plus the manifest, give the seven entries expected below.
  json::value source = session(2, 4097);
  auto bytes = export_v3(source);
  ASSERT_TRUE(bytes) << bytes.error();
  ScratchDir dir;
  const auto file = dir.path / "e.quillstep";
  write_file(file, *bytes);
  // Reading each entry for its length also makes Python check the CRC, so a damaged entry ends the
  // script with a non-zero status instead of printing a line.
  auto [listing, status] = shell(
      "python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nfor i in z.infolist(): "
      "print(i.filename, i.compress_type, i.date_time[:3], len(z.read(i)))\" '" +
      file.string() + "'");
  ASSERT_EQ(status, 0) << listing;
  const auto lines = lines_of(listing);
  // Per lap: one preview block, two telemetry blocks (4,096 and 1 rows).
  ASSERT_EQ(lines.size(), 7u) << listing;
  // Method 8 is deflate and 0, for the objects, is stored. Only the start of the line is compared,
  // since the manifest's length after it is not fixed.
  EXPECT_EQ(lines.back().rfind("manifest.json 8 (1980, 1, 1)", 0), 0u) << lines.back();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_NE(lines[i].find(" 0 (1980, 1, 1)"), std::string::npos) << lines[i];

  auto container = recording::record_open_v3(*bytes, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(container) << container.error();
  // This and the lap below are references into the opened container, which must outlive them.
  const json::value& manifest = container->container.manifest;
  const auto& lap = manifest.at("laps").as_array()[0].as_object();
  // The objects come in production order: preview first, then the lap's blocks in row order.
  EXPECT_NE(lines[0].find(std::string(lap.at("preview").as_array()[0].at("sha256").as_string())),
            std::string::npos);
  EXPECT_NE(lines[1].find(std::string(lap.at("blocks").as_array()[0].at("sha256").as_string())),
            std::string::npos);
  EXPECT_EQ(lap.at("blocks").as_array()[0].at("rows"), 4096);
  EXPECT_EQ(lap.at("blocks").as_array()[1].at("rows"), 1);
  // The trace points travel in the preview object, so the metadata must not carry a second copy.
  EXPECT_FALSE(lap.at("metadata").as_object().contains("trace_points"));

  auto run = recording::record_read_v3(*bytes, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(same_value(*run, normalised(source)));
  // The entry point that is not tied to a version must give the same run as calling the version-3
  // reader directly.
  auto via_dispatch = recording::record_read_bytes(*bytes, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(via_dispatch) << via_dispatch.error();
  EXPECT_TRUE(same_value(*via_dispatch, *run));
}

TEST(RecordV3, InspectionReadsPreviewsAndNeverTheBlocks) {
  json::value source = session(2, 300);
  auto bytes = export_v3(source);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_TRUE(recording::record_is_version3(*bytes));

  // Damage one telemetry object in place: the full reader sees it, the inspection does not.
  auto container = recording::record_open_v3(*bytes, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(container);
  // The first block of lap 2. Its hash leads to the object's place in the raw bytes without
  // parsing the ZIP structure.
  const std::string sha(container->container.manifest.at("laps")
                            .as_array()[1]
                            .at("blocks")
                            .as_array()[0]
                            .at("sha256")
                            .as_string());
  const std::string name = "objects/" + sha;
  // The name also appears in the central directory, but that comes at the end of the archive. The
  // first match is therefore the local header, directly in front of the data to be damaged.
  auto it = std::search(bytes->begin(), bytes->end(), name.begin(), name.end());
  ASSERT_NE(it, bytes->end());
  // The local header's name is followed by the data; flip a byte well inside it.
  *(it + static_cast<std::ptrdiff_t>(name.size()) + 20) ^= 0x55;

  auto inspected = recording::record_read_v3_run(*bytes);
  ASSERT_TRUE(inspected) << inspected.error();
  // The laps as the archive would hold them: "full_sample_count" set, no full telemetry.
  json::value expected = without_telemetry(normalised(source));
  EXPECT_TRUE(same_value(*inspected, expected));
  // The points can only have come from the preview objects, which shows that the inspection did
  // read those and did not just return the manifest.
  for (const json::value& lap : inspected->at("laps").as_array())
    EXPECT_EQ(lap.at("trace_points").as_array().size(), 20u);
  // One changed byte in one lap's block makes the full reader refuse the whole file; it does not
  // return the laps that are still intact.
  EXPECT_EQ(run_error(recording::record_read_v3(*bytes, recording::kRecordMaxContainerBytes)),
            "invalid_record");
}

TEST(RecordV3, PreviewKeysBeyondTheLimitOrTheMaskNameKeepTracePoints) {
  for (const char* mode : {"65", "mask", "64"}) {
    json::value source = session(1, 10);
    json::array points;
    json::object p{{"x", 1}, {"z", 2}, {"speed", 3}, {"throttle", 4}, {"brake", 5}};
    const int keys = std::string(mode) == "64" ? 64 : 65;
    // Tops up the five named keys. For 64 the loop adds k5 to k63, which is 59 more and 64 in all,
    // the largest count that still gets a preview; for 65 it adds k64 as well.
    for (int i = 5; i < keys; ++i)
      p["k" + std::to_string(i)] = i;
    if (std::string(mode) == "mask") p["$keys"] = 1;
    points.push_back(p);
    source.at("laps").as_array()[0].as_object()["trace_points"] = points;
    auto bytes = export_v3(source);
    ASSERT_TRUE(bytes) << mode << ": " << bytes.error();
    auto container = recording::record_open_v3(*bytes, recording::kRecordMaxContainerBytes);
    ASSERT_TRUE(container) << container.error();
    const auto& entry = container->container.manifest.at("laps").as_array()[0].as_object();
    // The points are kept in exactly one place: a lap with a "preview" member has no trace_points
    // in its metadata, and a lap without one keeps them there.
    EXPECT_EQ(entry.contains("preview"), std::string(mode) == "64") << mode;
    EXPECT_EQ(entry.at("metadata").as_object().contains("trace_points"),
              std::string(mode) != "64")
        << mode;
  }
}

TEST(RecordV3, WriterRefusals) {
  json::value none = session(1, 10);
  // A run without laps cannot be exported.
  none.at("laps").as_array().clear();
  EXPECT_EQ(outcome(export_v3(none)), "invalid_record");
  json::value missing = session(1, 0, false);
  // The lap claims 12 samples but has no telemetry to write, so exporting it would silently lose
  // data. With the count at 0, below, nothing is missing and the same lap is written.
  missing.at("laps").as_array()[0].as_object()["full_sample_count"] = 12;
  EXPECT_EQ(outcome(export_v3(missing)), "full_telemetry_unavailable");
  missing.at("laps").as_array()[0].as_object()["full_sample_count"] = 0;
  EXPECT_EQ(outcome(export_v3(missing)), "ok");
  json::value fraction = session(1, 10);
  // JSON keeps 1.0 as a floating-point number. A lap number must be an integer by type, so even a
  // whole value is refused.
  fraction.at("laps").as_array()[0].as_object()["lap_number"] = 1.0;
  EXPECT_EQ(outcome(export_v3(fraction)), "invalid_record");
}

TEST(ParseRunImport, ReadsRecordingFilesThroughTheDispatcher) {
  auto bytes = export_v3(session(2, 50));
  ASSERT_TRUE(bytes);
  const std::string content = core::base64_encode(*bytes);
  // The upper-case extension shows that letter case in the file name does not matter.
  json::object request{{"op", "parse_run_import"}, {"content", content}, {"filename", "R.QUILLSTEP"}};
  auto run = core::core_dispatch_op(json::value(request));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->at("laps").as_array().size(), 2u);
  // The bytes are the same good recording, but the format is chosen by the file name, so another
  // extension is refused.
  request["filename"] = "run.zip";
  EXPECT_EQ(run_error(core::core_dispatch_op(json::value(request))), "unsupported_import_format");
  // The name is still "run.zip" here, so this answer also shows that missing content is reported
  // before an unsupported format.
  request.erase("content");
  EXPECT_EQ(run_error(core::core_dispatch_op(json::value(request))), "Missing import bytes");
  // A limit below the file's size.
  json::object small{{"op", "parse_run_import"}, {"content", content},
                     {"filename", "a.quillstep"}, {"max_bytes", 100}};
  EXPECT_EQ(run_error(core::core_dispatch_op(json::value(small))), "import_too_large");
}

TEST(ImportStaging, StagesOneTelemetryBlockPerLapAndRemovesItsFolder) {
  ScratchDir dir;
  json::value source = session(3, 500);
  // Lap 2 has no telemetry, so the table should hold rows for laps 1 and 3 only, while the run
  // still lists all three.
  source.at("laps").as_array()[1].as_object().erase("full_telemetry");
  auto bytes = export_v3(source);
  ASSERT_TRUE(bytes);
  // Declared outside the inner block, so that the path can still be checked after the objects
  // owning the folder are gone.
  std::filesystem::path folder;
  {
    auto staged = recording::record_import_stage(*bytes, dir.path);
    ASSERT_TRUE(staged) << staged.error();
    folder = staged->folder();
    EXPECT_EQ(folder.filename().string().rfind(".record-import-", 0), 0u);
    // The prefix has 15 characters and is followed by a suffix of six.
    EXPECT_EQ(folder.filename().string().size(), 15u + 6u);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the owner may enter, list or change the folder while it holds the user's data.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The command-line tool opens the database while the staged object is alive, so the rows must
    // already be committed. Each payload starts with the four letters of the block format.
    auto [rows, status] = shell("sqlite3 '" + staged->database_path().string() +
                                "' \"select lap_number, substr(payload,1,4) from full_laps\"");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rows, "1|QSLS\n3|QSLS\n");
    // Every lap has an entry in one of the two collections: a finished digest, or a shell from
    // which the digest can still be worked out.
    EXPECT_EQ(staged->lap_digests().size() + staged->lap_shells().size(), 3u);
    for (const json::value& lap : staged->run().at("laps").as_array())
      EXPECT_FALSE(lap.as_object().contains("full_telemetry"));
    // The digests are those of the laps with their telemetry, whether kept or worked out from
    // the staged block; a lap number not staged has none.
    json::value full = normalised(source);
    // The result has two layers: the outer one tells whether the lookup failed, the inner one
    // whether the lap is known. Both must hold before the digest is read.
    for (std::size_t i = 0; i < 3; ++i) {
      auto digest = staged->lap_digest(static_cast<std::int64_t>(i + 1));
      ASSERT_TRUE(digest && *digest) << i;
      EXPECT_EQ(**digest, recording::record_lap_digest(full.at("laps").as_array()[i])) << i;
    }
    // An unknown lap number is not an error: the call succeeds and its value is empty.
    auto none = staged->lap_digest(99);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Ownership of the folder passes to the new object, and the move itself must not delete
    // anything. The folder goes when the inner block ends and both objects are destroyed.
    auto moved = std::move(*staged);
    EXPECT_TRUE(std::filesystem::exists(moved.database_path()));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// A session whose laps are stored as local telemetry blocks (two chunks each, text and null
// cells among them), exported from the stored blocks and from their JSON.
struct StoredSession {
  // 5,000 rows split into chunks of 4,096 and 904, so the export has to deal with both a full and
  // a partly filled chunk.
  json::value source = session(3, 5000);
  std::map<std::int64_t, Bytes> blocks;
  // Encodes each lap once and files it under its lap number. A lap that fails to encode gets no
  // entry, and looking it up during the export would then throw.
  StoredSession() {
    for (const json::value& lap : source.at("laps").as_array()) {
      auto block = recording::telemetry_block_encode(lap.at("full_telemetry"));
      EXPECT_TRUE(block);
      if (block) blocks[lap.at("lap_number").as_int64()] = std::move(*block);
    }
  }
  // The session is handed over without its telemetry, so every sample in the file must come from
  // the reader's blocks. The null second member means that no JSON table is offered as a fallback.
  std::expected<Bytes, std::string> export_stored() const {
    return written_bytes([&](int fd) {
      return recording::record_write_v3(
          fd, without_telemetry(source),
          recording::StoredLapReader(
              [&](std::int64_t n) -> std::expected<recording::StoredLapTelemetry, std::string> {
                return recording::StoredLapTelemetry{blocks.at(n), nullptr};
              }));
    });
  }
};

TEST(StoredLapExport, WritesTheStoredChunksAndImportsBackToTheSameLapsAndBlocks) {
  ScratchDir dir;
  StoredSession stored;
  auto from_blocks = stored.export_stored();
  ASSERT_TRUE(from_blocks) << from_blocks.error();
  // The stored chunks are what the writer encodes from the same rows: the same file.
  auto from_json = export_v3(stored.source);
  ASSERT_TRUE(from_json) << from_json.error();
  EXPECT_TRUE(*from_blocks == *from_json);

  // Read back whole, the file holds the session's laps and samples.
  auto read = recording::record_read_bytes(*from_blocks, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(same_value(*read, normalised(stored.source)));

  // Staged, each lap's block is the one its telemetry read from the file encodes to (the
  // file's chunks taken as they are), and its digest is that of the lap with its telemetry.
  auto staged = recording::record_import_stage(*from_blocks, dir.path);
  ASSERT_TRUE(staged) << staged.error();
  // Refers into the run read above, which has to stay alive through the loop.
  const json::array& full_laps = read->at("laps").as_array();
  ASSERT_EQ(staged->run().at("laps").as_array().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::int64_t n = static_cast<std::int64_t>(i + 1);
    auto block = staged->staged_block(n);
    ASSERT_TRUE(block && *block) << n;
    auto encoded = recording::telemetry_block_encode(full_laps[i].at("full_telemetry"));
    ASSERT_TRUE(encoded) << n;
    EXPECT_TRUE(**block == *encoded) << n;
    auto digest = staged->lap_digest(n);
    ASSERT_TRUE(digest && *digest) << n;
    EXPECT_EQ(**digest, recording::record_lap_digest(full_laps[i])) << n;
    // A copy is stripped, because the staged run leaves out the telemetry while the digest needs
    // the lap with it.
    json::value bare = full_laps[i];
    bare.as_object().erase("full_telemetry");
    EXPECT_TRUE(same_value(staged->run().at("laps").as_array()[i], bare)) << n;
  }
}

// The laps' entries and blocks are made side by side, and the file is still that of writing them
// one after the other: objects in the order the laps first need them (a block two laps share is
// stored once, where the first lap put it), the same bytes on every export, and the first fault
// in lap order answered whichever laps fault after it.
TEST(StoredLapExport, LapsMadeSideBySideKeepLapOrder) {
  json::value source = session(6, 300);
  json::array& laps = source.at("laps").as_array();
  // Laps 2 and 5 now share a telemetry block, and below laps 1 and 4 share their preview. This
  // gives one repeat of each kind, with other laps in between.
  laps[4].as_object()["full_telemetry"] = laps[1].at("full_telemetry");
  laps[3].as_object()["trace_points"] = laps[0].at("trace_points");
  auto bytes = export_v3(source);
  ASSERT_TRUE(bytes) << bytes.error();
  auto again = export_v3(source);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == *bytes);

  auto container = recording::record_open_v3(*bytes, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(container) << container.error();
  // Rebuilds the expected entry order from the manifest: lap by lap, previews before blocks, with
  // a name kept only where it first occurs. Lap 5's block and lap 4's preview are thus skipped.
  std::vector<std::string> expected;
  for (const json::value& entry : container->container.manifest.at("laps").as_array())
    for (const char* list : {"preview", "blocks"})
      for (const json::value& ref : entry.at(list).as_array()) {
        const std::string name = "objects/" + std::string(ref.at("sha256").as_string());
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
          expected.push_back(name);
      }
  expected.push_back("manifest.json");
  ScratchDir dir;
  const auto file = dir.path / "e.quillstep";
  write_file(file, *bytes);
  auto [listing, status] = shell("python3 -c \"import zipfile,sys\nfor i in "
                                 "zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename)\" '" +
                                 file.string() + "'");
  ASSERT_EQ(status, 0) << listing;
  EXPECT_EQ(lines_of(listing), expected);

  // Faults at two laps: the earlier one is answered.
  json::value time_back = session(1, 300);
  time_back.at("laps").as_array()[0].at("full_telemetry").at("rows").as_array()[7].as_array()[0] =
      0.0;
  const auto lone = export_v3(time_back);
  ASSERT_FALSE(lone);
  // The three ways a lap can fail: the reader returns an error, the reader has neither a block nor
  // JSON for a lap that claims samples, or the samples themselves are refused.
  enum class Fault { read, unavailable, time_back };
  struct Case {
    std::map<std::int64_t, Fault> faults;
    std::string answer;
  };
  // Each pair mixes two kinds of fault, so the answer tells which lap was reported. The map sorts
  // by lap number, so listing lap 6 before lap 2 makes no difference: lap 2 is still the one
  // answered.
  const Case cases[] = {
      {{{3, Fault::unavailable}, {5, Fault::read}}, "full_telemetry_unavailable"},
      {{{2, Fault::read}, {4, Fault::unavailable}}, "read fault 2"},
      {{{4, Fault::time_back}, {6, Fault::read}}, lone.error()},
      {{{6, Fault::time_back}, {2, Fault::unavailable}}, "full_telemetry_unavailable"},
      {{{1, Fault::read}}, "read fault 1"},
  };
  for (const Case& c : cases) {
    json::value faulty = session(6, 300);
    for (const auto& [n, fault] : c.faults) {
      json::object& lap = faulty.at("laps").as_array()[static_cast<std::size_t>(n - 1)].as_object();
      // Absent telemetry counts as a fault only if the lap claims samples, so the count is set
      // explicitly.
      if (fault == Fault::unavailable) lap["full_sample_count"] = 300;
      if (fault == Fault::time_back)
        lap.at("full_telemetry").at("rows").as_array()[7].as_array()[0] = 0.0;
    }
    // Made after the faults have been put in, so that it serves the altered rows.
    const recording::FullLapReader json_of = reader_of(faulty);
    auto written = written_bytes([&](int fd) {
      return recording::record_write_v3(
          fd, without_telemetry(faulty),
          recording::StoredLapReader(
              [&](std::int64_t n) -> std::expected<recording::StoredLapTelemetry, std::string> {
                const auto fault = c.faults.find(n);
                // The text names the lap, and the writer must pass it on unchanged.
                if (fault != c.faults.end() && fault->second == Fault::read)
                  return std::unexpected("read fault " + std::to_string(n));
                if (fault != c.faults.end() && fault->second == Fault::unavailable)
                  return recording::StoredLapTelemetry{std::nullopt, nullptr};
                return recording::StoredLapTelemetry{std::nullopt, *json_of(n)};
              }));
    });
    ASSERT_FALSE(written) << c.answer;
    EXPECT_EQ(written.error(), c.answer);
  }
}

TEST(StoredLapExport, RefusesWhatTheJsonWriterRefuses) {
  struct Case {
    const char* what;
    std::function<void(json::value& telemetry)> change;
  };
  const Case cases[] = {
      {"time going back", [](json::value& t) { t.at("rows").as_array()[7].as_array()[0] = 0.0; }},
      {"no time column",
       [](json::value& t) { t.at("columns").as_array()[0] = "clock"; }},
      {"a text cell too long",
       [](json::value& t) {
         t.at("rows").as_array()[3].as_array()[3] = std::string(40, 'x');
       }},
  };
  for (const Case& c : cases) {
    // A fresh session for each case, so that one change does not carry over into the next.
    StoredSession stored;
    // Only the JSON of lap 2 is changed here. The block stored for it still has the old rows until
    // it is encoded again and replaced below.
    json::value& lap = stored.source.at("laps").as_array()[1];
    c.change(lap.at("full_telemetry"));
    // The JSON export sets the expected error, and the export from stored blocks has to give the
    // very same text.
    auto json_error = export_v3(stored.source);
    ASSERT_FALSE(json_error) << c.what;
    auto block = recording::telemetry_block_encode(lap.at("full_telemetry"));
    // A table the block cannot hold never reaches the archive.
    if (!block) continue;
    stored.blocks[2] = std::move(*block);
    auto typed_error = stored.export_stored();
    ASSERT_FALSE(typed_error) << c.what;
    EXPECT_EQ(typed_error.error(), json_error.error()) << c.what;
  }
}

TEST(RecordLapDigest, ByColumnEqualsTheDigestOfTheLapWithItsTelemetry) {
  json::value lap = session(1, 300).at("laps").as_array()[0];
  json::value& table = lap.at("full_telemetry");
  // Cells of every kind: negative and large integers, texts to escape, booleans, nulls.
  json::array& rows = table.at("rows").as_array();
  rows[1].as_array()[2] = -7;
  // The largest unsigned 64-bit value, which does not fit a signed integer, so the column form has
  // to keep the unsigned kind for the digests to agree.
  rows[2].as_array()[2] = 18446744073709551615ull;
  rows[3].as_array()[3] = "a\"b\\c\n";
  rows[4].as_array()[3] = true;
  rows[5].as_array()[1] = 1e-7;
  auto columns = recording::record_column_table(table);
  ASSERT_TRUE(columns) << columns.error();
  // The digest taken from columns must equal the one taken from the JSON table, so every number
  // and text has to count the same in both forms.
  EXPECT_EQ(recording::record_lap_digest(lap, *columns), recording::record_lap_digest(lap));

  // Without the telemetry's text, laps differ exactly where their other members differ.
  json::value other = lap;
  EXPECT_EQ(recording::record_lap_shell_digest(lap, 300),
            recording::record_lap_shell_digest(other, 300));
  other.as_object()["vmax_kph"] = 250.5;
  EXPECT_NE(recording::record_lap_shell_digest(lap, 300),
            recording::record_lap_shell_digest(other, 300));
  // The row count is part of the shell digest: the same lap with 300 and with 301 rows gives two
  // different values.
  EXPECT_NE(recording::record_lap_shell_digest(lap, 300),
            recording::record_lap_shell_digest(lap, 301));
}

TEST(ImportStaging, FailuresLeaveNoFolder) {
  ScratchDir dir;
  json::value source = session(3, 500);
  auto bytes = export_v3(source);
  ASSERT_TRUE(bytes);
  // Damage the third lap's telemetry object.
  auto container = recording::record_open_v3(*bytes, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(container);
  // The damage is in the last lap and the two before it are intact, so a failure must clean up
  // whatever was staged by then.
  const std::string name = "objects/" + std::string(container->container.manifest.at("laps")
                                                        .as_array()[2]
                                                        .at("blocks")
                                                        .as_array()[0]
                                                        .at("sha256")
                                                        .as_string());
  auto it = std::search(bytes->begin(), bytes->end(), name.begin(), name.end());
  *(it + static_cast<std::ptrdiff_t>(name.size()) + 20) ^= 0x55;
  EXPECT_EQ(outcome(recording::record_import_stage(*bytes, dir.path)), "invalid_record");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  // The bytes are still the damaged ones, yet the answer is about saving: the folder is created
  // before the damaged block is found.
  EXPECT_EQ(outcome(recording::record_import_stage(*bytes, dir.path / "missing")),
            "import_save_failed");
  // Input that is no archive at all gets the same code as a damaged one, and it must not leave a
  // folder behind either.
  const Bytes junk = bytes_of("not a zip");
  EXPECT_EQ(outcome(recording::record_import_stage(junk, dir.path)), "invalid_record");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(ImportStaging, VersionTwoAndRepeatedLapNumbers) {
  ScratchDir dir;
  json::value source = session(2, 100);
  // Recording through the operation gives a version-2 container, which staging must accept just as
  // it does a version-3 export.
  auto build = core::core_dispatch_op(
      json::value(json::object{{"op", "record_encode"}, {"session", source}}));
  ASSERT_TRUE(build) << build.error();
  auto bytes = core::base64_decode(*json::get_string(*build, "content"));
  ASSERT_TRUE(bytes);
  auto staged = recording::record_import_stage(*bytes, dir.path);
  ASSERT_TRUE(staged) << staged.error();
  // Both laps have telemetry, so the table holds two rows.
  EXPECT_EQ(shell("sqlite3 '" + staged->database_path().string() +
                  "' \"select count(*) from full_laps\"")
                .first,
            "2\n");

  // In staged reading a repeated lap number is refused as the second lap is decoded.
  recording::RecordStagingTarget target;
  // Neither lap has telemetry, so it is the number alone that gets registered. The lap times
  // differ, which shows that laps are matched by number and not by equal content.
  json::value lap = J(R"({"lap_number":4,"lap_time_s":1.0})");
  ASSERT_TRUE(recording::record_stage_lap_telemetry(target, lap));
  json::value again = J(R"({"lap_number":4,"lap_time_s":2.0})");
  EXPECT_EQ(outcome(recording::record_stage_lap_telemetry(target, again)), "invalid_record");
}
