// Whether the archive already holds an incoming run. `import_find_duplicate_run` wants every
// incoming lap with the same number, time and lap digest (metrics and full telemetry) in one
// archived run of the same identity; `vault_find_matching_runs` lists every archived run holding
// every incoming lap by number and time alone, with the archive's generation id, so that a search
// on a working copy can be repeated under the lock and compared. Both read the archive state they
// are given (lap caches may fill) and write nothing.
#pragma once

#include "api/import_services.hpp"
#include "recording/import_staging.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quill::api {

// The first archived run, in session-index order, holding the incoming run. A run without a
// sanitised lap matches nothing.
std::expected<std::optional<std::string>, ApiError>
import_find_duplicate_run(ArchiveState& archive, const ArchiveServices& services,
                          const json::value& run, const recording::StagedImport* staged);

// The archived runs whose session identity equals the incoming run's, in session-index order:
// the only sessions the duplicate search reads.
std::vector<std::string> import_candidate_sessions(const ArchiveState& archive,
                                                   const json::value& run);

// The number and time of each incoming lap: what the duplicate search compares before it reads any
// telemetry.
struct ImportLapTime {
  std::int64_t lap_number = 0;
  double lap_time_s = 0.0;
};
std::vector<ImportLapTime> import_lap_times(const json::value& run, bool staged);

// Whether the laps `id` holds in memory may be the incoming run's: every lap time found among them.
// False for a run without laps, true when the session's laps are not in memory (nothing is read
// here, so the search itself must tell).
bool import_laps_may_match(const ArchiveState& archive, const std::string& id,
                           const std::vector<ImportLapTime>& times);

// For each incoming lap time, the first of `laps` with its number and time (null when none).
std::vector<const json::value*> import_laps_with_times(const json::array& laps,
                                                       const std::vector<ImportLapTime>& times);
std::vector<const json::value*> import_laps_with_times(const json::array&&,
                                                       const std::vector<ImportLapTime>&) = delete;

struct VaultMatch {
  std::string session_id;
  json::array laps; // the matched archived laps, sanitised, without reference marks
  friend bool operator==(const VaultMatch&, const VaultMatch&) = default;
};
struct VaultMatchSet {
  std::string generation_id;
  std::vector<VaultMatch> matches; // ascending session id, each once
  friend bool operator==(const VaultMatchSet&, const VaultMatchSet&) = default;
};

std::expected<VaultMatchSet, ApiError> vault_find_matching_runs(ArchiveState& archive,
                                                                const ArchiveServices& services,
                                                                const json::value& run);

} // namespace quill::api
