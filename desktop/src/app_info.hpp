// The application's fixed facts: name, identifier, the one version text of the shell, the support
// bundle and the front end, and the running system as the start line, crash reports and the
// support bundle name it (this build runs on Linux: "linux" and the machine's `uname -m`).
#pragma once

#include <string>
#include <string_view>

namespace quill::desktop {

inline constexpr std::string_view kProductName = "QuillStep";
inline constexpr std::string_view kAppIdentifier = "app.gt7lumenwick.desktop";
inline constexpr std::string_view kAppVersion = "0.6.10";

std::string_view running_os();
const std::string& running_arch();

} // namespace quill::desktop
