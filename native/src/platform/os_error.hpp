// The operating system's error texts as the system reports them to its callers: the system's
// message followed by " (os error ", the error number and ")".
#pragma once

#include <string>

namespace quill::platform {

// For example "No such file or directory (os error 2)".
std::string os_error_text(int err);

} // namespace quill::platform
