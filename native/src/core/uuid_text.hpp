// The reading of a UUID written by someone else: hyphenated (8-4-4-4-12), as 32 hexadecimal
// digits, braced or as a "urn:uuid:" name, letters in either case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::core {

// Whether the "urn:uuid:" prefix may be written in capitals (OBS does so) or only in lower case
// (RFC 4122's own form, which stored training tasks hold).
enum class UrnPrefix { any_case, lower_case };

// The canonical text (36 characters, lower case, hyphens) of such a UUID; none for anything else.
std::optional<std::string> uuid_canonical_text(std::string_view text,
                                               UrnPrefix urn = UrnPrefix::any_case);

} // namespace quill::core
