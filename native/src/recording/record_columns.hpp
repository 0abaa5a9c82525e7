// Telemetry held by column for the bulk record paths: each cell's value tag and payload word
// in typed columns instead of a JSON document per row, converted to and from JSON only at the
// edges. The typed encoders write exactly what their JSON counterparts write for the same cells,
// and the typed decoders refuse exactly what theirs refuse.
#pragma once

#include "recording/record_container.hpp"
#include "recording/record_format.hpp"
#include "recording/record_v3.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quill::recording {

// The tag byte that begins each value encoding.
inline constexpr std::uint8_t kTagNull = 0;
inline constexpr std::uint8_t kTagFalse = 1;
inline constexpr std::uint8_t kTagTrue = 2;
inline constexpr std::uint8_t kTagUnsigned = 3;
inline constexpr std::uint8_t kTagSigned = 4;
inline constexpr std::uint8_t kTagDouble = 5;
inline constexpr std::uint8_t kTagString = 6;
inline constexpr std::uint8_t kTagArray = 7;
inline constexpr std::uint8_t kTagObject = 8;

// One column of table cells held by type: each cell's value tag (null, false, true, unsigned,
// signed, double or text) and its word (the number's bits as record_cell_word gives them, for a
// text its place in `texts`, else 0). Bulk paths keep telemetry in this form and meet JSON only
// at their edges; the cells encode exactly as the JSON cells they stand for.
struct CellColumn {
  std::vector<std::uint8_t> tags;
  std::vector<std::uint64_t> words;
  std::vector<std::string> texts;

  std::size_t size() const { return tags.size(); }
  void reserve(std::size_t n) {
    tags.reserve(n);
    words.reserve(n);
  }
  // Appends a table cell (record_is_cell); false for any other value, which is not appended.
  bool push_cell(const json::value& cell);
  // Appends the cell record_decode_cell reads, read without a JSON value; false (nothing
  // appended) where that decoder fails.
  bool decode_cell(RecordReader& reader);
  json::value cell(std::size_t r) const;
  // The cell as a number when it is one (the value json::as_number gives its JSON cell).
  std::optional<double> number(std::size_t r) const;
};

// A table held by column: its header (without "rows"), its row count and one column per entry of
// the header's "columns".
struct ColumnTable {
  json::object header;
  std::size_t rows = 0;
  std::vector<CellColumn> columns;
};

// The columns of JSON rows, each row an array of `width` table cells; "invalid_record" otherwise.
std::expected<std::vector<CellColumn>, std::string>
record_columns_of_rows(std::span<const json::value> rows, std::size_t width);
// A FullTelemetry object ({"columns", "rows", further header members}) by column;
// "invalid_record" when it is no object with "columns" and "rows" arrays of such rows.
std::expected<ColumnTable, std::string> record_column_table(const json::value& telemetry);
// Appends the rows of `from` (of the same column count) to `to`, texts renumbered.
void record_append_table_rows(ColumnTable& to, ColumnTable&& from);
// The checks import normalisation makes of a lap's "full_telemetry", made on the table by column:
// "invalid_import" (or the header check's text) exactly where that normalisation refuses the
// table as JSON.
std::expected<void, std::string> record_check_lap_table(const ColumnTable& table);

// Rows [first, first + n) of the columns as JSON rows.
json::array record_rows_of_columns(std::span<const CellColumn> columns, std::size_t first,
                                   std::size_t n);

// A typed cell's value encoding, as record_encode_value writes its JSON cell.
std::expected<void, std::string> record_append_cell(Bytes& out, const CellColumn& column,
                                                    std::size_t r);
// Numeric words back as a column of type 2, 3 or 4 under its null bitmap; "invalid_record" for a
// word that is not 0 in a null row or a binary64 that is not finite.
std::expected<CellColumn, std::string> record_words_to_column(std::vector<std::uint64_t> words,
                                                              std::uint8_t type, ByteView bitmap);
// record_decode_shared_column's column held by type.
std::expected<CellColumn, std::string>
record_decode_shared_column_typed(RecordReader& reader, std::uint8_t tag, std::size_t n);

// The version-2 encoding of cells [first, first + n) of a column, n >= 1: constant, numeric
// XOR-reference or generic. Fails only as record_encode_value does.
std::expected<Bytes, std::string> record_encode_column_v2(const CellColumn& column,
                                                          std::size_t first, std::size_t n);

// A version-2 block of rows [first, first + n) of typed columns, one per header column; what
// record_encode_block_v2 writes for the same rows as JSON.
std::expected<Bytes, std::string> record_encode_block_v2(const json::object& header,
                                                         std::span<const CellColumn> columns,
                                                         std::size_t first, std::size_t n);

// ---- version 3 and the local telemetry block, by column ----

// record_relation_predict over typed columns.
double record_relation_predict(const ColumnRelation& relation, std::span<const CellColumn> columns,
                               std::size_t row);
// record_encode_block_v3 of rows [first, first + n) of typed columns, one per header column: the
// bytes it writes for the same rows as JSON, with its failures. `stats` (may be null) gathers the
// zstd calls that measured the candidates.
std::expected<Bytes, std::string> record_encode_block_v3(const json::object& header,
                                                         std::span<const CellColumn> columns,
                                                         std::size_t first, std::size_t n,
                                                         RecordEncodeStats* stats = nullptr);
// record_decode_block_v3's block held by column.
std::expected<ColumnTable, std::string> record_decode_block_v3_columns(ByteView block);
// telemetry_block_encode of a table held by column: the same bytes and failures as for its JSON.
std::expected<Bytes, std::string> telemetry_block_encode(const ColumnTable& table);
// telemetry_block_encode of a table held by column whose version-3 chunks (rows [4096 k,
// 4096 k + 4096) each, under the table's header) are already at hand, raw, in `chunks`: the
// block is laid out around them without encoding them again.
std::expected<Bytes, std::string> telemetry_block_from_chunks(const ColumnTable& table,
                                                              std::span<const Bytes> chunks);
// A payload read as telemetry_block_decode_columns reads it (with its checks), keeping each
// chunk's raw version-3 block beside the table: a writer of version-3 blocks of the same rows
// under the same header can take them as they are.
struct TelemetryBlockRead {
  ColumnTable table;
  std::vector<Bytes> raw;
};
std::expected<TelemetryBlockRead, std::string> telemetry_block_read(ByteView payload);
// Whether two local telemetry blocks hold the same telemetry, told from their headers and their
// chunks' digests (each chunk inflated and checked, none decoded): true when the headers have
// the same value encoding and the chunks the same raw bytes, false when that is not so (their
// telemetry may still be equal, written by another encoder); a fault of either is the decoder's.
std::expected<bool, std::string> telemetry_blocks_same_chunks(ByteView a, ByteView b);
// telemetry_block_decode's telemetry held by column (the header without "rows"), checked as
// that decoder checks it.
std::expected<ColumnTable, std::string> telemetry_block_decode_columns(ByteView payload);
// The row and column counts a local telemetry block declares, read from its prefix and header
// alone; kTelemetryBlockError when they are not readable or do not fit the block's limits.
std::expected<std::pair<std::size_t, std::size_t>, std::string>
telemetry_block_shape(ByteView payload);

// ---- version-2 building ----

// The full telemetry of one lap by column, or nothing when the lap has none.
using ColumnLapReader =
    std::function<std::expected<std::optional<ColumnTable>, std::string>(std::int64_t lap_number)>;

// record_build_v2 for a run whose laps' full telemetry, where a lap holds none (or null), comes
// from `read_lap`, one lap at a time: each lap's table is checked as import normalisation checks
// a lap's "full_telemetry", gives the lap its "full_sample_count" and is let go once its blocks
// are built. A reader's failure is passed on unchanged.
std::expected<RecordV2Build, std::string> record_build_v2(const json::value& run,
                                                          const ColumnLapReader& read_lap);

} // namespace quill::recording
