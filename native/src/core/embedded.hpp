// The built-in tables of native/data/, embedded in the executable at build time.
#pragma once

#include <optional>
#include <string_view>

namespace quill::core {

// The bytes of the data file `name` (its file name without folder, e.g. "casefold.json"), valid
// for the life of the process; nothing when no such file was embedded.
std::optional<std::string_view> embedded_file(std::string_view name);

} // namespace quill::core
