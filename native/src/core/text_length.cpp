/*
 * Measures and checks UTF-8 byte by byte without decoding or validating it.
 */
#include "core/text_length.hpp"

namespace quill::core {

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}

bool text_within(std::string_view text, std::size_t max_chars) {
  // A text never has more scalar values than bytes, so a short one passes uncounted. Five two-byte
  // letters against a limit of 6 are counted: 10 bytes, 5 characters.
  return text.size() <= max_chars || scalar_count(text) <= max_chars;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

} // namespace quill::core
