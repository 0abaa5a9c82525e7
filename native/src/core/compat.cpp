/*
 * Renders JSON values and rewrites UTF-8 text and numbers in fixed forms. canonical_json_text uses
 * a recursive writer, while plain_value_text handles the top-level kind and leaves the rest to the
 * compact writer. casefold_text and keep_alphanumeric walk text one code point at a time and look
 * each up in a table parsed from embedded JSON on first use. Those tables are the only state kept
 * between calls and do not change once built.
 */
#include "core/compat.hpp"

#include "core/embedded.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// ---- canonical text ----

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  // Writes the four hex digits from the highest down: 0xE9 becomes 00e9.
  for (int shift = 12; shift >= 0; shift -= 4)
    out.push_back(kHex[(unit >> shift) & 0xF]);
}

void append_canonical_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = utf8_next_code_point(s, i).value_or(kReplacement);
    switch (cp) {
    case '"':
      out.append("\\\"");
      continue;
    case '\\':
      out.append("\\\\");
      continue;
    case '\b':
      out.append("\\b");
      continue;
    case '\t':
      out.append("\\t");
      continue;
    case '\n':
      out.append("\\n");
      continue;
    case '\f':
      out.append("\\f");
      continue;
    case '\r':
      out.append("\\r");
      continue;
    default:
      break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xFFFF) {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

// Recursion depth follows the nesting of the value, and sort_keys applies at every level. Sorted,
// {"b":1,"a":[true,null]} is written as {"a": [true, null], "b": 1}.
void append_canonical(std::string& out, const json::value& v, bool sort_keys) {
  switch (v.kind()) {
  case json::kind::null:
    out.append("null");
    return;
  case json::kind::bool_:
    out.append(v.get_bool() ? "true" : "false");
    return;
  case json::kind::int64:
    out.append(std::to_string(v.get_int64()));
    return;
  case json::kind::uint64:
    out.append(std::to_string(v.get_uint64()));
    return;
  case json::kind::double_:
    out.append(json::format_double(v.get_double(), json::DoubleStyle::Canonical));
    return;
  case json::kind::string:
    append_canonical_string(out, v.get_string());
    return;
  case json::kind::array: {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out.append(", ");
      first = false;
      append_canonical(out, e, sort_keys);
    }
    out.push_back(']');
    return;
  }
  case json::kind::object: {
    const auto& obj = v.get_object();
    // Pointers are sorted instead of the members, so the value is neither copied nor reordered;
    // unsorted output keeps the object's own order.
    std::vector<const json::object::value_type*> members;
    members.reserve(obj.size());
    for (const auto& m : obj)
      members.push_back(&m);
    // string_view compares chars as unsigned bytes, which for UTF-8 is code point order.
    if (sort_keys)
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out.push_back('{');
    bool first = true;
    for (const auto* m : members) {
      if (!first) out.append(", ");
      first = false;
      append_canonical_string(out, m->key());
      out.append(": ");
      append_canonical(out, m->value(), sort_keys);
    }
    out.push_back('}');
    return;
  }
  }
}

// ---- built-in Unicode tables ----

// Code point to its folded text in UTF-8. Built once; a damaged built-in file would leave it
// empty (the table tests catch that) rather than fail every caller.
const std::unordered_map<char32_t, std::string>& casefold_table() {
  // Initialisation of a local static runs once even when several threads arrive together; later
  // calls only read the table.
  static const std::unordered_map<char32_t, std::string> table = [] {
    std::unordered_map<char32_t, std::string> t;
    auto text = embedded_file("casefold.json");
    if (!text) return t;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return t;
    t.reserve(parsed->get_object().size());
    for (const auto& m : parsed->get_object()) {
      std::string_view key = m.key();
      std::size_t i = 0;
      auto cp = key.empty() ? std::nullopt : utf8_next_code_point(key, i);
      // The key must be exactly one code point: "ab" leaves i at 1 of 2 and is skipped, so one bad
      // entry does not cost the others.
      if (!cp || i != key.size() || !m.value().is_string()) continue;
      t.emplace(*cp, std::string(m.value().get_string()));
    }
    return t;
  }();
  return table;
}

using Range = std::pair<char32_t, char32_t>;

// Sorted, merged, inclusive ranges of the characters keep_alphanumeric keeps.
const std::vector<Range>& alnum_ranges() {
  static const std::vector<Range> ranges = [] {
    std::vector<Range> r;
    auto text = embedded_file("alnum-ranges.json");
    if (!text) return r;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array()) return r;
    for (const auto& e : parsed->get_array()) {
      const auto* pair = e.if_array();
      if (!pair || pair->size() != 2) continue;
      auto a = json::as_int((*pair)[0]);
      auto b = json::as_int((*pair)[1]);
      // Bounds are checked before the narrowing to char32_t, which could otherwise turn a negative
      // or huge number into a plausible code point.
      if (!a || !b || *a < 0 || *b < *a || *b > 0x10FFFF) continue;
      r.emplace_back(static_cast<char32_t>(*a), static_cast<char32_t>(*b));
    }
    // The binary search in is_alphanumeric_cp depends on this order.
    std::sort(r.begin(), r.end());
    return r;
  }();
  return ranges;
}

bool is_alphanumeric_cp(char32_t cp) {
  const auto& r = alnum_ranges();
  // Finds the first range starting after cp, so only the one before it can contain cp. With ranges
  // 48-57 and 65-90, 60 lands on the second and fails against 57, while 40 lands on the first and
  // has no predecessor.
  auto it = std::upper_bound(r.begin(), r.end(), cp,
                             [](char32_t c, const Range& range) { return c < range.first; });
  return it != r.begin() && cp <= std::prev(it)->second;
}

} // namespace

bool is_alphanumeric(char32_t cp) { return is_alphanumeric_cp(cp); }

std::string canonical_json_text(const json::value& v, bool sort_keys) {
  std::string out;
  append_canonical(out, v, sort_keys);
  return out;
}

// Strings come out without quotes or escapes, so null and the string "None" give the same text.
// This form cannot be parsed back.
std::string plain_value_text(const json::value& v) {
  switch (v.kind()) {
  case json::kind::null:
    return "None";
  case json::kind::bool_:
    return v.get_bool() ? "True" : "False";
  case json::kind::string:
    return std::string(v.get_string());
  default:
    return json::write_compact(v);
  }
}

std::string casefold_text(std::string_view text) {
  const auto& table = casefold_table();
  std::string out;
  // Only a starting size, since a folded text may be longer than the character it replaces.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto cp = utf8_next_code_point(text, i);
    if (cp) {
      auto it = table.find(*cp);
      if (it != table.end()) {
        out.append(it->second);
        continue;
      }
    }
    // No entry, or a stray byte: kept exactly as it was.
    out.append(text.substr(start, i - start));
  }
  return out;
}

// Rounds the exact binary value as printing does, with ties going to the even digit: 0.0625 gives
// 0.062, where scaling by 1000 and std::round would give 0.063. NaN and infinities come back
// unchanged.
double round3_via_text(double d) {
  if (!std::isfinite(d)) return d;
  // The largest double has 309 integer digits; sign, point and three decimals fit easily.
  char buf[400];
  auto printed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 3);
  if (printed.ec != std::errc()) return d;
  double back = d;
  // The sign survives the round trip: -0.0001 prints as "-0.000" and is read back as negative
  // zero.
  std::from_chars(buf, printed.ptr, back);
  return back;
}

std::string keep_alphanumeric(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto cp = utf8_next_code_point(text, i);
    // Kept characters are copied as their original bytes. Bytes that do not decode are dropped
    // here, whereas casefold_text keeps them.
    if (cp && is_alphanumeric(*cp)) out.append(text.substr(start, i - start));
  }
  return out;
}

} // namespace quill::core
