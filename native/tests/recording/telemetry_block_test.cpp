/*
 * Checks the chunked telemetry block: a fixed head, a header text holding everything but the rows,
 * then a compressed chunk for each run of up to 4096 rows. The encoder's blocks are compared field
 * by field and decoded again. Damaged ones are made either by changing a good block in place or by
 * assembling one from raw column blocks; the second way computes fresh digests and so reaches
 * checks that lie behind the digest. Two error texts are kept apart: the block's own, and
 * "invalid_record" from the column codec.
 */
#include "record_test_util.hpp"

#include "recording/record_v3.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace quill::recording {
namespace {

const std::string kFault(kTelemetryBlockError);

// A lap's telemetry of n rows: "rows" between the header members, which must not matter.
json::object lap_telemetry(std::size_t n) {
  json::object t;
  t["version"] = 1;
  json::array rows;
  // Row 98 is [98, 0.25, "on"]: x repeats after 97 rows, and every fifth flag is null, starting
  // with row 0, so a column can mix texts with nulls.
  for (std::size_t r = 0; r < n; ++r)
    rows.push_back(json::array{static_cast<std::int64_t>(r), 0.25 * static_cast<double>(r % 97),
                               r % 5 ? json::value("on") : json::value(nullptr)});
  t["rows"] = std::move(rows);
  t["columns"] = json::array{"i", "x", "flag"};
  t["nominal_hz"] = 60.0;
  return t;
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  // Little-endian, with no bounds check: at + 3 has to lie inside b.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k)
    b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Where each chunk starts in a block.
std::vector<std::size_t> chunk_offsets(const Bytes& block) {
  std::vector<std::size_t> at;
  // The fixed head is 20 bytes, with the header's length H at offset 8 and the chunk count N at
  // 16. A chunk is a raw length L, a packed length Z, a 32-byte digest and Z bytes of zstd frame,
  // hence 40 + Z. These fields are taken at their word, so pass a block whose lengths are true.
  std::size_t pos = 20 + u32_at(block, 8);
  for (std::uint32_t k = 0; k < u32_at(block, 16); ++k) {
    at.push_back(pos);
    pos += 40 + u32_at(block, pos + 4);
  }
  return at;
}

// A block assembled from the given raw chunks, for cases the encoder never writes.
Bytes assemble(const json::object& header, std::uint32_t rows, const std::vector<Bytes>& raws) {
  // The row count is the caller's and need not agree with the chunks, while the lengths, chunk
  // count and digests are computed from what is passed. A test can thus break one rule and leave
  // the framing intact.
  const std::string text = json::write_compact(json::value(header));
  Bytes b = test::bytes_of("QSLS");
  record_append_u32(b, 1);
  record_append_u32(b, static_cast<std::uint32_t>(text.size()));
  record_append_u32(b, rows);
  record_append_u32(b, static_cast<std::uint32_t>(raws.size()));
  b.insert(b.end(), text.begin(), text.end());
  for (const Bytes& raw : raws) {
    const Bytes packed = *record_block_compress(raw);
    record_append_u32(b, static_cast<std::uint32_t>(raw.size()));
    record_append_u32(b, static_cast<std::uint32_t>(packed.size()));
    // The digest covers the raw column block, not its compressed form.
    const core::Sha256 d = core::sha256_digest(raw);
    b.insert(b.end(), d.begin(), d.end());
    b.insert(b.end(), packed.begin(), packed.end());
  }
  return b;
}

json::object header_of(const json::object& telemetry) {
  json::object h = telemetry;
  // The other members must keep their order, since the header text is compared byte for byte.
  json::erase_keep_order(h, "rows");
  return h;
}

// Encodes one column block from count rows starting at index from; the view is not checked, so
// they have to exist in rows.
Bytes chunk_of(const json::object& header, const json::array& rows, std::size_t from,
               std::size_t count) {
  return *record_encode_block_v3(header, {rows.data() + from, count}, count);
}

TEST(TelemetryBlock, ChunksOfAtMost4096RowsAndRowsLast) {
  // 4097 rows are one more than a chunk holds, which forces a second chunk of a single row.
  const json::object lap = lap_telemetry(4097);
  auto block = telemetry_block_encode(json::value(lap));
  ASSERT_TRUE(block) << block.error();
  EXPECT_TRUE(telemetry_block_recognised(*block));
  EXPECT_EQ(std::memcmp(block->data(), "QSLS", 4), 0);
  EXPECT_EQ(u32_at(*block, 4), 1u);
  EXPECT_EQ(u32_at(*block, 12), 4097u);
  EXPECT_EQ(u32_at(*block, 16), 2u);
  const std::string header_text = json::write_compact(json::value(header_of(lap)));
  EXPECT_EQ(u32_at(*block, 8), header_text.size());
  EXPECT_EQ(std::string(block->begin() + 20, block->begin() + 20 + header_text.size()),
            header_text);

  auto back = telemetry_block_decode(*block);
  ASSERT_TRUE(back) << back.error();
  std::vector<std::string> keys;
  for (const auto& m : *back)
    keys.emplace_back(m.key());
  // The rows went in as the second member and come back last.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "columns", "nominal_hz", "rows"}));
  EXPECT_TRUE(test::same_value(json::value(*back), json::value(lap)));

  for (std::size_t n : {4096u, 8192u, 1u}) {
    auto b = telemetry_block_encode(json::value(lap_telemetry(n)));
    ASSERT_TRUE(b);
    // Rounds up: 4096 rows give 1 chunk, 8192 give 2 and a single row gives 1.
    EXPECT_EQ(u32_at(*b, 16), (n + 4095) / 4096) << n;
    EXPECT_TRUE(
        test::same_value(json::value(*telemetry_block_decode(*b)), json::value(lap_telemetry(n))));
  }
}

// Without rows there are no chunks, so the block ends with the header; the decoder still adds an
// empty rows member.
TEST(TelemetryBlock, EmptyRowsAreTheHeaderAlone) {
  const json::object lap = lap_telemetry(0);
  auto block = telemetry_block_encode(json::value(lap));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 20 + u32_at(*block, 8));
  EXPECT_EQ(u32_at(*block, 12), 0u);
  EXPECT_EQ(u32_at(*block, 16), 0u);
  auto back = telemetry_block_decode(*block);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write_compact(json::value(*back)),
            R"({"version":1,"columns":["i","x","flag"],"nominal_hz":60.0,"rows":[]})");
}

TEST(TelemetryBlock, EncoderRefusals) {
  json::object no_rows = lap_telemetry(1);
  no_rows["rows"] = "rows";
  json::object no_columns = lap_telemetry(1);
  no_columns.erase("columns");
  json::object empty_columns = lap_telemetry(0);
  empty_columns["columns"] = json::array{};
  json::object wide = lap_telemetry(0);
  json::array names;
  for (int i = 0; i < 257; ++i)
    names.emplace_back("c" + std::to_string(i));
  wide["columns"] = names;
  json::object cells = lap_telemetry(0);
  // Back to 256 names: 256 × 500,001 = 128,000,256 cells, just past the limit of 128,000,000.
  names.pop_back();
  cells["columns"] = names; // 256 columns × 500,001 rows
  cells["rows"] = json::array(500001, json::value(nullptr));
  const json::value cases[] = {json::value("lap"),      json::value(no_rows),
                               json::value(no_columns), json::value(empty_columns),
                               json::value(wide),       json::value(cells)};
  for (const json::value& c : cases) {
    auto b = telemetry_block_encode(c);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), kFault);
  }
  // The column codec's own text passes through.
  json::object long_text = lap_telemetry(1);
  long_text["rows"] = json::array{json::array{1, 2.0, std::string(33, 'x')}};
  EXPECT_EQ(telemetry_block_encode(json::value(long_text)).error(), "invalid_record");
}

TEST(TelemetryBlock, DecoderRefusals) {
  const json::object lap = lap_telemetry(4100);
  const Bytes good = *telemetry_block_encode(json::value(lap));
  const json::object header = header_of(lap);
  const json::array& rows = lap.at("rows").as_array();
  const auto chunks = chunk_offsets(good);

  Bytes version2 = good;
  version2[4] = 2;
  Bytes extra = good;
  extra.push_back(0);
  json::object with_rows = header;
  with_rows["rows"] = json::array{};
  Bytes count_off = good;
  put_u32(count_off, 16, 1);
  Bytes digest_off = good;
  // Offset 8 in a chunk is the first digest byte, after L and Z.
  digest_off[chunks[1] + 8] ^= 1;
  // A second zstd frame after the first chunk's frame, its length counted in Z.
  Bytes second_frame(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(chunks[1]));
  const Bytes frame = *record_block_compress(Bytes{1, 2, 3});
  second_frame.insert(second_frame.end(), frame.begin(), frame.end());
  // Z grows by the added frame's size so that the next chunk is still found where it should be;
  // the extra frame is then the only irregularity.
  put_u32(second_frame, chunks[0] + 4,
          u32_at(good, chunks[0] + 4) + static_cast<std::uint32_t>(frame.size()));
  second_frame.insert(second_frame.end(), good.begin() + static_cast<std::ptrdiff_t>(chunks[1]),
                      good.end());
  // The same number of columns with one renamed. The chunk built from this list gets a correct
  // digest, so the refusal has to come from comparing its columns with the header's.
  json::object other_columns = header;
  other_columns["columns"] = json::array{"i", "x", "other"};
  json::array renamed_rows(rows.begin(), rows.begin() + 4096);
  json::object too_many_cells = header;
  json::array names;
  for (int i = 0; i < 256; ++i)
    names.emplace_back("c" + std::to_string(i));
  too_many_cells["columns"] = names;

  // The case of 4,095 rows holds the right total, 4095 + 5 = 4100, and the right number of chunks;
  // only the boundary between them is wrong.
  struct Case {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"seven bytes", Bytes(good.begin(), good.begin() + 7)},
      {"version 2", version2},
      {"nineteen bytes", Bytes(good.begin(), good.begin() + 19)},
      {"one extra byte", extra},
      {"header holding rows", assemble(with_rows, 0, {})},
      {"chunk count off", count_off},
      {"stored digest differs", digest_off},
      {"a second zstd frame", second_frame},
      {"4,095 rows where 4,096 are due",
       assemble(header, 4100, {chunk_of(header, rows, 0, 4095), chunk_of(header, rows, 4095, 5)})},
      {"chunk of another column list",
       assemble(header, 4096, {chunk_of(other_columns, renamed_rows, 0, 4096)})},
      {"rows times columns past 128,000,000", assemble(too_many_cells, 500001, {})},
      {"header that is not JSON",
       [&] {
         Bytes b = good;
         b[20] = '[';
         return b;
       }()},
  };
  for (const Case& c : cases) {
    auto back = telemetry_block_decode(c.payload);
    ASSERT_FALSE(back) << c.what;
    EXPECT_EQ(back.error(), kFault) << c.what;
  }
  // A flipped byte anywhere in either chunk. A few bytes of a zstd frame do not change what it
  // decompresses to; the digest then proves the rows are the ones written.
  std::size_t refused = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const std::size_t end = k + 1 < chunks.size() ? chunks[k + 1] : good.size();
    for (std::size_t at = chunks[k]; at < end; ++at) {
      Bytes flipped = good;
      flipped[at] ^= 0x40;
      auto back = telemetry_block_decode(flipped);
      if (back) {
        // The first 40 bytes of a chunk are its lengths and digest, where no flip may be accepted;
        // only inside the zstd frame can one leave the result unchanged.
        ASSERT_GE(at, chunks[k] + 40) << "a flipped length or digest byte was accepted";
        ASSERT_TRUE(test::same_value(json::value(*back), json::value(lap))) << at;
        continue;
      }
      ++refused;
      EXPECT_EQ(back.error(), kFault) << at;
    }
  }
  // Over nine tenths of the flips have to be refused, so that the tolerance above cannot hide a
  // decoder that accepts much of the damage.
  EXPECT_GT(refused, (good.size() - chunks[0]) * 9 / 10);
  // A chunk whose digest checks but whose column block does not: the codec's text.
  Bytes raw = chunk_of(header, rows, 0, 4096);
  // assemble computes the digest after this change, so the damaged column block passes that check
  // and reaches the codec.
  raw[raw.size() - 1] ^= 1;
  EXPECT_EQ(telemetry_block_decode(assemble(header, 4096, {raw})).error(), "invalid_record");
}

TEST(TelemetryBlock, SeededMutationsGiveAValueOrTheText) {
  const Bytes golden[] = {*telemetry_block_encode(json::value(lap_telemetry(4100))),
                          *telemetry_block_encode(json::value(lap_telemetry(3))),
                          *telemetry_block_encode(json::value(lap_telemetry(0)))};
  // The fixed seed repeats the same 900 mutations, 300 for each golden block, on every run.
  test::SplitMix rng{20};
  std::size_t decoded = 0, refused = 0;
  for (const Bytes& g : golden) {
    const auto chunks = chunk_offsets(g);
    for (int round = 0; round < 300; ++round) {
      Bytes m = g;
      switch (rng.below(7)) {
      case 0: // flipped bytes
        for (std::size_t k = 0, n = 1 + rng.below(3); k < n; ++k)
          m[rng.below(m.size())] ^= static_cast<std::uint8_t>(1 + rng.below(255));
        break;
      case 1: { // a lying H, R or N
        const std::size_t field = 8 + 4 * rng.below(3);
        // Adds a number from -4 to 4 in wrapping unsigned arithmetic; 0 leaves the field as it
        // was, so such a block still decodes.
        put_u32(m, field, u32_at(m, field) + static_cast<std::uint32_t>(rng.below(9)) - 4u);
        break;
      }
      case 2: // a lying L or Z
        // The golden block without rows has no chunk, so it stays unchanged here.
        if (!chunks.empty()) {
          const std::size_t at = chunks[rng.below(chunks.size())] + 4 * rng.below(2);
          put_u32(m, at, rng.below(2) ? u32_at(m, at) + 1 : static_cast<std::uint32_t>(rng.next()));
        }
        break;
      case 3: // truncation
        m.resize(rng.below(m.size()));
        break;
      case 4: // one extra byte
        m.push_back(static_cast<std::uint8_t>(rng.next()));
        break;
      case 5: // a second frame at the end, counted in the last Z
        if (!chunks.empty()) {
          const Bytes frame = *record_block_compress(Bytes(5, 9));
          m.insert(m.end(), frame.begin(), frame.end());
          put_u32(m, chunks.back() + 4,
                  u32_at(m, chunks.back() + 4) + static_cast<std::uint32_t>(frame.size()));
        }
        break;
      default: // a byte inserted
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(rng.below(m.size())),
                 static_cast<std::uint8_t>(rng.next()));
      }
      auto back = telemetry_block_decode(m);
      if (back) {
        ++decoded;
      } else {
        ++refused;
        // No mutation computes a new digest, so a refusal has to carry the block's own text and
        // not the codec's.
        ASSERT_EQ(back.error(), kFault) << "round " << round;
      }
    }
  }
  EXPECT_GT(refused, 0u);
  (void)decoded;
}

} // namespace
} // namespace quill::recording
