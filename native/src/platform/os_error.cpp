/*
 * Builds the text from the generic category's message and the number.
 */
#include "platform/os_error.hpp"

#include <system_error>

namespace quill::platform {

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

} // namespace quill::platform
