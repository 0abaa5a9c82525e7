/*
 * Decodes UTF-8 one character at a time and checks whole texts with that decoder. The caller's
 * index is the only cursor, and it moves on failure too. The prefix cut judges length by the lead
 * byte alone, so it may keep bytes that the validity check rejects.
 */
#include "core/utf8.hpp"

namespace quill::core {

// Needs `i` < s.size(): the first byte is read unchecked.
std::optional<char32_t> utf8_next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800, hence overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

std::size_t utf8_complete_prefix(std::string_view s) {
  // Only the last lead byte can begin an unfinished character, and a character has at most 4.
  const std::size_t stop = s.size() > 4 ? s.size() - 4 : 0;
  for (std::size_t j = s.size(); j > stop; --j) {
    const auto b = static_cast<unsigned char>(s[j - 1]);
    if ((b & 0xC0) == 0x80) continue; // a continuation byte
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // For 61 E2 82 the lead at index 1 needs 3 bytes, 1 + 3 > 3, so the cut is 1.
    return j - 1 + len > s.size() ? j - 1 : s.size();
  }
  return s.size();
}

bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case in telemetry texts.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!utf8_next_code_point(s, i)) return false;
  }
  return true;
}

} // namespace quill::core
