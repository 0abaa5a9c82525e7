/*
 * Turns an archive folder on disk into the first ArchiveState. Leftover temporaries go first, then
 * the database is upgraded, pending recovery applied, the archive checked and its sessions read,
 * so the rows come from a file that has been through those steps. A step that reports an error
 * ends the load with that error's text, and no partly filled state is returned.
 */
#include "api/archive_load.hpp"

#include "api/progression_routes.hpp"

#include "archive/archive.hpp"
#include "archive/emergency_save.hpp"
#include "platform/data_dir.hpp"
#include "platform/random.hpp"
#include "service/helpers.hpp"

#include <system_error>

namespace quill::api {

// Best effort: listing and removal errors are dropped, so a leftover that cannot be deleted does
// not stop the load. Paths are collected before removal because the standard leaves open whether a
// directory iterator notices entries deleted during its walk.
void remove_leftover_temps(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  std::vector<std::filesystem::path> leftovers;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kImportTempPrefix) || name.starts_with(kExportTempPrefix) ||
        archive::archive_upgrade_leftover(it->path()))
      leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

// Stops with statuses "servicing" and "finished" become "interrupted" and "finished", and the
// result is true; a second run finds nothing to change and returns false.
bool repair_interrupted_pit_stops(json::object& session_index) {
  bool changed = false;
  for (auto& entry : session_index) {
    json::value* stops = json::get(entry.value(), "pit_stops");
    if (!stops || !stops->is_array()) continue;
    for (json::value& stop : stops->get_array()) {
      json::value* status = json::get(stop, "status");
      const auto text = status && status->is_string() ? std::string_view(status->get_string())
                                                      : std::string_view();
      // `text` views the string inside `*status`, so it must not be read after the assignment.
      if (text == "exiting" || text == "servicing") {
        *status = "interrupted";
        changed = true;
      }
    }
  }
  return changed;
}

std::expected<service::ArchiveState, std::string>
service_load_archive_index(const std::filesystem::path& folder) {
  if (auto made = platform::create_private_dirs(folder); !made)
    return std::unexpected(made.error());
  remove_leftover_temps(folder);
  const std::filesystem::path archive_path = folder / "player_runs.sqlite3";
  if (auto upgraded = archive::archive_upgrade_to_v9(archive_path); !upgraded)
    return std::unexpected(upgraded.error());
  if (auto recovered = archive::recovery_apply_pending(folder); !recovered)
    return std::unexpected(recovered.error());
  if (auto checked = service::archive_call(archive_path, "check_archive", {}); !checked)
    return std::unexpected(checked.error());
  auto sessions = service::archive_call(archive_path, "load_sessions", {});
  if (!sessions) return std::unexpected(sessions.error());
  // The get_object() call further down relies on this test.
  if (!sessions->is_object()) return std::unexpected(std::string("Invalid archive"));
  auto generation = platform::random_uuid_v4();
  if (!generation) return std::unexpected(generation.error());

  service::ArchiveState state;
  state.data_folder = folder;
  state.session_index = std::move(sessions->get_object());
  // The repair touched only the rows in memory, so the flag records that they differ from the
  // file.
  state.live_session_dirty = repair_interrupted_pit_stops(state.session_index);
  for (const auto& entry : state.session_index)
    state.stored_sessions.emplace(entry.key());
  state.generation_id = std::move(*generation);
  // The progression answers of this archive, shared by every working copy made of the state
  // (without it each request's copy made its own and every poll computed the snapshot again).
  state.progress_cache = progress_cache_new();
  return state;
}

} // namespace quill::api
