// UTF-8 reading shared by every module that checks or walks texts: one decoder of a single
// character and the validity test built on it (lengths in scalar values: core/text_length).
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

// The length of `s` without a character begun at its end whose remaining bytes have not come
// yet: where a stream of bytes can be cut without splitting a character.
std::size_t utf8_complete_prefix(std::string_view s);

} // namespace quill::core
