#include "api/export.hpp"

#include "api/answer_cache.hpp"
#include "api/archive_load.hpp"
#include "api/import.hpp"
#include "archive/archive.hpp"
#include "archive/archive_columns.hpp"
#include "archive/archive_write.hpp"
#include "core/digest.hpp"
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

namespace {

// run_get's answer for the handed-over row with `stored`, the session's laps as the archive holds
// them (without full telemetry).
ApiResult run_from_laps(const ArchiveServices& services, const SessionHandOver& hand_over,
                        const std::string& session_id, json::value stored) {
  ArchiveState one;
  one.data_folder = hand_over.data_folder;
  json::object row = hand_over.row;
  json::array laps = sessions::runs_sanitize_laps(std::move(stored), true);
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

// The laps of a session with unsaved laps, from the parts the save hand-off shares: each as the
// archive holds it once saved (its members but the full telemetry, in order), and that telemetry
// set aside in `held`. A lap whose record reads as the last write stored it (`baseline`) has its
// telemetry in the file already: a lap's samples do not change once it is filed.
json::array laps_of_parts(const SaveRow& row, const std::string& session_id,
                          const archive::ArchiveWriteBaseline* baseline,
                          std::map<std::int64_t, ExportDocument::HeldFull>& held) {
  json::array laps;
  laps.reserve(row.laps->size());
  for (const SaveLap& part : *row.laps) {
    json::value lap = save_lap_value(part, "full_telemetry");
    std::shared_ptr<const json::value> full;
    for (const auto& [key, value] : part.members)
      if (key == "full_telemetry") full = value;
    const std::optional<std::int64_t> number = json::get_int(lap, "lap_number");
    if (full && !full->is_null() && number) {
      bool in_file = false;
      if (baseline) {
        const auto known = baseline->lap_fingerprints.find({session_id, *number});
        in_file = known != baseline->lap_fingerprints.end() &&
                  known->second == core::sha256_digest(json::write_compact(lap));
      }
      held[*number] = ExportDocument::HeldFull{std::move(full), in_file};
    }
    laps.emplace_back(std::move(lap));
  }
  return laps;
}

} // namespace

ApiResult session_run_from(const ArchiveServices& services, SessionHandOver& hand_over,
                           const std::string& session_id) {
  auto stored = archive::archive_load_laps(hand_over.snapshot, session_id);
  if (!stored) return std::unexpected(ApiError{500, stored.error()});
  return run_from_laps(services, hand_over, session_id, std::move(*stored));
}

std::expected<ExportDocument, ApiError>
session_export_document(const ServiceState& state, const ArchiveServices& services,
                        const std::string& session_id, std::optional<std::int64_t> lap_number) {
  // Under the archive lock only what is quick: the session's row without its laps, the author,
  // and a read transaction over the archive, which from then on shows the archive as it is now.
  // The laps are read from that transaction afterwards, so the telemetry worker (which takes
  // the lock for every sample) does not wait for them. A session with unsaved laps is not written
  // here: its laps are taken as the worker's save hand-off takes them (shared, copying only what
  // changed since the last hand-off) and read, with the file's stored blocks, after the lock.
  json::value author;
  std::optional<SessionHandOver> hand_over;
  std::optional<SaveRows> unsaved;
  std::shared_ptr<const archive::ArchiveWriteBaseline> baseline;
  {
    auto archive = state.archive->lock();
    if (archive.poisoned()) return std::unexpected(kStateUnavailable);
    const json::value* stored = archive->session_index.if_contains(session_id);
    if (!stored) return std::unexpected(ApiError{404, "session_not_found"});
    auto resolved = export_catalog_author(services, *archive, session_id, *stored);
    if (!resolved) return std::unexpected(resolved.error());
    author = std::move(*resolved);
    auto handed = session_hand_over(*archive, session_id);
    if (!handed) return std::unexpected(handed.error());
    hand_over.emplace(std::move(*handed));
    if (archive->pending_sessions.contains(session_id)) {
      const ArchiveState& held = *archive;
      unsaved = archive_save_rows_kept(
          *archive, [&](std::string_view id) { return held.pending_sessions.contains(std::string(id)); },
          [&](std::string_view id) { return held.stored_sessions.contains(std::string(id)); });
      baseline = archive->write_baseline;
    }
  }
  const SaveRow* unsaved_row = nullptr;
  if (unsaved)
    for (const SaveRow& row : unsaved->rows)
      if (row.laps && json::get_string(*row.row, "session_id") == session_id) unsaved_row = &row;
  std::map<std::int64_t, ExportDocument::HeldFull> held_full;
  ApiResult run = json::value(nullptr);
  if (unsaved_row) {
    // The row as a save leaves it in the state: with the outline the save stores.
    if (const json::value* preview = json::get(*unsaved_row->row, "track_preview"))
      hand_over->row["track_preview"] = *preview;
    run = run_from_laps(
        services, *hand_over, session_id,
        json::value(laps_of_parts(*unsaved_row, session_id, baseline.get(), held_full)));
  } else {
    run = session_run_from(services, *hand_over, session_id);
  }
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
                        std::move(hand_over->data_folder), std::move(held_full)};
}

std::expected<ExportFile, ApiError> record_export_temp_file(const std::string& session_id,
                                                            ExportDocument document) {
  // The snapshot closes when the document leaves this function, whatever the outcome.
  ExportDocument doc = std::move(document);
  auto file = core::TempFile::create(doc.data_folder, 0600, nullptr, kExportTempPrefix);
  if (!file) return std::unexpected(ApiError{500, "export_write_failed"});
  // A lap stored as a local telemetry block is handed over as it is stored: its chunks are the
  // file's blocks already.
  // A lap whose telemetry the state still holds unsaved is written from that.
  const recording::StoredLapReader read_lap =
      [&](std::int64_t lap) -> std::expected<recording::StoredLapTelemetry, std::string> {
    const auto held = doc.held_full.find(lap);
    const auto from_state = [&] {
      return recording::StoredLapTelemetry{std::nullopt, *held->second.full};
    };
    if (held != doc.held_full.end() && !held->second.in_file) return from_state();
    auto payload = archive::archive_read_full_lap_payload(doc.snapshot, session_id, lap);
    if (!payload) return std::unexpected(payload.error());
    if (!*payload && held != doc.held_full.end()) return from_state();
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
