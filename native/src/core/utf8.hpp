// UTF-8 reading shared by every module that checks or walks texts: one decoder of a single
// character, the validity test built on it, and the count of Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quill::core {

// Reads one UTF-8 character at `i` and advances past it. An ill-formed sequence (overlong,
// surrogate, beyond U+10FFFF, truncated) yields nothing and advances by one byte, so callers
// can decide what a stray byte means for them.
std::optional<char32_t> utf8_next_code_point(std::string_view s, std::size_t& i);

// True when the whole text is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// The number of Unicode scalar values of a well-formed text (every byte that does not continue
// a sequence starts one).
std::size_t utf8_scalar_count(std::string_view s);

} // namespace quill::core
