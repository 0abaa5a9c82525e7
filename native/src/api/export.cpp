#include "api/export.hpp"

#include "api/archive_load.hpp"
#include "api/import.hpp"
#include "archive/archive.hpp"
#include "core/strip_text.hpp"
#include "recording/record_container.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"

#include <algorithm>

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

namespace {

double lap_number_of(const json::value& lap) {
  const json::value* n = json::get(lap, "lap_number");
  return n && n->is_number() ? n->to_number<double>() : 0.0;
}

} // namespace

std::expected<SessionHandOver, ApiError> session_hand_over(const ArchiveState& archive,
                                                           const std::string& session_id) {
  const json::value* stored = archive.session_index.if_contains(session_id);
  if (!stored) return std::unexpected(ApiError{404, "session_not_found"});
  auto snapshot = archive::archive_open_snapshot(archive.data_folder / "player_runs.sqlite3");
  if (!snapshot) return std::unexpected(ApiError{500, "export_read_failed"});
  return SessionHandOver{sessions::run_without_laps(*stored), std::move(*snapshot),
                         archive.data_folder};
}

ApiResult session_run_from(const ArchiveServices& services, SessionHandOver& hand_over,
                           const std::string& session_id) {
  auto stored = archive::archive_load_laps(hand_over.snapshot, session_id);
  if (!stored) return std::unexpected(ApiError{500, stored.error()});
  ArchiveState one;
  one.data_folder = hand_over.data_folder;
  json::object row = hand_over.row;
  row["laps"] = sessions::runs_sanitize_laps(*stored, true);
  one.session_index[session_id] = std::move(row);
  return services.run_get(one, session_id);
}

std::expected<ExportDocument, ApiError>
session_export_document(const ServiceState& state, const ArchiveServices& services,
                        const std::string& session_id, std::optional<std::int64_t> lap_number) {
  // Under the archive lock only what is quick: the session's row without its laps, the author,
  // and a read transaction over the archive, which from then on shows the archive as it is now.
  // The laps are read from that transaction afterwards, so the telemetry worker (which takes
  // the lock for every sample) does not wait for them.
  json::value author;
  std::optional<SessionHandOver> hand_over;
  {
    auto archive = state.archive->lock();
    if (archive.poisoned()) return std::unexpected(kStateUnavailable);
    // Unsaved laps of this session are written first, so the archive holds what is exported;
    // other sessions' unsaved changes are not read here and wait for their own save.
    if (archive->pending_sessions.contains(session_id)) {
      if (auto written = services.persist(*archive, std::nullopt); !written)
        return std::unexpected(ApiError{500, "export_read_failed"});
    }
    const json::value* stored = archive->session_index.if_contains(session_id);
    if (!stored) return std::unexpected(ApiError{404, "session_not_found"});
    auto resolved = export_catalog_author(services, *archive, session_id, *stored);
    if (!resolved) return std::unexpected(resolved.error());
    author = std::move(*resolved);
    auto handed = session_hand_over(*archive, session_id);
    if (!handed) return std::unexpected(handed.error());
    hand_over.emplace(std::move(*handed));
  }
  ApiResult run = session_run_from(services, *hand_over, session_id);
  if (!run) return std::unexpected(run.error());
  if (!run->is_object()) return std::unexpected(ApiError{500, "export_read_failed"});
  json::object& doc = run->as_object();
  doc["catalog_author"] = std::move(author);
  json::value& laps = doc["laps"];
  if (!laps.is_array()) laps = json::array();
  if (lap_number) service::laps_with_lap_number(laps.as_array(), *lap_number);
  if (laps.as_array().empty()) return std::unexpected(ApiError{404, "session_or_lap_not_found"});
  // The file holds the laps in the order they were driven, whatever order the archive keeps.
  std::stable_sort(laps.as_array().begin(), laps.as_array().end(),
                   [](const json::value& a, const json::value& b) {
                     return lap_number_of(a) < lap_number_of(b);
                   });
  return ExportDocument{std::move(doc), std::move(hand_over->snapshot),
                        std::move(hand_over->data_folder)};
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
