// Datagrams per second on one core for variant "C": (a) the Salsa20 decipherment alone, (b) the
// decipherment and the packet-field object, (c) the whole road from datagram to TelemetrySample.
// Prints each figure and the ratio (c)/(a). Targets: (c) >= 200,000/s and (c)/(a) <= 20.
#include "intake/decoder.hpp"
#include "intake/packet.hpp"

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace quill;

// A stream of 64 consecutive "C" datagrams of a car at 180 km/h, each with its own seed.
const std::vector<std::vector<std::uint8_t>>& stream() {
  // The static lambda result is built once, on the first call. The benchmarks call stream() before
  // their loops, so enciphering is not timed.
  static const auto kStream = [] {
    std::vector<std::vector<std::uint8_t>> out;
    const auto variant = *intake::packet_variant("C");
    // The count must stay a power of two, because the loops pick a datagram with i & 63. After
    // datagram 63 they return to datagram 0.
    for (std::uint32_t i = 0; i < 64; ++i) {
      std::vector<std::uint8_t> p(intake::kLengthC, 0);
      // Writes the float's bit pattern as a little-endian 32-bit word at a byte offset.
      auto f = [&](std::size_t at, float v) {
        intake::write_u32_le(p, at, std::bit_cast<std::uint32_t>(v));
      };
      intake::write_u32_le(p, 0, intake::kPacketMagic);
      // The position advances by 50 m/s at 60 packets a second, in step with the speed written
      // next: packet 6 is at 5.0 and packet 63 at 52.5.
      f(4, 50.0f * static_cast<float>(i) / 60.0f);
      f(16, 50.0f);
      f(40, 1.0f);
      f(60, 6500.0f);
      f(68, 40.0f);
      f(72, 100.0f);
      f(76, 50.0f);
      // Fills four groups of four adjacent floats. The last round, w = 3, writes at offsets 108,
      // 176, 192 and 208.
      for (std::size_t w = 0; w < 4; ++w) {
        f(96 + 4 * w, 80.0f);
        f(164 + 4 * w, 156.0f);
        f(180 + 4 * w, 0.32f);
        f(196 + 4 * w, 0.04f);
      }
      intake::write_u32_le(p, 112, 5000 + i);
      p[116] = 2;
      p[142] = 1;
      p[144] = 0x54;
      p[145] = 200;
      f(296, 0.05f);
      p[316] = 190;
      intake::write_u32_le(p, 292, 1234);
      p[364] = 'G', p[365] = 'R', p[366] = '3';
      // The multiplication wraps modulo 2^32, which is well defined for unsigned values. As the
      // multiplier is odd, the 64 seeds are all different and none is zero.
      out.push_back(*intake::packet_encipher(p, variant, 0x9E3779B9u * (i + 1)));
    }
    return out;
  }();
  return kStream;
}

const std::optional<std::uint32_t> kPreferred = 0xDEADBEEF; // as the builder's state holds it

// Differs from the trial-order benchmark below only in passing a preferred value instead of
// nullopt, so the gap between the two is what that hint saves.
void BM_a_decipher(benchmark::State& state) {
  const auto& s = stream();
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(intake::packet_decrypt(s[i++ & 63], kPreferred));
  // This makes the library publish items_per_second, the counter that Collector looks for. Without
  // it the summary would have no rate for this benchmark.
  state.SetItemsProcessed(state.iterations());
}

void BM_a_decipher_trial_order(benchmark::State& state) {
  const auto& s = stream();
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(intake::packet_decrypt(s[i++ & 63], std::nullopt));
  state.SetItemsProcessed(state.iterations());
}

// Deciphers again in every iteration, so its time includes that of (a) and is not the cost of the
// field object alone.
void BM_b_decipher_and_fields(benchmark::State& state) {
  const auto& s = stream();
  std::size_t i = 0;
  for (auto _ : state) {
    auto d = intake::packet_decrypt(s[i++ & 63], kPreferred);
    benchmark::DoNotOptimize(intake::packet_fields_to_json(d->plaintext));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_c_datagram_to_sample(benchmark::State& state) {
  const auto& s = stream();
  // Kept outside the loop so that state carries over from one datagram to the next, as in a live
  // stream. At each wrap of the 64 datagrams the packet number falls from 5063 to 5000.
  json::object decoder_state;
  const json::value stamp("2026-12-13T23:37:00.123456+00:00");
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        intake::decoder_decode_gt7(s[i++ & 63], "bench", stamp, decoder_state));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_a_decipher);
BENCHMARK(BM_a_decipher_trial_order);
BENCHMARK(BM_b_decipher_and_fields);
BENCHMARK(BM_c_datagram_to_sample);

// Keeps each benchmark's rate for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> rate;
  // Picks out the rates and then hands the runs to the base class, which still prints the usual
  // table. A later run of the same name overwrites the earlier rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These keys must equal the registered function names. A benchmark left out by a command-line
  // filter yields 0 here, and the check below then drops the summary if (a) or (c) is missing.
  const double a = reporter.rate["BM_a_decipher"];
  const double b = reporter.rate["BM_b_decipher_and_fields"];
  const double c = reporter.rate["BM_c_datagram_to_sample"];
  if (a > 0 && c > 0) {
    std::printf("\n(a) Salsa20 decipher alone:          %12.0f datagrams/s\n", a);
    std::printf("(b) decipher + packet_fields_to_json: %12.0f datagrams/s\n", b);
    std::printf("(c) datagram -> TelemetrySample:      %12.0f datagrams/s (target >= 200000)\n", c);
    // Rates are the inverse of time, so the cost ratio is a / c: 4,000,000/s against 400,000/s
    // means that (c) costs 10 times as much.
    std::printf("(c) costs %.1f x (a) per datagram (target <= 20)\n", a / c);
  }
  benchmark::Shutdown();
  return 0;
}
