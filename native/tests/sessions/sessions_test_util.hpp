// Small helpers shared by the sessions tests.
#pragma once

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quill::test {

// Parses a JSON text written in a test; a typo fails the test instead of passing null along.
inline json::value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

}  // namespace quill::test
