// The table of crafted containers (python3 zipfile plus byte patches) with the code each must
// give, and the exact size limits once each.
#include "core/base64.hpp"
#include "recording/import_staging.hpp"
#include "recording/record_container.hpp"
#include "recording/zip_writer.hpp"

#include "../engine/recording_test_util.hpp"
#include "container_test_util.hpp"
#include "record_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

using namespace quill;
using namespace quill::test;
using recording::Bytes;

namespace {

// Reduces a result to one string, so a case that must succeed and a case that must fail with a
// given code go through the same comparison.
std::string code_of(const json::Result& r) { return r ? "ok" : r.error(); }

// Three laps with one-row, three-row and five-row blocks.
json::value base_session() {
  json::value s = session(3, 1);
  auto& laps = s.at("laps").as_array();
  laps[1].as_object()["full_telemetry"] = telemetry(3, 2);
  laps[2].as_object()["full_telemetry"] = telemetry(5, 3);
  return s;
}

// Goes through the JSON operation instead of the builder, so the container comes back as base64
// text in "content" and has to be decoded to bytes.
Bytes base_v2() {
  auto r = recording::record_op(
      json::value(json::object{{"op", "record_encode"}, {"session", base_session()}}));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return *core::base64_decode(*json::get_string(*r, "content"));
}

} // namespace

// Both base files must be in the scratch folder before the script runs, as the folder is its only
// argument. The script leaves cases.json and one .quillstep file per case there, and every case is
// then read twice, in memory and staged, against the same expected code.
TEST(CraftedContainers, EachGivesItsCode) {
  ScratchDir dir;
  write_file(dir.path / "base_v2.quillstep", base_v2());
  auto v3 = export_v3(base_session());
  ASSERT_TRUE(v3) << v3.error();
  write_file(dir.path / "base_v3.quillstep", *v3);
  auto [out, status] = shell("python3 '" + std::string(QUILL_SOURCE_DIR) +
                             "/native/tests/recording/craft_containers.py' '" +
                             dir.path.string() + "'");
  ASSERT_EQ(status, 0) << out;
  const Bytes index = read_file(dir.path / "cases.json");
  const json::value table =
      J(std::string_view(reinterpret_cast<const char*>(index.data()), index.size()));
  // A floor on the number of cases: with an empty or shortened table the loop below would pass
  // while checking little or nothing.
  ASSERT_GT(table.as_object().size(), 80u);
  // QUILL_CORPUS_OUT: where to copy the crafted files as seeds for the fuzz corpus.
  if (const char* corpus = std::getenv("QUILL_CORPUS_OUT"))
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      if (e.path().extension() == ".quillstep")
        std::filesystem::copy_file(e.path(), std::filesystem::path(corpus) / e.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
  // The key is the file name without its extension, the value is "ok" or the exact error code.
  for (const auto& c : table.as_object()) {
    const std::string expected(c.value().as_string());
    const Bytes bytes = read_file(dir.path / (std::string(c.key()) + ".quillstep"));
    EXPECT_EQ(code_of(recording::record_read_bytes(bytes, recording::kRecordMaxContainerBytes)),
              expected)
        << c.key();
    // The staged reading answers the same, and a failure leaves no staging folder.
    std::filesystem::create_directories(dir.path / "stage");
    // All cases share this one folder, so anything a successful staging left behind would fail the
    // emptiness check of a later refused case.
    auto staged = recording::record_import_stage(bytes, dir.path / "stage");
    EXPECT_EQ(staged ? std::string("ok") : staged.error(), expected) << c.key() << " staged";
    if (!staged) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.path / "stage")) << c.key();
    }
  }
}

TEST(ContainerLimits, ContainerOf512MiBPlusOneIsTooLargeWhateverTheLimit) {
  const std::size_t size = recording::kRecordMaxContainerBytes + 1;
  // Untouched anonymous pages: the size rule comes before anything reads the bytes.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const recording::ByteView bytes(static_cast<const std::uint8_t*>(p), size);
  EXPECT_FALSE(recording::record_is_version3(bytes));
  // The largest possible caller limit does not lift the fixed one: the caller can only tighten it.
  EXPECT_EQ(code_of(recording::record_read_bytes(bytes, UINT64_MAX)), "import_too_large");
  EXPECT_EQ(code_of(recording::record_read_v3_run(bytes)), "import_too_large");
  ::munmap(p, size);

  // A container one byte over the caller's limit; exactly the limit is read.
  const Bytes v2 = base_v2();
  EXPECT_EQ(code_of(recording::record_read_bytes(v2, v2.size() - 1)), "import_too_large");
  EXPECT_EQ(code_of(recording::record_read_bytes(v2, v2.size())), "ok");
}

// Blanks deflate to a small fraction of their size, so the container stays far below its own limit
// and only the inflated manifest size decides. One byte over gives the size code; at exactly the
// limit the text gets past the size rule and is refused because blanks alone are not JSON.
TEST(ContainerLimits, ManifestOf128MiBPlusOneIsTooLarge) {
  for (std::size_t size : {recording::kRecordMaxManifestBytes + 1,
                           recording::kRecordMaxManifestBytes}) {
    Bytes text(size, ' ');
    Bytes zip;
    auto w = recording::ZipWriter::to_buffer(zip);
    ASSERT_TRUE(w.add_deflated("manifest.json", text, 6));
    ASSERT_TRUE(w.finish());
    // Assigning an empty buffer gives the 128 MiB back before the readers inflate their own copy;
    // clear() would keep the capacity.
    text = Bytes();
    EXPECT_FALSE(recording::record_is_version3(zip));
    EXPECT_EQ(code_of(recording::record_read_bytes(zip, recording::kRecordMaxContainerBytes)),
              size > recording::kRecordMaxManifestBytes ? "import_too_large" : "invalid_record");
  }
}

TEST(ContainerLimits, ObjectEntryOf16MiBPlusOneIsRefused) {
  auto v3 = export_v3(base_session());
  ASSERT_TRUE(v3);
  auto opened = recording::record_open_v3(*v3, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(opened);
  // The object of exactly the limit is accepted although it is all zeros and its name is not its
  // digest. Opening therefore checks the entry's size without decoding or hashing the block, and
  // one byte more is what turns "ok" into "invalid_record".
  for (std::size_t size : {recording::kRecordBlockMaxBytes, recording::kRecordBlockMaxBytes + 1}) {
    // The manifest names one large object in place of lap 1's block; the rest as written.
    json::value manifest = opened->container.manifest;
    // This edits the copy made for this round, so the second size starts from the manifest as it
    // was opened.
    json::object& ref = manifest.at("laps").as_array()[0].at("blocks").as_array()[0].as_object();
    const std::string old_name = "objects/" + std::string(ref.at("sha256").as_string());
    ref["sha256"] = std::string(64, 'b');
    Bytes zip;
    auto w = recording::ZipWriter::to_buffer(zip);
    const std::string text = json::write_compact(manifest);
    ASSERT_TRUE(w.add_deflated("manifest.json", bytes_of(text), 6));
    for (const std::string& name : opened->container.names) {
      if (name == "manifest.json" || name == old_name) continue;
      auto index = opened->container.zip.locate(name);
      ASSERT_TRUE(w.add_stored(name, *opened->container.zip.read(*index, 1 << 24)));
    }
    // Stored without compression, so the entry's size in the container is exactly the size under
    // test.
    ASSERT_TRUE(w.add_stored("objects/" + std::string(64, 'b'), Bytes(size, 0)));
    ASSERT_TRUE(w.finish());
    auto result = recording::record_open_v3(zip, recording::kRecordMaxContainerBytes);
    EXPECT_EQ(result ? std::string("ok") : result.error(),
              size > recording::kRecordBlockMaxBytes ? "invalid_record" : "ok");
  }
}

TEST(SyncBlock, DecodesOneBlockObjectAgainstItsDescriptor) {
  auto build = recording::record_build_v2(base_session());
  ASSERT_TRUE(build);
  // Lap index 1 is the one with three rows, which the row count checks below rely on.
  const json::value ref =
      build->manifest.at("laps").as_array()[1].at("blocks").as_array()[0];
  const Bytes& object = build->objects.at(std::string(ref.at("sha256").as_string()));
  auto telemetry = recording::record_decode_sync_block(object, ref);
  ASSERT_TRUE(telemetry) << telemetry.error();
  // The header's members in key order, then "rows".
  std::vector<std::string> keys;
  for (const auto& m : telemetry->as_object())
    keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "nominal_hz", "version", "rows"}));
  EXPECT_EQ(telemetry->at("rows").as_array().size(), 3u);

  json::value fifth = ref;
  // A descriptor has exactly four members; an unknown fifth is refused, not ignored.
  fifth.as_object()["x"] = 1;
  EXPECT_EQ(code_of(recording::record_decode_sync_block(object, fifth)), "invalid_record");
  json::value rows = ref;
  // Two rows is a count within range, so the refusal comes from comparing it with the three rows
  // the object holds.
  rows.as_object()["rows"] = 2;
  EXPECT_EQ(code_of(recording::record_decode_sync_block(object, rows)), "invalid_record");
  json::value sha = ref;
  // A well-formed digest that is not this object's, so only the comparison with the content can
  // refuse it.
  sha.as_object()["sha256"] = std::string(64, 'c');
  EXPECT_EQ(code_of(recording::record_decode_sync_block(object, sha)), "invalid_record");
}

TEST(BlockRefCheck, RangesAndTotals) {
  const std::string sha(64, 'a');
  // The numbers are passed as JSON values so that a case can choose the type too: 5.0 is a whole
  // number within range, yet it is refused for being a double.
  auto ref = [&](json::value raw, json::value rows, json::value cols) {
    return json::value(json::object{{"sha256", sha}, {"raw_bytes", raw}, {"rows", rows},
                                    {"columns", cols}});
  };
  struct Case {
    json::value ref;
    std::string code;
  } cases[] = {
      {ref(16777216, 1, 1), "ok"},        {ref(16777217, 1, 1), "invalid_record"},
      {ref(0, 1, 1), "invalid_record"},   {ref(5.0, 1, 1), "invalid_record"},
      {ref(-1, 1, 1), "invalid_record"},  {ref(1, 4097, 1), "invalid_record"},
      {ref(1, 1, 257), "invalid_record"}, {ref(1, 4096, 256), "ok"},
  };
  for (const Case& c : cases) {
    // Fresh totals for each case, so that no sum carries over and each answer depends on its own
    // reference alone.
    recording::RecordTotals totals;
    auto r = recording::record_check_block_ref(c.ref, totals);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.code) << json::write_compact(c.ref);
  }
  // The digest must be 64 lowercase hex digits: one short, one long and one with a capital letter.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a')}) {
    recording::RecordTotals totals;
    json::value r = ref(1, 1, 1);
    r.as_object()["sha256"] = bad;
    EXPECT_EQ(outcome(recording::record_check_block_ref(r, totals)), "invalid_record");
  }
  json::value five = ref(1, 1, 1);
  five.as_object()["more"] = 0;
  recording::RecordTotals totals;
  EXPECT_EQ(outcome(recording::record_check_block_ref(five, totals)), "invalid_record");
  // The same digest counts each time, since the total is of references and not of distinct
  // objects.
  for (int i = 0; i < 4096; ++i)
    ASSERT_TRUE(recording::record_check_block_ref(ref(1, 1, 1), totals));
  EXPECT_EQ(outcome(recording::record_check_block_ref(ref(1, 1, 1), totals)),
            "record_limit_blocks:4097:4096");
  // The refused five-member reference above used these totals too and added nothing, while the one
  // over the limit was counted before its refusal: 0 + 4,096 + 1 = 4,097, the number the code
  // reports.
  EXPECT_EQ(totals.blocks, 4097u);
}
