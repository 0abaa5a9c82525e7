#include "api/export.hpp"

#include "api/archive_load.hpp"
#include "api/import.hpp"
#include "archive/archive.hpp"
#include "archive/archive_columns.hpp"
#include "core/strip_text.hpp"
#include "recording/record_container.hpp"
#include "recording/record_v3.hpp"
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

void LapBulkAside::take(json::array& laps) {
  held_.resize(laps.size());
  for (std::size_t i = 0; i < laps.size(); ++i) {
    json::object* lap = laps[i].if_object();
    if (!lap) continue;
    for (std::size_t k = 0; k < kMembers.size(); ++k) {
      json::value* member = lap->if_contains(kMembers[k]);
      if (!member || (k == 0 && !member->is_array())) continue;
      held_[i][k].emplace(std::move(*member));
      *member = json::array{static_cast<std::int64_t>(i), static_cast<std::int64_t>(k)};
    }
  }
}

void LapBulkAside::give(json::array& laps, bool copy) {
  for (json::value& lap_value : laps) {
    json::object* lap = lap_value.if_object();
    if (!lap) continue;
    for (std::size_t k = 0; k < kMembers.size(); ++k) {
      json::value* member = lap->if_contains(kMembers[k]);
      const json::array* stand_in = member ? member->if_array() : nullptr;
      if (!stand_in || stand_in->size() != 2 || !(*stand_in)[0].is_int64() ||
          (*stand_in)[1] != json::value(static_cast<std::int64_t>(k)))
        continue;
      const auto i = static_cast<std::size_t>((*stand_in)[0].get_int64());
      if (i >= held_.size() || !held_[i][k]) continue;
      if (copy)
        *member = *held_[i][k];
      else
        *member = std::move(*held_[i][k]);
    }
  }
}

void LapBulkAside::exchange(json::array& laps) {
  for (std::size_t i = 0; i < laps.size() && i < held_.size(); ++i) {
    json::object* lap = laps[i].if_object();
    if (!lap) continue;
    for (std::size_t k = 0; k < kMembers.size(); ++k)
      if (json::value* member = lap->if_contains(kMembers[k]); member && held_[i][k])
        std::swap(*member, *held_[i][k]);
  }
}

json::array laps_without_bulk(const json::value& laps) {
  json::array out;
  const json::array* list = laps.if_array();
  if (!list) return out;
  out.reserve(list->size());
  for (const json::value& lap : *list) {
    const json::object* o = lap.if_object();
    if (!o) {
      out.push_back(lap);
      continue;
    }
    json::object light;
    light.reserve(o->size());
    for (const auto& m : *o)
      if (m.key() != "trace_points" && m.key() != "channels" && m.key() != "metric_sources" &&
          m.key() != "full_telemetry")
        light.emplace(m.key(), m.value());
    out.emplace_back(std::move(light));
  }
  return out;
}

ApiResult session_run_from(const ArchiveServices& services, SessionHandOver& hand_over,
                           const std::string& session_id) {
  auto stored = archive::archive_load_laps(hand_over.snapshot, session_id);
  if (!stored) return std::unexpected(ApiError{500, stored.error()});
  ArchiveState one;
  one.data_folder = hand_over.data_folder;
  json::object row = hand_over.row;
  json::array laps = sessions::runs_sanitize_laps(std::move(*stored), true);
  LapBulkAside bulk;
  bulk.take(laps);
  row["laps"] = std::move(laps);
  one.session_index[session_id] = std::move(row);
  ApiResult run = services.run_get(one, session_id);
  if (json::value* answered = run ? json::get(*run, "laps") : nullptr;
      answered && answered->is_array())
    bulk.give(answered->as_array(), false);
  return run;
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
  // A lap stored as a local telemetry block is handed over as it is stored: its chunks are the
  // file's blocks already.
  const recording::StoredLapReader read_lap =
      [&](std::int64_t lap) -> std::expected<recording::StoredLapTelemetry, std::string> {
    auto payload = archive::archive_read_full_lap_payload(doc.snapshot, session_id, lap);
    if (!payload) return std::unexpected(payload.error());
    if (!*payload) return recording::StoredLapTelemetry{std::nullopt, nullptr};
    if (recording::telemetry_block_recognised(**payload))
      return recording::StoredLapTelemetry{std::move(*payload), nullptr};
    auto decoded = archive::archive_decode_lap_payload(**payload);
    if (!decoded) return std::unexpected(decoded.error());
    return recording::StoredLapTelemetry{std::nullopt, std::move(*decoded)};
  };
  if (auto written = recording::record_write_v3(file->fd(), json::value(std::move(doc.run)),
                                                read_lap);
      !written)
    return std::unexpected(ApiError{400, written.error()});
  if (::lseek(file->fd(), 0, SEEK_SET) != 0)
    return std::unexpected(ApiError{500, "export_read_failed"});
  return ExportFile{std::move(*file)};
}

} // namespace quill::api
