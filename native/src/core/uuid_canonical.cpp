/*
 * Leaves the parsing to uuid_text_digits, then lower-cases its digits and regroups them with
 * hyphens.
 */
#include "core/uuid_canonical.hpp"

#include "core/uuid.hpp"

namespace quill::core {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::optional<std::string> uuid_canonical(std::string_view text) {
  std::string s(text);
  // Only the prefixed form has 45 characters (9 + 36), and the reader matches its prefix in lower
  // case alone.
  if (s.size() == 45)
    for (std::size_t i = 0; i < 9; ++i)
      s[i] = ascii_lower(s[i]);
  auto digits = uuid_text_digits(s);
  if (!digits) return std::nullopt;
  std::string hex = std::move(*digits);
  for (char& c : hex)
    c = ascii_lower(c);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

} // namespace quill::core
