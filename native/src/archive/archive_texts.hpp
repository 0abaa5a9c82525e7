// Every text the run archive answers with, in one place: callers and the service compare some of
// them, and the front end shows them. Texts that end in a space are followed by a name or number.
#pragma once

namespace quill::archive::texts {

// Opening and schema.
inline constexpr const char* kArchiveMissing = "Archive does not exist";
inline constexpr const char* kLegacyJsonFound =
    "Legacy JSON archive found; use recovery before creating SQLite";
inline constexpr const char* kArchiveAppeared =
    "Archive appeared during initialization; retry after validation";
// Goes before the schema number and the tail after it: with 7 the whole reads "Unsupported archive
// schema 7; expected 8 or 9." and then the advice.
inline constexpr const char* kUnsupportedSchema = "Unsupported archive schema ";
inline constexpr const char* kUnsupportedSchemaTail =
    "; expected 8 or 9. Use recovery; original archive was not migrated.";
// The table name stands between this and its tail, which therefore begins with a semicolon and no
// space.
inline constexpr const char* kIncompleteTable = "Incomplete archive table ";
inline constexpr const char* kIncompleteTableTail = "; original data was not replaced";
inline constexpr const char* kStructuredScalar = "Scalar column contains structured data";
inline constexpr const char* kMissingString = "Missing string ";

// Stored payloads.
inline constexpr const char* kCorruptDeflate = "corrupt deflate stream";

// Compact session write.
inline constexpr const char* kCompactNeeds9 = "Compact writes require schema 9";
inline constexpr const char* kInvalidStagedPath = "Invalid staged path";
inline constexpr const char* kStagedNeeds9 = "Compact staged telemetry requires schema 9";

// Write requests.
inline constexpr const char* kMissingRows = "Missing rows array";
// One text covers two cases, so a caller cannot tell an empty ID from a repeated one.
inline constexpr const char* kDuplicateSession = "Empty or duplicate session ID";
inline constexpr const char* kInvalidLaps = "Invalid laps field";
inline constexpr const char* kInvalidLapNumber = "Invalid lap number";
inline constexpr const char* kInvalidLapTime = "Invalid lap time";
inline constexpr const char* kDuplicateLap = "Duplicate lap number";
inline constexpr const char* kStagedSessionMissing = "Staged session missing";

// Archive operations.
inline constexpr const char* kUnknownOperation = "Unknown operation";
// archive_op answers this for a read when the SQLite archive is missing but a legacy JSON one is
// there, in place of an empty result.
inline constexpr const char* kLegacyJsonNeedsRecovery = "Legacy JSON archive requires recovery";
inline constexpr const char* kMissingLapNumber = "Missing lap number";
// load_sessions appends the name of the scalar column that held a blob.
inline constexpr const char* kInvalidColumn = "Invalid column ";
inline constexpr const char* kInvalidSessionId = "Invalid session ID";
// check_archive answers this unless the check gives exactly one row reading "ok".
inline constexpr const char* kIntegrityFailed = "Archive integrity check failed";
inline constexpr const char* kForeignKeyFailed = "Archive foreign key check failed";

// Schema upgrade.
inline constexpr const char* kArchiveDirMissing = "Archive directory missing";
// Concerns the fresh copy, not the archive: it is answered before the backup gets its final name.
inline constexpr const char* kBackupIntegrityFailed = "Archive backup integrity check failed";
// Answered when a lap record and its full_laps row hold different telemetry; the upgrade is then
// rolled back.
inline constexpr const char* kConflictingLegacyLaps =
    "Conflicting legacy lap recordings; original archive retained";
// Also answered for a foreign key violation, as the upgrade judges both checks together.
inline constexpr const char* kLegacyIntegrityFailed =
    "Legacy archive integrity check failed; original archive retained";
// Ends in a colon and a space because the error of the failed rename follows.
inline constexpr const char* kPersistFailed = "failed to persist temporary file: ";

// Compaction copy.
inline constexpr const char* kDestinationExists = "Destination exists; choose a new archive path";
inline constexpr const char* kDestinationDirMissing = "Destination directory missing";
// The first of three pieces around two values, which join to a form like "Round-trip mismatch at
// A, lap 12; source unchanged".
inline constexpr const char* kRoundTripMismatch = "Round-trip mismatch at ";
inline constexpr const char* kRoundTripLap = ", lap ";
inline constexpr const char* kRoundTripTail = "; source unchanged";
inline constexpr const char* kBenchmarkMismatch = "Benchmark round-trip mismatch";
inline constexpr const char* kCompactIntegrityFailed = "Compacted archive integrity check failed";
inline constexpr const char* kCompactForeignKeyFailed =
    "Compacted archive foreign-key check failed";
inline constexpr const char* kCompactWalFailed = "Could not enable WAL on compacted archive";

} // namespace quill::archive::texts
