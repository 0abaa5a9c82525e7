// Compact session writes: a save document (the session rows the archive is to hold afterwards)
// becomes an ArchiveWriteRequest against the caller's baseline of fingerprints, and
// archive_write_session applies it in one immediate transaction, deleting what the document no
// longer lists. The build touches no database, so it may run on a thread of its own.
#pragma once

#include "archive/archive.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/parallel.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quill::archive {

// The fingerprints of every session row and lap record that the last successful write stored.
struct ArchiveWriteBaseline {
  std::map<std::string, core::Sha256> session_fingerprints;
  std::map<std::pair<std::string, std::int64_t>, core::Sha256> lap_fingerprints;
};

struct LapWrite {
  // session_id, lap_number, lap_time_s, is_partial, is_reference, payload; absent when unchanged.
  std::optional<std::array<ColumnValue, 6>> lap_row;
  std::optional<Bytes> full_payload;
  std::int64_t lap_number = 0;
};

struct SessionWrite {
  std::string session_id;
  // The 25 column values; absent when the session row is unchanged.
  std::optional<std::array<ColumnValue, 25>> row;
  std::vector<LapWrite> laps;
  // The row's lap numbers, present exactly when the row has a "laps" array.
  std::optional<std::set<std::int64_t>> kept_laps;
};

struct StagedFull {
  std::string path;
  std::string session_id;
};

struct ArchiveWriteRequest {
  std::vector<SessionWrite> sessions;
  std::optional<StagedFull> staged;
  std::set<std::string> session_ids;
  ArchiveWriteBaseline baseline; // for the caller's next build, once this write succeeded
  bool compact = false;          // full laps as local telemetry blocks; needs schema 9
  // The sessions the request does not list stay as they are (a write that adds one session
  // beside the others, ordered with them by the file's own write lock alone).
  bool keep_unlisted = false;
  // Sessions taken out of the archive with their laps and full laps, whatever else the request
  // keeps: how a write that lists only what it changes deletes a session.
  std::set<std::string> removed_sessions;
};

// Validates the document and turns it into a request; rows and laps whose fingerprints equal the
// baseline's are left out. The caller's baseline is not changed. A row's laps are encoded on up
// to `threads` threads (the caller's among them, fewer while other large reads hold the
// process's helpers); the request is the same whatever their number.
std::expected<ArchiveWriteRequest, std::string>
archive_build_write_request(const json::value& document, const ArchiveWriteBaseline& baseline,
                            bool compact, std::size_t threads = core::parallel_threads());

// Applies `request` to the archive at `path` (created when missing) in one transaction; with a
// recovery ID nothing is deleted and an ID already applied writes nothing. Returns the number of
// rows changed. On failure the archive keeps its previous content. `busy_timeout_ms` bounds the
// wait for another connection's write lock; a caller that must not stall for the archive's usual
// wait passes less and retries later.
std::expected<std::int64_t, std::string>
archive_write_session(const std::filesystem::path& path, const ArchiveWriteRequest& request,
                      const std::optional<std::string>& recovery_id = std::nullopt,
                      int busy_timeout_ms = kBusyTimeoutMs);

} // namespace quill::archive
