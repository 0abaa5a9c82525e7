/*
 * Reads a UUID in one function: wrappings are peeled off by length, then the digits are gathered,
 * checked, lower-cased and regrouped. The UrnPrefix choice affects the prefix alone.
 */
#include "core/uuid_text.hpp"

#include <algorithm>

namespace quill::core {

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
} // namespace

std::optional<std::string> uuid_canonical_text(std::string_view s, UrnPrefix urn) {
  if (s.size() == 45) {
    std::string prefix(s.substr(0, 9));
    if (urn == UrnPrefix::any_case)
      std::transform(prefix.begin(), prefix.end(), prefix.begin(), ascii_lower);
    // With another prefix the text keeps its 45 characters, which no branch below accepts.
    if (prefix == "urn:uuid:") s.remove_prefix(9);
  }
  // Prefix and braces don't combine: together they would make 47 characters.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (s[i] == '-')) return std::nullopt;
      if (!dash_place) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  // Either branch leaves exactly 32 characters, so the substr offsets below stay in range.
  if (!std::all_of(hex.begin(), hex.end(), is_hex)) return std::nullopt;
  std::transform(hex.begin(), hex.end(), hex.begin(), ascii_lower);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

} // namespace quill::core
