// Helpers of the recording tests: byte strings from hex, bit-exact value comparison, small tables.
#pragma once

#include "core/json.hpp"
#include "recording/record_v3.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

inline recording::Bytes hex_bytes(std::string_view hex) {
  recording::Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    i += 2;
  }
  return out;
}

inline recording::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Structural equality in which member order does not matter, an integer never equals a double
// and two doubles are equal only with identical bit patterns.
inline bool same_value(const json::value& a, const json::value& b) {
  if (a.is_double() || b.is_double())
    return a.is_double() && b.is_double() &&
           std::bit_cast<std::uint64_t>(a.get_double()) ==
               std::bit_cast<std::uint64_t>(b.get_double());
  if (a.is_array() && b.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const json::value* other = y.if_contains(m.key());
      if (!other || !same_value(m.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// {"columns":["t"],"pad":[texts]} whose texts take exactly `text_bytes` bytes of encoding (each
// text 5 bytes plus its length), to bring a block to an exact size.
inline json::object padded_header(std::size_t text_bytes) {
  json::array pad;
  while (text_bytes > 0) {
    const std::size_t take = std::min<std::size_t>(16384, text_bytes - 5);
    pad.emplace_back(std::string(take, 'p'));
    text_bytes -= take + 5;
  }
  json::object h;
  h["columns"] = json::array{"t"};
  h["pad"] = std::move(pad);
  return h;
}

// A version-3 block written by hand: the header, the row count, the given column encodings and
// the digest of the rows they are meant to hold.
inline recording::Bytes v3_block_bytes(const json::object& header, std::uint32_t n,
                                       const std::vector<recording::Bytes>& columns,
                                       const json::array& rows) {
  recording::Bytes b = bytes_of("QSRB");
  recording::record_append_u32(b, 3);
  (void)recording::record_encode_value(b, json::value(header), 0);
  recording::record_append_u32(b, n);
  for (const recording::Bytes& c : columns) {
    recording::record_append_u32(b, static_cast<std::uint32_t>(c.size()));
    b.insert(b.end(), c.begin(), c.end());
  }
  const core::Sha256 d = *recording::record_block_digest(header, {rows.data(), rows.size()});
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

// A small deterministic generator for seeded runs.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

} // namespace quill::test
