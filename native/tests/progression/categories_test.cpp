#include "progression/categories.hpp"

#include <gtest/gtest.h>

using namespace quill;

TEST(NormalizeCarCategory, OnlyTheThreeCharacterGrFormSurvives) {
  struct Case {
    const char* json;
    const char* expected; // nullptr: null
  };
  const Case cases[] = {
      {R"("gr3")", "GR3"},
      {R"("  Gr4 ")", "GR4"},
      {R"("\u3000gr.B\t")", nullptr},  // four characters after stripping
      {R"("\u3000grb\u001c")", "GRB"}, // ideographic space and a separator are stripped
      {R"("GRX")", "GRX"},
      {R"("Gr.4")", nullptr},
      {R"("GR-")", nullptr},
      {R"("GR")", nullptr},
      {R"("")", nullptr},
      {R"("   ")", nullptr},
      {R"("N300")", nullptr},
      {R"("ABC")", nullptr},
      {R"("GR\u00e9")", nullptr}, // upper-cases to a non-ASCII letter
      {R"("gr\u0131")", "GRI"},   // dotless i upper-cases to I
      {R"("gr\u017f")", "GRS"},   // long s upper-cases to S
      {R"("gr\u00df")", nullptr}, // sharp s grows into SS
      {R"("G R3")", nullptr},
      {"3", nullptr},
      {"null", nullptr},
      {"true", nullptr},
      {R"(["GR3"])", nullptr},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    json::value got = progression::normalize_car_category(*v);
    if (c.expected)
      EXPECT_EQ(json::write_compact(got), std::string("\"") + c.expected + "\"") << c.json;
    else
      EXPECT_TRUE(got.is_null()) << c.json << " gave " << json::write_compact(got);
  }
}
