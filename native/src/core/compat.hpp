// The exact text forms on which other modules build keys, digests and comparisons. Each form is
// fixed to the character, because callers compare results with texts produced earlier. None of
// them fails; all are safe to call from any thread.
#pragma once

#include "core/json.hpp"

#include <string>
#include <string_view>

namespace quill::core {

// ASCII-only JSON text with ", " and ": " separators, non-ASCII as lower-case \u escapes (UTF-16
// surrogate pairs above U+FFFF) and doubles in the canonical form (1e-05, 1e+16, 1.0). With
// `sort_keys`, object members at every depth stand in code point order of their keys.
std::string canonical_json_text(const json::value& v, bool sort_keys);

// null, true, false as "None", "True", "False"; a string as its own text; anything else as
// compact JSON (non-ASCII kept, doubles as 1e-6 / 0.00001 / 1e+16).
std::string plain_value_text(const json::value& v);

// True when every byte sequence of `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Full Unicode case folding (status C and F), character by character; no normalisation.
std::string casefold_text(std::string_view text);

// The double printed with exactly three decimals (correctly rounded, ties to even) and read
// back. NaN and the infinities come back unchanged.
double round3_via_text(double d);

// Keeps the characters that are Alphabetic or of general category Nd, Nl or No, in order.
std::string keep_alphanumeric(std::string_view text);

} // namespace quill::core
