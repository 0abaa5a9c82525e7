// The one reading of a signed decimal integer text: lap numbers in paths and queries, page
// numbers, and the integer texts of the sample readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quill::core {

// An optional single "+" or "-", then one or more decimal digits, within the signed 64-bit range;
// nothing else (no blank, no fraction). "+7" is 7, "-0" is 0, "007" is 7.
std::optional<std::int64_t> parse_signed_integer(std::string_view text);

} // namespace quill::core
