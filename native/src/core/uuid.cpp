/*
 * Strips an optional wrapping chosen by exact length, then gathers the digits, so one hexadecimal
 * test serves the hyphenated and bare forms.
 */
#include "core/uuid.hpp"

#include <cctype>

namespace quill::core {

std::optional<std::string> uuid_text_digits(std::string_view s) {
  if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at these four places and a hyphen anywhere else.
      if (dash_place != (s[i] == '-')) return std::nullopt;
      if (!dash_place) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return hex;
}

} // namespace quill::core
