/*
 * Reads a whole text as a signed 64-bit integer, checking its form before std::from_chars converts
 * it.
 */
#include "core/integer_text.hpp"

#include <charconv>

namespace quill::core {

std::optional<std::int64_t> parse_signed_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses a second sign: "+-7" leaves "-7" here, which from_chars would accept once the "+" is
  // gone.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // from_chars takes a leading "-" but no "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

} // namespace quill::core
