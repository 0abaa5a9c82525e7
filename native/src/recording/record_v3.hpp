// Version-3 column blocks: each column written in whichever candidate encoding is smallest once
// compressed with zstd at level 3 (plain planes, first and second differences, base plus narrow
// width, binary32 narrowing, or prediction from related channels through a fixed table), with a
// SHA-256 digest over the logical content. Also the lap preview decoder and the local telemetry
// block ("QSLS") in which the run archive stores a lap's full telemetry as version-3 chunks.
//
// All functions are pure and may run on any thread.
#pragma once

#include "core/digest.hpp"
#include "recording/record_format.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quill::recording {

// The presence-mask column of a preview table, after the preview keys.
inline constexpr std::string_view kPreviewMaskColumn = "$keys";
inline constexpr std::size_t kPreviewMaxKeys = 64;

// The column tags that version 3 adds to those of version 2.
inline constexpr std::uint8_t kColumnPlanes = 10;
inline constexpr std::uint8_t kColumnDelta = 11;
inline constexpr std::uint8_t kColumnDelta2 = 12;
inline constexpr std::uint8_t kColumnBaseNarrow = 13;
inline constexpr std::uint8_t kColumnFloat32 = 14;
inline constexpr std::uint8_t kColumnRelation = 32;

// A relation of the table of derived channels, bound to the positions of its sources.
struct ColumnRelation {
  std::uint8_t code = 0;
  std::array<std::size_t, 4> sources{};
  std::size_t source_count = 0;
};

// The relation `code` (1 to 25) for the column at `position`: "invalid_record" when the code is
// unknown, the column is not its target or a source name is not among the columns.
std::expected<ColumnRelation, std::string>
record_column_relation(std::uint8_t code, std::span<const std::string_view> names,
                       std::size_t position);
// The table's prediction for `row` from the source columns' cells (non-numbers count as 0); a
// prediction that is not finite is 0.
double record_relation_predict(const ColumnRelation& relation, std::span<const ColumnCells> columns,
                               std::size_t row);

// SHA-256 over the header's value encoding, the row count (u32) and every row's encoding.
std::expected<core::Sha256, std::string> record_block_digest(const json::object& header,
                                                             std::span<const json::value> rows);
// The column bytes' size as one zstd frame at level 3.
std::expected<std::size_t, std::string> record_column_size(ByteView column);

// The version-3 block of the rows (`row_count` of them, 1 to 4,096) under `header`, whose
// "columns" must be 1 to 256 distinct strings and which must not have "rows". A row that is not
// an array of the column count, a cell that is not a table cell or another row count is
// "invalid_record"; a block past 16,777,216 bytes is "import_too_large".
std::expected<Bytes, std::string> record_encode_block_v3(const json::object& header,
                                                         std::span<const json::value> rows,
                                                         std::size_t row_count);
std::expected<RecordBlockContent, std::string> record_decode_block_v3(ByteView block);

// What the encoder spent on measuring candidates with zstd, for the benchmark.
struct RecordEncodeStats {
  std::size_t zstd_calls = 0;
  double zstd_seconds = 0.0;
};
// record_encode_block_v3, adding its zstd calls and their time to `stats` (may be null).
std::expected<Bytes, std::string> record_encode_block_v3_measured(const json::object& header,
                                                                  std::span<const json::value> rows,
                                                                  std::size_t row_count,
                                                                  RecordEncodeStats* stats);

// The trace points of one decoded preview block, in row order.
std::expected<json::array, std::string> record_decode_preview(const RecordBlockContent& content);

// ---- local telemetry block ----

inline constexpr std::string_view kTelemetryBlockError =
    "Invalid local telemetry block; archive was not replaced";
inline constexpr std::size_t kTelemetryBlockMaxBytes = 536870912;

// Whether a stored payload is a local telemetry block: "QSLS" and the version 1.
bool telemetry_block_recognised(ByteView payload);
// A lap's full telemetry ({"columns", "rows", further header members}) as a local telemetry
// block. Faults of its own are kTelemetryBlockError; the column codec's texts pass through.
std::expected<Bytes, std::string> telemetry_block_encode(const json::value& telemetry);
// The full telemetry back: the stored header members in their order, then "rows".
std::expected<json::object, std::string> telemetry_block_decode(ByteView payload);

} // namespace quill::recording
