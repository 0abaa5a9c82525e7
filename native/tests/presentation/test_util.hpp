// Small helpers shared by the presentation tests.
#pragma once

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill::presentation::test {

inline json::value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::value(nullptr);
}

inline std::string compact(const json::value& v) { return json::write_compact(v); }

// The compact text of one member of an object result.
inline std::string at(const json::value& v, std::string_view key) {
  const json::value* m = json::get(v, key);
  return m ? compact(*m) : std::string("<absent>");
}

} // namespace quill::presentation::test
