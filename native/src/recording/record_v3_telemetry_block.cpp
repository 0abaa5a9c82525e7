// The local telemetry block: a lap's full telemetry as the header's compact JSON text and
// digest-checked zstd chunks of at most 4,096 rows, each a version-3 column block.
//
// Layout (u32 little-endian): "QSLS", version 1, header length H, row count R, chunk count N,
// H bytes of header text, then N chunks of raw length L, compressed length Z, the SHA-256 of the
// raw chunk and Z bytes of one zstd frame.
#include "recording/record_columns.hpp"
#include "recording/record_v3.hpp"

#include "engine/recording_table_rules.hpp"
#include "recording/import.hpp"

#include <algorithm>
#include <cstring>

namespace quill::recording {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'S', 'L', 'S'};
constexpr std::uint32_t kVersion = 1;
// Four magic bytes plus four u32 fields: 4 + 4 × 4 = 20. read_prefix dereferences its three count
// reads untested on the strength of this minimum size.
constexpr std::size_t kPrefixBytes = 20;
constexpr std::uint64_t kMaxCells = 128000000;

std::unexpected<std::string> fault() { return std::unexpected(std::string(kTelemetryBlockError)); }

// Rounds up, so 0 rows need 0 chunks, 4,096 need 1 and 4,097 need 2. Encoder and reader both take
// the count from here, which keeps the stored N and the row split in step.
std::size_t chunk_count(std::uint64_t rows) {
  return static_cast<std::size_t>((rows + kRecordBlockMaxRows - 1) / kRecordBlockMaxRows);
}

// The header's column count when "columns" is an array of 1 to 256 entries and rows × columns
// stays within 128,000,000.
std::optional<std::size_t> checked_columns(const json::object& header, std::uint64_t rows) {
  const json::value* columns = header.if_contains("columns");
  const json::array* list = columns ? columns->if_array() : nullptr;
  if (!list || list->empty() || list->size() > kRecordBlockMaxColumns) return std::nullopt;
  // Dividing the limit avoids an overflow that rows × columns could have, and the empty list
  // refused above rules out a zero divisor. With 256 columns the most rows allowed is 500,000.
  if (rows > kMaxCells / list->size()) return std::nullopt;
  return list->size();
}

} // namespace

bool telemetry_block_recognised(ByteView payload) {
  // Eight bytes cover the magic and the version. This only tells the format apart; the counts,
  // header and chunks are checked by read_prefix and read_chunks.
  if (payload.size() < 8 || std::memcmp(payload.data(), kMagic, 4) != 0) return false;
  RecordReader reader{payload, 4};
  auto version = record_reader_u32(reader);
  return version && *version == kVersion;
}

namespace {

// The block of `rows` rows under `header` (the table without "rows"), each chunk of rows
// [first, first + n) written by `encode_chunk`.
template <class EncodeChunk>
std::expected<Bytes, std::string> encode_block(const json::object& header, std::size_t rows,
                                               EncodeChunk encode_chunk) {
  // Applies the same limits as read_prefix. As there is at least one column, it also holds the row
  // count to 128,000,000, so the u32 casts below lose nothing.
  if (!checked_columns(header, rows)) return fault();
  const std::string text = json::write_compact(json::value(header));
  if (text.size() > kRecordBlockMaxBytes) return fault();

  Bytes out(kMagic, kMagic + 4);
  record_append_u32(out, kVersion);
  record_append_u32(out, static_cast<std::uint32_t>(text.size()));
  record_append_u32(out, static_cast<std::uint32_t>(rows));
  record_append_u32(out, static_cast<std::uint32_t>(chunk_count(rows)));
  out.insert(out.end(), text.begin(), text.end());

  // Every chunk but the last is full: 10,000 rows become chunks of 4,096, 4,096 and 1,808. With no
  // rows the loop is skipped and the block ends after the header text.
  for (std::size_t first = 0; first < rows; first += kRecordBlockMaxRows) {
    auto raw = encode_chunk(first, std::min(kRecordBlockMaxRows, rows - first));
    if (!raw) return std::unexpected(raw.error());
    if (raw->size() > kRecordBlockMaxBytes) return fault();
    auto packed = record_block_compress(*raw, 3);
    if (!packed || packed->size() > kRecordBlockMaxBytes) return fault();
    record_append_u32(out, static_cast<std::uint32_t>(raw->size()));
    record_append_u32(out, static_cast<std::uint32_t>(packed->size()));
    // The digest covers the raw chunk, not the zstd frame, so telemetry_blocks_same_chunks can
    // match equal content even where the compressed bytes differ.
    const core::Sha256 digest = core::sha256_digest(*raw);
    out.insert(out.end(), digest.begin(), digest.end());
    out.insert(out.end(), packed->begin(), packed->end());
    // Tested after each chunk so that an oversized block stops growing early; read_prefix refuses
    // a payload above the same limit.
    if (out.size() > kTelemetryBlockMaxBytes) return fault();
  }
  return out;
}

} // namespace

std::expected<Bytes, std::string> telemetry_block_encode(const json::value& telemetry) {
  const json::object* input = telemetry.if_object();
  const json::value* rows_member = input ? input->if_contains("rows") : nullptr;
  const json::array* rows = rows_member ? rows_member->if_array() : nullptr;
  if (!rows) return fault();
  json::object header;
  // The subtraction cannot wrap, because "rows" was found in the object and its size is therefore
  // at least 1.
  header.reserve(input->size() - 1);
  for (const auto& m : *input)
    if (m.key() != "rows") header.emplace(m.key(), m.value());
  // A view of the caller's rows, so each chunk is encoded from a slice of them without copying the
  // whole array.
  const std::span<const json::value> all(rows->data(), rows->size());
  return encode_block(header, all.size(), [&](std::size_t first, std::size_t n) {
    return record_encode_block_v3(header, all.subspan(first, n), n);
  });
}

// Packs chunks that are already encoded, such as the raw ones telemetry_block_read returns. Only
// the table's header and row count are used and only the number of chunks is compared, so the
// caller must pass chunks that belong to this table, in row order.
std::expected<Bytes, std::string> telemetry_block_from_chunks(const ColumnTable& table,
                                                              std::span<const Bytes> chunks) {
  if (chunks.size() != chunk_count(table.rows)) return fault();
  return encode_block(table.header, table.rows,
                      [&](std::size_t first, std::size_t) -> std::expected<Bytes, std::string> {
                        // `first` is a multiple of the chunk size, so the division gives the
                        // chunk's index: 8,192 / 4,096 = 2. The count check above keeps that index
                        // in range.
                        return chunks[first / kRecordBlockMaxRows];
                      });
}

std::expected<Bytes, std::string> telemetry_block_encode(const ColumnTable& table) {
  return encode_block(table.header, table.rows, [&](std::size_t first, std::size_t n) {
    return record_encode_block_v3(table.header, table.columns, first, n);
  });
}

namespace {

// The checked header of a payload, the reader standing after it and the declared counts.
struct BlockPrefix {
  json::object header;
  RecordReader reader;
  std::uint32_t rows = 0;
  std::uint32_t chunks = 0;
  std::size_t columns = 0;
};

std::expected<BlockPrefix, std::string> read_prefix(ByteView payload) {
  if (payload.size() > kTelemetryBlockMaxBytes || !telemetry_block_recognised(payload) ||
      payload.size() < kPrefixBytes)
    return fault();
  RecordReader reader{payload, 8};
  // These three reads are safe to dereference only because the payload was found to hold at least
  // the 20 prefix bytes.
  const std::uint32_t h = *record_reader_u32(reader);
  const std::uint32_t r = *record_reader_u32(reader);
  const std::uint32_t n = *record_reader_u32(reader);
  if (h > kRecordBlockMaxBytes) return fault();
  auto text = record_reader_take(reader, h);
  if (!text) return fault();
  auto parsed = json::parse_strict(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!parsed || !parsed->is_object()) return fault();
  json::object header = std::move(parsed->get_object());
  auto columns = checked_columns(header, r);
  // A "rows" member is refused because telemetry_block_decode adds its own under that key. N must
  // agree with R, so 4,097 rows with any chunk count but 2 are refused, and read_chunks can rely
  // on the pair.
  if (!columns || header.contains("rows") || n != chunk_count(r)) return fault();
  return BlockPrefix{std::move(header), reader, r, n, *columns};
}

// Every chunk after the prefix, digest-checked and decoded by `decode`, handed to `take` after
// its header and row count are checked; then the payload's end.
template <class Decode, class Take>
std::expected<void, std::string> read_chunks(BlockPrefix& prefix, Decode decode, Take take) {
  // A reference, so reading moves the prefix's own reader forward; the chunks of one prefix can be
  // read only once.
  RecordReader& reader = prefix.reader;
  std::size_t done = 0;
  for (std::uint32_t k = 0; k < prefix.chunks; ++k) {
    auto raw_length = record_reader_u32(reader);
    // If the first length is missing, its failed result is passed on, so the single test below
    // covers both reads.
    auto packed_length = raw_length ? record_reader_u32(reader) : raw_length;
    if (!packed_length || *raw_length > kRecordBlockMaxBytes) return fault();
    auto digest = record_reader_take(reader, 32);
    if (!digest || *packed_length > kRecordBlockMaxBytes) return fault();
    auto packed = record_reader_take(reader, *packed_length);
    if (!packed) return fault();
    auto raw = record_block_decompress(*packed, *raw_length);
    if (!raw) return fault();
    const core::Sha256 actual = core::sha256_digest(*raw);
    // Compared before `decode` runs, so a decoder only ever gets bytes that match the stored
    // digest.
    if (std::memcmp(actual.data(), digest->data(), 32) != 0) return fault();
    auto chunk = decode(*raw);
    if (!chunk) return std::unexpected(chunk.error());
    // Repeats the encoder's split: for 10,000 rows the chunks are due 4,096, 4,096 and 1,808.
    // `done` cannot pass the row count, since read_prefix tied the chunk count to it.
    const std::size_t due = std::min<std::size_t>(prefix.rows - done, kRecordBlockMaxRows);
    if (!take(*chunk, due)) return fault();
    done += due;
  }
  // Bytes left over after the last chunk make the whole payload invalid. A block of no chunks must
  // end right after its header text.
  if (reader.remaining() != 0) return fault();
  return {};
}

} // namespace

std::expected<json::object, std::string> telemetry_block_decode(ByteView payload) {
  auto prefix = read_prefix(payload);
  if (!prefix) return std::unexpected(prefix.error());
  // Rows are kept as the chunks arrive; nothing is reserved from the declared count.
  json::array rows;
  auto read =
      read_chunks(*prefix, record_decode_block_v3, [&](RecordBlockContent& chunk, std::size_t due) {
        // Each chunk carries the table header itself, and it must equal the one in the prefix, so
        // chunks of different tables cannot be joined.
        if (chunk.header != prefix->header || chunk.rows.size() != due) return false;
        for (json::value& row : chunk.rows)
          rows.push_back(std::move(row));
        return true;
      });
  if (!read) return std::unexpected(read.error());
  // Moved out only after read_chunks has returned, because the check of every chunk compares
  // against this header.
  json::object header = std::move(prefix->header);
  header.emplace("rows", std::move(rows));
  return header;
}

std::expected<ColumnTable, std::string> telemetry_block_decode_columns(ByteView payload) {
  auto read = telemetry_block_read(payload);
  if (!read) return std::unexpected(read.error());
  return std::move(read->table);
}

std::expected<TelemetryBlockRead, std::string> telemetry_block_read(ByteView payload) {
  auto prefix = read_prefix(payload);
  if (!prefix) return std::unexpected(prefix.error());
  ColumnTable table;
  std::vector<Bytes> raw_chunks;
  // Sized before any chunk arrives, so a table with no rows still has one column for each header
  // entry, and each chunk's column count has something to be compared with.
  table.columns.resize(prefix->columns);
  const auto decode = [&](ByteView raw) {
    // Copied because the inflated buffer lives only for one turn of the loop in read_chunks. The
    // copies reach the caller only if every chunk passes its checks.
    raw_chunks.emplace_back(raw.begin(), raw.end());
    return record_decode_block_v3_columns(raw);
  };
  auto read = read_chunks(
      *prefix, decode, [&](ColumnTable& chunk, std::size_t due) {
        if (chunk.header != prefix->header || chunk.rows != due ||
            chunk.columns.size() != table.columns.size())
          return false;
        record_append_table_rows(table, std::move(chunk));
        return true;
      });
  if (!read) return std::unexpected(read.error());
  table.header = std::move(prefix->header);
  return TelemetryBlockRead{std::move(table), std::move(raw_chunks)};
}

void record_append_table_rows(ColumnTable& to, ColumnTable&& from) {
  // Lets an empty `to` take its shape from the first table. Only the columns of `from` are
  // extended, so both should have the same number of columns once `to` holds rows, as
  // telemetry_block_read checks. The header of `to` is left alone.
  if (to.columns.size() < from.columns.size()) to.columns.resize(from.columns.size());
  for (std::size_t c = 0; c < from.columns.size(); ++c) {
    CellColumn& into = to.columns[c];
    CellColumn& cells = from.columns[c];
    // A string cell's word is an index into its column's texts, so it must shift by the number of
    // texts already there: with 3 present, word 1 becomes 4. This must be read before the new
    // texts are appended. Words of other tags are copied unchanged.
    const std::uint64_t text_base = into.texts.size();
    into.tags.insert(into.tags.end(), cells.tags.begin(), cells.tags.end());
    if (cells.texts.empty()) {
      into.words.insert(into.words.end(), cells.words.begin(), cells.words.end());
    } else {
      for (std::size_t r = 0; r < cells.size(); ++r)
        into.words.push_back(cells.tags[r] == kTagString ? cells.words[r] + text_base
                                                         : cells.words[r]);
      for (std::string& text : cells.texts)
        into.texts.push_back(std::move(text));
    }
  }
  to.rows += from.rows;
}

std::expected<void, std::string> record_check_lap_table(const ColumnTable& table) {
  const auto refuse = [] { return std::unexpected(std::string("invalid_import")); };
  // The header stands where a lap's "full_telemetry" stands in a run document; there "rows" is
  // one more member of it.
  if (table.header.size() + 1 > kRecordMaxMembers) return refuse();
  // The header is wrapped as the first lap of a small run document so that import_within_limits
  // measures it at the depth it would have there.
  json::object lap;
  lap["full_telemetry"] = table.header;
  json::object document;
  document["laps"] = json::array{json::value(std::move(lap))};
  if (!import_within_limits(json::value(std::move(document)))) return refuse();
  auto time_column = engine::recording_check_table_header(table.header, table.rows);
  if (!time_column) return std::unexpected(time_column.error());
  for (const CellColumn& column : table.columns) {
    // This must come before the time loop below, which reads one cell per table row and relies on
    // the column being that long.
    if (column.size() != table.rows) return refuse();
    for (const std::string& text : column.texts)
      if (!engine::recording_text_cell_accepted(text)) return refuse();
  }
  const CellColumn& times = table.columns[*time_column];
  double previous = -1.0;
  for (std::size_t r = 0; r < table.rows; ++r)
    if (!engine::recording_time_follows(times.number(r), previous)) return refuse();
  return {};
}

namespace {

// The header's value encoding and the raw digest of every chunk, each chunk inflated and checked.
std::expected<std::pair<Bytes, std::vector<core::Sha256>>, std::string>
chunk_digests(ByteView payload) {
  auto prefix = read_prefix(payload);
  if (!prefix) return std::unexpected(prefix.error());
  // The parsed header is encoded again, so two blocks are compared by its values and not by the
  // spacing of their stored JSON text.
  auto header = record_encode_value_bytes(json::value(prefix->header));
  if (!header) return std::unexpected(header.error());
  std::vector<core::Sha256> digests;
  auto read = read_chunks(
      *prefix,
      [&](ByteView raw) -> std::expected<bool, std::string> {
        // Computed again because read_chunks passes the decoder only the raw bytes, not the digest
        // it has verified. The cells are never decoded here.
        digests.push_back(core::sha256_digest(raw));
        return true;
      },
      [](bool, std::size_t) { return true; });
  if (!read) return std::unexpected(read.error());
  return std::pair{std::move(*header), std::move(digests)};
}

} // namespace

std::expected<bool, std::string> telemetry_blocks_same_chunks(ByteView a, ByteView b) {
  auto first = chunk_digests(a);
  if (!first) return std::unexpected(first.error());
  auto second = chunk_digests(b);
  if (!second) return std::unexpected(second.error());
  // The result is false when the headers, the number of chunks or any digest differ. A payload
  // that cannot be read gives an error instead, so a damaged block is not reported as merely
  // different.
  return *first == *second;
}

std::expected<std::pair<std::size_t, std::size_t>, std::string>
telemetry_block_shape(ByteView payload) {
  // Reads the prefix alone, which is cheap: the counts are the declared ones, and no chunk is
  // inflated or checked against its digest.
  auto prefix = read_prefix(payload);
  if (!prefix) return std::unexpected(prefix.error());
  return std::pair<std::size_t, std::size_t>(prefix->rows, prefix->columns);
}

} // namespace quill::recording
