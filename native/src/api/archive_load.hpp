// Loading the archive of a data folder into the service's in-memory mirror (`ArchiveState`): the
// schema upgrade, a pending update recovery, the session index, and the repair of pit stops that
// a stopped service left open. Called at service start and whenever another profile's archive
// becomes the service's.
#pragma once

#include "service/state.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace quill::api {

// Names that the import and export routes give their temporary files and folders in the data
// folder; what a killed service left under them, and what an upgrade stopped during its backup
// left, is removed when the folder's archive is loaded.
inline constexpr const char* kImportTempPrefix = ".record-import-";
inline constexpr const char* kExportTempPrefix = ".record-export-";

// A fresh state for `folder`'s archive (the folder is created when missing), with a new
// generation id and no profile link. Fails with the first failing step's text, or "Invalid
// archive" when the session list is not an object.
std::expected<service::ArchiveState, std::string>
service_load_archive_index(const std::filesystem::path& folder);

// Removes the entries of `folder` whose names begin exactly with one of the two temporary
// prefixes, and the leftovers of an interrupted archive upgrade (a link is removed, never
// followed). Failures are left for the next load.
void remove_leftover_temps(const std::filesystem::path& folder);

// Gives every "exiting" or "servicing" pit stop of the index the status "interrupted"; true when
// one was changed.
bool repair_interrupted_pit_stops(json::object& session_index);

} // namespace quill::api
