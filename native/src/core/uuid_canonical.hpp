// The one form in which UUIDs are written into paths and compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::core {

// The canonical text (36 characters, lower case, hyphens in groups 8-4-4-4-12) of a UUID in any
// form that uuid_text_digits reads (its "urn:uuid:" prefix here in either case); none for
// anything else.
std::optional<std::string> uuid_canonical(std::string_view text);

} // namespace quill::core
