// Version-3 column blocks against plain zstd level 3 of the same lap's version-2 raw blocks: the
// generated lap of the recording tests as a full-telemetry table of 7,200 and 216,000 rows, cut
// into blocks of 4,096 rows.
//
// Printed before the timings: bytes per sample of the version-3 blocks (each compressed with
// zstd at level 3, as they are stored) and of the version-2 block objects, the encoder's zstd
// calls, the tag chosen for every column of the 7,200-row lap, and the zstd command-line tool on
// the version-2 raw blocks for reference. The goal is version-3 encode and decode of typed
// columns (V3Encode, V3Decode) within ten times the time of zstd's compression and decompression
// of the version-2 raw blocks (V2Zstd3Compress, V2ZstdDecompress); the JSON rows' edges
// (V3EncodeJsonRows, V3DecodeJsonRows: the rows turned into columns and back) are timed beside,
// and so is SHA-256 alone over the bytes every block's digest covers (V3DigestSha256Only), which
// the encoder writes and the decoder checks whatever the columns cost.
#include "record_bench_laps.hpp"
#include "core/digest.hpp"
#include "recording/record_columns.hpp"
#include "recording/record_format.hpp"
#include "recording/record_v3.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace {

using namespace quill;
using namespace quill::recording;

struct Lap {
  std::size_t rows = 0;
  json::object header;
  std::vector<std::span<const json::value>> chunks;
  std::vector<Bytes> v2_raw, v2_objects, v3_raw;
  std::vector<std::size_t> firsts;
  std::vector<Bytes> digested; // per block, the bytes its digest covers
  ColumnTable typed;  // the table by column
  json::object table; // keeps the rows the chunks point into
};

std::unique_ptr<Lap> make_lap(std::size_t n) {
  auto lap = std::make_unique<Lap>();
  lap->table = bench::generated_table(n);
  lap->rows = n;
  lap->header = bench::table_header(lap->table);
  lap->typed = *record_column_table(json::value(lap->table));
  const json::array& rows = lap->table.at("rows").as_array();
  for (std::size_t first = 0; first < rows.size(); first += kRecordBlockMaxRows) {
    const std::span<const json::value> chunk(rows.data() + first,
                                             std::min(kRecordBlockMaxRows, rows.size() - first));
    lap->chunks.push_back(chunk);
    lap->firsts.push_back(first);
    lap->v2_raw.push_back(*record_encode_block_v2(lap->header, chunk));
    lap->v2_objects.push_back(*record_block_compress(lap->v2_raw.back()));
    lap->v3_raw.push_back(
        *record_encode_block_v3(lap->header, lap->typed.columns, first, chunk.size()));
    Bytes digested = *record_encode_value_bytes(json::value(lap->header));
    record_append_u32(digested, static_cast<std::uint32_t>(chunk.size()));
    for (const json::value& row : chunk)
      (void)record_encode_value(digested, row, 0);
    if (core::sha256_digest(digested) != *record_block_digest(lap->header, chunk)) {
      std::fprintf(stderr, "the digested bytes are not what the block's digest covers\n");
      std::exit(1);
    }
    lap->digested.push_back(std::move(digested));
  }
  return lap;
}

std::size_t total(const std::vector<Bytes>& blocks) {
  std::size_t n = 0;
  for (const Bytes& b : blocks)
    n += b.size();
  return n;
}

// The tag of every column of a version-3 block.
std::map<std::uint8_t, std::vector<std::string>> tags_by_column(const Bytes& block) {
  RecordReader reader{block, 8};
  const json::value header = *record_decode_value(reader, 0);
  (void)record_reader_u32(reader);
  std::map<std::uint8_t, std::vector<std::string>> tags;
  for (const json::value& name : header.at("columns").as_array()) {
    const std::uint32_t len = *record_reader_u32(reader);
    const std::uint8_t tag = (*record_reader_take(reader, len))[0];
    tags[tag].emplace_back(name.as_string());
  }
  return tags;
}

double cli_seconds(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  return rc == 0 ? bench::seconds_since(t0) : -1.0;
}

void print_figures(const Lap& lap) {
  std::size_t v3_stored = 0;
  for (const Bytes& b : lap.v3_raw)
    v3_stored += record_block_compress(b)->size();
  RecordEncodeStats stats;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < lap.chunks.size(); ++k)
    (void)record_encode_block_v3(lap.header, lap.typed.columns, lap.firsts[k], lap.chunks[k].size(),
                                 &stats);
  const double encode_s = bench::seconds_since(t0);
  std::printf("== %zu rows, %zu columns, %zu blocks\n", lap.rows,
              lap.header.at("columns").as_array().size(), lap.chunks.size());
  std::printf("  bytes per sample: v3 %.2f (zstd-3 of the v3 blocks; raw %.2f), v2 objects %.2f "
              "(raw %.2f)\n",
              double(v3_stored) / double(lap.rows), double(total(lap.v3_raw)) / double(lap.rows),
              double(total(lap.v2_objects)) / double(lap.rows),
              double(total(lap.v2_raw)) / double(lap.rows));
  std::printf("  v3 encoder: %zu zstd calls, %.1f ms of %.1f ms in zstd (%.0f%%)\n",
              stats.zstd_calls, stats.zstd_seconds * 1e3, encode_s * 1e3,
              100.0 * stats.zstd_seconds / encode_s);

  // The zstd tool on the same version-2 raw blocks, one file per block.
  char folder[] = "/tmp/record-codec-XXXXXX";
  if (!mkdtemp(folder)) return;
  const std::string dir = folder;
  std::string raws, objects;
  for (std::size_t i = 0; i < lap.v2_raw.size(); ++i) {
    const std::string path = dir + "/b" + std::to_string(i);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(lap.v2_raw[i].data()),
               static_cast<std::streamsize>(lap.v2_raw[i].size()));
    raws += " " + path;
    objects += " " + path + ".zst";
  }
  const double c = cli_seconds("zstd -q -f -3" + raws);
  const double d = cli_seconds("zstd -q -f -d -c" + objects + " > /dev/null");
  std::printf("  zstd tool on the v2 raw blocks: zstd -3 %.1f ms, zstd -d %.1f ms (process start "
              "included)\n",
              c * 1e3, d * 1e3);
  (void)std::system(("rm -rf " + dir).c_str());
}

void print_tags(const Lap& lap) {
  std::printf("  tags of the first block's columns:\n");
  for (const auto& [tag, names] : tags_by_column(lap.v3_raw.front())) {
    std::printf("    %u (%zu):", tag, names.size());
    for (const auto& n : names)
      std::printf(" %s", n.c_str());
    std::printf("\n");
  }
}

void V3Encode(benchmark::State& state, const Lap* lap) {
  RecordEncodeStats stats;
  double spent = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < lap->chunks.size(); ++k)
      benchmark::DoNotOptimize(record_encode_block_v3(
          lap->header, lap->typed.columns, lap->firsts[k], lap->chunks[k].size(), &stats));
    spent += bench::seconds_since(t0);
  }
  state.counters["zstd_calls"] = double(stats.zstd_calls) / double(state.iterations());
  state.counters["zstd_share_pct"] = 100.0 * stats.zstd_seconds / spent;
}

void V3EncodeJsonRows(benchmark::State& state, const Lap* lap) {
  for (auto _ : state)
    for (const auto& chunk : lap->chunks)
      benchmark::DoNotOptimize(record_encode_block_v3(lap->header, chunk, chunk.size()));
}

void V3Decode(benchmark::State& state, const Lap* lap) {
  for (auto _ : state)
    for (const Bytes& b : lap->v3_raw)
      benchmark::DoNotOptimize(record_decode_block_v3_columns(b));
}

void V3DecodeJsonRows(benchmark::State& state, const Lap* lap) {
  for (auto _ : state)
    for (const Bytes& b : lap->v3_raw)
      benchmark::DoNotOptimize(record_decode_block_v3(b));
}

// SHA-256 alone over the bytes the blocks' digests cover (the header's, the row count's and
// every row's value encoding): what writing or checking a block costs whatever its columns' work.
void V3DigestSha256Only(benchmark::State& state, const Lap* lap) {
  for (auto _ : state)
    for (const Bytes& b : lap->digested)
      benchmark::DoNotOptimize(core::sha256_digest(b));
}

void V2Zstd3(benchmark::State& state, const Lap* lap) {
  for (auto _ : state)
    for (const Bytes& b : lap->v2_raw)
      benchmark::DoNotOptimize(record_block_compress(b));
}

void V2ZstdDecompress(benchmark::State& state, const Lap* lap) {
  for (auto _ : state)
    for (std::size_t i = 0; i < lap->v2_objects.size(); ++i)
      benchmark::DoNotOptimize(record_block_decompress(lap->v2_objects[i], lap->v2_raw[i].size()));
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<std::unique_ptr<Lap>> laps;
  for (std::size_t n : {7200u, 216000u}) {
    laps.push_back(make_lap(n));
    print_figures(*laps.back());
    if (n == 7200) print_tags(*laps.back());
  }
  for (const auto& lap : laps) {
    const std::string n = std::to_string(lap->rows);
    const bool large = lap->rows > 10000;
    auto add = [&](const char* name, void (*fn)(benchmark::State&, const Lap*)) {
      auto* b = benchmark::RegisterBenchmark((std::string(name) + "/" + n).c_str(), fn, lap.get());
      b->Unit(benchmark::kMillisecond);
      if (large) b->Iterations(2);
    };
    add("V3Encode", V3Encode);
    add("V2Zstd3Compress", V2Zstd3);
    add("V3Decode", V3Decode);
    add("V2ZstdDecompress", V2ZstdDecompress);
    add("V3DigestSha256Only", V3DigestSha256Only);
    add("V3EncodeJsonRows", V3EncodeJsonRows);
    add("V3DecodeJsonRows", V3DecodeJsonRows);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
