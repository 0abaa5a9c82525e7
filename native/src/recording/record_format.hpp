// The binary core of recording files and stored laps: JSON values in the tagged record form,
// the byte reader that every block decoder shares, version-2 column blocks, the compressed block
// object with its strict decompression, and the small shared helpers of the record code.
//
// Every decoder fault is "invalid_record"; nothing partly decoded is returned. Decoders never
// reserve storage from a count they have read, so a short input cannot make them allocate much.
// All functions are pure and may run on any thread.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::recording {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kInvalidRecord = "invalid_record";
// The largest raw column block, and the largest value encoding being appended to.
inline constexpr std::size_t kRecordBlockMaxBytes = 16777216;
inline constexpr std::size_t kRecordBlockMaxRows = 4096;
inline constexpr std::size_t kRecordBlockMaxColumns = 256;
// Deepest level a value may stand at; keys and elements stand one below their container.
inline constexpr int kRecordMaxDepth = 12;
inline constexpr std::size_t kRecordMaxStringBytes = 16384;
inline constexpr std::size_t kRecordMaxArray = 216000;
inline constexpr std::size_t kRecordMaxMembers = 256;
inline constexpr std::size_t kRecordMaxValuesPerReader = 8000000;
// Longest text a table cell may hold, in Unicode scalar values.
inline constexpr std::size_t kRecordMaxCellChars = 32;

std::string invalid_record_error();
// "record_limit_<what>:<actual>:<limit>".
std::string record_limit_error(std::string_view what, std::uint64_t actual, std::uint64_t limit);

// ---- record values ----

// Appends the encoding of `value` standing at `depth`. On failure `out` may hold a partial
// encoding, which the caller discards. Object members are written sorted by key bytes. A
// non-finite double or a text that is not UTF-8 is refused ("invalid_record"): no decoder
// could read it back. Past 16,777,216 bytes in `out` fails with the block limit code.
std::expected<void, std::string> record_encode_value(Bytes& out, const json::value& value,
                                                     int depth);
std::expected<Bytes, std::string> record_encode_value_bytes(const json::value& value);

// A byte string, a read position and the count of values decoded through it, which one reader
// shares over a whole column block.
struct RecordReader {
  ByteView bytes;
  std::size_t pos = 0;
  std::size_t values = 0;

  std::size_t remaining() const { return bytes.size() - pos; }
};

// Integers decode as the JSON parser keeps them: int64 when the value fits, uint64 above.
std::expected<json::value, std::string> record_decode_value(RecordReader& reader, int depth);
// One table cell: null, a boolean, a number, or a text of at most 32 scalar values.
std::expected<json::value, std::string> record_decode_cell(RecordReader& reader);
// Whether a value is such a cell (a double must be finite), the test the decoders make, for
// encoders to make first.
bool record_is_cell(const json::value& value);

std::expected<ByteView, std::string> record_reader_take(RecordReader& reader, std::size_t n);
std::expected<std::uint32_t, std::string> record_reader_u32(RecordReader& reader);
void record_append_u32(Bytes& out, std::uint32_t v);
void record_append_u64(Bytes& out, std::uint64_t v);

// ---- small shared helpers ----

// A manifest read with the strict JSON reader; every failure of that reader is "invalid_record".
std::expected<json::value, std::string> record_parse_manifest(ByteView bytes);
// True when `value` is an object with exactly these member names.
bool json_has_exact_keys(const json::value& value, std::initializer_list<std::string_view> names);
// n when `value` is an integer (never a double such as 3.0) with 1 <= n <= max.
std::expected<std::uint64_t, std::string> json_int_in_range(const json::value& value,
                                                            std::uint64_t max);
// A non-negative integer held as int64 or uint64.
bool json_is_unsigned(const json::value& value);
// A copy of the object without `name` (absent is fine), the others in their order.
std::expected<json::object, std::string> json_object_without(const json::value& value,
                                                             std::string_view name);

// ---- column blocks version 2 ----

// The cells of one column, one per row, pointing into the rows they come from.
using ColumnCells = std::vector<const json::value*>;

inline constexpr std::uint8_t kColumnGeneric = 0;
inline constexpr std::uint8_t kColumnConstant = 1;
inline constexpr std::uint8_t kColumnF64 = 2;
inline constexpr std::uint8_t kColumnI64 = 3;
inline constexpr std::uint8_t kColumnU64 = 4;
inline constexpr std::uint8_t kColumnCopy = 5;

// A decoded column block: its header as stored and its rows, each an array of cells.
struct RecordBlockContent {
  json::object header;
  json::array rows;
};

// The version-2 encoding of one column of n >= 1 table cells: constant, numeric XOR-reference or
// generic. Fails only as record_encode_value does.
std::expected<Bytes, std::string> record_encode_column_v2(const ColumnCells& cells);

// A version-2 block of 1 to 4,096 rows under `header` (an object with "columns" of 1 to 256
// entries and no "rows"). Rows of another length and cells that are not table cells fail with
// "invalid_record"; a block past 16,777,216 bytes with the block limit code.
std::expected<Bytes, std::string> record_encode_block_v2(const json::object& header,
                                                         std::span<const json::value> rows);
std::expected<RecordBlockContent, std::string> record_decode_block_v2(ByteView block);

// ---- block objects ----

// One zstd frame of the raw bytes at `level` (3 for block objects and lap telemetry chunks).
std::expected<Bytes, std::string> record_block_compress(ByteView raw, int level = 3);
// The raw bytes of one block object: exactly one zstd frame, a window of at most 16 MiB, and
// exactly `expected_size` bytes of output (1 to 16,777,216). Anything else is "invalid_record".
std::expected<Bytes, std::string> record_block_decompress(ByteView compressed,
                                                          std::size_t expected_size);

// ---- shared by both block versions ----

// The numeric word of a cell of a numeric column (0 for null).
std::uint64_t record_cell_word(const json::value& cell);
// ceil(n / 8) bytes, bit r set for a null row.
Bytes record_null_bitmap(const ColumnCells& cells);
// Reads a bitmap of n rows; set bits after the last row are refused.
std::expected<ByteView, std::string> record_read_null_bitmap(RecordReader& reader, std::size_t n);
inline bool record_bitmap_null(ByteView bitmap, std::size_t r) {
  return (bitmap[r / 8] >> (r % 8)) & 1;
}
// The cells of a column of n rows whose tag (generic, constant or numeric XOR-reference, the
// encodings both block versions share) was just read. Other tags are "invalid_record".
std::expected<std::vector<json::value>, std::string>
record_decode_shared_column(RecordReader& reader, std::uint8_t tag, std::size_t n);
// Rows of cells in column order from decoded columns of n cells each (the columns are emptied).
json::array record_rows_from_columns(std::vector<std::vector<json::value>>& columns, std::size_t n);
// Whether a raw block fits the size limit and begins with "QSRB" and the version.
bool record_block_frame_ok(ByteView block, std::uint32_t version);
// Appends the low `width` bytes of every word as byte planes, plane 0 first.
void record_append_planes(Bytes& out, std::span<const std::uint64_t> words, std::size_t width);
// Reads `width` planes of n rows back into words.
std::expected<std::vector<std::uint64_t>, std::string>
record_read_planes(RecordReader& reader, std::size_t n, std::size_t width);

} // namespace quill::recording
