// How changes of the live session travel into the run archive: the engine marks sessions; the
// fold moves the marks into the archive state (dirty sessions, revisions, the dirty flag) and the
// engine's queued events onto the live stream; the save document lists the sessions the archive
// is to hold; the persist writes it and clears the marks. Every routine runs with the archive
// lock held by the caller (the fold also with the telemetry runtime lock, taken first).
//
// The archive write deletes every session its document leaves out, so the document keeps every
// session the archive already holds, with or without driving; only sessions never stored and
// without driving stay out.
#pragma once

#include "service/live_stream.hpp"
#include "service/state.hpp"
#include "service/worker.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::archive {
struct ArchiveWriteRequest;
} // namespace quill::archive

namespace quill::api {

// A telemetry file staged by an import: the file and the session whose full laps it holds.
struct StagedTelemetry {
  std::string path;
  std::string session_id;
};

// Bumps the revisions of the engine's changed sessions (and the archive revision once), moves
// them into the dirty set, carries the changed flag into the dirty flag and sends the queued
// events on `events` (dropped without subscribers).
void live_session_fold_into_totals(service::TelemetryRuntimeState& runtime,
                                   service::ArchiveState& state,
                                   const service::LiveEventSender& events);

// {"rows", "staged_full"}: a row per session with driving or already stored, in index order;
// only dirty sessions carry their laps.
std::expected<json::value, std::string>
live_session_archive_document(const service::ArchiveState& state,
                              const std::optional<StagedTelemetry>& staged = std::nullopt);

// The same document (without a staged file) for the worker's hand-off: its rows are taken now,
// unchanged ones as kept from the last hand-off (archive_save_rows_kept), and the document is
// made from them when the maker is called, on the encoder thread.
std::expected<service::SaveDocumentMaker, std::string>
live_session_document_maker(service::ArchiveState& state);

// Writes the save document into the state's archive and brings the state up to date (write
// cache, revision counter, generation id, revisions of the dirty sessions, full telemetry dropped
// from memory, dirty marks cleared). A failure changes nothing and gives the failing step's text.
std::expected<void, std::string>
service_persist_live_session(service::ArchiveState& state,
                             const std::optional<StagedTelemetry>& staged = std::nullopt);

// What an edit of the session `edited` changed, written at once: every row as the full save
// writes it, the edited session's laps when it is pending, and nothing of the other pending
// sessions, whose unsaved laps (the live session's, with their full telemetry) the worker's next
// hand-off writes off the archive mutex: a stored one keeps its stored row and laps, one never
// stored stays out. Brings the state up to date for what was written; the other sessions stay
// pending. A failure changes nothing and gives the failing step's text.
std::expected<void, std::string> service_persist_edit(service::ArchiveState& state,
                                                      std::string_view edited);

// Builds the save document and stages it as the data folder's update recovery.
std::expected<void, std::string> service_stage_update_recovery(service::ArchiveState& state);

// The encoder's work: the document as an archive write with full telemetry as local telemetry
// blocks, against `cache` (null: nothing written yet). Touches no shared state. Its write waits
// only briefly for another connection's lock (the worker's own write, retried a second later).
std::expected<service::EncodedSave, std::string>
live_session_encode(const json::value& document,
                    std::shared_ptr<const archive::ArchiveWriteBaseline> cache);

} // namespace quill::api
