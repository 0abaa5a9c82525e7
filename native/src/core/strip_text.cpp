#include "core/strip_text.hpp"

#include <cstddef>

namespace quill::core {

namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_strip_space(char32_t c) { return is_unicode_white_space(c) || (c >= 0x1C && c <= 0x1F); }

// Every white space character lies below U+10000, so one to three bytes cover them all.
// Answers the code point of the well-formed sequence of `len` bytes at `p`, or U+FFFF.
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFF;
  for (std::size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0xFFFF;
  if (len == 2 && (p[0] & 0xE0) == 0xC0) return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
  if (len == 3 && (p[0] & 0xF0) == 0xE0)
    return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  return 0xFFFF;
}

template <bool (*IsSpace)(char32_t)> std::string_view trim(std::string_view text) {
  auto bytes = [&](std::size_t i) {
    return reinterpret_cast<const unsigned char*>(text.data()) + i;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    unsigned char lead = *bytes(begin);
    std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || begin + len > text.size() || !IsSpace(decode(bytes(begin), len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 && (*bytes(start) & 0xC0) == 0x80)
      --start;
    if (!IsSpace(decode(bytes(start), end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

} // namespace

std::string_view strip_text(std::string_view text) { return trim<is_strip_space>(text); }

std::string_view trim_unicode_white_space(std::string_view text) {
  return trim<is_unicode_white_space>(text);
}

} // namespace quill::core
