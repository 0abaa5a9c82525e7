// The application log's cost: lines per second through redaction, the JSON line and rotation,
// against plain appends of the same bytes, and the peak memory of reading a 512 MiB opened file
// for the front end.
#include "../desktop/src/diagnostics.hpp"
#include "../desktop/src/open_files.hpp"
#include "memory_stats.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in place, so it needs a writable buffer. The caller owns the new
// directory and removes it.
fs::path bench_dir() {
  std::string templ = (fs::temp_directory_path() / "quill-bench-diag-XXXXXX").string();
  return ::mkdtemp(templ.data());
}

// Holds a URL, a token, a network address and a home path, so that redaction has real work to do
// on each line.
const std::string kMessage =
    "api: GET http://127.0.0.1:8765/api/runs failed with token=abc123 after 12 ms from "
    "192.168.1.20:33739 for /home/driver/.local/share/QuillStep/Data (retrying)";

void BM_DiagnosticsLog(benchmark::State& state) {
  const fs::path dir = bench_dir();
  quill::desktop::Diagnostics diagnostics(dir);
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics.log("INFO", "frontend", kMessage));
  // kIsRate divides the count by the measured time, so 50,000 lines in 2 s show as 25,000 lines/s.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_DiagnosticsLog)->Unit(benchmark::kMicrosecond);

// The same line length written with one open, write and close each, as the log does.
void BM_PlainAppend(benchmark::State& state) {
  const fs::path dir = bench_dir();
  // Formatted once, before the loop and with a fixed timestamp, so the loop times file calls only.
  const std::string line = quill::desktop::diagnostic_line(1797000000000, "INFO", "frontend",
                                                           kMessage) + "\n";
  const fs::path file = dir / "plain.log";
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
    if (state.iterations() % 20000 == 0) ::truncate(file.c_str(), 0);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_PlainAppend)->Unit(benchmark::kMicrosecond);

void BM_ExternalFileRead512MiB(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const fs::path file = dir / "big.quillstep";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::string block(1 << 20, 'r');
    // Writes 512 blocks of 1 MiB. The file is made once, outside the timed loop, and both
    // iterations read it.
    for (int i = 0; i < 512; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  double peak_over_file = 0;
  for (auto _ : state) {
    // The order matters. Free memory goes back first, so that pages left from the previous round
    // do not raise the baseline and hide growth. Then the baseline is read, and the peak is reset
    // last.
    quill::bench::release_free_memory();
    const double before = quill::bench::resident_mb();
    quill::bench::reset_peak_resident();
    {
      auto bytes = quill::desktop::external_file_load(file);
      benchmark::DoNotOptimize(bytes);
    }
    // VmHWM is a high-water mark, so it still shows the peak after the bytes are freed. A baseline
    // of 20 and a peak of 1,044 give 2.0, or two file sizes. The last iteration's value is the one
    // reported.
    peak_over_file = (quill::bench::status_mb("VmHWM") - before) / 512.0;
  }
  state.counters["peak/file"] = peak_over_file;
  fs::remove_all(dir);
}
BENCHMARK(BM_ExternalFileRead512MiB)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
