/*
 * Pins down which texts and JSON shapes the API helpers accept, by feeding them literal inputs on
 * both sides of each limit. Parsers are compared with an optional, so refused input must come back
 * as nullopt, while the flag, media type and shape checks answer true or false. The tests share no
 * state and can run in any order.
 */
#include "api/errors.hpp"
#include "core/integer_text.hpp"
#include "core/uuid_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quill::api {
namespace {

// One sign and leading zeros are allowed, but a sign needs a digit after it. 9223372036854775808
// is one past the int64 maximum and must give nullopt, not wrap or clamp.
TEST(ParseSignedInteger, ExactDecimalRule) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"-1", -1},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 7", std::nullopt},
      {"7.0", std::nullopt},
      {"+-7", std::nullopt},
      {"first", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::parse_signed_integer(c.text), c.want) << c.text;
}

TEST(QueryFlags, ExactTextsOnly) {
  EXPECT_TRUE(text_is_true("1"));
  EXPECT_TRUE(text_is_true("true"));
  EXPECT_FALSE(text_is_true("TRUE"));
  EXPECT_FALSE(text_is_true("yes"));
  EXPECT_TRUE(text_is_false("0"));
  EXPECT_TRUE(text_is_false("false"));
  EXPECT_FALSE(text_is_false("False"));
  // Not the same as being true: "no" and the empty text pass here although neither is an accepted
  // spelling of true.
  EXPECT_TRUE(text_is_not_false("no"));
  EXPECT_TRUE(text_is_not_false(""));
  EXPECT_FALSE(text_is_not_false("0"));
}

TEST(JsonMediaType, SixteenBytesAnyCase) {
  EXPECT_TRUE(is_json_media_type("application/json"));
  EXPECT_TRUE(is_json_media_type("Application/JSON"));
  EXPECT_TRUE(is_json_media_type("APPLICATION/JSON"));
  EXPECT_FALSE(is_json_media_type("application/jsonx"));
  EXPECT_FALSE(is_json_media_type("application/jso"));
}

TEST(CommunityShapes, UsageCatalogAndJobs) {
  // The count is spliced in as raw JSON text, so 12.0 reaches the check as a floating-point number
  // and is refused despite its whole value.
  auto usage = [](std::string_view bytes) {
    return *json::parse(std::string(R"({"usage":{"bytes":)") + std::string(bytes) +
                        R"(,"quota_bytes":10,"recent":0,"recent_limit":3}})");
  };
  EXPECT_TRUE(usage_counts_are_integers(usage("12")));
  EXPECT_FALSE(usage_counts_are_integers(usage("12.0")));
  EXPECT_FALSE(usage_counts_are_integers(usage("-1")));
  EXPECT_FALSE(usage_counts_are_integers(*json::parse("{}")));

  auto item = [](std::string_view id, std::string_view size) {
    return *json::parse(std::string(R"({"id":")") + std::string(id) +
                        R"(","title":"t","track_name":"x","car_name":"c","created_at":"d",)"
                        R"("lap_count":2,"size_bytes":)" +
                        std::string(size) + "}");
  };
  const std::string id = "0123abcd-0123-4abc-8def-0123456789ab";
  EXPECT_TRUE(catalog_items_shape_ok(json::array{}));
  // Sizes run from 1 to 83886080 bytes (80 * 1024 * 1024), both ends included. The two items share
  // an id, so a repeated id is no ground for refusal.
  EXPECT_TRUE(catalog_items_shape_ok(json::array{item(id, "1"), item(id, "83886080")}));
  EXPECT_FALSE(catalog_items_shape_ok(json::array{item(id, "0")}));
  EXPECT_FALSE(catalog_items_shape_ok(json::array{item(id, "83886081")}));
  EXPECT_FALSE(catalog_items_shape_ok(json::array{item("not-a-uuid", "5")}));
  // Every item is valid by itself, so only the count of eleven can cause the refusal.
  json::array eleven;
  for (int i = 0; i < 11; ++i)
    eleven.push_back(item(id, "5"));
  EXPECT_FALSE(catalog_items_shape_ok(eleven));

  auto job = *json::parse(R"({"id":"a","status":"b","error":""})");
  EXPECT_TRUE(research_jobs_shape_ok(json::array{job}));
  // The same job passes alone, so six entries are too many. Below, a missing error key is refused,
  // while an empty error text is accepted.
  EXPECT_FALSE(research_jobs_shape_ok(json::array{job, job, job, job, job, job}));
  EXPECT_FALSE(research_jobs_shape_ok(json::array{*json::parse(R"({"id":"a","status":"b"})")}));
}

TEST(UuidText, AcceptedSpellings) {
  const std::string canonical = "0123abcd-0123-4abc-8def-0123456789ab";
  EXPECT_EQ(core::uuid_canonical_text("0123ABCD-0123-4ABC-8DEF-0123456789AB"), canonical);
  EXPECT_EQ(core::uuid_canonical_text("0123abcd01234abc8def0123456789ab"), canonical);
  EXPECT_EQ(core::uuid_canonical_text("{0123abcd-0123-4abc-8def-0123456789ab}"), canonical);
  EXPECT_EQ(core::uuid_canonical_text("urn:uuid:0123abcd-0123-4abc-8def-0123456789ab"), canonical);
  // One digit short, then a full-length text ending in the non-hex letter g.
  EXPECT_EQ(core::uuid_canonical_text("0123abcd-0123-4abc-8def-0123456789a"), std::nullopt);
  EXPECT_EQ(core::uuid_canonical_text("0123abcd-0123-4abc-8def-0123456789ag"), std::nullopt);
}

} // namespace
} // namespace quill::api
