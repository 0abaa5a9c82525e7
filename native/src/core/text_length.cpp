#include "core/text_length.hpp"

namespace quill::core {

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}

bool text_within(std::string_view text, std::size_t max_chars) {
  return text.size() <= max_chars || scalar_count(text) <= max_chars;
}

} // namespace quill::core
