// The error of every HTTP-facing handler: an HTTP status and a snake_case code. The local API
// answers it as {"detail": code} with that status.
#pragma once

#include <cstdint>
#include <string>

namespace quill::core {

struct ApiError {
  std::uint16_t status = 500;
  std::string code;
  bool operator==(const ApiError&) const = default;
};

} // namespace quill::core
