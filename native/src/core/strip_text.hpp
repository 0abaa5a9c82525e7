// Removal of leading and trailing white space from UTF-8 texts, in the two sets the system uses.
#pragma once

#include <string_view>

namespace quill::core {

// White space here is U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 are kept.
std::string_view strip_text(std::string_view text);

// The same with the Unicode White_Space set, which lacks the separators U+001C..U+001F.
std::string_view trim_unicode_white_space(std::string_view text);

} // namespace quill::core
