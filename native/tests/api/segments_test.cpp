/*
 * Checks the two steps that turn a URL path into a session id. Splitting drops slashes at either
 * end, keeps an empty segment between two inner ones and leaves percent escapes alone; decoding
 * then works on one segment, so an escaped slash cannot split the path.
 */
#include "api/segments.hpp"

#include <gtest/gtest.h>

namespace quill::api {
namespace {

using Segs = std::vector<std::string_view>;

TEST(PathSegments, OuterSlashesGoInnerEmptySegmentsStay) {
  struct Case {
    std::string_view path;
    Segs want;
  } cases[] = {
      {"/api/runs", {"api", "runs"}},
      {"/api/runs/", {"api", "runs"}},
      {"/api/runs//", {"api", "runs"}},
      {"//api/runs", {"api", "runs"}},
      {"/api//runs", {"api", "", "runs"}},
      {"/api/runs/a%20b", {"api", "runs", "a%20b"}},
      {"/", {}},
      {"", {}},
      {"health", {"health"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_segments(c.path), c.want) << c.path;
}

// "%2541" becomes "%41" because "%25" yields "%" and "41" stays plain text; a second pass would
// give "A". "+" is not a space, and an empty segment is a valid empty result.
TEST(SessionIdSegment, DecodesOnceAsUtf8) {
  struct Case {
    std::string_view segment;
    std::optional<std::string> want;
  } cases[] = {
      {"20240101-120000", "20240101-120000"},
      {"import-0123456789abcdef0123456789abcdef", "import-0123456789abcdef0123456789abcdef"},
      {"a%20b", "a b"},
      {"a+b", "a+b"},
      {"%25", "%"},
      {"%2541", "%41"}, // once only
      {"%23%3F%2F", "#?/"},
      {"Mont%C3%A9", "Mont\xc3\xa9"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%C3", std::nullopt},    // truncated UTF-8
      {"%C0%AF", std::nullopt}, // overlong
      {"%FF", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_session_id_segment(c.segment), c.want) << c.segment;
}

} // namespace
} // namespace quill::api
