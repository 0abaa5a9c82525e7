// Recording containers: a version-3 export of a 40-lap session of 7,200-row laps, read back in
// memory and staged into SQLite, against the same run through record_encode / record_decode.
// Prints time, file size and the peak resident size of each step above what was resident before.
#include "core/base64.hpp"
#include "memory_stats.hpp"
#include "recording/container_test_util.hpp"
#include "recording/import_staging.hpp"
#include "recording/record_container.hpp"

#include <chrono>
#include <cstdio>

using namespace quill;

namespace {

template <class F> void step(const char* name, F&& f) {
  // Memory freed by earlier steps is handed back first, then the baseline is read and the peak
  // reset; in another order, an earlier step's memory could show up in this one's figure.
  bench::release_free_memory();
  const double before = bench::resident_mb();
  bench::reset_peak_resident();
  const auto t0 = std::chrono::steady_clock::now();
  // Whatever `f` keeps to itself is destroyed before it returns, so only what it stores in
  // captured variables stays resident for later steps.
  const std::string note = f();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-28s %8.2f s  peak +%7.1f MB  %s\n", name, seconds,
              bench::status_mb("VmHWM") - before, note.c_str());
}

} // namespace

int main() {
  // Lives until the end of main, so it is part of every step's baseline and not of its peak.
  json::value run = test::session(40, 7200);
  std::printf("session: 40 laps x 7200 rows x 4 columns\n");
  recording::Bytes v3;
  step("v3 export", [&] {
    auto r = test::export_v3(run);
    if (!r) return "failed: " + r.error();
    // The three v3 steps below read these bytes, so the export must come first. A failed step only
    // prints its note, and the run goes on.
    v3 = std::move(*r);
    return std::to_string(v3.size()) + " bytes";
  });
  step("v3 read in memory", [&] {
    auto r = recording::record_read_bytes(v3, recording::kRecordMaxContainerBytes);
    return r ? std::string("ok") : "failed: " + r.error();
  });
  step("v3 staged (import)", [&] {
    auto r = recording::record_import_stage(v3, std::filesystem::temp_directory_path());
    return r ? std::string("ok") : "failed: " + r.error();
  });
  step("v3 inspection (previews)", [&] {
    auto r = recording::record_read_v3_run(v3);
    return r ? std::string("ok") : "failed: " + r.error();
  });
  std::string content;
  // The request holds its own copy of the session, so this step's time and peak include that copy.
  step("v2 record_encode", [&] {
    auto r = recording::record_op(
        json::value(json::object{{"op", "record_encode"}, {"session", run}}));
    if (!r) return "failed: " + r.error();
    content = std::string(r->at("content").as_string());
    // Decoded to report the container's own size, comparable with the v3 figure: base64 spends 4
    // characters on every 3 bytes. The decoding is timed as part of the step.
    return std::to_string(core::base64_decode(content)->size()) + " bytes";
  });
  step("v2 record_decode", [&] {
    auto r = recording::record_op(
        json::value(json::object{{"op", "record_decode"}, {"content", content}}));
    return r ? std::string("ok") : "failed: " + r.error();
  });
  // Decoded outside a step, so the staging below is measured on raw bytes, as for v3.
  recording::Bytes v2 = *core::base64_decode(content);
  step("v2 staged (import)", [&] {
    auto r = recording::record_import_stage(v2, std::filesystem::temp_directory_path());
    return r ? std::string("ok") : "failed: " + r.error();
  });
  // Zero even when steps failed; their printed notes are the only sign.
  return 0;
}
