// Where the data lives and whether it is ready: the data directory (GT7_DESKTOP_DATA_DIR, else
// the default folder), the data-location marker written by the migration, and the legacy folder
// of earlier versions. The decision says whether the application starts at once, first migrates
// legacy data in the migration window, or cannot start. `MigrationState` carries the migration's
// progress to that window.
#pragma once

#include "core/json.hpp"
#include "core/poison_lock.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace quill::desktop {

inline constexpr std::string_view kUnrecognizedMarker =
    "Unrecognized data migration marker; existing data was not overwritten.";

std::expected<std::filesystem::path, std::string> data_dir_resolve();

struct DecisionReady {};
struct DecisionMigrate {
  std::filesystem::path source;
  std::filesystem::path destination;
};
struct DecisionFailed {
  std::string text;
};
using DataLocationDecision = std::variant<DecisionReady, DecisionMigrate, DecisionFailed>;

class MigrationState {
public:
  MigrationState();
  void store(json::value status);
  json::value status();
  std::atomic<bool> cancelled{false};

private:
  core::PoisonLock<json::value> status_;
};

// The error status {"phase":"error","error":text}.
json::value migration_error_status(std::string_view text);

// Runs the legacy migration with the state's progress sink and cancel flag.
std::expected<void, std::string> migration_run_with_state(MigrationState& state,
                                                          const std::filesystem::path& source,
                                                          const std::filesystem::path& destination);

// The check of the set-up step. A fresh installation (no marker, no legacy folder) runs the
// migration of the absent folder here and answers ready or failed.
DataLocationDecision data_location_decide(MigrationState& state);

// The marker test alone: ready when "version" is the integer 1 and "destination" is the data
// directory's text byte for byte.
DataLocationDecision data_location_check_marker(const std::filesystem::path& marker,
                                                const std::filesystem::path& data_dir);

} // namespace quill::desktop
