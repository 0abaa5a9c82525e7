// Small helpers of the recording tests.
#pragma once

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quill::test {

inline json::value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::value();
}

inline std::string compact(const json::value& v) { return json::write_compact(v); }

} // namespace quill::test
