/*
 * Converts JSON values to tagged little-endian bytes and back. Encoding walks a value recursively
 * and appends to one buffer whose total size is checked as it grows. Decoding draws its bytes
 * through record_reader_take on a RecordReader, whose position and value count are shared by all
 * nested calls. Both directions apply the same limits on depth, string bytes, array length and
 * member count. Object members are sorted on writing and must be strictly ascending on reading, so
 * member order in memory does not affect the bytes. CellColumn::decode_cell reads the same cell
 * bytes as record_decode_cell but keeps them as tags and words.
 */
#include "recording/record_format.hpp"
#include "recording/record_columns.hpp"

#include "core/text_length.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace quill::recording {

namespace {

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidRecord)); }

// Needs eight readable bytes at p. Shifting gives the same result on every host byte order: 01 02
// followed by six zeros reads as 0x0201, or 513.
std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int k = 7; k >= 0; --k)
    v = (v << 8) | p[k];
  return v;
}

// Callers check the size against kRecordMaxStringBytes first, so the cast to 32 bits loses
// nothing. "ab" becomes the tag, 02 00 00 00, then 61 62, with no terminator.
void append_string(Bytes& out, std::string_view s) {
  out.push_back(kTagString);
  record_append_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Measures the whole buffer, including what stood in it before the current value. A buffer of
// exactly 16,777,216 bytes still passes.
std::expected<void, std::string> after_append(const Bytes& out) {
  if (out.size() > kRecordBlockMaxBytes)
    return std::unexpected(record_limit_error("block", out.size(), kRecordBlockMaxBytes));
  return {};
}

// The boundary is 9223372036854775807, the last value held as int64; one more is held as uint64.
json::value integer_value(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) return json::value(static_cast<std::int64_t>(u));
  return json::value(u);
}

// The tag must already be consumed. The returned view points into the reader's bytes, so a caller
// that keeps the text has to copy it while that buffer lives.
std::expected<std::string_view, std::string> decode_string_body(RecordReader& reader) {
  auto len = record_reader_u32(reader);
  if (!len) return std::unexpected(len.error());
  if (*len > kRecordMaxStringBytes) return invalid();
  auto bytes = record_reader_take(reader, *len);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!core::utf8_valid(text)) return invalid();
  return text;
}

} // namespace

std::string invalid_record_error() { return std::string(kInvalidRecord); }

// For "block", 16777217 and 16777216 the result is "record_limit_block:16777217:16777216".
std::string record_limit_error(std::string_view what, std::uint64_t actual, std::uint64_t limit) {
  std::string out = "record_limit_";
  out.append(what);
  out.push_back(':');
  out.append(std::to_string(actual));
  out.push_back(':');
  out.append(std::to_string(limit));
  return out;
}

namespace {

// Extracts bytes by shifting rather than copying memory, so the order does not depend on the host:
// 0x01020304 is appended as 04 03 02 01.
template <class T> void append_le(Bytes& out, T v) {
  std::uint8_t bytes[sizeof(T)];
  for (std::size_t k = 0; k < sizeof(T); ++k)
    bytes[k] = static_cast<std::uint8_t>(v >> (8 * k));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

} // namespace

void record_append_u32(Bytes& out, std::uint32_t v) { append_le(out, v); }

void record_append_u64(Bytes& out, std::uint64_t v) { append_le(out, v); }

// ---- record values ----

std::expected<void, std::string> record_encode_value(Bytes& out, const json::value& value,
                                                     int depth) {
  // Level 12 is accepted and 13 refused, which also bounds the recursion.
  if (depth > kRecordMaxDepth) return invalid();
  switch (value.kind()) {
  case json::kind::null:
    out.push_back(kTagNull);
    break;
  case json::kind::bool_:
    out.push_back(value.get_bool() ? kTagTrue : kTagFalse);
    break;
  case json::kind::int64: {
    const std::int64_t i = value.get_int64();
    // The sign picks the tag, not the JSON kind, so 5 encodes identically as int64 and as uint64.
    // The value -1 becomes kTagSigned and eight FF bytes.
    out.push_back(i < 0 ? kTagSigned : kTagUnsigned);
    record_append_u64(out, static_cast<std::uint64_t>(i));
    break;
  }
  case json::kind::uint64:
    out.push_back(kTagUnsigned);
    record_append_u64(out, value.get_uint64());
    break;
  case json::kind::double_: {
    const double d = value.get_double();
    if (!std::isfinite(d)) return invalid();
    out.push_back(kTagDouble);
    // Stores the bit pattern, so -0.0 comes back as -0.0.
    record_append_u64(out, std::bit_cast<std::uint64_t>(d));
    break;
  }
  case json::kind::string: {
    std::string_view s = value.get_string();
    if (s.size() > kRecordMaxStringBytes || !core::utf8_valid(s)) return invalid();
    append_string(out, s);
    break;
  }
  case json::kind::array: {
    const json::array& a = value.get_array();
    if (a.size() > kRecordMaxArray) return invalid();
    out.push_back(kTagArray);
    record_append_u32(out, static_cast<std::uint32_t>(a.size()));
    // Each element checks the shared buffer before it returns, so an oversized array stops at the
    // first element past the limit.
    for (const json::value& e : a)
      if (auto r = record_encode_value(out, e, depth + 1); !r) return r;
    break;
  }
  case json::kind::object: {
    const json::object& o = value.get_object();
    if (o.size() > kRecordMaxMembers) return invalid();
    out.push_back(kTagObject);
    record_append_u32(out, static_cast<std::uint32_t>(o.size()));
    // Sorting pointers leaves the const object untouched and copies no members.
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& m : o)
      members.push_back(&m);
    // std::string_view compares as unsigned bytes, a prefix first.
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* m : members) {
      // A key is a text value standing one level below its object.
      std::string_view key = m->key();
      // An object at level 12 can only be empty, because its first key would stand at level 13.
      if (depth + 1 > kRecordMaxDepth || key.size() > kRecordMaxStringBytes ||
          !core::utf8_valid(key))
        return invalid();
      append_string(out, key);
      // append_string checks no size, so the key is counted here before its value adds more.
      if (auto r = after_append(out); !r) return r;
      if (auto r = record_encode_value(out, m->value(), depth + 1); !r) return r;
    }
    break;
  }
  }
  return after_append(out);
}

std::expected<Bytes, std::string> record_encode_value_bytes(const json::value& value) {
  Bytes out;
  if (auto r = record_encode_value(out, value, 0); !r) return std::unexpected(r.error());
  return out;
}

// Comparing with remaining() avoids the overflow that pos + n could have, provided pos never
// exceeds the size. A failed take leaves the position where it was, and the view returned shares
// the reader's memory.
std::expected<ByteView, std::string> record_reader_take(RecordReader& reader, std::size_t n) {
  if (n > reader.remaining()) return invalid();
  ByteView out = reader.bytes.subspan(reader.pos, n);
  reader.pos += n;
  return out;
}

std::expected<std::uint32_t, std::string> record_reader_u32(RecordReader& reader) {
  auto b = record_reader_take(reader, 4);
  if (!b) return std::unexpected(b.error());
  const std::uint8_t* p = b->data();
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::expected<json::value, std::string> record_decode_value(RecordReader& reader, int depth) {
  // Counts every value, keys included, before reading its tag: {"a":1} uses up three.
  if (++reader.values > kRecordMaxValuesPerReader || depth > kRecordMaxDepth) return invalid();
  auto tag = record_reader_take(reader, 1);
  if (!tag) return std::unexpected(tag.error());
  switch ((*tag)[0]) {
  case kTagNull:
    return json::value(nullptr);
  case kTagFalse:
    return json::value(false);
  case kTagTrue:
    return json::value(true);
  case kTagUnsigned:
  case kTagSigned: {
    auto b = record_reader_take(reader, 8);
    if (!b) return std::unexpected(b.error());
    const std::uint64_t u = read_u64(b->data());
    // A tag-4 payload that is not negative reads as the non-negative integer it is.
    if ((*tag)[0] == kTagSigned && static_cast<std::int64_t>(u) < 0)
      return json::value(static_cast<std::int64_t>(u));
    return integer_value(u);
  }
  case kTagDouble: {
    auto b = record_reader_take(reader, 8);
    if (!b) return std::unexpected(b.error());
    const double d = std::bit_cast<double>(read_u64(b->data()));
    if (!std::isfinite(d)) return invalid();
    return json::value(d);
  }
  case kTagString: {
    auto s = decode_string_body(reader);
    if (!s) return std::unexpected(s.error());
    // Copies the text, so the result does not depend on the reader's buffer.
    return json::value(json::string(*s));
  }
  case kTagArray: {
    auto count = record_reader_u32(reader);
    if (!count) return std::unexpected(count.error());
    if (*count > kRecordMaxArray) return invalid();
    json::array a; // grows as elements arrive
    // A count larger than the input can supply fails at the first element whose tag is absent.
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto e = record_decode_value(reader, depth + 1);
      if (!e) return std::unexpected(e.error());
      a.push_back(std::move(*e));
    }
    return json::value(std::move(a));
  }
  case kTagObject: {
    auto count = record_reader_u32(reader);
    if (!count) return std::unexpected(count.error());
    if (*count > kRecordMaxMembers) return invalid();
    json::object o;
    std::string previous;
    for (std::uint32_t i = 0; i < *count; ++i) {
      // A key is read as an ordinary value, so it counts toward the value limit and any other kind
      // is refused afterwards.
      auto key = record_decode_value(reader, depth + 1);
      if (!key) return std::unexpected(key.error());
      if (!key->is_string()) return invalid();
      std::string_view k = key->get_string();
      // Strict order refuses duplicates as well as unsorted keys; a duplicate would otherwise be
      // dropped silently by emplace. The i > 0 test lets the first key be the empty string.
      if (i > 0 && !(std::string_view(previous) < k)) return invalid();
      auto v = record_decode_value(reader, depth + 1);
      if (!v) return std::unexpected(v.error());
      // Takes a copy because k points into key, which ends with this pass of the loop.
      previous.assign(k);
      o.emplace(k, std::move(*v));
    }
    return json::value(std::move(o));
  }
  default:
    return invalid();
  }
}

bool record_is_cell(const json::value& value) {
  switch (value.kind()) {
  case json::kind::array:
  case json::kind::object:
    return false;
  case json::kind::double_:
    return std::isfinite(value.get_double());
  case json::kind::string: {
    std::string_view s = value.get_string();
    return core::text_within(s, kRecordMaxCellChars);
  }
  // Null, booleans and integers of both kinds pass whatever their value.
  default:
    return true;
  }
}

// Decodes the complete value before judging it, so an array is read in full and then refused. The
// reader has moved on by then.
std::expected<json::value, std::string> record_decode_cell(RecordReader& reader) {
  auto v = record_decode_value(reader, 0);
  if (!v) return v;
  if (!record_is_cell(*v)) return invalid();
  return v;
}

// Adds the tag and the word together only after all checks have passed, so a refused cell leaves
// no half row and both vectors keep equal length.
bool CellColumn::decode_cell(RecordReader& reader) {
  if (++reader.values > kRecordMaxValuesPerReader) return false;
  auto tag = record_reader_take(reader, 1);
  if (!tag) return false;
  std::uint8_t t = (*tag)[0];
  // Null and booleans keep word 0, which same_cell and the XOR chain of numeric columns rely on.
  std::uint64_t word = 0;
  switch (t) {
  case kTagNull:
  case kTagFalse:
  case kTagTrue:
    break;
  case kTagUnsigned:
  case kTagSigned:
  case kTagDouble: {
    auto b = record_reader_take(reader, 8);
    if (!b) return false;
    word = read_u64(b->data());
    // A tag-4 payload that is not negative is the non-negative integer it is.
    if (t == kTagSigned && static_cast<std::int64_t>(word) >= 0) t = kTagUnsigned;
    if (t == kTagDouble && !std::isfinite(std::bit_cast<double>(word))) return false;
    break;
  }
  case kTagString: {
    auto text = decode_string_body(reader);
    if (!text || !core::text_within(*text, kRecordMaxCellChars)) return false;
    // A text cell's word is its index in texts, so the column's third text gets 2.
    word = texts.size();
    texts.emplace_back(*text);
    break;
  }
  default:
    // Arrays and objects are no cells, and every other tag is no value.
    return false;
  }
  tags.push_back(t);
  words.push_back(word);
  return true;
}

// ---- small shared helpers ----

std::expected<json::value, std::string> record_parse_manifest(ByteView bytes) {
  auto v = json::parse_strict(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v) return invalid();
  return v;
}

// Member names in an object are unique, so equal counts with every name present leave no room for
// an extra member. This holds only if the given names are distinct.
bool json_has_exact_keys(const json::value& value, std::initializer_list<std::string_view> names) {
  const json::object* o = value.if_object();
  if (!o || o->size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view n) { return o->contains(n); });
}

bool json_is_unsigned(const json::value& value) {
  return value.is_uint64() || (value.is_int64() && value.get_int64() >= 0);
}

std::expected<std::uint64_t, std::string> json_int_in_range(const json::value& value,
                                                            std::uint64_t max) {
  // Negatives must go before the cast below, which would turn -1 into 18446744073709551615.
  if (!json_is_unsigned(value)) return invalid();
  const std::uint64_t n =
      value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
  if (n < 1 || n > max) return invalid();
  return n;
}

// Looks at top-level members only; a nested member called `name` stays in its copied value.
std::expected<json::object, std::string> json_object_without(const json::value& value,
                                                             std::string_view name) {
  const json::object* o = value.if_object();
  if (!o) return invalid();
  json::object out;
  out.reserve(o->size());
  for (const auto& m : *o)
    if (m.key() != name) out.emplace(m.key(), m.value());
  return out;
}

} // namespace quill::recording
