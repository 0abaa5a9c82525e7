// CompressedJson, the dispatch between the two stored forms of a full lap, the calls into the
// local telemetry block codec, and the round-trip equality of stored telemetry.
#include "archive/archive.hpp"
#include "archive/archive_columns.hpp"
#include "archive/archive_texts.hpp"
#include "recording/record_v3.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quill::archive {

// Turns JSON into the bytes the archive stores and back. Compressed JSON is a zlib stream of
// compact text, and its decoders build on each other: inflate into a buffer, then parse the view
// of it. A full lap may instead be a telemetry block, recognised by its prefix and passed to the
// recording codec, with either a JSON value or a column table as the result. archive_json_equal is
// the strict comparison for checking that stored telemetry came through unchanged.
Expected<Bytes> compressed_json_encode(const json::value& v) {
  return compressed_text_encode(json::write_compact(v));
}

Expected<Bytes> compressed_text_encode(std::string_view text) {
  // compressBound gives the worst case, so the output cannot run out of room. compress2 then
  // overwrites `size` with the real length, to which the buffer is cut.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), 6) != Z_OK)
    return std::unexpected(std::string(texts::kCorruptDeflate));
  out.resize(size);
  return out;
}

json::Result compressed_json_decode(std::span<const std::uint8_t> bytes) {
  std::string text;
  return compressed_json_decode(bytes, text);
}

json::Result compressed_json_decode(std::span<const std::uint8_t> bytes, std::string& scratch) {
  auto text = compressed_text_decode(bytes, scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  return json::parse(*text);
}

// The returned view points into `text` and holds only until that buffer is changed. The buffer
// stays longer than the view, so its size() is room and not the length of the result.
Expected<std::string_view> compressed_text_decode(std::span<const std::uint8_t> bytes,
                                                  std::string& text) {
  // SQLite keeps a BLOB under 2 GiB, so one call takes all of the input.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string(texts::kCorruptDeflate));
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  // Room the inflate writes into; what it does not write is cut off below, so the room is never
  // cleared first, and a buffer kept from an earlier stream is used as it is.
  const auto grow = [&](std::size_t size) {
    text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  };
  // The first guess is four times the input and at least 1024: 100 bytes ask for 1024, 10000 bytes
  // for 40000. A kept buffer that is already larger is used up to its full capacity.
  if (text.size() < std::max<std::size_t>(bytes.size() * 4, 1024))
    grow(std::max({bytes.size() * 4, std::size_t{1024}, text.capacity()}));
  else
    grow(text.capacity());
  std::size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    // The room is at least 1024 by now, so doubling always makes progress.
    if (produced == text.size()) grow(text.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(text.data() + produced);
    // avail_out is a 32-bit count, so one call is offered 1 GiB at most and the loop goes round
    // again for the rest.
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(text.size() - produced, 1u << 30));
    const uInt room = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    // Z_BUF_ERROR: no progress was possible, so the input ended before the stream did.
  }
  // Released before `rc` is judged, so a corrupt stream frees the inflate state as well.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::string(texts::kCorruptDeflate));
  return std::string_view(text.data(), produced);
}

// The length test has to come first, because std::equal reads as many bytes as the prefix has. A
// shorter payload is taken as compressed JSON.
json::Result archive_decode_lap_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kTelemetryBlockPrefix.size() &&
      std::equal(kTelemetryBlockPrefix.begin(), kTelemetryBlockPrefix.end(), bytes.begin()))
    return archive_telemetry_block_decode(bytes);
  return compressed_json_decode(bytes);
}

Expected<std::optional<recording::ColumnTable>>
archive_decode_lap_payload_columns(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kTelemetryBlockPrefix.size() &&
      std::equal(kTelemetryBlockPrefix.begin(), kTelemetryBlockPrefix.end(), bytes.begin())) {
    auto table = recording::telemetry_block_decode_columns(bytes);
    if (!table) return std::unexpected(table.error());
    return std::move(*table);
  }
  auto value = compressed_json_decode(bytes);
  if (!value) return std::unexpected(value.error());
  // A stored JSON null means no telemetry and gives an empty optional, which is not an error.
  if (value->is_null()) return std::nullopt;
  auto table = recording::record_column_table(*value);
  if (!table) return std::unexpected(table.error());
  return std::move(*table);
}

Expected<Bytes> archive_telemetry_block_encode(const json::value& full_telemetry) {
  return recording::telemetry_block_encode(full_telemetry);
}

json::Result archive_telemetry_block_decode(std::span<const std::uint8_t> bytes) {
  auto decoded = recording::telemetry_block_decode(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  return json::value(std::move(*decoded));
}

// Integers equal only integers, so 1 and 1.0 differ. Arrays compare in order, objects by key
// whatever their order.
bool archive_json_equal(const json::value& a, const json::value& b) {
  const bool a_int = a.is_int64() || a.is_uint64();
  const bool b_int = b.is_int64() || b.is_uint64();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const std::int64_t s = a.is_int64() ? a.get_int64() : b.get_int64();
    const std::uint64_t u = a.is_uint64() ? a.get_uint64() : b.get_uint64();
    // Without the sign test, -1 would convert to 18446744073709551615 and equal that unsigned
    // number.
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
  case json::kind::null:
    return true;
  case json::kind::bool_:
    return a.get_bool() == b.get_bool();
  case json::kind::double_:
    // Bits are compared, not values: 0.0 and -0.0 differ, while a NaN equals a NaN of the same
    // bits. The == operator would answer both the other way round.
    return std::bit_cast<std::uint64_t>(a.get_double()) ==
           std::bit_cast<std::uint64_t>(b.get_double());
  case json::kind::string:
    return a.get_string() == b.get_string();
  case json::kind::array: {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!archive_json_equal(x[i], y[i])) return false;
    return true;
  }
  case json::kind::object: {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    // With equal sizes and unique keys, finding each member of `x` in `y` proves that `y` holds
    // nothing more.
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const auto* other = y.if_contains(member.key());
      if (!other || !archive_json_equal(member.value(), *other)) return false;
    }
    return true;
  }
  default:
    return false;
  }
}

} // namespace quill::archive
