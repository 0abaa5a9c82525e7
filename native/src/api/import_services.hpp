// The archive-state services that import, inspection, export and the lap-telemetry route call
// but do not own: the run reads, the write of dirty sessions and the working copies. They are
// passed in as function objects (bound in native/src/lib/modules.cpp), so that these routes run
// on whichever archive state they are given: the live state under its lock or a working copy.
#pragma once

#include "api/handlers.hpp"
#include "archive/archive_write.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace quill::api {

struct ArchiveServices {
  // Loads a session's laps into its row's lap cache ("laps"); the load error's text.
  std::function<std::expected<void, std::string>(ArchiveState&, const std::string& session_id)>
      run_load_laps;
  // One run with its laps (sanitised, without full telemetry) and statistics.
  std::function<ApiResult(ArchiveState&, const std::string& session_id)> run_get;
  // One lap with its full telemetry; 404 "session_or_lap_not_found" when there is none.
  std::function<ApiResult(ArchiveState&, const std::string& session_id, std::int64_t lap_number)>
      run_load_lap_telemetry;
  // Writes the dirty sessions into the archive (clearing the set, advancing the revisions); with
  // `staged`, that session's full laps come from the staging database.
  std::function<std::expected<void, std::string>(ArchiveState&,
                                                 const std::optional<archive::StagedFull>& staged)>
      persist;
  // A working copy (the caller holds the archive lock) and whether it is still current.
  std::function<ArchiveState(const ArchiveState&, bool include_progression,
                             const std::optional<std::string>& session_filter)>
      snapshot;
  std::function<bool(const ArchiveState& live, const ArchiveState& copy,
                     const std::optional<std::string>& session_filter)>
      still_current;

  // For the author of an export: whether a session is the driver's own live driving, and the
  // local profile of an id in the local-profile store document (the store's error text).
  std::function<bool(const json::value& row)> session_counts_for_progression;
  std::function<std::expected<json::value, std::string>(const json::value& store,
                                                        std::string_view profile_id)>
      local_profile_find;
};

} // namespace quill::api
