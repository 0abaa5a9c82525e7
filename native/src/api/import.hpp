// Run import: a recording file (POST /api/runs/import, the vault import) or a catalog document
// (POST /api/catalog/{id}/import) becomes a new archived session "import-<32 hex>", or is answered
// as the archived run that already holds it. A recording file is staged lap by lap into a
// ".record-import-*" folder of the data folder, which goes with the `StagedImport` whatever the
// outcome. Every path requires one complete sanitised lap before it searches for a duplicate.
// run_import_route runs on the state it is given; run_import_unlocked takes the lock itself.
#pragma once

#include "api/import_services.hpp"
#include "recording/import_staging.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quill::api {

// The file name must carry the "quillstep" extension (any letter case); then the body is staged
// under `data_folder`. 400 "unsupported_import_format", 400 with the staging's text, 400
// "import_no_complete_laps".
std::expected<recording::StagedImport, ApiError>
import_stage_checked(std::string_view body, std::string_view filename,
                     const std::filesystem::path& data_folder);

// 400 "import_no_complete_laps" unless the run's sanitised laps hold a complete lap.
ApiCheck import_require_complete_lap(const json::value& run);

// A catalog document when `catalog_item` is given, else a recording file; the duplicate search,
// then `import_save_run`.
ApiResult run_import_route(ArchiveState& archive, const ArchiveServices& services,
                           const std::string& body, const std::string& filename,
                           const std::optional<CatalogItem>& catalog_item);

// As run_import_route, on the service's archive state with its lock taken only for short steps:
// the staging (or the catalog document's parse) and the duplicate search over the copied rows
// of the run's identity run without it; the save, after the check that those rows did not
// change meanwhile, runs under it. 500 "state_unavailable" for a poisoned lock.
ApiResult run_import_unlocked(service::ArchiveStateLock& lock, const ArchiveServices& services,
                              const std::string& body, const std::string& filename,
                              const std::optional<CatalogItem>& catalog_item);

// Writes the new session (or fills the duplicate's missing catalog author) and answers
// {"run", ["already_exists": true,] "ts"}. `catalog_item` is null outside the catalog import.
ApiResult import_save_run(ArchiveState& archive, const ArchiveServices& services,
                          std::string_view body, std::string_view filename,
                          const json::value& catalog_item, const recording::StagedImport* staged,
                          const json::value& run, const std::optional<std::string>& duplicate);

// The duplicate's part of import_save_run: the archived import's missing catalog author filled in
// and written, and the inspection cache entry of the body. 404 "session_not_found", 500 with the
// lap load's text, 500 "import_save_failed".
ApiCheck import_note_duplicate(ArchiveState& archive, const ArchiveServices& services,
                               std::string_view body, const json::value& catalog_item,
                               const json::value& run, const std::string& id);

// The author an import keeps: the catalog item's "author" text, else the run's own
// "catalog_author" text, trimmed; null when empty, over 150 characters or holding a control
// character.
json::value imported_catalog_author(const json::value& catalog_item, const json::value& run);
// Whether a name is at most 150 characters without a control character (U+0000..U+001F,
// U+007F..U+009F).
bool catalog_author_acceptable(std::string_view name);

// Files digest -> {current archive revision, existing} into the archive's inspection cache,
// emptying the cache first when it is full.
void inspection_cache_store(ArchiveState& archive, const core::Sha256& digest,
                            std::optional<std::string> existing_session_id);

} // namespace quill::api
