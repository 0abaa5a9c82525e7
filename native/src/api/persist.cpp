/*
 * Saves the archive state to the database, either in one call or in steps that can run apart.
 * Engine changes are first folded into the pending sessions; a save then turns the session index
 * into a document, the document and the last write baseline into a write request, and records the
 * request in the state once it is written. The two persist functions do all of this on the state
 * they are given. The document maker and the encoder split it, so that only the first and last
 * steps need the state.
 */
#include "api/persist.hpp"

#include "api/answer_cache.hpp"
#include "archive/archive_write.hpp"
#include "archive/emergency_save.hpp"
#include "platform/random.hpp"
#include "service/projections.hpp"

#include <vector>

namespace quill::api {

namespace {

// Returns a reference into the baseline that `cache` owns, so the caller must keep that pointer
// alive and unreplaced while using it. Before a first write there is no baseline, and the static
// empty one stands in.
const archive::ArchiveWriteBaseline&
baseline_or_empty(const std::shared_ptr<const archive::ArchiveWriteBaseline>& cache) {
  static const archive::ArchiveWriteBaseline kEmpty;
  return cache ? *cache : kEmpty;
}

std::expected<archive::ArchiveWriteRequest, std::string>
build_request(const json::value& document,
              const std::shared_ptr<const archive::ArchiveWriteBaseline>& cache) {
  return archive::archive_build_write_request(document, baseline_or_empty(cache), true);
}

// Needs only the folder and the request, not the state, so an encoded save can call it with its
// own busy timeout.
std::expected<void, std::string> write_file(const std::filesystem::path& data_folder,
                                            const archive::ArchiveWriteRequest& request,
                                            int busy_timeout_ms = archive::kBusyTimeoutMs) {
  auto written = archive::archive_write_session(data_folder / "player_runs.sqlite3", request,
                                                std::nullopt, busy_timeout_ms);
  if (!written) return std::unexpected(written.error());
  return {};
}

// The track preview of every row of a save document that carries its laps (the sessions whose
// laps the write stores), by session id: the outline the archive keeps for that session.
using StoredPreviews = std::vector<std::pair<std::string, json::value>>;
StoredPreviews stored_previews(const json::value& document) {
  StoredPreviews out;
  const json::array* rows = json::get_array(document, "rows");
  if (!rows) return out;
  for (const json::value& row : *rows) {
    const auto id = json::get_string(row, "session_id");
    const json::value* preview = json::get(row, "track_preview");
    // A row without laps is skipped even if it has a preview, since this write does not store its
    // laps.
    if (id && preview && json::get_array(row, "laps")) out.emplace_back(*id, *preview);
  }
  return out;
}

// After a successful write: the state's write cache and stored sessions are what the archive
// now holds, and so are the previews of the sessions written, which the rows in memory are given
// (the progression's records show them without waiting for the next start to read them back).
void record_written(service::ArchiveState& state, archive::ArchiveWriteRequest& request,
                    const StoredPreviews& previews) {
  // The baseline is moved out of the request, so a request can be recorded only once, and only
  // after its write succeeded.
  state.write_baseline =
      std::make_shared<const archive::ArchiveWriteBaseline>(std::move(request.baseline));
  state.stored_sessions = request.session_ids;
  for (const auto& [id, preview] : previews)
    if (json::value* row = state.session_index.if_contains(id); row && row->is_object())
      row->as_object()["track_preview"] = preview;
}

// Writes `request` into the state's archive, after any write the worker's encoder thread has
// under way, and records it.
std::expected<void, std::string> write_request(service::ArchiveState& state,
                                               archive::ArchiveWriteRequest& request,
                                               const StoredPreviews& previews) {
  {
    // The file lock covers the write alone. A failed write returns before anything is recorded, so
    // the baseline and stored sessions still describe the previous write.
    const auto file_lock = service::archive_file_lock_of(state);
    std::lock_guard writing(*file_lock);
    if (auto written = write_file(state.data_folder, request); !written) return written;
  }
  record_written(state, request, previews);
  return {};
}

} // namespace

// Moves what the engine has gathered since the last call into the archive state and sends its
// queued events. The revision rises by one per call with changes, however many sessions are dirty.
void live_session_fold_into_totals(service::TelemetryRuntimeState& runtime,
                                   service::ArchiveState& state,
                                   const service::LiveEventSender& events) {
  engine::EngineState& engine = runtime.engine;
  for (const std::string& id : engine.dirty)
    service::next_count_for_key(state, id);
  if (!engine.dirty.empty() || engine.changed) ++state.archive_revision;
  state.pending_sessions.merge(engine.dirty);
  // The merge leaves ids that were already pending behind: with a pending and a, b dirty, a stays
  // in the dirty set. Without the clear it would be counted again on the next call.
  engine.dirty.clear();
  // Combined with the old value, so a call without engine changes does not lose a mark still
  // waiting for a save.
  state.live_session_dirty = state.live_session_dirty || engine.changed;
  engine.changed = false;
  json::array queued = std::move(engine.events);
  engine.events = json::array();
  events.send_all(std::move(queued));
}

// Builds the whole save document from the session index; the state is only read. `staged_full`
// names the staged telemetry by path and session id, or is null when nothing is staged.
std::expected<json::value, std::string>
live_session_archive_document(const service::ArchiveState& state,
                              const std::optional<StagedTelemetry>& staged) {
  const auto pending = [&](std::string_view id) {
    return state.pending_sessions.contains(std::string(id));
  };
  const auto stored = [&](std::string_view id) {
    return state.stored_sessions.contains(std::string(id));
  };
  json::object document;
  document["rows"] = service::archive_save_rows(state.session_index, pending, stored);
  if (staged) {
    json::object full;
    full["path"] = staged->path;
    full["session_id"] = staged->session_id;
    document["staged_full"] = std::move(full);
  } else {
    document["staged_full"] = nullptr;
  }
  return json::value(std::move(document));
}

// Gathers the rows now and leaves building the JSON to the returned maker. The two predicates
// refer to the state and are used only during this call; the maker holds nothing but the rows, so
// it can run after the state has moved on.
std::expected<service::SaveDocumentMaker, std::string>
live_session_document_maker(service::ArchiveState& state) {
  const auto pending = [&](std::string_view id) {
    return state.pending_sessions.contains(std::string(id));
  };
  const auto stored = [&](std::string_view id) {
    return state.stored_sessions.contains(std::string(id));
  };
  // The parts go with the maker, so what they alone still hold is let go where it dies (the
  // encoder thread), not here under the archive mutex.
  SaveRows rows = archive_save_rows_kept(state, pending, stored);
  return [rows = std::make_shared<const SaveRows>(std::move(rows))] {
    json::array out;
    out.reserve(rows->rows.size());
    for (const SaveRow& row : rows->rows)
      out.push_back(save_row_value(row));
    json::object document;
    document["rows"] = std::move(out);
    document["staged_full"] = nullptr;
    return json::value(std::move(document));
  };
}

// Saves all pending sessions at once. Everything that can fail comes before the state is changed,
// so after an error the sessions are still pending and their telemetry is still in memory for
// another try.
std::expected<void, std::string>
service_persist_live_session(service::ArchiveState& state,
                             const std::optional<StagedTelemetry>& staged) {
  auto document = live_session_archive_document(state, staged);
  if (!document) return std::unexpected(document.error());
  auto request = build_request(*document, state.write_baseline);
  if (!request) return std::unexpected(request.error());
  // Drawn before the write: if it failed afterwards, the archive would hold new content while the
  // state kept its old generation id.
  auto generation = platform::random_uuid_v4();
  if (!generation) return std::unexpected(generation.error());
  if (auto written = write_request(state, *request, stored_previews(*document)); !written)
    return written;
  ++state.archive_revision;
  state.generation_id = std::move(*generation);
  // Must run before the pending set is cleared below, as it counts exactly the sessions just
  // saved.
  for (const std::string& id : state.pending_sessions)
    service::next_count_for_key(state, id);
  // Full telemetry is dropped from every session, not just the pending ones, and only now that the
  // write has succeeded.
  for (auto& entry : state.session_index)
    service::drop_lap_full_telemetry(entry.value());
  state.pending_sessions.clear();
  state.live_session_dirty = false;
  return {};
}

// Saves one edited session at once and leaves the other pending sessions to the worker. With a and
// b pending, only a stored, and c edited, the document holds a and c; a's row is then taken out of
// the request, and b is left out altogether.
std::expected<void, std::string> service_persist_edit(service::ArchiveState& state,
                                                      std::string_view edited) {
  const std::string edited_id(edited);
  const bool edited_pending = state.pending_sessions.contains(edited_id);
  const auto left_to_worker = [&](std::string_view id) {
    return id != edited && state.pending_sessions.contains(std::string(id));
  };
  // The edited session counts as pending only if it already was; the others never do here,
  // whatever the state says.
  const auto pending = [&](std::string_view id) { return edited_pending && id == edited; };
  const auto stored = [&](std::string_view id) {
    return state.stored_sessions.contains(std::string(id));
  };
  // A session left to the worker that the archive does not hold yet stays out: leaving it out
  // deletes nothing.
  std::vector<service::SessionRef> refs;
  refs.reserve(state.session_index.size());
  for (const auto& m : state.session_index)
    if (!left_to_worker(m.key()) || stored(m.key())) refs.emplace_back(m.key(), &m.value());
  json::object document;
  document["rows"] = service::archive_save_rows(refs, pending, stored);
  document["staged_full"] = nullptr;
  const json::value document_value(std::move(document));
  auto request = build_request(document_value, state.write_baseline);
  if (!request) return std::unexpected(request.error());
  // A stored session left to the worker keeps its stored row (and, without laps in the document,
  // its stored laps), and the baseline goes on describing that row.
  const archive::ArchiveWriteBaseline& before = baseline_or_empty(state.write_baseline);
  for (archive::SessionWrite& write : request->sessions) {
    if (!left_to_worker(write.session_id)) continue;
    write.row.reset();
    // The request's baseline was built from the rows in memory, but this row is not written. Its
    // old fingerprint is put back, or removed if there was none; otherwise the baseline would
    // describe a row the archive does not hold.
    auto& prints = request->baseline.session_fingerprints;
    if (auto it = before.session_fingerprints.find(write.session_id);
        it != before.session_fingerprints.end())
      prints[write.session_id] = it->second;
    else
      prints.erase(write.session_id);
  }
  auto generation = platform::random_uuid_v4();
  if (!generation) return std::unexpected(generation.error());
  if (auto written = write_request(state, *request, stored_previews(document_value)); !written)
    return written;
  ++state.archive_revision;
  state.generation_id = std::move(*generation);
  // Only the edited session is settled. The others stay pending and keep their full telemetry,
  // which the worker's save still needs.
  if (edited_pending) {
    service::next_count_for_key(state, edited);
    if (json::value* row = state.session_index.if_contains(edited))
      service::drop_lap_full_telemetry(*row);
    state.pending_sessions.erase(edited_id);
  }
  // The mark stays while another session is pending, so the worker's save remains due.
  if (state.pending_sessions.empty()) state.live_session_dirty = false;
  return {};
}

// Hands the full document to the recovery store instead of the archive. Nothing is marked as
// saved, so the pending sessions stay pending.
std::expected<void, std::string> service_stage_update_recovery(service::ArchiveState& state) {
  auto document = live_session_archive_document(state);
  if (!document) return std::unexpected(document.error());
  return archive::recovery_stage_update(state.data_folder, *document);
}

// Encodes a document into a write step and a record step. The baseline is passed by value, so it
// stays alive here even if the state takes a new one meanwhile.
std::expected<service::EncodedSave, std::string>
live_session_encode(const json::value& document,
                    std::shared_ptr<const archive::ArchiveWriteBaseline> cache) {
  auto request = build_request(document, cache);
  if (!request) return std::unexpected(request.error());
  // Both steps share one request, so the record step files the baseline of exactly what was
  // written.
  auto shared = std::make_shared<archive::ArchiveWriteRequest>(std::move(*request));
  service::EncodedSave save;
  save.write = [shared](const std::filesystem::path& data_folder) {
    return write_file(data_folder, *shared, service::kHandOffBusyTimeoutMs);
  };
  // The previews are taken out now, so the document need not outlive this call. The step updates
  // the baseline, stored sessions and previews, but leaves the pending sessions, revision and
  // generation id alone.
  save.record = [shared, previews = stored_previews(document)](service::ArchiveState& state) {
    record_written(state, *shared, previews);
  };
  return save;
}

} // namespace quill::api
