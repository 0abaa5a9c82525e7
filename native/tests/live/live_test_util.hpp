// Small helpers shared by the live analysis tests.
#pragma once

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill::live::test {

inline json::value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

} // namespace quill::live::test
