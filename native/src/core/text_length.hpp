// Lengths of UTF-8 texts in Unicode scalar values, the unit in which the system's text limits are
// given (a character outside ASCII counts once, however many bytes it takes).
#pragma once

#include <cstddef>
#include <string_view>

namespace quill::core {

// Counts every byte that does not continue a UTF-8 sequence.
std::size_t scalar_count(std::string_view text);

// Whether the text has at most `max_chars` scalar values; counts only when the bytes exceed it.
bool text_within(std::string_view text, std::size_t max_chars);

// Whether the text holds a control character: U+0000..U+001F, U+007F or U+0080..U+009F.
bool has_control_character(std::string_view text);

} // namespace quill::core
