// Version-2 building (record_encode), the record operations and the sync block decoder.
#include "recording/record_container.hpp"
#include "recording/record_columns.hpp"

#include "core/base64.hpp"
#include "recording/import.hpp"
#include "recording/zip_writer.hpp"

namespace quill::recording {

namespace {

// Returns the failure by value as std::unexpected, which converts to whichever std::expected
// result the calling function has, so one helper serves them all.
std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidRecord)); }

// Describes a block as it was before compression: raw_bytes is the uncompressed size and the name
// is the digest of those same bytes. record_decode_sync_block demands exactly these four members,
// so a member added here must be accepted there too.
std::expected<json::object, std::string> v2_ref(const std::string& name, std::size_t raw_bytes,
                                                std::size_t rows, std::size_t columns) {
  json::object ref;
  ref["sha256"] = name;
  ref["raw_bytes"] = static_cast<std::int64_t>(raw_bytes);
  ref["rows"] = static_cast<std::int64_t>(rows);
  ref["columns"] = static_cast<std::int64_t>(columns);
  return ref;
}

} // namespace


// With no lap reader, a lap whose telemetry is absent or null is written as metadata alone.
std::expected<RecordV2Build, std::string> record_build_v2(const json::value& run) {
  return record_build_v2(run, nullptr);
}

// Works on the normalised copy, so edits to laps below never reach the caller's run. Telemetry
// inside a lap wins; read_lap, which may be empty, is asked only for laps that carry none. The
// first failure abandons the whole build.
std::expected<RecordV2Build, std::string> record_build_v2(const json::value& run,
                                                          const ColumnLapReader& read_lap) {
  auto normalised = import_normalize_run(run);
  if (!normalised) return std::unexpected(normalised.error());
  // The laps are left out because the manifest lists them beside the session, and its shape check
  // refuses a session that has "laps".
  auto session = json_object_without(*normalised, "laps");
  if (!session) return invalid();
  RecordV2Build build;
  build.manifest["format"] = kRecordFormatName;
  build.manifest["version"] = 2;
  build.manifest["required_features"] = json::array{"column-xor-ref-v2", "zstd-v1"};
  build.manifest["session"] = std::move(*session);
  json::array entries;
  // These totals run across all laps, since the limits apply to the whole container and not to one
  // lap.
  std::uint64_t cells = 0, blocks = 0, expanded = 0;

  json::value* listed = json::get(*normalised, "laps");
  json::array no_laps;
  json::array& laps = listed && listed->is_array() ? listed->as_array() : no_laps;
  for (json::value& lap : laps) {
    std::optional<ColumnTable> table;
    if (const json::value& given = json::member_or_null(lap, "full_telemetry"); !given.is_null()) {
      auto typed = record_column_table(given);
      if (!typed) return std::unexpected(typed.error());
      table = std::move(*typed);
    } else if (read_lap) {
      auto number = json::get_int(lap, "lap_number");
      if (!number) return invalid();
      auto read = read_lap(*number);
      if (!read) return std::unexpected(read.error());
      // An empty result means the lap has no telemetry, which is not an error; the lap then takes
      // the metadata-only path below.
      if (*read) {
        if (auto checked = record_check_lap_table(**read); !checked)
          return std::unexpected(checked.error());
        // Must be set before the metadata is copied from the lap, or the manifest would miss the
        // count, and before the table is moved out.
        lap.as_object()["full_sample_count"] = static_cast<std::uint64_t>((*read)->rows);
        table = std::move(**read);
      }
    }
    auto metadata = json_object_without(lap, "full_telemetry");
    if (!metadata) return invalid();
    json::object entry;
    if (!table) {
      // Keeps an explicit null apart from an absent member. Either way the entry gets no "blocks",
      // whereas a table of zero rows gets an empty "blocks" array.
      if (lap.get_object().contains("full_telemetry")) (*metadata)["full_telemetry"] = nullptr;
      entry["metadata"] = std::move(*metadata);
      entries.push_back(std::move(entry));
      continue;
    }
    entry["metadata"] = std::move(*metadata);
    const json::array* columns = record_header_columns(table->header);
    // A header without a columns array counts as zero columns, which the range check in the loop
    // refuses once there is a row to write.
    const std::size_t m = columns ? columns->size() : 0;
    json::array refs;
    for (std::size_t start = 0; start < table->rows; start += kRecordBlockMaxRows) {
      const std::size_t n = std::min(kRecordBlockMaxRows, table->rows - start);
      // The total grows before the test, so the error reports the amount that went over:
      // 127,999,000 cells plus a block of 100 rows by 20 columns gives
      // record_limit_cells:128001000:128000000.
      cells += n * m;
      if (cells > kRecordMaxCells)
        return std::unexpected(record_limit_error("cells", cells, kRecordMaxCells));
      if (++blocks > kRecordMaxBlocks)
        return std::unexpected(record_limit_error("blocks", blocks, kRecordMaxBlocks));
      if (m < 1 || m > kRecordBlockMaxColumns) return invalid();
      auto raw = record_encode_block_v2(table->header, table->columns, start, n);
      if (!raw) return std::unexpected(raw.error());
      expanded += raw->size();
      if (expanded > kRecordMaxExpanded)
        return std::unexpected(record_limit_error("expanded", expanded, kRecordMaxExpanded));
      // The digest covers the uncompressed bytes, so it does not depend on the compression level
      // and the decoder can check it after inflating.
      std::string name = core::sha256_hex(*raw);
      // Equal blocks share one object and are compressed once, but each use still adds a reference
      // and counts towards the block, cell and expanded limits.
      if (!build.objects.contains(name)) {
        auto object = record_block_compress(*raw, 3);
        if (!object) return invalid();
        build.objects.emplace(name, std::move(*object));
      }
      auto ref = v2_ref(name, raw->size(), n, m);
      refs.push_back(std::move(*ref));
    }
    entry["blocks"] = std::move(refs);
    entries.push_back(std::move(entry));
  }
  build.manifest["laps"] = std::move(entries);
  const std::string text = json::write_compact(json::value(build.manifest));
  if (text.size() > kRecordMaxManifestBytes)
    return std::unexpected(record_limit_error("manifest", text.size(), kRecordMaxManifestBytes));
  return build;
}

namespace {

// Assembles the archive in memory: the manifest deflated first, then the objects in name order.
// Objects are stored without further compression because they are already zstd data and
// record_read_object accepts only Stored entries.
json::Result record_encode(const json::value& request) {
  const json::value& session = json::member_or_null(request, "session");
  auto build = record_build_v2(session);
  if (!build) return std::unexpected(build.error());
  const std::string text = json::write_compact(json::value(build->manifest));
  if (text.size() > kRecordMaxManifestBytes)
    return std::unexpected(record_limit_error("manifest", text.size(), kRecordMaxManifestBytes));
  Bytes archive;
  ZipWriter zip = ZipWriter::to_buffer(archive);
  const ByteView text_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!zip.add_deflated(kManifestEntry, text_bytes, 6)) return invalid();
  for (const auto& [name, object] : build->objects)
    if (!zip.add_stored(std::string(kObjectPrefix) + name, object)) return invalid();
  if (!zip.finish()) return invalid();
  // Measured after finish, so that the ZIP's closing directory counts towards the limit.
  if (archive.size() > kRecordMaxContainerBytes)
    return std::unexpected(
        record_limit_error("file", archive.size(), kRecordMaxContainerBytes));
  json::object reply;
  reply["content"] = core::base64_encode(archive);
  return json::value(std::move(reply));
}

json::Result record_decode(const json::value& request) {
  const auto content = json::get_string(request, "content");
  if (!content) return invalid();
  auto bytes = core::base64_decode(*content, core::Base64Kind::Standard);
  if (!bytes) return invalid();
  return record_read_bytes(*bytes, kRecordMaxContainerBytes);
}

} // namespace

// A missing "op" matches neither name and ends as an invalid record.
json::Result record_op(const json::value& request) {
  const auto op = json::get_string(request, "op");
  if (op == "record_encode") return record_encode(request);
  if (op == "record_decode") return record_decode(request);
  return invalid();
}

// Hands the general import a callback for container bytes, so both routes read containers through
// record_read_bytes.
json::Result import_parse_run(const json::value& request) {
  return import_parse_run(request, [](std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    return record_read_bytes(bytes, limit);
  });
}

// Checks the descriptor against the block step by step: declared size, digest of the inflated
// bytes, then row and column counts. Only a block that matches throughout is normalised.
json::Result record_decode_sync_block(ByteView object, const json::value& descriptor) {
  if (!json_has_exact_keys(descriptor, {"sha256", "raw_bytes", "rows", "columns"}))
    return invalid();
  const json::object& d = descriptor.get_object();
  auto raw_bytes = json_int_in_range(d.at("raw_bytes"), kRecordBlockMaxBytes);
  if (!raw_bytes) return invalid();
  auto raw = record_block_decompress(object, *raw_bytes);
  if (!raw) return std::unexpected(raw.error());
  const json::value& sha = d.at("sha256");
  if (!sha.is_string() || core::sha256_hex(*raw) != sha.get_string()) return invalid();
  auto block = record_decode_block_v2(*raw);
  if (!block) return std::unexpected(block.error());
  auto rows = json_int_in_range(d.at("rows"), kRecordBlockMaxRows);
  if (!rows || *rows != block->rows.size()) return invalid();
  auto columns = json_int_in_range(d.at("columns"), kRecordBlockMaxColumns);
  const json::array* names = record_header_columns(block->header);
  // names points into the block's header, so this comparison has to come before the header is
  // moved below.
  if (!columns || !names || *columns != names->size()) return invalid();

  json::object telemetry = std::move(block->header);
  telemetry["rows"] = std::move(block->rows);
  // Import normalisation takes a whole run, so the block is wrapped in a one-lap run with
  // placeholder values. They never reach the caller, because only "full_telemetry" is copied out
  // at the end.
  json::object lap;
  lap["lap_number"] = 1;
  lap["lap_time_s"] = 1.0;
  lap["is_partial"] = true;
  lap["full_telemetry"] = std::move(telemetry);
  json::object run;
  run["session_id"] = "block";
  run["laps"] = json::array{json::value(std::move(lap))};
  auto normalised = import_normalize_run(json::value(std::move(run)));
  if (!normalised) return normalised;
  const json::array* laps = json::get_array(*normalised, "laps");
  if (!laps || laps->empty()) return json::value(nullptr);
  return json::copy_member((*laps)[0], "full_telemetry");
}

} // namespace quill::recording
