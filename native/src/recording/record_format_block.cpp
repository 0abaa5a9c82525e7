// Version-2 column blocks, the numeric column helpers both block versions share, and the block
// object's compression and strict decompression.
#include "recording/record_format.hpp"
#include "recording/record_columns.hpp"

#include "core/utf8.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace quill::recording {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'S', 'R', 'B'};
// A copy takes one tag byte and a four-byte column index, five bytes in all, so replacing an
// encoding of that length or less would save nothing.
constexpr std::size_t kCopyEncodingMax = 5; // encodings this short are always written in full

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidRecord)); }

// The view shares the vector's memory, so the vector must stay alive and unchanged while the view
// is in use.
std::string_view as_view(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The numeric kind of a column's present cells [first, first + n), or generic.
std::uint8_t numeric_kind(const CellColumn& column, std::size_t first, std::size_t n) {
  // Each flag stays true while its kind can hold every cell seen so far. The cells null, -3, 7
  // leave only signed; 7 and 2^63 leave only unsigned; -3 with 2^63, or 1.5 with 2, leave none and
  // make the column generic.
  bool all_double = true, all_signed = true, all_unsigned = true;
  for (std::size_t r = first; r < first + n; ++r) {
    switch (column.tags[r]) {
    case kTagNull:
      break;
    case kTagDouble:
      all_signed = all_unsigned = false;
      break;
    case kTagSigned:
      all_double = all_unsigned = false;
      break;
    case kTagUnsigned:
      all_double = false;
      if (column.words[r] > static_cast<std::uint64_t>(INT64_MAX)) all_signed = false;
      break;
    default:
      return kColumnGeneric;
    }
    if (!all_double && !all_signed && !all_unsigned) return kColumnGeneric;
  }
  // The order settles ties. Small non-negative integers satisfy both integer flags and are stored
  // as kColumnI64. A column of nulls alone would give kColumnF64, but record_encode_column_v2 has
  // already written it as a constant.
  if (all_double) return kColumnF64;
  if (all_signed) return kColumnI64;
  if (all_unsigned) return kColumnU64;
  return kColumnGeneric;
}

// The word of a text is an index, so equal texts can have different words and must be compared by
// content. Numbers compare by tag and bits: 1 differs from 1.0, and 0.0 from -0.0.
bool same_cell(const CellColumn& column, std::size_t a, std::size_t b) {
  if (column.tags[a] != column.tags[b]) return false;
  if (column.tags[a] == kTagString)
    return column.texts[column.words[a]] == column.texts[column.words[b]];
  return column.words[a] == column.words[b];
}

// Lets a unique_ptr release the zstd context on every return path of record_block_decompress.
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

} // namespace

// ---- typed columns ----

bool CellColumn::push_cell(const json::value& cell) {
  // Tested before anything is stored, so a refused cell leaves the column as it was. The default
  // case of the switch below then meets only null, which keeps the initial tag and word.
  if (!record_is_cell(cell)) return false;
  std::uint8_t tag = kTagNull;
  std::uint64_t word = 0;
  switch (cell.kind()) {
  case json::kind::bool_:
    tag = cell.get_bool() ? kTagTrue : kTagFalse;
    break;
  case json::kind::int64:
    // Follows the rule of record_encode_value: a non-negative int64 is tagged unsigned, so equal
    // integers get equal tags whatever kind held them.
    tag = cell.get_int64() < 0 ? kTagSigned : kTagUnsigned;
    word = static_cast<std::uint64_t>(cell.get_int64());
    break;
  case json::kind::uint64:
    tag = kTagUnsigned;
    word = cell.get_uint64();
    break;
  case json::kind::double_:
    tag = kTagDouble;
    word = std::bit_cast<std::uint64_t>(cell.get_double());
    break;
  case json::kind::string:
    tag = kTagString;
    word = texts.size();
    // Adds no UTF-8 or byte-length check of its own; record_append_cell makes both when the text
    // is written.
    texts.emplace_back(cell.get_string());
    break;
  default:
    break;
  }
  tags.push_back(tag);
  words.push_back(word);
  return true;
}

// Builds a fresh JSON value and leaves the column unchanged. The row index is not checked, so r
// must be below the column's size.
json::value CellColumn::cell(std::size_t r) const {
  const std::uint64_t w = words[r];
  switch (tags[r]) {
  case kTagFalse:
    return json::value(false);
  case kTagTrue:
    return json::value(true);
  case kTagUnsigned:
    // Splits at the same boundary as integer_value, so a typed column and record_decode_value
    // yield the same JSON kind.
    if (w <= static_cast<std::uint64_t>(INT64_MAX))
      return json::value(static_cast<std::int64_t>(w));
    return json::value(w);
  case kTagSigned:
    return json::value(static_cast<std::int64_t>(w));
  case kTagDouble:
    return json::value(std::bit_cast<double>(w));
  case kTagString:
    return json::value(json::string(texts[w]));
  default:
    return json::value(nullptr);
  }
}

// Null, booleans and texts have no number. Integers beyond 2^53 are rounded to a double:
// 9007199254740993 becomes 9007199254740992. The tag decides how the word is read, since all ones
// is -1 when signed and 2^64 - 1 when unsigned.
std::optional<double> CellColumn::number(std::size_t r) const {
  switch (tags[r]) {
  case kTagUnsigned:
    return static_cast<double>(words[r]);
  case kTagSigned:
    return static_cast<double>(static_cast<std::int64_t>(words[r]));
  case kTagDouble:
    return std::bit_cast<double>(words[r]);
  default:
    return std::nullopt;
  }
}

std::expected<void, std::string> record_append_cell(Bytes& out, const CellColumn& column,
                                                    std::size_t r) {
  // Writes the same bytes as record_encode_value does for the equivalent JSON value, so either
  // decoder can read them. The tag goes out before the text is checked, so a failure leaves a
  // partial cell in `out`.
  const std::uint8_t tag = column.tags[r];
  out.push_back(tag);
  switch (tag) {
  case kTagUnsigned:
  case kTagSigned:
  case kTagDouble:
    record_append_u64(out, column.words[r]);
    break;
  case kTagString: {
    const std::string& text = column.texts[column.words[r]];
    if (text.size() > kRecordMaxStringBytes || !core::utf8_valid(text)) return invalid();
    record_append_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    break;
  }
  default:
    break;
  }
  // Covers the whole buffer, so a long generic column stops at the first cell past the limit.
  if (out.size() > kRecordBlockMaxBytes)
    return std::unexpected(record_limit_error("block", out.size(), kRecordBlockMaxBytes));
  return {};
}

std::expected<std::vector<CellColumn>, std::string>
record_columns_of_rows(std::span<const json::value> rows, std::size_t width) {
  std::vector<CellColumn> columns(width);
  for (CellColumn& column : columns)
    column.reserve(rows.size());
  for (const json::value& row : rows) {
    const json::array* a = row.if_array();
    // Requiring exactly `width` cells in each row keeps all columns equally long, one entry per
    // row.
    if (!a || a->size() != width) return invalid();
    for (std::size_t i = 0; i < width; ++i)
      if (!columns[i].push_cell((*a)[i])) return invalid();
  }
  return columns;
}

std::expected<ColumnTable, std::string> record_column_table(const json::value& telemetry) {
  const json::object* input = telemetry.if_object();
  // The lookups run only on an object; for any other kind both pointers stay null and the next
  // check refuses the input.
  const json::array* rows = input ? json::get_array(telemetry, "rows") : nullptr;
  const json::array* names = input ? json::get_array(telemetry, "columns") : nullptr;
  if (!rows || !names) return invalid();
  ColumnTable table;
  // "rows" was found above, so the object has at least one member and the subtraction cannot wrap.
  // Every other member, "columns" included, is copied to the header.
  table.header.reserve(input->size() - 1);
  for (const auto& m : *input)
    if (m.key() != "rows") table.header.emplace(m.key(), m.value());
  // The number of listed columns sets the width each row must match; what the entries contain is
  // not examined here.
  auto columns = record_columns_of_rows(std::span(rows->data(), rows->size()), names->size());
  if (!columns) return std::unexpected(columns.error());
  table.rows = rows->size();
  table.columns = std::move(*columns);
  return table;
}

json::array record_rows_of_columns(std::span<const CellColumn> columns, std::size_t first,
                                   std::size_t n) {
  // Copies the cells, so the same columns can serve again. With first 2 and n 3 the result holds
  // rows 2, 3 and 4; every column must reach first + n, which is not checked here.
  json::array rows;
  rows.reserve(n);
  for (std::size_t r = first; r < first + n; ++r) {
    json::array row;
    row.reserve(columns.size());
    for (const CellColumn& column : columns)
      row.push_back(column.cell(r));
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- shared column helpers ----

std::uint64_t record_cell_word(const json::value& cell) {
  // Booleans and texts give 0 just as null does, so the word means something only in a column
  // already known to be numeric.
  switch (cell.kind()) {
  case json::kind::double_:
    return std::bit_cast<std::uint64_t>(cell.get_double());
  case json::kind::int64:
    return static_cast<std::uint64_t>(cell.get_int64());
  case json::kind::uint64:
    return cell.get_uint64();
  default:
    return 0;
  }
}

Bytes record_null_bitmap(const ColumnCells& cells) {
  // Rounds up to whole bytes: 9 rows take 2 bytes, and a null in row 8 sets bit 0 of the second.
  // No rows give an empty bitmap.
  Bytes bitmap((cells.size() + 7) / 8, 0);
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (cells[r]->is_null()) bitmap[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
  return bitmap;
}

std::expected<ByteView, std::string> record_read_null_bitmap(RecordReader& reader, std::size_t n) {
  auto bitmap = record_reader_take(reader, (n + 7) / 8);
  if (!bitmap) return bitmap;
  // With 10 rows the last byte uses bits 0 and 1, so shifting it right by 2 must leave zero. When
  // n is a multiple of 8 there are no spare bits, and skipping the test also avoids calling back()
  // on the empty bitmap of zero rows.
  if (n % 8 != 0 && (bitmap->back() >> (n % 8)) != 0) return invalid();
  return bitmap;
}

// The words 0x0102 and 0x0304 at width 2 are appended as 02 04 01 03: all low bytes, then all next
// bytes. Bits above the width are dropped, so the words must fit, and the width may be at most 8
// for the shift to stay defined.
void record_append_planes(Bytes& out, std::span<const std::uint64_t> words, std::size_t width) {
  const std::size_t n = words.size();
  const std::size_t start = out.size();
  out.resize(start + width * n);
  // Taken after the resize, which may move the buffer.
  std::uint8_t* p = out.data() + start;
  for (std::size_t k = 0; k < width; ++k, p += n)
    for (std::size_t r = 0; r < n; ++r)
      p[r] = static_cast<std::uint8_t>(words[r] >> (8 * k));
}

std::expected<std::vector<std::uint64_t>, std::string>
record_read_planes(RecordReader& reader, std::size_t n, std::size_t width) {
  // All planes are taken before the words are allocated, so a row count the input cannot back
  // fails without that allocation.
  auto planes = record_reader_take(reader, width * n);
  if (!planes) return std::unexpected(planes.error());
  std::vector<std::uint64_t> words(n, 0);
  const std::uint8_t* p = planes->data();
  for (std::size_t k = 0; k < width; ++k, p += n)
    for (std::size_t r = 0; r < n; ++r)
      words[r] |= std::uint64_t(p[r]) << (8 * k);
  return words;
}

std::expected<CellColumn, std::string> record_words_to_column(std::vector<std::uint64_t> words,
                                                              std::uint8_t type, ByteView bitmap) {
  // Expects words with the XOR already undone and a bitmap with a bit for each of them. Any type
  // other than kColumnF64 is treated as an integer column.
  CellColumn column;
  column.tags.resize(words.size());
  for (std::size_t r = 0; r < words.size(); ++r) {
    const std::uint64_t w = words[r];
    std::uint8_t& tag = column.tags[r];
    if (record_bitmap_null(bitmap, r)) {
      // A null row must carry word 0, as the encoder writes it; other bits there would otherwise
      // be lost unnoticed.
      if (w != 0) return invalid();
      tag = kTagNull;
    } else if (type == kColumnF64) {
      if (!std::isfinite(std::bit_cast<double>(w))) return invalid();
      tag = kTagDouble;
    } else {
      // Only a negative word in a signed column gets kTagSigned. A 5 in such a column is tagged
      // unsigned, as push_cell would tag it, so decoded and freshly built columns compare alike.
      tag = type == kColumnI64 && static_cast<std::int64_t>(w) < 0 ? kTagSigned : kTagUnsigned;
    }
  }
  column.words = std::move(words);
  return column;
}

std::expected<CellColumn, std::string>
record_decode_shared_column_typed(RecordReader& reader, std::uint8_t tag, std::size_t n) {
  // The column tag is already consumed. The caller must have bounded n, since it sizes the storage
  // here; record_decode_block_v2 caps it at 4,096 first.
  CellColumn column;
  switch (tag) {
  case kColumnGeneric:
    column.reserve(n);
    for (std::size_t r = 0; r < n; ++r)
      if (!column.decode_cell(reader)) return invalid();
    return column;
  case kColumnConstant: {
    if (!column.decode_cell(reader)) return invalid();
    // One text serves every row of a constant text column.
    column.tags.assign(n, column.tags[0]);
    column.words.assign(n, column.words[0]);
    return column;
  }
  case kColumnF64:
  case kColumnI64:
  case kColumnU64: {
    auto bitmap = record_read_null_bitmap(reader, n);
    if (!bitmap) return std::unexpected(bitmap.error());
    auto words = record_read_planes(reader, n, 8);
    if (!words) return std::unexpected(words.error());
    std::uint64_t x = 0;
    // Undoes the XOR chain: x holds the previous value, and combining it with the stored
    // difference gives the current one. Stored 5, 1, 0 become 5, 4, 4.
    for (std::uint64_t& w : *words)
      w = x ^= w;
    return record_words_to_column(std::move(*words), tag, *bitmap);
  }
  default:
    return invalid();
  }
}

std::expected<std::vector<json::value>, std::string>
record_decode_shared_column(RecordReader& reader, std::uint8_t tag, std::size_t n) {
  // Expands the typed column into separate JSON values, so even a constant column yields n
  // independent cells that can later be moved into rows.
  auto column = record_decode_shared_column_typed(reader, tag, n);
  if (!column) return std::unexpected(column.error());
  std::vector<json::value> cells;
  cells.reserve(n);
  for (std::size_t r = 0; r < n; ++r)
    cells.push_back(column->cell(r));
  return cells;
}

// Every column must hold at least n cells. They are moved rather than copied, which is why no two
// columns may share storage.
json::array record_rows_from_columns(std::vector<std::vector<json::value>>& columns,
                                     std::size_t n) {
  json::array rows;
  rows.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    json::array row;
    row.reserve(columns.size());
    for (auto& column : columns)
      row.push_back(std::move(column[r]));
    rows.push_back(std::move(row));
  }
  // Only moved-from cells are left, so the columns are dropped rather than handed back.
  columns.clear();
  return rows;
}

bool record_block_frame_ok(ByteView block, std::uint32_t version) {
  // The length test comes before memcmp and guarantees all eight bytes of magic and version.
  if (block.size() > kRecordBlockMaxBytes || block.size() < 8 ||
      std::memcmp(block.data(), kMagic, 4) != 0)
    return false;
  // Starts at position 4, just past the magic, where the version is stored.
  RecordReader reader{block, 4};
  auto stored = record_reader_u32(reader);
  return stored && *stored == version;
}

// ---- version 2 ----

std::expected<Bytes, std::string> record_encode_column_v2(const CellColumn& column,
                                                          std::size_t first, std::size_t n) {
  Bytes out;
  // Needs n >= 1, since the first cell is written unconditionally. It is the whole body of a
  // constant column and is discarded for the other forms.
  if (auto r = record_append_cell(out, column, first); !r) return std::unexpected(r.error());
  bool constant = true;
  for (std::size_t r = first + 1; r < first + n && constant; ++r)
    constant = same_cell(column, first, r);
  // A single row ends up here too. A constant integer takes 10 bytes whatever the row count: the
  // column tag, the cell tag and eight bytes of payload.
  if (constant) {
    out.insert(out.begin(), kColumnConstant);
    return out;
  }
  const std::uint8_t kind = numeric_kind(column, first, n);
  out.clear();
  // Texts, booleans and mixed numbers are written cell by cell, each with its own tag.
  if (kind == kColumnGeneric) {
    out.push_back(kColumnGeneric);
    for (std::size_t r = first; r < first + n; ++r)
      if (auto e = record_append_cell(out, column, r); !e) return std::unexpected(e.error());
    return out;
  }
  const std::size_t bitmap_at = 1;
  // One tag byte, then the zeroed null bitmap. With 9 rows that is 3 bytes, and the planes add 72,
  // for 75 in all.
  out.resize(1 + (n + 7) / 8, 0);
  out[0] = kind;
  for (std::size_t r = 0; r < n; ++r)
    if (column.tags[first + r] == kTagNull)
      out[bitmap_at + r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
  std::vector<std::uint64_t> words(n);
  std::uint64_t previous = 0;
  // Nulls take part in the chain with word 0, so the row after a null stores its full word. The
  // cells 5, null, 5 are stored as 5, 5, 5, which the decoder turns back into 5, 0, 5.
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t x = column.words[first + r];
    words[r] = x ^ previous;
    previous = x;
  }
  // Neighbouring values that share high bits give zero bytes after the XOR, and storing by plane
  // gathers those zeros into runs that compress well.
  record_append_planes(out, words, 8);
  return out;
}

// Copies the cells into a typed column first, so both overloads produce the same bytes. Each
// pointer must refer to a value.
std::expected<Bytes, std::string> record_encode_column_v2(const ColumnCells& cells) {
  CellColumn column;
  column.reserve(cells.size());
  for (const json::value* c : cells)
    if (!column.push_cell(*c)) return invalid();
  return record_encode_column_v2(column, 0, column.size());
}

std::expected<Bytes, std::string> record_encode_block_v2(const json::object& header,
                                                         std::span<const json::value> rows) {
  // A header with a "rows" member counts as having no column list and is refused by the test
  // below.
  const json::value* listed = header.contains("rows") ? nullptr : header.if_contains("columns");
  const json::array* columns = listed ? listed->if_array() : nullptr;
  // Both counts are bounded before any row is turned into typed columns.
  if (!columns || columns->empty() || columns->size() > kRecordBlockMaxColumns || rows.empty() ||
      rows.size() > kRecordBlockMaxRows)
    return invalid();
  auto typed = record_columns_of_rows(rows, columns->size());
  if (!typed) {
    // The header is written before any row is read, so its faults are the ones reported.
    if (auto r = record_encode_value_bytes(json::value(header)); !r)
      return std::unexpected(r.error());
    return std::unexpected(typed.error());
  }
  return record_encode_block_v2(header, *typed, 0, rows.size());
}

// The block is the magic, the version, the header value, the row count and then one encoding per
// column. Columns may be longer than the block, so one table can be cut into blocks by calling
// this with successive values of `first`.
std::expected<Bytes, std::string> record_encode_block_v2(const json::object& header,
                                                         std::span<const CellColumn> columns,
                                                         std::size_t first, std::size_t n) {
  const json::value* listed = header.contains("rows") ? nullptr : header.if_contains("columns");
  const json::array* names = listed ? listed->if_array() : nullptr;
  if (!names || names->empty() || names->size() > kRecordBlockMaxColumns || n == 0 ||
      n > kRecordBlockMaxRows || columns.size() != names->size())
    return invalid();
  for (const CellColumn& column : columns)
    if (column.size() < first + n) return invalid();
  const std::size_t m = names->size();
  Bytes out(kMagic, kMagic + 4);
  record_append_u32(out, 2);
  if (auto r = record_encode_value(out, json::value(header), 0); !r)
    return std::unexpected(r.error());
  record_append_u32(out, static_cast<std::uint32_t>(n));
  // Sized once and never resized, because the keys of first_with are views into these buffers and
  // must stay valid through the loop.
  std::vector<Bytes> encodings(m);
  std::unordered_map<std::string_view, std::size_t> first_with;
  for (std::size_t i = 0; i < m; ++i) {
    auto enc = record_encode_column_v2(columns[i], first, n);
    if (!enc) return std::unexpected(enc.error());
    encodings[i] = std::move(*enc);
    if (encodings[i].size() > kCopyEncodingMax) {
      // emplace keeps an existing entry, so a copy names the first column with those bytes, itself
      // written in full. For columns A, B, A, A the third and fourth both refer to index 0.
      auto [it, fresh] = first_with.emplace(as_view(encodings[i]), i);
      if (!fresh) {
        out.push_back(kColumnCopy);
        record_append_u32(out, static_cast<std::uint32_t>(it->second));
        continue;
      }
    }
    out.insert(out.end(), encodings[i].begin(), encodings[i].end());
  }
  // Each column was checked only by itself, so the sum of header and columns is measured here.
  if (out.size() > kRecordBlockMaxBytes)
    return std::unexpected(record_limit_error("block", out.size(), kRecordBlockMaxBytes));
  return out;
}

std::expected<RecordBlockContent, std::string> record_decode_block_v2(ByteView block) {
  if (!record_block_frame_ok(block, 2)) return invalid();
  // One reader serves the header and all columns, so kRecordMaxValuesPerReader limits their
  // decoded values together.
  RecordReader reader{block, 8};
  auto header = record_decode_value(reader, 0);
  if (!header) return std::unexpected(header.error());
  json::object* h = header->if_object();
  const json::array* names = h ? json::get_array(*header, "columns") : nullptr;
  if (!names || h->contains("rows")) return invalid();
  const std::size_t m = names->size();
  auto n32 = record_reader_u32(reader);
  if (!n32) return std::unexpected(n32.error());
  const std::size_t n = *n32;
  // Must come before the columns are decoded, because both counts size storage from here on.
  if (m < 1 || m > kRecordBlockMaxColumns || n < 1 || n > kRecordBlockMaxRows) return invalid();

  std::vector<std::vector<json::value>> columns(m);
  for (std::size_t i = 0; i < m; ++i) {
    auto tag = record_reader_take(reader, 1);
    if (!tag) return std::unexpected(tag.error());
    if ((*tag)[0] == kColumnCopy) {
      auto j = record_reader_u32(reader);
      if (!j) return std::unexpected(j.error());
      // A copy may refer only to an earlier column, so column 0 cannot be one, and a column not
      // yet decoded is never copied.
      if (*j >= i) return invalid();
      // A full copy is needed because record_rows_from_columns later moves the cells out of every
      // column.
      columns[i] = columns[*j];
      continue;
    }
    auto cells = record_decode_shared_column(reader, (*tag)[0], n);
    if (!cells) return std::unexpected(cells.error());
    columns[i] = std::move(*cells);
  }
  // Bytes left after the last column make the block invalid.
  if (reader.remaining() != 0) return invalid();

  RecordBlockContent content;
  // Both h and names point into this header, so neither may be read for its contents after the
  // move. The column count was saved in m earlier.
  content.header = std::move(*h);
  content.rows = record_rows_from_columns(columns, n);
  return content;
}

// ---- block objects ----

std::expected<Bytes, std::string> record_block_compress(ByteView raw, int level) {
  // Allocates zstd's worst-case size, so incompressible input still fits; the buffer is cut to the
  // bytes written afterwards.
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t written = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(written)) return invalid();
  out.resize(written);
  return out;
}

std::expected<Bytes, std::string> record_block_decompress(ByteView compressed,
                                                          std::size_t expected_size) {
  // At least four bytes are needed for the magic read below, and the bound on expected_size also
  // limits the output allocation.
  if (expected_size < 1 || expected_size > kRecordBlockMaxBytes || compressed.size() < 4 ||
      compressed.size() > kRecordBlockMaxBytes)
    return invalid();
  const std::uint32_t magic = std::uint32_t(compressed[0]) | std::uint32_t(compressed[1]) << 8 |
                              std::uint32_t(compressed[2]) << 16 |
                              std::uint32_t(compressed[3]) << 24;
  // Refuses zstd's skippable frames, which the frame size lookup below would accept.
  if (magic != ZSTD_MAGICNUMBER) return invalid();
  // Exactly one complete frame and nothing after it.
  if (ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()) != compressed.size())
    return invalid();
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  // A window log of 24 allows 2^24 bytes, or 16,777,216; a frame asking for a larger window makes
  // the stream call fail.
  if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 24)))
    return invalid();
  // One byte of room beyond the expected size tells a longer frame from an exact one.
  Bytes out(expected_size + 1);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  // Begins non-zero so that the loop is entered; zstd returns 0 once the frame is fully decoded
  // and flushed.
  std::size_t ret = 1;
  while (ret != 0 && to.pos < to.size) {
    const std::size_t before_in = in.pos, before_out = to.pos;
    ret = ZSTD_decompressStream(dctx.get(), &to, &in);
    if (ZSTD_isError(ret)) return invalid();
    // Without this test a call that neither reads nor writes would repeat forever.
    if (ret != 0 && in.pos == before_in && to.pos == before_out) return invalid(); // no progress
  }
  // With 100 bytes expected, a frame of 101 fills the spare byte and a frame of 99 finishes early;
  // both miss the exact position.
  if (ret != 0 || to.pos != expected_size || in.pos != in.size) return invalid();
  out.resize(expected_size);
  return out;
}

} // namespace quill::recording
