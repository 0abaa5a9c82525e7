// Session export: the run as the API shows it (author resolved, optionally one lap) with a read
// snapshot of the archive, gathered under the archive lock, then written outside it as a
// version-3 recording into a ".record-export-XXXXXX" file (0600) of the data folder, which lives
// as long as the caller keeps the `ExportFile` and is removed on every failure.
#pragma once

#include "api/import_services.hpp"
#include "archive/sqlite.hpp"
#include "core/temp_file.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::api {

struct ExportDocument {
  json::object run;     // run_get's answer, "catalog_author" resolved, the chosen laps
  archive::Db snapshot; // one read transaction over player_runs.sqlite3
  std::filesystem::path data_folder;
  // A session with unsaved laps: the full telemetry its laps still hold in the state, by lap
  // number, shared with the state and never changed. `in_file`: the lap reads as the archive's
  // last write stored it, so the file's copy (its stored block) is used while the file has one.
  struct HeldFull {
    std::shared_ptr<const json::value> full;
    bool in_file = false;
  };
  std::map<std::int64_t, HeldFull> held_full = {};
};

// The written recording, open at its first byte; dropping it closes and deletes the file.
struct ExportFile {
  core::TempFile file;
  int fd() const { return file.fd(); }
  const std::filesystem::path& path() const { return file.path(); }
};

// What a short hold of the archive lock hands over for reading one whole session outside it: the
// session's row without its laps and a read transaction over the archive file, which from then
// on shows the archive as it was while the lock was held.
struct SessionHandOver {
  json::object row;
  archive::Db snapshot;
  std::filesystem::path data_folder;
};
// The caller holds the archive lock. 404 "session_not_found", 500 "export_read_failed". The
// session's laps must not be pending (unsaved laps are not in the archive file yet; the export
// takes those from the state, see session_export_document).
std::expected<SessionHandOver, ApiError> session_hand_over(const ArchiveState& archive,
                                                           const std::string& session_id);
// run_get's answer for the session, its laps read through the hand-over's transaction; without
// any lock. 500 with the archive's text when the laps cannot be read.
ApiResult session_run_from(const ArchiveServices& services, SessionHandOver& hand_over,
                           const std::string& session_id);

// Takes the archive lock only while it hands the session over (and, for a profile's user name, the
// local-profile store's). 500 "state_unavailable", 500 "export_read_failed", run_get's errors, 404
// "session_or_lap_not_found".
std::expected<ExportDocument, ApiError>
session_export_document(const ServiceState& state, const ArchiveServices& services,
                        const std::string& session_id, std::optional<std::int64_t> lap_number);

// Consumes the document (its snapshot is closed before this returns). 500 "export_write_failed",
// 400 with the writer's text, 500 "export_read_failed".
std::expected<ExportFile, ApiError> record_export_temp_file(const std::string& session_id,
                                                            ExportDocument document);

// The bulky members of laps (the trace, the channels and the metric sources), which sanitising
// and run_get carry over whole and never read, held aside while a run answer is built from the
// laps: small stand-ins take their place, so building copies none of them, and they are put back
// where the stand-ins came out. A trace that is no list stays (sanitising drops it).
class LapBulkAside {
public:
  // Moves the members out of `laps`, stand-ins left in their place.
  void take(json::array& laps);
  // Puts the held members into `laps` (the taken laps, or laps built from them) wherever a
  // stand-in stands: moved, or copied when they are wanted again.
  void give(json::array& laps, bool copy);
  // Swaps the held members with the members of the same names in `laps`, lap i with the i-th
  // taken lap: laps copied from the taken ones (stand-ins and all) get the real members, and a
  // second call takes them back.
  void exchange(json::array& laps);

private:
  static constexpr std::array<std::string_view, 3> kMembers = {"trace_points", "channels",
                                                               "metric_sources"};
  std::vector<std::array<std::optional<json::value>, kMembers.size()>> held_;
};

// The laps without those members, for reading what sanitising decides of them (which laps it
// keeps, numbers, times, completeness) without copying them.
json::array laps_without_bulk(const json::value& laps);

// The author an export carries: the run's own trimmed "catalog_author"; else, for the driver's
// own driving on a profile-linked archive, the profile's account user name or legacy user name,
// looked up in the store of the archive's profile link.
std::expected<json::value, ApiError> export_catalog_author(const ArchiveServices& services,
                                                           const ArchiveState& archive,
                                                           const std::string& session_id,
                                                           const json::value& run);

} // namespace quill::api
