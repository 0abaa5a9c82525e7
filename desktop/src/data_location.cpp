/*
 * Decides at start whether the data is ready, has to be migrated first or cannot be used.
 * data_location_decide looks at the environment, then the marker, then the legacy folder, and the
 * first that applies settles the answer. MigrationState is shared between the migration and
 * whoever watches it: the progress callback replaces the stored status, and readers take a copy of
 * the latest one.
 */
#include "desktop/src/data_location.hpp"

#include "archive/migration.hpp"
#include "platform/data_dir.hpp"
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quill::desktop {

std::expected<std::filesystem::path, std::string> data_dir_resolve() {
  if (const char* dir = std::getenv("GT7_DESKTOP_DATA_DIR")) return std::filesystem::path(dir);
  return platform::data_dir_path();
}

MigrationState::MigrationState() {
  json::object initial;
  initial["phase"] = "scanning";
  *status_.lock() = initial;
}

void MigrationState::store(json::value status) { *status_.lock() = std::move(status); }

// The temporary guard lives until the copy is made, so a reader never sees a status that store is
// replacing.
json::value MigrationState::status() { return *status_.lock(); }

json::value migration_error_status(std::string_view text) {
  json::object o;
  o["phase"] = "error";
  o["error"] = text;
  return o;
}

std::expected<void, std::string> migration_run_with_state(MigrationState& state,
                                                          const std::filesystem::path& source,
                                                          const std::filesystem::path& destination) {
  auto result = archive::migration_run(source, destination, state.cancelled,
                                       [&state](json::value progress) {
                                         state.store(std::move(progress));
                                       });
  if (!result) return std::unexpected(result.error());
  return {};
}

DataLocationDecision data_location_check_marker(const std::filesystem::path& marker,
                                                const std::filesystem::path& data_dir) {
  std::ifstream in(marker, std::ios::binary);
  if (!in) return DecisionFailed{std::strerror(errno)};
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return DecisionFailed{std::strerror(errno)};
  auto parsed = json::parse(buf.str());
  if (!parsed) return DecisionFailed{parsed.error()};
  const json::value* version = json::get(*parsed, "version");
  auto destination = json::get_string(*parsed, "destination");
  // A parsed whole number may be held as signed or unsigned, so both forms are accepted; the
  // string "1" is not.
  bool version_one = version && ((version->is_int64() && version->as_int64() == 1) ||
                                 (version->is_uint64() && version->as_uint64() == 1));
  if (version_one && destination && *destination == platform::path_text(data_dir))
    return DecisionReady{};
  return DecisionFailed{std::string(kUnrecognizedMarker)};
}

DataLocationDecision data_location_decide(MigrationState& state) {
  if (const char* dir = std::getenv("GT7_DESKTOP_DATA_DIR")) {
    // The migration source counts only when this variable is present too; its value is not looked
    // at.
    if (!std::getenv("GT7_DESKTOP_SMOKE_TEST")) return DecisionReady{};
    if (const char* source = std::getenv("GT7_DESKTOP_MIGRATION_SOURCE"))
      return DecisionMigrate{source, dir};
    return DecisionReady{};
  }
  auto data_dir = platform::data_dir_path();
  if (!data_dir) return DecisionFailed{data_dir.error()};
  const auto marker = *data_dir / std::string(archive::kMigrationMarkerName);
  struct stat st {};
  // Comes before the legacy test, so a legacy folder that still exists is not migrated again once
  // the marker is there.
  if (::stat(marker.c_str(), &st) == 0) return data_location_check_marker(marker, *data_dir);
  auto local = platform::local_app_data_dir();
  if (!local) return DecisionFailed{local.error()};
  const auto legacy = *local / std::string("app.gt7lumenwick.desktop");
  std::error_code ec;
  // This overload reports through ec instead of throwing. A missing folder gives false with ec
  // clear, so ec means the test itself failed.
  bool exists = std::filesystem::exists(legacy, ec);
  if (ec) return DecisionFailed{ec.message()};
  if (exists) return DecisionMigrate{legacy, *data_dir};
  if (auto ran = migration_run_with_state(state, legacy, *data_dir); !ran)
    return DecisionFailed{ran.error()};
  return DecisionReady{};
}

} // namespace quill::desktop
