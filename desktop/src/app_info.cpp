/*
 * Answers the system name as a constant and the machine name from one uname call, "unknown" if
 * that fails.
 */
#include "desktop/src/app_info.hpp"

#include <sys/utsname.h>

namespace quill::desktop {

std::string_view running_os() { return "linux"; }

const std::string& running_arch() {
  static const std::string arch = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string("unknown");
    return std::string(u.machine);
  }();
  return arch;
}

} // namespace quill::desktop
