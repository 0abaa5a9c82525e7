// The one way a file is replaced: the new content goes to a fresh temporary file in the target's
// folder, is forced to disk, and is renamed over the target; then the folder itself is synced so
// the rename survives a power loss. The target always holds its old or its new complete content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill::core {

// Writes `bytes` as the whole new content of `target`. The target's folder must exist (a path
// without a folder means the current one). The temporary file is ".tmp" followed by six random
// letters and digits, created only when no such file exists; `mode` is its permission before the
// process umask. Errors are the operating system's texts ("... at path \"...\"" when the
// temporary file cannot be created, "too many temporary files exist" when no free name is
// found); on any failure before the rename, the temporary file is removed and the target is left
// as it was. A failed rename is reported as `rename_failure_prefix` followed by the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes, unsigned mode = 0666,
                                                   std::string_view rename_failure_prefix = {});

} // namespace quill::core
