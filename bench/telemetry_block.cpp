// The local telemetry block of the generated laps of the recording tests (7,200 and 216,000
// rows): encode and decode time, bytes per sample, and the same chunks through the bare
// version-3 block codec, whose ratio shows what the block's own work adds (header text, chunk
// compression and digests; target: under 25%).
#include "record_bench_laps.hpp"
#include "recording/record_v3.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace quill;
using namespace quill::recording;

// The spans in chunks point into the rows held by telemetry, so that value must stay unchanged
// while they are in use. v3_raw has one encoded block for each span, in the same order.
struct Lap {
  json::value telemetry; // held as a value: the encoder takes one
  json::object header;
  std::vector<std::span<const json::value>> chunks;
  std::vector<Bytes> v3_raw;
  Bytes block;
  std::size_t rows = 0;
};

// Returned on the heap so that plain pointers to a lap stay valid when the vector in main grows.
std::unique_ptr<Lap> make_lap(std::size_t n) {
  auto lap = std::make_unique<Lap>();
  lap->telemetry = bench::generated_table(n);
  lap->rows = n;
  lap->header = bench::table_header(lap->telemetry.as_object());
  const json::array& rows = lap->telemetry.at("rows").as_array();
  // Splits the rows into runs of kRecordBlockMaxRows; the last one takes what is left, so a table
  // of two and a half times that many rows gives three chunks.
  for (std::size_t first = 0; first < rows.size(); first += kRecordBlockMaxRows) {
    lap->chunks.emplace_back(rows.data() + first,
                             std::min(kRecordBlockMaxRows, rows.size() - first));
    lap->v3_raw.push_back(
        *record_encode_block_v3(lap->header, lap->chunks.back(), lap->chunks.back().size()));
  }
  lap->block = *telemetry_block_encode(lap->telemetry);
  return lap;
}

// Seconds per run of `fn`, the best of `runs`.
template <class Fn> double best_of(int runs, Fn fn) {
  // Larger than a real run could take, so the first run replaces it. Taking the minimum leaves out
  // runs slowed by other work on the machine.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, bench::seconds_since(t0));
  }
  return best;
}

void print_figures(const Lap& lap, int runs) {
  const double encode =
      best_of(runs, [&] { benchmark::DoNotOptimize(telemetry_block_encode(lap.telemetry)); });
  // Covers the same rows as the block encode above, one call per chunk, so dividing the two times
  // shows the cost of the block's own work.
  const double bare_encode = best_of(runs, [&] {
    for (const auto& chunk : lap.chunks)
      benchmark::DoNotOptimize(record_encode_block_v3(lap.header, chunk, chunk.size()));
  });
  const double decode =
      best_of(runs, [&] { benchmark::DoNotOptimize(telemetry_block_decode(lap.block)); });
  const double bare_decode = best_of(runs, [&] {
    for (const Bytes& b : lap.v3_raw)
      benchmark::DoNotOptimize(record_decode_block_v3(b));
  });
  std::printf("== %zu rows, %zu chunks: block %.2f bytes per sample\n", lap.rows, lap.chunks.size(),
              double(lap.block.size()) / double(lap.rows));
  // With 12 ms against 10 ms the ratio is 1.200 and the block adds 20.0%.
  std::printf("  encode %.1f ms, bare v3 %.1f ms: ratio %.3f (block adds %.1f%%)\n", encode * 1e3,
              bare_encode * 1e3, encode / bare_encode, 100.0 * (encode / bare_encode - 1.0));
  std::printf("  decode %.1f ms, bare v3 %.1f ms: ratio %.3f (block adds %.1f%%)\n", decode * 1e3,
              bare_decode * 1e3, decode / bare_decode, 100.0 * (decode / bare_decode - 1.0));
}

void Encode(benchmark::State& state, const Lap* lap) {
  for (auto _ : state)
    benchmark::DoNotOptimize(telemetry_block_encode(lap->telemetry));
  state.counters["bytes_per_sample"] = double(lap->block.size()) / double(lap->rows);
}

void Decode(benchmark::State& state, const Lap* lap) {
  for (auto _ : state)
    benchmark::DoNotOptimize(telemetry_block_decode(lap->block));
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes its own flags out of argv, so whatever remains is unknown and ends the
  // program before the laps are built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Owns the laps until main returns, since the registered benchmarks keep only plain pointers to
  // them.
  std::vector<std::unique_ptr<Lap>> laps;
  for (std::size_t n : {7200u, 216000u}) {
    laps.push_back(make_lap(n));
    // The long lap gets two runs in place of five, since each one handles thirty times the rows.
    print_figures(*laps.back(), n > 10000 ? 2 : 5);
  }
  for (const auto& lap : laps) {
    const std::string n = std::to_string(lap->rows);
    using Fn = void (*)(benchmark::State&, const Lap*);
    const std::pair<const char*, Fn> runs[] = {{"TelemetryBlockEncode", Encode},
                                               {"TelemetryBlockDecode", Decode}};
    for (const auto& [name, fn] : runs) {
      // Names come out as TelemetryBlockEncode/7200 and so on; lap.get() reaches fn as its second
      // argument.
      auto* b = benchmark::RegisterBenchmark((std::string(name) + "/" + n).c_str(), fn, lap.get());
      b->Unit(benchmark::kMillisecond);
      if (lap->rows > 10000) b->Iterations(2);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
