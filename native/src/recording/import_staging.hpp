// Import staging: a large recording file read lap by lap, each lap's full telemetry moved as a
// local telemetry block into "telemetry.sqlite3" inside a fresh folder ".record-import-XXXXXX"
// (mode 0700) of the caller's choosing, so that only the run without telemetry stays in memory.
// The staged import owns the folder and deletes it when dropped; a failed staging leaves none.
#pragma once

#include "core/digest.hpp"
#include "core/json.hpp"
#include "recording/record_format.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace quill::recording {

class StagedImport {
public:
  StagedImport(json::value run, std::filesystem::path folder,
               std::map<std::int64_t, core::Sha256> lap_digests);
  StagedImport(StagedImport&& other) noexcept;
  StagedImport& operator=(StagedImport&&) = delete;
  StagedImport(const StagedImport&) = delete;
  StagedImport& operator=(const StagedImport&) = delete;
  // Deletes the folder with everything in it; an error while deleting is ignored.
  ~StagedImport();

  // The normalised run; laps whose telemetry was staged no longer carry "full_telemetry".
  const json::value& run() const { return run_; }
  json::value& run() { return run_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path database_path() const { return folder_ / "telemetry.sqlite3"; }
  const std::map<std::int64_t, core::Sha256>& lap_digests() const { return lap_digests_; }

private:
  json::value run_;
  std::filesystem::path folder_;
  std::map<std::int64_t, core::Sha256> lap_digests_;
};

// Stages the container `bytes` (read with the limit of 512 MiB) under `parent`. Failures:
// "import_save_failed" for the folder, the database, its table, the transaction or the commit;
// otherwise the reader's text unchanged.
std::expected<StagedImport, std::string> record_import_stage(ByteView bytes,
                                                             const std::filesystem::path& parent);

} // namespace quill::recording
