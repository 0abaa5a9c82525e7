// Import staging: a large recording file read lap by lap, each lap's full telemetry moved as a
// local telemetry block into "telemetry.sqlite3" inside a fresh folder ".record-import-XXXXXX"
// (mode 0700) of the caller's choosing, so that only the run without telemetry stays in memory.
// The staged import owns the folder and deletes it when dropped; a failed staging leaves none.
#pragma once

#include "core/digest.hpp"
#include "core/json.hpp"
#include "recording/record_container.hpp"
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
               std::map<std::int64_t, core::Sha256> lap_digests,
               std::map<std::int64_t, StagedLapShell> lap_shells = {});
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
  // The digests of the laps digested whole while staging (those without telemetry, and every
  // lap of a version-2 file).
  const std::map<std::int64_t, core::Sha256>& lap_digests() const { return lap_digests_; }
  // The laps staged by column, whose full digests wait until a comparison asks for them.
  const std::map<std::int64_t, StagedLapShell>& lap_shells() const { return lap_shells_; }
  // A staged lap's stored block, or nothing when it has none; "import_save_failed" when the
  // staging database cannot be read.
  std::expected<std::optional<Bytes>, std::string> staged_block(std::int64_t lap_number) const;
  // The record digest of a staged lap with its telemetry: kept, or worked out from its staged
  // block; nothing for a lap number not staged.
  std::expected<std::optional<core::Sha256>, std::string> lap_digest(std::int64_t lap_number) const;
  // The staged run's lap of that number, or nullptr.
  const json::value* lap(std::int64_t lap_number) const;

private:
  json::value run_;
  std::filesystem::path folder_;
  std::map<std::int64_t, core::Sha256> lap_digests_;
  std::map<std::int64_t, StagedLapShell> lap_shells_;
};

// Stages the container `bytes` (read with the limit of 512 MiB) under `parent`. Failures:
// "import_save_failed" for the folder, the database, its table, the transaction or the commit;
// otherwise the reader's text unchanged.
std::expected<StagedImport, std::string> record_import_stage(ByteView bytes,
                                                             const std::filesystem::path& parent);

} // namespace quill::recording
