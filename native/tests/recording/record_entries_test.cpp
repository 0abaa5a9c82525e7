// Containers built block by block: the entry count at its limit (4,097 entries pass, 4,098 do
// not, and in version 3 the walk of the central directory refuses them before any block total),
// the blocks of one lap with differing headers, and a version-3 export that grows past 512 MiB.
#include "recording/import_staging.hpp"
#include "recording/record_container.hpp"
#include "recording/record_v3.hpp"
#include "recording/zip_writer.hpp"

#include "container_test_util.hpp"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using recording::Bytes;

namespace {

json::object block_header() {
  return json::object{{"version", 1},
                      {"columns", json::array{"time_s", "speed_kph", "gear", "note"}},
                      {"nominal_hz", 60}};
}

json::value row_of(std::size_t i) {
  return json::array{static_cast<double>(i) / 60.0, 100.0 + static_cast<double>(i % 50), 3,
                     nullptr};
}

// One block object: its reference and its stored (compressed) bytes.
struct Block {
  json::value ref;
  Bytes object;
};

Block make_block(int version, const json::object& header, std::span<const json::value> rows) {
  auto raw = version == 2 ? recording::record_encode_block_v2(header, rows)
                          : recording::record_encode_block_v3(header, rows, rows.size());
  EXPECT_TRUE(raw) << raw.error();
  // Level 1 keeps thousands of blocks quick; readers do not look at the level.
  auto object = recording::record_block_compress(*raw, 1);
  EXPECT_TRUE(object);
  const json::array& columns = header.at("columns").as_array();
  json::object ref{{"sha256", core::sha256_hex(*raw)},
                   {"raw_bytes", static_cast<std::int64_t>(raw->size())},
                   {"rows", static_cast<std::int64_t>(rows.size())},
                   {"columns", static_cast<std::int64_t>(columns.size())}};
  return Block{json::value(std::move(ref)), std::move(*object)};
}

// A one-lap container whose lap has `refs` (in order) and whose objects are `objects` (stored
// once per name, in order), plus `extra` further entries.
Bytes container(int version, const std::vector<const Block*>& refs,
                const std::vector<const Block*>& objects, std::size_t extra = 0) {
  json::array blocks;
  for (const Block* b : refs)
    blocks.push_back(b->ref);
  json::object manifest;
  manifest["format"] = recording::kRecordFormatName;
  manifest["version"] = version;
  manifest["required_features"] = version == 2
                                      ? json::array{"column-xor-ref-v2", "zstd-v1"}
                                      : json::array{"column-predict-v3", "preview-v1", "zstd-v1"};
  manifest["session"] = json::object{{"session_id", "s-1"}, {"track_name", "Test Ring"}};
  manifest["laps"] =
      json::array{json::object{{"metadata", json::object{{"lap_number", 1}, {"lap_time_s", 91.0}}},
                               {"blocks", std::move(blocks)}}};
  Bytes zip;
  auto w = recording::ZipWriter::to_buffer(zip);
  const std::string text = json::write_compact(json::value(std::move(manifest)));
  EXPECT_TRUE(w.add_deflated("manifest.json",
                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 6));
  std::set<std::string> written;
  for (const Block* b : objects) {
    const std::string name = "objects/" + std::string(b->ref.at("sha256").as_string());
    if (written.insert(name).second) {
      EXPECT_TRUE(w.add_stored(name, b->object));
    }
  }
  for (std::size_t i = 0; i < extra; ++i)
    EXPECT_TRUE(w.add_stored("notes-" + std::to_string(i) + ".txt", Bytes{'x'}));
  EXPECT_TRUE(w.finish());
  return zip;
}

// What the in-memory reader, the staged import and (for version 3) the inspection answer; the
// staged import must answer the same and leave no folder on failure.
std::string read_code(const Bytes& bytes, bool v3) {
  const std::string memory =
      outcome(recording::record_read_bytes(bytes, recording::kRecordMaxContainerBytes));
  ScratchDir stage;
  auto staged = recording::record_import_stage(bytes, stage.path);
  EXPECT_EQ(staged ? std::string("ok") : staged.error(), memory);
  if (!staged) {
    EXPECT_TRUE(std::filesystem::is_empty(stage.path));
  }
  if (v3) {
    EXPECT_EQ(outcome(recording::record_read_v3_run(bytes)), memory);
  }
  return memory;
}

} // namespace

TEST(ContainerEntries, FourThousandNinetySevenEntriesPassAndOneMoreIsRefused) {
  // 4,097 one-row blocks with distinct rows, so distinct objects.
  std::vector<json::value> rows;
  for (std::size_t i = 0; i < 4097; ++i)
    rows.push_back(row_of(i));
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < rows.size(); ++i)
      blocks.push_back(make_block(version, block_header(), std::span(&rows[i], 1)));
    std::vector<const Block*> first_4096;
    for (std::size_t i = 0; i < 4096; ++i)
      first_4096.push_back(&blocks[i]);
    std::vector<const Block*> all = first_4096;
    all.push_back(&blocks[4096]);

    // The manifest and 4,096 objects: 4,097 entries, the largest container there is.
    const Bytes full = container(version, first_4096, first_4096);
    EXPECT_EQ(read_code(full, version == 3), "ok");
    auto run = recording::record_read_bytes(full, recording::kRecordMaxContainerBytes);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->at("laps").at(0).at("full_telemetry").at("rows").as_array().size(), 4096u);

    // One more entry that nothing references: the 4,098th name ends the walk.
    EXPECT_EQ(read_code(container(version, first_4096, first_4096, 1), version == 3),
              "invalid_record");
    // A 4,097th reference to a 4,097th object: 4,098 entries, refused by the walk, so version 3
    // answers "invalid_record" and never reaches its block total.
    EXPECT_EQ(read_code(container(version, all, all), version == 3), "invalid_record");
    // A 4,097th reference to an object already there: 4,097 entries; version 2 refuses the
    // reference count, version 3 names the block total.
    std::vector<const Block*> repeat = first_4096;
    repeat.push_back(&blocks[0]);
    EXPECT_EQ(read_code(container(version, repeat, first_4096), version == 3),
              version == 2 ? "invalid_record" : "record_limit_blocks:4097:4096");
  }
}

TEST(ContainerBlocks, BlocksOfOneLapMustShareTheirHeader) {
  std::vector<json::value> rows;
  for (std::size_t i = 0; i < 6; ++i)
    rows.push_back(row_of(i));
  json::object more = block_header();
  more["source"] = "other";
  json::object reordered; // the same members in another order: the same value encoding
  reordered["nominal_hz"] = 60;
  reordered["columns"] = block_header().at("columns");
  reordered["version"] = 1;
  json::object other_value = block_header();
  other_value["nominal_hz"] = 120;
  const struct {
    const char* name;
    json::object second;
    const char* code;
  } cases[] = {
      {"same header", block_header(), "ok"},
      {"members in another order", reordered, "ok"},
      {"one more member", more, "invalid_record"},
      {"another member value", other_value, "invalid_record"},
  };
  for (int version : {2, 3})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(version) + " " + c.name);
      const Block first = make_block(version, block_header(), std::span(rows).first(3));
      const Block second = make_block(version, c.second, std::span(rows).subspan(3));
      const Bytes bytes = container(version, {&first, &second}, {&first, &second});
      EXPECT_EQ(read_code(bytes, false), c.code);
      // The inspection never reads full-telemetry blocks, so their headers do not matter there.
      if (version == 3) {
        EXPECT_EQ(outcome(recording::record_read_v3_run(bytes)), "ok");
      }
      if (std::string_view(c.code) == "ok") {
        auto run = recording::record_read_bytes(bytes, recording::kRecordMaxContainerBytes);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->at("laps").at(0).at("full_telemetry").at("rows").as_array().size(), 6u);
      }
    }
}

// Random doubles hardly compress: 80 laps of one 4,096 x 256 block each (8 MiB of raw cells a
// lap, read one lap at a time) make a container of about 580 MiB. The writer writes it to its
// end and then refuses it with the file limit code, which names the size it reached.
TEST(RecordV3Export, AContainerPast512MiBIsWrittenToItsEndAndRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "half a gigabyte of zstd level 9 takes minutes under the sanitizers";
#endif
  constexpr std::size_t kLaps = 80, kRows = 4096, kColumns = 256;
  json::object session{{"session_id", "s-big"}, {"track_name", "Test Ring"}};
  json::array laps;
  for (std::size_t k = 1; k <= kLaps; ++k)
    laps.push_back(
        json::object{{"lap_number", static_cast<std::int64_t>(k)}, {"lap_time_s", 90.0}});
  session["laps"] = std::move(laps);
  const recording::FullLapReader read_lap = [&](std::int64_t lap) -> json::Result {
    return random_telemetry(kRows, kColumns, 1e6, static_cast<std::uint64_t>(lap));
  };
  char path[] = "/tmp/quill-export-big-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  auto written = recording::record_write_v3(fd, json::value(session), read_lap);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ASSERT_FALSE(written);
  EXPECT_GT(static_cast<std::uint64_t>(size), recording::kRecordMaxContainerBytes);
  EXPECT_EQ(written.error(), "record_limit_file:" + std::to_string(size) + ":536870912");
  // Written to the end: the last bytes are the end record of the central directory.
  std::uint8_t end[22] = {};
  ASSERT_EQ(::pread(fd, end, sizeof end, size - 22), 22);
  EXPECT_EQ(Bytes(end, end + 4), (Bytes{'P', 'K', 5, 6}));
  EXPECT_EQ(end[10] | end[11] << 8, static_cast<int>(kLaps + 1)); // every object and the manifest
  ::close(fd);
}
