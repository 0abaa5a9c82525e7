// Version-3 recording containers: the block reference check both directions share, the export
// writer (objects stored as they are produced, the deflated manifest last), the reader (whole
// structure checked before any object is inflated, in memory or staged) and the inspection
// reader that expands only previews.
#include "recording/record_container.hpp"

#include "core/parallel.hpp"
#include "recording/import.hpp"
#include "recording/record_columns.hpp"
#include "recording/record_v3.hpp"
#include "recording/zip_writer.hpp"

#include <unistd.h>

#include <atomic>

namespace quill::recording {

namespace {

constexpr int kObjectLevel = 9;
constexpr int kManifestLevel = 6;

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidRecord)); }
std::unexpected<std::string> write_failed() {
  return std::unexpected(std::string("export_write_failed"));
}

std::uint64_t as_u64(const json::value& v) {
  return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
}

// The preview table of a lap's trace points, or nothing when they make none (a point that is not
// an object, more than 64 keys, a key named like the mask column).
struct PreviewTable {
  json::object header;
  json::array rows;
};

std::optional<PreviewTable> preview_table(const json::array& points) {
  std::vector<std::string_view> keys;
  for (const json::value& p : points) {
    const json::object* o = p.if_object();
    if (!o) return std::nullopt;
    std::size_t at = 0;
    for (const auto& m : *o) {
      // Points mostly list the same keys in the same order: a key in its usual place is known.
      if (at < keys.size() && keys[at] == m.key()) {
        ++at;
        continue;
      }
      ++at;
      if (m.key() == kPreviewMaskColumn) return std::nullopt;
      if (std::find(keys.begin(), keys.end(), m.key()) == keys.end()) {
        if (keys.size() == kPreviewMaxKeys) return std::nullopt;
        keys.push_back(m.key());
      }
    }
  }
  PreviewTable t;
  json::array names, columns;
  for (std::string_view k : keys) {
    names.emplace_back(k);
    columns.emplace_back(k);
  }
  columns.emplace_back(kPreviewMaskColumn);
  t.header["columns"] = std::move(columns);
  t.header["preview_keys"] = std::move(names);
  t.rows.reserve(points.size());
  for (const json::value& p : points) {
    const json::object& o = p.get_object();
    json::array row;
    row.reserve(keys.size() + 1);
    std::uint64_t mask = 0;
    // A point with every key in the table's order gives its values as they stand.
    bool in_order = o.size() == keys.size();
    for (std::size_t i = 0; in_order && i < keys.size(); ++i)
      in_order = (o.begin() + i)->key() == keys[i];
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (const json::value* v = in_order ? &(o.begin() + i)->value() : o.if_contains(keys[i])) {
        row.push_back(*v);
        mask |= std::uint64_t(1) << i;
      } else {
        row.emplace_back(nullptr);
      }
    }
    if (mask <= static_cast<std::uint64_t>(INT64_MAX))
      row.emplace_back(static_cast<std::int64_t>(mask));
    else
      row.emplace_back(mask);
    t.rows.push_back(std::move(row));
  }
  return t;
}

} // namespace

std::expected<void, std::string> record_check_block_ref(const json::value& ref,
                                                        RecordTotals& totals) {
  if (!json_has_exact_keys(ref, {"sha256", "raw_bytes", "rows", "columns"})) return invalid();
  const json::object& r = ref.get_object();
  auto raw_bytes = json_int_in_range(r.at("raw_bytes"), kRecordBlockMaxBytes);
  if (!raw_bytes) return invalid();
  auto rows = json_int_in_range(r.at("rows"), kRecordBlockMaxRows);
  if (!rows) return invalid();
  auto columns = json_int_in_range(r.at("columns"), kRecordBlockMaxColumns);
  if (!columns) return invalid();
  if (!record_is_sha256_hex(r.at("sha256"))) return invalid();
  totals.expanded += *raw_bytes;
  totals.cells += *rows * *columns;
  totals.blocks += 1;
  if (totals.expanded > kRecordMaxExpanded)
    return std::unexpected(record_limit_error("expanded", totals.expanded, kRecordMaxExpanded));
  if (totals.cells > kRecordMaxCells)
    return std::unexpected(record_limit_error("cells", totals.cells, kRecordMaxCells));
  if (totals.blocks > kRecordMaxBlocks)
    return std::unexpected(record_limit_error("blocks", totals.blocks, kRecordMaxBlocks));
  return {};
}

// ---- writer ----

namespace {

// One raw version-3 block made ready for the container away from it: its digest, counts and
// object (zstd level 9; nothing when compression failed). Where it goes in is decided in order.
struct MadeBlock {
  std::string digest;
  std::size_t raw_bytes = 0, rows = 0, columns = 0;
  std::optional<Bytes> object;
};

MadeBlock make_block(const Bytes& raw, std::size_t rows, std::size_t columns) {
  MadeBlock made{core::sha256_hex(raw), raw.size(), rows, columns, std::nullopt};
  if (auto object = record_block_compress(raw, kObjectLevel)) made.object = std::move(*object);
  return made;
}

// A made block into the container: its reference, checked against the totals, and its object,
// stored once.
std::expected<json::value, std::string> place_block(ZipWriter& zip, std::set<std::string>& written,
                                                    RecordTotals& totals, MadeBlock& made) {
  json::object ref;
  ref["sha256"] = made.digest;
  ref["raw_bytes"] = static_cast<std::int64_t>(made.raw_bytes);
  ref["rows"] = static_cast<std::int64_t>(made.rows);
  ref["columns"] = static_cast<std::int64_t>(made.columns);
  json::value ref_value(std::move(ref));
  if (auto r = record_check_block_ref(ref_value, totals); !r) return std::unexpected(r.error());
  if (!written.contains(made.digest)) {
    if (!made.object) return invalid();
    if (!zip.add_stored(std::string(kObjectPrefix) + made.digest, *made.object))
      return write_failed();
    written.insert(std::move(made.digest));
  }
  return ref_value;
}

// One list of rows as version-3 blocks of at most 4,096 rows under `header`, appended to `out`;
// the first fault of encoding is answered after the blocks made before it.
std::expected<void, std::string> make_blocks(const json::object& header,
                                             std::span<const json::value> rows,
                                             std::vector<MadeBlock>& out) {
  const json::array* names = record_header_columns(header);
  for (std::size_t start = 0; start < rows.size(); start += kRecordBlockMaxRows) {
    const std::size_t n = std::min(kRecordBlockMaxRows, rows.size() - start);
    auto raw = record_encode_block_v3(header, rows.subspan(start, n), n);
    if (!raw) return std::unexpected(raw.error());
    out.push_back(make_block(*raw, n, names ? names->size() : 0));
  }
  return {};
}

// One lap's manifest entry made away from the container: its metadata, its preview and telemetry
// blocks, and the fault that stopped it after those blocks (or the read's fault, before any).
struct MadeLap {
  std::optional<std::string> failure;
  json::object metadata;
  bool has_preview = false, has_blocks = false;
  std::vector<MadeBlock> preview, blocks;
};

void make_lap(const json::object& session_members, json::value lap, StoredLapTelemetry stored,
              MadeLap& made) {
  const auto fail = [&](std::string text) { made.failure = std::move(text); };
  // A stored block is read by column and its chunks kept; JSON telemetry goes into the lap.
  std::optional<TelemetryBlockRead> table;
  if (stored.block) {
    auto read = telemetry_block_read(*stored.block);
    if (!read) return fail(read.error());
    table.emplace(std::move(*read));
  } else if (stored.json.is_null()) {
    const json::value* count = json::get(lap, "full_sample_count");
    if (count && ((count->is_int64() && count->get_int64() > 0) || count->is_uint64()))
      return fail("full_telemetry_unavailable");
  } else if (json::object* o = lap.if_object()) {
    (*o)["full_telemetry"] = std::move(stored.json);
  }
  auto normalised = table && lap.is_object()
                        ? record_normalize_one_lap(session_members, std::move(lap.as_object()),
                                                   table->table)
                        : record_normalize_one_lap(session_members, std::move(lap));
  if (!normalised) return fail(normalised.error());
  if (!normalised->is_object()) return fail(std::string(kInvalidRecord));
  json::object& metadata = made.metadata;
  metadata = std::move(normalised->as_object());
  const bool has_full = metadata.contains("full_telemetry");
  json::value full = has_full ? std::move(metadata.at("full_telemetry")) : json::value();
  json::erase_keep_order(metadata, "full_telemetry");

  std::optional<PreviewTable> preview;
  if (const json::array* points = json::get_array(metadata, "trace_points");
      points && !points->empty())
    preview = preview_table(*points);
  if (preview) {
    made.has_preview = true;
    if (auto r = make_blocks(preview->header, preview->rows, made.preview); !r)
      return fail(r.error());
    json::erase_keep_order(metadata, "trace_points");
  }

  if (table) {
    const json::array* names = record_header_columns(table->table.header);
    const std::size_t columns = names ? names->size() : 0;
    for (std::size_t k = 0; k < table->raw.size(); ++k) {
      const std::size_t first = k * kRecordBlockMaxRows;
      const std::size_t n = std::min(kRecordBlockMaxRows, table->table.rows - first);
      made.blocks.push_back(make_block(table->raw[k], n, columns));
    }
    made.has_blocks = true;
  } else if (has_full) {
    if (full.is_null()) {
      metadata["full_telemetry"] = nullptr;
    } else {
      auto header = json_object_without(full, "rows");
      if (!header) return fail(std::string(kInvalidRecord));
      const json::array* rows = json::get_array(full, "rows");
      if (!rows) return fail(std::string(kInvalidRecord));
      made.has_blocks = true;
      if (auto r = make_blocks(*header, *rows, made.blocks); !r) return fail(r.error());
    }
  }
}

// The made lap into the container, in the order the blocks were made; its entry.
std::expected<json::value, std::string> place_lap(ZipWriter& zip, std::set<std::string>& written,
                                                  RecordTotals& totals, MadeLap& made) {
  json::array preview_refs, block_refs;
  for (auto [blocks, refs] : {std::pair{&made.preview, &preview_refs},
                              std::pair{&made.blocks, &block_refs}})
    for (MadeBlock& block : *blocks) {
      auto ref = place_block(zip, written, totals, block);
      if (!ref) return std::unexpected(ref.error());
      refs->push_back(std::move(*ref));
    }
  if (made.failure) return std::unexpected(std::move(*made.failure));
  json::object entry;
  entry["metadata"] = std::move(made.metadata);
  if (made.has_preview) entry["preview"] = std::move(preview_refs);
  if (made.has_blocks) entry["blocks"] = std::move(block_refs);
  return entry;
}

} // namespace

std::expected<json::array, std::string>
record_write_blocks_v3(ZipWriter& zip, std::set<std::string>& written, RecordTotals& totals,
                       const json::object& header, std::span<const json::value> rows) {
  std::vector<MadeBlock> made;
  const auto encoded = make_blocks(header, rows, made);
  json::array refs;
  for (MadeBlock& block : made) {
    auto ref = place_block(zip, written, totals, block);
    if (!ref) return std::unexpected(ref.error());
    refs.push_back(std::move(*ref));
  }
  if (!encoded) return std::unexpected(encoded.error());
  return refs;
}

std::expected<void, std::string> record_write_v3(int fd, const json::value& session,
                                                 const FullLapReader& read_full_lap) {
  return record_write_v3(
      fd, json::value(session),
      [&](std::int64_t lap_number) -> std::expected<StoredLapTelemetry, std::string> {
        auto telemetry = read_full_lap(lap_number);
        if (!telemetry) return std::unexpected(telemetry.error());
        return StoredLapTelemetry{std::nullopt, std::move(*telemetry)};
      });
}

std::expected<void, std::string> record_write_v3(int fd, json::value&& session,
                                                 const StoredLapReader& read_lap) {
  ZipWriter zip = ZipWriter::to_file(fd);
  std::set<std::string> written;
  RecordTotals totals;
  json::array laps;
  if (json::value* listed = json::get(session, "laps"); listed && listed->is_array())
    laps = std::move(listed->as_array());
  const auto session_members = json_object_without(session, "laps");
  if (!session_members) return invalid();
  json::object manifest;
  manifest["format"] = kRecordFormatName;
  manifest["version"] = 3;
  manifest["required_features"] = json::array{"column-predict-v3", "preview-v1", "zstd-v1"};
  manifest["session"] = *session_members;
  manifest["laps"] = json::array();
  if (laps.empty() || laps.size() > kRecordMaxLaps) return invalid();

  // The laps' telemetry is read in order (the reader is the caller's), up to the first lap that
  // cannot be read; each lap's entry and blocks are then made side by side (checking, encoding
  // and compressing them is most of an export), and put into the container in lap order, so the
  // file and the first fault answered are those of writing the laps one after the other.
  std::vector<StoredLapTelemetry> stored;
  stored.reserve(laps.size());
  std::optional<std::string> read_failure;
  for (const json::value& lap : laps) {
    const json::value* number = json::get(lap, "lap_number");
    if (!number || !(number->is_int64() ||
                     (number->is_uint64() && number->get_uint64() <= INT64_MAX))) {
      read_failure = std::string(kInvalidRecord);
      break;
    }
    auto read = read_lap(json::as_int(*number).value_or(0));
    if (!read) {
      read_failure = std::move(read.error());
      break;
    }
    stored.push_back(std::move(*read));
  }
  std::vector<MadeLap> made(stored.size());
  std::atomic<std::size_t> first_failure{stored.size()};
  core::parallel_for(stored.size(), core::parallel_threads(), [&](std::size_t i, std::size_t) {
    if (i > first_failure.load()) return;
    make_lap(*session_members, std::move(laps[i]), std::move(stored[i]), made[i]);
    stored[i] = {};
    if (!made[i].failure) return;
    for (std::size_t seen = first_failure.load();
         i < seen && !first_failure.compare_exchange_weak(seen, i);)
      ;
  });
  for (MadeLap& lap : made) {
    auto entry = place_lap(zip, written, totals, lap);
    if (!entry) return std::unexpected(entry.error());
    manifest["laps"].as_array().push_back(std::move(*entry));
  }
  if (read_failure) return std::unexpected(std::move(*read_failure));

  const std::string text = json::write_compact(json::value(std::move(manifest)));
  if (text.size() > kRecordMaxManifestBytes)
    return std::unexpected(std::string("import_too_large"));
  const ByteView text_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!zip.add_deflated(kManifestEntry, text_bytes, kManifestLevel) || !zip.finish())
    return write_failed();
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return write_failed();
  if (static_cast<std::uint64_t>(end) > kRecordMaxContainerBytes)
    return std::unexpected(record_limit_error("file", static_cast<std::uint64_t>(end),
                                              kRecordMaxContainerBytes));
  return {};
}

// ---- reader ----

std::expected<RecordContainerV3, std::string> record_open_v3(ByteView bytes,
                                                             std::uint64_t limit) {
  auto opened = record_open_container(bytes, limit);
  if (!opened) return std::unexpected(opened.error());
  const json::value& manifest = opened->manifest;
  if (auto r = record_check_version(manifest, 3, {"column-predict-v3", "preview-v1", "zstd-v1"}); !r)
    return std::unexpected(r.error());
  if (auto r = record_check_manifest_shape(manifest); !r) return std::unexpected(r.error());

  RecordTotals totals;
  std::set<std::string> expected{std::string(kManifestEntry)};
  for (const json::value& entry : manifest.get_object().at("laps").get_array()) {
    const json::object* e = entry.if_object();
    const json::object* metadata = json::get_object(entry, "metadata");
    if (!e || !metadata) return invalid();
    for (const auto& m : *e)
      if (m.key() != "metadata" && m.key() != "preview" && m.key() != "blocks") return invalid();
    if (const json::value* ft = metadata->if_contains("full_telemetry"); ft && !ft->is_null())
      return invalid();
    if (e->contains("preview") && metadata->contains("trace_points")) return invalid();
    for (std::string_view list : {"preview", "blocks"}) {
      const json::value* refs = e->if_contains(list);
      if (!refs) continue;
      if (!refs->is_array() || refs->get_array().empty()) return invalid();
      std::uint64_t rows = 0;
      for (const json::value& ref : refs->get_array()) {
        if (auto r = record_check_block_ref(ref, totals); !r) return std::unexpected(r.error());
        const std::string name =
            std::string(kObjectPrefix) + std::string(ref.get_object().at("sha256").get_string());
        expected.insert(name);
        const auto index = opened->zip.locate(name);
        if (!index) return invalid();
        const auto info = opened->zip.entry(*index);
        if (!info || info->size > kRecordBlockMaxBytes || info->method != 0) return invalid();
        rows += as_u64(ref.get_object().at("rows"));
      }
      if (rows > kRecordMaxLapRows) return invalid();
    }
  }
  if (opened->names != expected) return invalid();
  return RecordContainerV3{std::move(*opened)};
}

namespace {

// The raw bytes of one referenced object: read, inflated and digest-checked.
std::expected<Bytes, std::string> verified_raw(const RecordContainerV3& container,
                                               const json::value& ref) {
  const json::object* r = ref.if_object();
  const json::value* sha = r ? r->if_contains("sha256") : nullptr;
  if (!sha || !sha->is_string()) return invalid();
  const std::string digest(sha->get_string());
  auto object = record_read_object(container.container, digest);
  if (!object) return std::unexpected(object.error());
  const std::uint64_t raw_bytes = as_u64(r->at("raw_bytes"));
  auto raw = record_block_decompress(*object, raw_bytes);
  if (!raw) return invalid();
  if (core::sha256_hex(*raw) != digest) return invalid();
  return std::move(*raw);
}

// Whether a decoded block has the row and column counts its reference gives.
bool block_as_referenced(const json::object& header, std::size_t rows, const json::value& ref) {
  const json::array* columns = record_header_columns(header);
  return rows == as_u64(ref.get_object().at("rows")) && columns &&
         columns->size() == as_u64(ref.get_object().at("columns"));
}

} // namespace

std::expected<RecordBlockContent, std::string>
record_verify_blocks_v3(const RecordContainerV3& container, const json::value& ref) {
  auto raw = verified_raw(container, ref);
  if (!raw) return std::unexpected(raw.error());
  auto block = record_decode_block_v3(*raw);
  if (!block) return std::unexpected(block.error());
  if (!block_as_referenced(block->header, block->rows.size(), ref)) return invalid();
  return std::move(*block);
}

namespace {

// The lap of one entry with its trace points from the preview and, when `with_blocks`, its full
// telemetry from the blocks; normalised as a run of one lap.
// A lap's full telemetry by column from its block references: each object read, inflated,
// digest-checked and decoded, every block's header encoded as the first one's; the raw blocks kept while every block but the last holds 4,096 rows, since
// they are then the chunks of the lap's local telemetry block.
struct LapBlocks {
  ColumnTable table;
  std::vector<Bytes> chunks;
};

std::expected<LapBlocks, std::string> read_lap_blocks(const RecordContainerV3& container,
                                                      const json::array& refs) {
  LapBlocks out;
  Bytes first_header;
  bool aligned = true;
  for (const json::value& ref : refs) {
    auto raw = verified_raw(container, ref);
    if (!raw) return std::unexpected(raw.error());
    auto block = record_decode_block_v3_columns(*raw);
    if (!block) return std::unexpected(block.error());
    if (!block_as_referenced(block->header, block->rows, ref)) return invalid();
    auto encoded = record_encode_value_bytes(json::value(block->header));
    if (!encoded) return std::unexpected(encoded.error());
    if (first_header.empty()) {
      first_header = std::move(*encoded);
      out.table.header = block->header;
    } else if (*encoded != first_header) {
      return invalid();
    }
    aligned = aligned && out.table.rows % kRecordBlockMaxRows == 0;
    record_append_table_rows(out.table, std::move(*block));
    if (aligned) out.chunks.push_back(std::move(*raw));
  }
  if (!aligned) out.chunks.clear();
  return out;
}

// The entry's metadata with its trace points from the preview blocks, when it has any.
std::expected<json::object, std::string> entry_metadata(const RecordContainerV3& container,
                                                        const json::object& entry) {
  json::object metadata = entry.at("metadata").get_object();
  if (const json::value* preview = entry.if_contains("preview")) {
    json::array points;
    for (const json::value& ref : preview->get_array()) {
      auto block = record_verify_blocks_v3(container, ref);
      if (!block) return std::unexpected(block.error());
      auto decoded = record_decode_preview(*block);
      if (!decoded) return std::unexpected(decoded.error());
      for (json::value& p : *decoded)
        points.push_back(std::move(p));
    }
    metadata["trace_points"] = std::move(points);
  }
  return metadata;
}

json::Result read_v3_lap(const RecordContainerV3& container, const json::object& session,
                         const json::object& entry, bool with_blocks) {
  auto read = entry_metadata(container, entry);
  if (!read) return std::unexpected(read.error());
  json::object& metadata = *read;
  if (const json::value* blocks = with_blocks ? entry.if_contains("blocks") : nullptr) {
    auto read_blocks = read_lap_blocks(container, blocks->get_array());
    if (!read_blocks) return std::unexpected(read_blocks.error());
    ColumnTable& table = read_blocks->table;
    json::object telemetry = std::move(table.header);
    telemetry["rows"] = record_rows_of_columns(table.columns, 0, table.rows);
    metadata["full_telemetry"] = std::move(telemetry);
  }
  return record_normalize_one_lap(session, json::value(std::move(metadata)));
}

// What reading one entry makes, apart from the staging: the normalised lap and, for an entry
// whose blocks are staged, its local telemetry block (or the failure to make it) and row count.
struct EntryRead {
  json::Result lap = json::value(nullptr);
  std::optional<std::expected<Bytes, std::string>> block;
  std::size_t rows = 0;
};

// The staged reading of an entry with blocks: the lap normalised as read_v3_lap normalises it with
// its telemetry, the telemetry checked by column and made into the block to stage.
EntryRead read_entry(const RecordContainerV3& container, const json::object& session,
                     const json::object& entry, bool staged, bool with_blocks) {
  EntryRead out;
  if (!staged || !with_blocks || !entry.contains("blocks")) {
    out.lap = read_v3_lap(container, session, entry, with_blocks);
    return out;
  }
  auto metadata = entry_metadata(container, entry);
  if (!metadata) {
    out.lap = std::unexpected(metadata.error());
    return out;
  }
  auto blocks = read_lap_blocks(container, entry.at("blocks").get_array());
  if (!blocks) {
    out.lap = std::unexpected(blocks.error());
    return out;
  }
  out.lap = record_normalize_one_lap(session, std::move(*metadata), blocks->table);
  if (!out.lap) return out;
  out.rows = blocks->table.rows;
  out.block = record_staged_block(blocks->table, blocks->chunks);
  return out;
}

json::Result read_v3(ByteView bytes, std::uint64_t limit, RecordStagingTarget* staging,
                     bool with_blocks) {
  auto container = record_open_v3(bytes, limit);
  if (!container) return std::unexpected(container.error());
  const json::object& manifest = container->container.manifest.get_object();
  const json::object& session = manifest.at("session").get_object();
  const json::array& entries = manifest.at("laps").get_array();
  // The entries are read side by side (inflating, checking and decoding their blocks is most of
  // an import's reading), each holding only its own lap's table; the laps are then staged and
  // answered in file order, so the first failure in that order is the one answered, as when they
  // were read one after the other. An entry after one that failed is not read at all.
  std::vector<EntryRead> reads(entries.size());
  std::atomic<std::size_t> first_failure{entries.size()};
  core::parallel_for(entries.size(), core::parallel_threads(), [&](std::size_t i, std::size_t) {
    if (i > first_failure.load()) return;
    reads[i] = read_entry(*container, session, entries[i].get_object(), staging != nullptr,
                          with_blocks);
    if (reads[i].lap) return;
    for (std::size_t seen = first_failure.load();
         i < seen && !first_failure.compare_exchange_weak(seen, i);)
      ;
  });
  json::object run = session;
  json::array laps;
  laps.reserve(entries.size());
  for (EntryRead& read : reads) {
    if (!read.lap) return std::move(read.lap);
    if (read.block) {
      if (auto r = record_stage_lap_block(*staging, *read.lap, read.rows, *read.block); !r)
        return std::unexpected(r.error());
    } else if (staging) {
      if (auto r = record_stage_lap_telemetry(*staging, *read.lap); !r)
        return std::unexpected(r.error());
    }
    laps.push_back(std::move(*read.lap));
  }
  run["laps"] = std::move(laps);
  return import_normalize_run(json::value(std::move(run)));
}

} // namespace

json::Result record_read_v3(ByteView bytes, std::uint64_t limit) {
  return read_v3(bytes, limit, nullptr, true);
}

json::Result record_read_v3_staged(ByteView bytes, std::uint64_t limit,
                                   RecordStagingTarget& staging) {
  return read_v3(bytes, limit, &staging, true);
}

json::Result record_read_v3_run(ByteView bytes) {
  return read_v3(bytes, kRecordMaxContainerBytes, nullptr, false);
}

} // namespace quill::recording
