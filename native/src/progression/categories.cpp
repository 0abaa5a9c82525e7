#include "progression/categories.hpp"

#include "core/strip_text.hpp"

#include <string>
#include <string_view>

namespace quill::progression {

namespace {

// The upper-case form of one character when that form is a single ASCII character; 0 otherwise.
// Besides the ASCII letters only U+0131 (dotless i) and U+017F (long s) upper-case into ASCII;
// every other character either stays non-ASCII or grows into two or more characters, and so can
// never be part of a three-byte "GR" form.
char ascii_upper(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return (b >= 'a' && b <= 'z') ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b);
  }
  if (i + 1 < text.size()) {
    auto b2 = static_cast<unsigned char>(text[i + 1]);
    if (b == 0xC4 && b2 == 0xB1) return i += 2, 'I';
    if (b == 0xC5 && b2 == 0xBF) return i += 2, 'S';
  }
  return 0;
}

} // namespace

json::value normalize_car_category(const json::value& v) {
  if (!v.is_string()) return nullptr;
  std::string_view text = core::strip_text(v.get_string());
  std::string upper;
  for (std::size_t i = 0; i < text.size() && upper.size() <= 3;) {
    char c = ascii_upper(text, i);
    if (c == 0) return nullptr;
    upper.push_back(c);
  }
  if (upper.size() != 3 || upper[0] != 'G' || upper[1] != 'R') return nullptr;
  char last = upper[2];
  if (!((last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z'))) return nullptr;
  return json::string(upper);
}

} // namespace quill::progression
