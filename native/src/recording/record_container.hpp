// Portable recording files (".quillstep"): a ZIP of "manifest.json" and content-addressed block
// objects under "objects/". This module opens a container by the one routine both versions share
// (size, ZIP structure, our own walk of the central directory, the per-entry rules, the manifest
// read and parsed), reads version 2 into a run (in memory or staged lap by lap into SQLite),
// builds version 2 (record_encode), answers the record operations and decodes single sync blocks.
// The version-3 writer, reader and inspection are in record_v3_container.cpp.
//
// Failures are the record codes: "import_too_large", "invalid_record",
// "unsupported_record_version", "record_limit_<name>:<actual>:<limit>", "import_save_failed",
// and the texts of the block codecs and of import normalisation, passed on unchanged.
#pragma once

#include "core/digest.hpp"
#include "core/json.hpp"
#include "recording/record_format.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

struct sqlite3;

namespace quill::recording {

inline constexpr std::string_view kRecordFormatName = "org.brackenwold.quillstep.recording";
inline constexpr std::uint64_t kRecordMaxContainerBytes = 536'870'912;
inline constexpr std::uint64_t kRecordMaxDeclaredBytes = 671'088'640;
inline constexpr std::uint64_t kRecordMaxManifestBytes = 134'217'728;
inline constexpr std::size_t kRecordMaxEntries = 4'097;
inline constexpr std::size_t kRecordMaxBlocks = 4'096;
inline constexpr std::uint64_t kRecordMaxExpanded = 1'073'741'824;
inline constexpr std::uint64_t kRecordMaxCells = 128'000'000;
inline constexpr std::size_t kRecordMaxLapRows = 216'000;
inline constexpr std::size_t kRecordMaxLaps = 1'000;
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kObjectPrefix = "objects/";

// A ZIP archive opened over bytes the caller keeps alive for as long as the archive is used.
// Callers on several threads take turns in the ZIP reader.
class RecordZip {
public:
  struct EntryInfo {
    std::uint64_t size = 0; // declared uncompressed size
    std::uint16_t method = 0;
    bool encrypted = false;
  };

  // Nothing when the ZIP reader refuses the bytes.
  static std::optional<RecordZip> open(ByteView bytes);
  RecordZip(RecordZip&&) noexcept;
  RecordZip& operator=(RecordZip&&) = delete;
  ~RecordZip();

  std::uint64_t entry_count() const;
  // Nothing when there is no entry of exactly that (raw) name.
  std::optional<std::uint64_t> locate(std::string_view name) const;
  // Nothing when the entry cannot be stat'ed or opened for reading.
  std::optional<EntryInfo> entry(std::uint64_t index) const;
  // The entry's inflated, CRC-checked bytes, at most `cap` of them (a longer entry stops at
  // `cap`); nothing on any read error.
  std::optional<Bytes> read(std::uint64_t index, std::size_t cap) const;

private:
  struct Handle;
  explicit RecordZip(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> handle_;
};

// A container that passed the shared opening: its archive, its entry names (from the central
// directory walk) and its parsed manifest (any version, not yet checked).
struct RecordContainer {
  RecordZip zip;
  std::set<std::string> names;
  json::value manifest;
};

// The opening both readers share, in this order: the size rule (the smaller of `limit` and
// 512 MiB: "import_too_large"), the ZIP structure, the walk of the central directory (UTF-8 names,
// none twice, 1 to 4,097 of them, as many as the ZIP reader lists), "manifest.json" present, every
// entry openable, unencrypted, Stored or Deflated, declared sizes summing to at most 640 MiB,
// the manifest (declared and read size at most 128 MiB, else "import_too_large") parsed strictly.
std::expected<RecordContainer, std::string> record_open_container(ByteView bytes,
                                                                  std::uint64_t limit);

// The bytes of one object entry of an opened container: present, declared at most 16 MiB, method
// Stored, read with a cap of 16 MiB + 1. Every fault is "invalid_record".
std::expected<Bytes, std::string> record_read_object(const RecordContainer& container,
                                                     std::string_view sha256);

// Whether the bytes are a version-3 container: a ZIP of at most 512 MiB with a readable
// "manifest.json" of at most 128 MiB whose strict parse has "version" the integer 3. Never fails;
// reads no object.
bool record_is_version3(ByteView bytes);

// ---- reading into a run ----

// Shared by the readers of both versions. "format", then "version" (an integer, never 3.0),
// then "required_features" (exactly these, in order): "unsupported_record_version".
std::expected<void, std::string>
record_check_version(const json::value& manifest, std::uint64_t version,
                     std::initializer_list<std::string_view> features);
// The manifest's top level after its version: exactly
// the five members, a "session" object without "laps", 1 to 1,000 lap entries.
std::expected<void, std::string> record_check_manifest_shape(const json::value& manifest);
// One lap normalised as a run of its own: the session's members, then "laps": [lap]; the
// normalised lap.
json::Result record_normalize_one_lap(const json::object& session, json::value lap);
struct ColumnTable;
// record_normalize_one_lap of the lap with `table` as its full telemetry, made without the table
// as JSON: the lap's own "full_telemetry" goes, the table is checked by column and the lap is
// normalised with "full_sample_count" its row count. Refuses exactly what that normalisation
// refuses; the lap comes back without "full_telemetry".
json::Result record_normalize_one_lap(const json::object& session, json::object lap,
                                      const ColumnTable& table);
// The "columns" array of a block header, or nullptr.
const json::array* record_header_columns(const json::object& header);
const json::array* record_header_columns(const json::object&&) = delete;
// 64 characters, each 0-9 or a-f.
bool record_is_sha256_hex(const json::value& v);

// Where the staged readers put each lap's full telemetry: the caller's connection, with the
// table full_laps(lap_number INTEGER PRIMARY KEY, payload BLOB NOT NULL) and an open
// transaction, and the digest of every lap under its lap number.
// A lap staged with its telemetry by column is not digested while staging: its row count is
// kept, and its digests are worked out (without the telemetry's text, or from the staged block)
// when a comparison needs them.
struct StagedLapShell {
  std::size_t rows = 0;
};
struct RecordStagingTarget {
  std::map<std::int64_t, core::Sha256> lap_digests;
  std::map<std::int64_t, StagedLapShell> lap_shells;
  sqlite3* connection = nullptr;
};

// The normalised run with every lap's full telemetry. Version 3 goes to record_read_v3.
json::Result record_read_bytes(ByteView bytes, std::uint64_t limit);
// As record_read_bytes, each lap's full telemetry moved into the staging target as a local
// telemetry block (version 3 goes to record_read_v3_staged).
json::Result record_read_file(ByteView bytes, std::uint64_t limit, RecordStagingTarget& staging);
// One normalised lap into the staging target: its digest (a lap number already there is
// "invalid_record"), then its full telemetry, when not null, encoded and inserted
// ("import_save_failed"); the lap leaves without "full_telemetry".
std::expected<void, std::string> record_stage_lap_telemetry(RecordStagingTarget& staging,
                                                            json::value& lap);
// One normalised lap (without "full_telemetry") and its full telemetry by column into the staging
// target: its row count (a lap number already there is "invalid_record"), then the table as a
// local telemetry block, laid around `chunks` when they are its version-3 chunks (else encoded),
// inserted ("import_save_failed").
std::expected<void, std::string> record_stage_lap_table(RecordStagingTarget& staging,
                                                        const json::value& lap,
                                                        const ColumnTable& table,
                                                        std::span<const Bytes> chunks);
// The two halves of record_stage_lap_table, for a reader that makes the blocks of several laps
// side by side and stages them in lap order: the block (pure, any thread), then the lap of `rows`
// rows staged with that block, or with its failure ("import_save_failed" once the number passed).
std::expected<Bytes, std::string> record_staged_block(const ColumnTable& table,
                                                     std::span<const Bytes> chunks);
std::expected<void, std::string>
record_stage_lap_block(RecordStagingTarget& staging, const json::value& lap, std::size_t rows,
                       const std::expected<Bytes, std::string>& block);

// ---- version 2 building and the record operations ----

struct RecordV2Build {
  json::object manifest;
  std::map<std::string, Bytes> objects; // name (64 hex digits) -> block object, in name order
};

// The version-2 manifest and block objects of a run; the caller's document is not changed.
std::expected<RecordV2Build, std::string> record_build_v2(const json::value& run);

// record_encode ({"session"} -> {"content": Base64 of the container}) and record_decode
// ({"content"} -> the run); any other "op" is "invalid_record".
json::Result record_op(const json::value& request);

// The operation "parse_run_import" over record_read_bytes.
json::Result import_parse_run(const json::value& request);

// A sync block object and its descriptor: the block's full telemetry (header members in key
// order, then "rows"), normalised, or null.
json::Result record_decode_sync_block(ByteView object, const json::value& descriptor);

// ---- version 3 (record_v3_container.cpp) ----

struct RecordTotals {
  std::uint64_t cells = 0;
  std::uint64_t expanded = 0;
  std::uint64_t blocks = 0;
};

// The check of one block reference against the container's totals (which grow before the
// limits are tested, and stay grown on failure).
std::expected<void, std::string> record_check_block_ref(const json::value& ref,
                                                        RecordTotals& totals);

class ZipWriter;

// One list of rows as version-3 blocks of at most 4,096 rows under `header`, each distinct block
// stored once (zstd level 9) into `zip`; the references in row order.
std::expected<json::array, std::string>
record_write_blocks_v3(ZipWriter& zip, std::set<std::string>& written, RecordTotals& totals,
                       const json::object& header, std::span<const json::value> rows);

// The archive's full telemetry of one lap of the session being exported: the FullTelemetry
// object, null when the lap has none, or the archive's error text.
using FullLapReader = std::function<json::Result(std::int64_t lap_number)>;

// A lap's full telemetry as the archive holds it: its stored local telemetry block, or else its
// JSON (null when the lap has none).
struct StoredLapTelemetry {
  std::optional<Bytes> block;
  json::value json;
};
using StoredLapReader =
    std::function<std::expected<StoredLapTelemetry, std::string>(std::int64_t lap_number)>;

// The export writer: the version-3 container of `session` (its "laps" the laps to export) into
// `fd` from its current position, which ends at the container's end. Failures of the ZIP writer
// or of the file are "export_write_failed".
std::expected<void, std::string> record_write_v3(int fd, const json::value& session,
                                                 const FullLapReader& read_full_lap);
// The same container from the stored laps: a stored block is checked by column and its chunks,
// already version-3 blocks of its rows, are written as they are; JSON telemetry is written as
// above. The session (given up by the caller) is taken apart lap by lap.
std::expected<void, std::string> record_write_v3(int fd, json::value&& session,
                                                 const StoredLapReader& read_lap);

// A version-3 container opened and checked whole, before any object is inflated.
struct RecordContainerV3 {
  RecordContainer container;
};
std::expected<RecordContainerV3, std::string> record_open_v3(ByteView bytes, std::uint64_t limit);
// One referenced object read, inflated, digest-checked and decoded.
std::expected<RecordBlockContent, std::string>
record_verify_blocks_v3(const RecordContainerV3& container, const json::value& ref);

json::Result record_read_v3(ByteView bytes, std::uint64_t limit);
json::Result record_read_v3_staged(ByteView bytes, std::uint64_t limit,
                                   RecordStagingTarget& staging);
// The run with each lap's trace points from its preview, reading no full-telemetry block.
json::Result record_read_v3_run(ByteView bytes);

} // namespace quill::recording
