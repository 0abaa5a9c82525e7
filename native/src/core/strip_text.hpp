// Removal of leading and trailing white space from UTF-8 texts, in the two sets the system uses.
#pragma once

#include <string_view>
#include <type_traits>

namespace quill::core {

// A text that owns its characters and ends with the statement (a std::string or a JSON text
// returned by a call): the answer of a trimming would point into it. Views, literals and named
// texts are fine.
template <class Text>
concept OwnedTemporaryText =
    !std::is_lvalue_reference_v<Text> && std::is_class_v<std::remove_cvref_t<Text>> &&
    !std::is_same_v<std::remove_cvref_t<Text>, std::string_view> &&
    std::is_convertible_v<Text, std::string_view>;

// White space here is U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 are kept.
std::string_view strip_text(std::string_view text);
template <OwnedTemporaryText Text> std::string_view strip_text(Text&&) = delete;

// The same with the Unicode White_Space set, which lacks the separators U+001C..U+001F.
std::string_view trim_unicode_white_space(std::string_view text);
template <OwnedTemporaryText Text> std::string_view trim_unicode_white_space(Text&&) = delete;

} // namespace quill::core
