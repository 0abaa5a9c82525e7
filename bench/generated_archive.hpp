// The run archive the route benchmarks serve: made by the same generator as the archive
// fixtures, so every benchmark measures the same data.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quill::bench {

// Writes `sessions` sessions of `laps` laps into `data`; false when the generator failed.
inline bool generate_run_archive(const std::filesystem::path& data, int sessions = 1000,
                                 int laps = 30) {
  const std::string command = "python3 " + std::string(QUILL_SOURCE_DIR) +
                              "/tools/gen_run_archive.py --op " + std::string(QUILL_BIN_DIR) +
                              "/quillstep-op --sessions " + std::to_string(sessions) +
                              " --laps " + std::to_string(laps) + " --data-dir " + data.string() +
                              " >/dev/null";
  return std::system(command.c_str()) == 0;
}

} // namespace quill::bench
