// Reading a UUID written as text: 32 hexadecimal digits, the 36-character hyphenated form, that
// form in braces, or that form after the lower-case "urn:uuid:" prefix; digits of either case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::core {

// The 32 hexadecimal digits as written (case kept), or none when the text is no UUID.
std::optional<std::string> uuid_text_digits(std::string_view text);

} // namespace quill::core
