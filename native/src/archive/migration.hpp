// Migration of an earlier version's data folder into the data directory. The legacy folder is
// only read: its tree is inventoried, every file is opened and held, copied into a private
// staging folder beside the destination and verified by SHA-256, the tree is proven unchanged,
// the copy is checked and marked, and one no-replace rename makes it the data directory. A failed
// or cancelled run removes its own staging folder and leaves no destination.
//
// The native host and the desktop shell run the same `migration_run`; they differ only in the
// progress sink and the cancel flag they pass.
#pragma once

#include "core/json.hpp"
#include "platform/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quill::archive {

// Receives each progress record {"phase", "done", "total"} on the migration's thread.
using MigrationSink = std::function<void(json::value)>;

// Bytes available to the calling user on the volume of a folder.
using MigrationFreeSpaceReader =
    std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)>;

inline constexpr std::string_view kMigrationMarkerName = "quillstep-data-location.json";
inline constexpr std::string_view kMigrationStagingPrefix = ".quillstep-data-staging-";
inline constexpr std::uint64_t kMigrationSpaceMargin = 67'108'864;

__extension__ typedef unsigned __int128 MigrationTime;

struct MigrationInventoryEntry {
  MigrationTime modified = 0; // nanoseconds since 1970 of the last write; 0 for a folder
  std::uint64_t size = 0;     // 0 for a folder
  bool is_dir = false;
  bool operator==(const MigrationInventoryEntry&) const = default;
};

// Relative path below the scanned root, one text per component; ordered component by component,
// each compared by its bytes.
using MigrationRelPath = std::vector<std::string>;
using MigrationInventory = std::map<MigrationRelPath, MigrationInventoryEntry>;

// The relative path as the marker writes it: components joined by "\", invalid UTF-8 replaced.
std::string migration_rel_text(const MigrationRelPath& rel);

// The progress reporter shared by every report of one run.
struct MigrationReporter {
  const std::atomic<bool>* cancel = nullptr;
  MigrationSink sink;
  std::string last_phase;
  std::chrono::steady_clock::time_point last_emit = std::chrono::steady_clock::now();
};

// Fails with "Data migration cancelled; original data is unchanged" when the cancel flag is set
// (checked first, whether or not this report would be sent). Sends {"phase","done","total"} when
// forced, when the phase changed, or when at least 0.2 s passed since the last one sent.
std::expected<void, std::string> migration_report(MigrationReporter& reporter,
                                                  std::string_view phase, std::uint64_t done,
                                                  std::uint64_t total, bool force);

// The inventory of the tree below `root` (depth first, one report per folder). A root that cannot
// be examined gives an empty inventory. Links, FIFOs, sockets and devices fail with the linked-
// path text; a last write before 1970 fails with "second time provided was later than self".
std::expected<MigrationInventory, std::string> migration_scan(const std::filesystem::path& root,
                                                              MigrationReporter& reporter,
                                                              std::string_view phase,
                                                              std::uint64_t count);

// The free-space rule: the files' sizes plus 64 MiB must be available in `folder` (equal passes).
std::expected<void, std::string>
migration_check_free_space(const MigrationInventory& inventory, const std::filesystem::path& folder,
                           const MigrationFreeSpaceReader& free_space);

// Bytes available to the calling user on the volume of `folder`.
std::expected<std::uint64_t, std::string> migration_free_space(const std::filesystem::path& folder);

// One legacy file opened for reading and held: under a read lease where the system grants one,
// so that no writer holds it while it is copied.
struct MigrationSourceIdentity {
  platform::UniqueFd fd;
  bool multiply_linked = false;
  std::uint64_t volume_serial = 0; // st_dev
  std::uint64_t file_index = 0;    // st_ino
};

// Fails with "Close QuillStep and its telemetry service before migrating: " and the path text when
// the file cannot be opened or a writer holds it, "Cannot inspect migration source: " when its
// identity cannot be read, and the linked-path text when it is no longer a plain file.
std::expected<MigrationSourceIdentity, std::string>
migration_open_source(const std::filesystem::path& path);

// SHA-256 of the open file's whole content (read from offset 0 in 64 KiB blocks, its position
// untouched) as 64 lower-case hexadecimal characters.
std::expected<std::string, std::string> migration_fd_sha256(int fd);

// Runs the whole migration of `source` into `destination` and returns
// {"status": "already_ready" | "created" | "migrated", "destination": path text}, or the error
// text. `free_space` reads the destination parent's free bytes (tests inject one).
std::expected<json::value, std::string>
migration_run(const std::filesystem::path& source, const std::filesystem::path& destination,
              const std::atomic<bool>& cancel, const MigrationSink& sink,
              const MigrationFreeSpaceReader& free_space = migration_free_space);

} // namespace quill::archive
