#include "api/export.hpp"

#include "api/archive_load.hpp"
#include "api/import.hpp"
#include "archive/archive.hpp"
#include "core/strip_text.hpp"
#include "recording/record_container.hpp"
#include "service/projections.hpp"

#include <unistd.h>

namespace quill::api {
namespace {

const ApiError kStateUnavailable{500, "state_unavailable"};

} // namespace

std::expected<json::value, ApiError> export_catalog_author(const ArchiveServices& services,
                                                           const ArchiveState& archive,
                                                           const std::string& session_id,
                                                           const json::value& run) {
  if (auto own = json::get_string(run, "catalog_author")) {
    std::string_view trimmed = core::trim_unicode_white_space(*own);
    if (!trimmed.empty()) return json::value(trimmed);
  }
  const json::value* row = archive.session_index.if_contains(session_id);
  if (!row || archive.active_profile_id.empty() || !services.session_counts_for_progression ||
      !services.local_profile_find || !archive.profile_store ||
      !services.session_counts_for_progression(*row))
    return json::value(nullptr);
  // The archive's own profile link: the store its active profile belongs to.
  auto store = archive.profile_store->lock();
  if (store.poisoned()) return std::unexpected(kStateUnavailable);
  auto profile = services.local_profile_find(*store, archive.active_profile_id);
  if (!profile) return std::unexpected(ApiError{500, profile.error()});
  std::optional<std::string_view> name;
  if (const json::value* account = json::get(*profile, "account"))
    name = json::get_string(*account, "username");
  if (!name) name = json::get_string(*profile, "legacy_username");
  if (!name) return json::value(nullptr);
  std::string_view trimmed = core::trim_unicode_white_space(*name);
  if (trimmed.empty() || !catalog_author_acceptable(*name)) return json::value(nullptr);
  return json::value(trimmed);
}

std::expected<ExportDocument, ApiError>
session_export_document(const ServiceState& state, const ArchiveServices& services,
                        const std::string& session_id, std::optional<std::int64_t> lap_number) {
  auto archive = state.archive->lock();
  if (archive.poisoned()) return std::unexpected(kStateUnavailable);
  if (!archive->pending_sessions.empty()) {
    if (auto written = services.persist(*archive, std::nullopt); !written)
      return std::unexpected(ApiError{500, "export_read_failed"});
  }
  ApiResult run = services.run_get(*archive, session_id);
  if (!run) return std::unexpected(run.error());
  if (!run->is_object()) return std::unexpected(ApiError{500, "export_read_failed"});
  auto author = export_catalog_author(services, *archive, session_id, *run);
  if (!author) return std::unexpected(author.error());
  json::object& doc = run->as_object();
  doc["catalog_author"] = std::move(*author);
  json::value& laps = doc["laps"];
  if (!laps.is_array()) laps = json::array();
  if (lap_number) service::laps_with_lap_number(laps.as_array(), *lap_number);
  if (laps.as_array().empty()) return std::unexpected(ApiError{404, "session_or_lap_not_found"});
  auto snapshot = archive::archive_open_snapshot(archive->data_folder / "player_runs.sqlite3");
  if (!snapshot) return std::unexpected(ApiError{500, "export_read_failed"});
  return ExportDocument{std::move(doc), std::move(*snapshot), archive->data_folder};
}

std::expected<ExportFile, ApiError> record_export_temp_file(const std::string& session_id,
                                                            ExportDocument document) {
  // The snapshot closes when the document leaves this function, whatever the outcome.
  ExportDocument doc = std::move(document);
  auto file = core::TempFile::create(doc.data_folder, 0600, nullptr, kExportTempPrefix);
  if (!file) return std::unexpected(ApiError{500, "export_write_failed"});
  const recording::FullLapReader read_full_lap = [&](std::int64_t lap) {
    return archive::archive_read_full_lap(doc.snapshot, session_id, lap);
  };
  if (auto written = recording::record_write_v3(file->fd(), doc.run, read_full_lap); !written)
    return std::unexpected(ApiError{400, written.error()});
  if (::lseek(file->fd(), 0, SEEK_SET) != 0)
    return std::unexpected(ApiError{500, "export_read_failed"});
  return ExportFile{std::move(*file)};
}

} // namespace quill::api
