// Version-2 column blocks, the numeric column helpers both block versions share, and the block
// object's compression and strict decompression.
#include "recording/record_format.hpp"

#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace quill::recording {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'S', 'R', 'B'};
constexpr std::size_t kCopyEncodingMax = 5; // encodings this short are always written in full

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidRecord)); }

std::string_view as_view(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The numeric kind of a column's present cells, or generic.
std::uint8_t numeric_kind(const ColumnCells& cells) {
  bool all_double = true, all_signed = true, all_unsigned = true;
  for (const json::value* c : cells) {
    switch (c->kind()) {
    case json::kind::null:
      break;
    case json::kind::double_:
      all_signed = all_unsigned = false;
      break;
    case json::kind::int64:
      all_double = false;
      if (c->get_int64() < 0) all_unsigned = false;
      break;
    case json::kind::uint64:
      all_double = false;
      if (c->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) all_signed = false;
      break;
    default:
      return kColumnGeneric;
    }
    if (!all_double && !all_signed && !all_unsigned) return kColumnGeneric;
  }
  if (all_double) return kColumnF64;
  if (all_signed) return kColumnI64;
  if (all_unsigned) return kColumnU64;
  return kColumnGeneric;
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

} // namespace

// ---- shared column helpers ----

std::expected<ColumnCells, std::string> record_gather_column(std::span<const json::value> rows,
                                                             std::size_t index, std::size_t width) {
  ColumnCells cells;
  cells.reserve(rows.size());
  for (const json::value& row : rows) {
    const json::array* a = row.if_array();
    if (!a || a->size() != width) return invalid();
    const json::value& cell = (*a)[index];
    if (!record_is_cell(cell)) return invalid();
    cells.push_back(&cell);
  }
  return cells;
}

std::uint64_t record_cell_word(const json::value& cell) {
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

std::expected<json::value, std::string> record_word_cell(std::uint64_t word, std::uint8_t type,
                                                         bool null_row) {
  if (null_row) {
    if (word != 0) return invalid();
    return json::value(nullptr);
  }
  switch (type) {
  case kColumnF64: {
    const double d = std::bit_cast<double>(word);
    if (!std::isfinite(d)) return invalid();
    return json::value(d);
  }
  case kColumnI64:
    return json::value(static_cast<std::int64_t>(word));
  default:
    if (word <= static_cast<std::uint64_t>(INT64_MAX))
      return json::value(static_cast<std::int64_t>(word));
    return json::value(word);
  }
}

Bytes record_null_bitmap(const ColumnCells& cells) {
  Bytes bitmap((cells.size() + 7) / 8, 0);
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (cells[r]->is_null()) bitmap[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
  return bitmap;
}

std::expected<ByteView, std::string> record_read_null_bitmap(RecordReader& reader, std::size_t n) {
  auto bitmap = record_reader_take(reader, (n + 7) / 8);
  if (!bitmap) return bitmap;
  if (n % 8 != 0 && (bitmap->back() >> (n % 8)) != 0) return invalid();
  return bitmap;
}

void record_append_planes(Bytes& out, std::span<const std::uint64_t> words, std::size_t width) {
  const std::size_t n = words.size();
  const std::size_t start = out.size();
  out.resize(start + width * n);
  std::uint8_t* p = out.data() + start;
  for (std::size_t k = 0; k < width; ++k, p += n)
    for (std::size_t r = 0; r < n; ++r)
      p[r] = static_cast<std::uint8_t>(words[r] >> (8 * k));
}

std::expected<std::vector<std::uint64_t>, std::string>
record_read_planes(RecordReader& reader, std::size_t n, std::size_t width) {
  auto planes = record_reader_take(reader, width * n);
  if (!planes) return std::unexpected(planes.error());
  std::vector<std::uint64_t> words(n, 0);
  const std::uint8_t* p = planes->data();
  for (std::size_t k = 0; k < width; ++k, p += n)
    for (std::size_t r = 0; r < n; ++r)
      words[r] |= std::uint64_t(p[r]) << (8 * k);
  return words;
}

std::expected<std::vector<json::value>, std::string>
record_words_to_cells(const std::vector<std::uint64_t>& words, std::uint8_t type, ByteView bitmap) {
  std::vector<json::value> cells;
  cells.reserve(words.size());
  for (std::size_t r = 0; r < words.size(); ++r) {
    auto c = record_word_cell(words[r], type, record_bitmap_null(bitmap, r));
    if (!c) return std::unexpected(c.error());
    cells.push_back(std::move(*c));
  }
  return cells;
}

std::expected<std::vector<json::value>, std::string>
record_decode_shared_column(RecordReader& reader, std::uint8_t tag, std::size_t n) {
  std::vector<json::value> cells;
  switch (tag) {
  case kColumnGeneric:
    for (std::size_t r = 0; r < n; ++r) {
      auto c = record_decode_cell(reader);
      if (!c) return std::unexpected(c.error());
      cells.push_back(std::move(*c));
    }
    return cells;
  case kColumnConstant: {
    auto c = record_decode_cell(reader);
    if (!c) return std::unexpected(c.error());
    cells.assign(n, *c);
    return cells;
  }
  case kColumnF64:
  case kColumnI64:
  case kColumnU64: {
    auto bitmap = record_read_null_bitmap(reader, n);
    if (!bitmap) return std::unexpected(bitmap.error());
    auto words = record_read_planes(reader, n, 8);
    if (!words) return std::unexpected(words.error());
    std::uint64_t x = 0;
    for (std::uint64_t& w : *words)
      w = x ^= w;
    return record_words_to_cells(*words, tag, *bitmap);
  }
  default:
    return invalid();
  }
}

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
  columns.clear();
  return rows;
}

bool record_block_frame_ok(ByteView block, std::uint32_t version) {
  if (block.size() > kRecordBlockMaxBytes || block.size() < 8 ||
      std::memcmp(block.data(), kMagic, 4) != 0)
    return false;
  RecordReader reader{block, 4};
  auto stored = record_reader_u32(reader);
  return stored && *stored == version;
}

// ---- version 2 ----

std::expected<Bytes, std::string> record_encode_column_v2(const ColumnCells& cells) {
  Bytes first;
  if (auto r = record_encode_value(first, *cells.front(), 0); !r) return std::unexpected(r.error());
  bool constant = true;
  Bytes scratch;
  for (const json::value* c : cells) {
    scratch.clear();
    if (!record_encode_value(scratch, *c, 0) || scratch != first) {
      constant = false;
      break;
    }
  }
  Bytes out;
  if (constant) {
    out.reserve(1 + first.size());
    out.push_back(kColumnConstant);
    out.insert(out.end(), first.begin(), first.end());
    return out;
  }
  const std::uint8_t kind = numeric_kind(cells);
  if (kind == kColumnGeneric) {
    out.push_back(kColumnGeneric);
    for (const json::value* c : cells)
      if (auto r = record_encode_value(out, *c, 0); !r) return std::unexpected(r.error());
    return out;
  }
  const std::size_t n = cells.size();
  out.reserve(1 + (n + 7) / 8 + 8 * n);
  out.push_back(kind);
  const Bytes bitmap = record_null_bitmap(cells);
  out.insert(out.end(), bitmap.begin(), bitmap.end());
  std::vector<std::uint64_t> words(n);
  std::uint64_t previous = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t x = record_cell_word(*cells[r]);
    words[r] = x ^ previous;
    previous = x;
  }
  record_append_planes(out, words, 8);
  return out;
}

std::expected<Bytes, std::string> record_encode_block_v2(const json::object& header,
                                                         std::span<const json::value> rows) {
  const json::value* listed = header.contains("rows") ? nullptr : header.if_contains("columns");
  const json::array* columns = listed ? listed->if_array() : nullptr;
  if (!columns || columns->empty() || columns->size() > kRecordBlockMaxColumns || rows.empty() ||
      rows.size() > kRecordBlockMaxRows)
    return invalid();
  const std::size_t m = columns->size();
  Bytes out(kMagic, kMagic + 4);
  record_append_u32(out, 2);
  if (auto r = record_encode_value(out, json::value(header), 0); !r)
    return std::unexpected(r.error());
  record_append_u32(out, static_cast<std::uint32_t>(rows.size()));
  std::vector<Bytes> encodings(m);
  std::unordered_map<std::string_view, std::size_t> first_with;
  for (std::size_t i = 0; i < m; ++i) {
    auto cells = record_gather_column(rows, i, m);
    if (!cells) return std::unexpected(cells.error());
    auto enc = record_encode_column_v2(*cells);
    if (!enc) return std::unexpected(enc.error());
    encodings[i] = std::move(*enc);
    if (encodings[i].size() > kCopyEncodingMax) {
      auto [it, fresh] = first_with.emplace(as_view(encodings[i]), i);
      if (!fresh) {
        out.push_back(kColumnCopy);
        record_append_u32(out, static_cast<std::uint32_t>(it->second));
        continue;
      }
    }
    out.insert(out.end(), encodings[i].begin(), encodings[i].end());
  }
  if (out.size() > kRecordBlockMaxBytes)
    return std::unexpected(record_limit_error("block", out.size(), kRecordBlockMaxBytes));
  return out;
}

std::expected<RecordBlockContent, std::string> record_decode_block_v2(ByteView block) {
  if (!record_block_frame_ok(block, 2)) return invalid();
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
  if (m < 1 || m > kRecordBlockMaxColumns || n < 1 || n > kRecordBlockMaxRows) return invalid();

  std::vector<std::vector<json::value>> columns(m);
  for (std::size_t i = 0; i < m; ++i) {
    auto tag = record_reader_take(reader, 1);
    if (!tag) return std::unexpected(tag.error());
    if ((*tag)[0] == kColumnCopy) {
      auto j = record_reader_u32(reader);
      if (!j) return std::unexpected(j.error());
      if (*j >= i) return invalid();
      columns[i] = columns[*j];
      continue;
    }
    auto cells = record_decode_shared_column(reader, (*tag)[0], n);
    if (!cells) return std::unexpected(cells.error());
    columns[i] = std::move(*cells);
  }
  if (reader.remaining() != 0) return invalid();

  RecordBlockContent content;
  content.header = std::move(*h);
  content.rows = record_rows_from_columns(columns, n);
  return content;
}

// ---- block objects ----

std::expected<Bytes, std::string> record_block_compress(ByteView raw, int level) {
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t written = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(written)) return invalid();
  out.resize(written);
  return out;
}

std::expected<Bytes, std::string> record_block_decompress(ByteView compressed,
                                                          std::size_t expected_size) {
  if (expected_size < 1 || expected_size > kRecordBlockMaxBytes || compressed.size() < 4 ||
      compressed.size() > kRecordBlockMaxBytes)
    return invalid();
  const std::uint32_t magic = std::uint32_t(compressed[0]) | std::uint32_t(compressed[1]) << 8 |
                              std::uint32_t(compressed[2]) << 16 |
                              std::uint32_t(compressed[3]) << 24;
  if (magic != ZSTD_MAGICNUMBER) return invalid();
  // Exactly one complete frame and nothing after it.
  if (ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()) != compressed.size())
    return invalid();
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 24)))
    return invalid();
  // One byte of room beyond the expected size tells a longer frame from an exact one.
  Bytes out(expected_size + 1);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  std::size_t ret = 1;
  while (ret != 0 && to.pos < to.size) {
    const std::size_t before_in = in.pos, before_out = to.pos;
    ret = ZSTD_decompressStream(dctx.get(), &to, &in);
    if (ZSTD_isError(ret)) return invalid();
    if (ret != 0 && in.pos == before_in && to.pos == before_out) return invalid(); // no progress
  }
  if (ret != 0 || to.pos != expected_size || in.pos != in.size) return invalid();
  out.resize(expected_size);
  return out;
}

} // namespace quill::recording
