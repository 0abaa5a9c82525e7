// The service helpers: time texts, the category-best filter, file stamps, archive calls and the
// pending slot.
#include "core/time_text.hpp"
#include "service/helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace quill;
namespace fs = std::filesystem;

TEST(ServiceHelpers, TimeTextsHaveTheirFixedForms) {
  using namespace std::chrono;
  // A whole second still shows six fraction digits; an instant before 1970 rounds toward the past.
  EXPECT_EQ(core::rfc3339_micros_text(system_clock::time_point(seconds(1772388309))),
            "2026-03-01T18:05:09.000000+00:00");
  // A quarter of a second becomes .250000: the fraction is padded with zeros on the right to six
  // digits, not cut to the three that carry a value.
  EXPECT_EQ(core::rfc3339_micros_text(system_clock::time_point(milliseconds(1772388309250))),
            "2026-03-01T18:05:09.250000+00:00");
  // One microsecond before the epoch must borrow from the second before it. Truncating toward zero
  // would leave second 0 with a negative fraction.
  EXPECT_EQ(core::rfc3339_micros_text(system_clock::time_point(microseconds(-1))),
            "1969-12-31T23:59:59.999999+00:00");
  // The current time cannot be compared with a fixed text, so only its shape is checked.
  // regex_match has to cover the whole string, so a missing offset or a seventh digit fails.
  EXPECT_TRUE(std::regex_match(service::now_rfc3339_micros(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
  EXPECT_TRUE(std::regex_match(service::format_iso_seconds(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // The lower bound also pins the unit: the same instant in seconds would be near 1.7 billion, a
  // thousand times too small.
  EXPECT_GT(service::now_unix_ms(), 1'700'000'000'000);
}

TEST(ServiceHelpers, CategoryBestCandidate) {
  // The reference holds its track already in lower case but its category in upper case. The first
  // row therefore matches only if the row's track is trimmed and lower-cased and the categories
  // are compared without regard to case.
  const service::CategoryBestReference own{"tsukuba circuit", json::value("GR4"), "own"};
  const service::CategoryBestReference all{"tsukuba circuit", json::value("GR4"), "all"};
  const service::CategoryBestReference none{"tsukuba circuit", nullptr, "own"};
  struct Case {
    const service::CategoryBestReference* ref;
    const char* session;
    const char* row;
    bool expected;
  };
  // Case is folded but punctuation is not, so "Gr.4" differs from "GR4". Under "own" a
  // recording_source that is present must be "live": null is refused, while a missing key passes.
  // A session id starting with "import-" or a non-empty imported_at also rules a row out there.
  // The "all" rows show that a null source and an "import-1" session are accepted in that scope.
  const Case cases[] = {
      {&own, "s1", R"({"track_name":"  Tsukuba Circuit ","car_category":"gr4"})", true},
      {&own, "s1", R"({"track_name":"Tsukuba Circuit","car_category":"Gr.4"})", false},
      {&own, "s1", R"({"track_name":"Other","car_category":"gr4"})", false},
      {&own, "s1",
       R"({"track_name":"Tsukuba Circuit","car_category":"gr4","recording_source":null})", false},
      {&own, "s1",
       R"({"track_name":"Tsukuba Circuit","car_category":"gr4","recording_source":"live"})", true},
      {&own, "s1",
       R"({"track_name":"Tsukuba Circuit","car_category":"gr4","recording_source":"import"})",
       false},
      {&all, "s1",
       R"({"track_name":"Tsukuba Circuit","car_category":"gr4","recording_source":null})", true},
      {&own, "import-1", R"({"track_name":"Tsukuba Circuit","car_category":"gr4"})", false},
      {&own, "import", R"({"track_name":"Tsukuba Circuit","car_category":"gr4"})", true},
      {&all, "import-1", R"({"track_name":"Tsukuba Circuit","car_category":"gr4"})", true},
      {&own, "s1", R"({"track_name":"Tsukuba Circuit","car_category":"gr4","imported_at":"2026"})",
       false},
      {&own, "s1", R"({"track_name":"Tsukuba Circuit","car_category":"gr4","imported_at":""})",
       true},
      // Two missing categories are equal.
      {&none, "s1", R"({"track_name":"Tsukuba Circuit"})", true},
      {&none, "s1", R"({"track_name":"Tsukuba Circuit","car_category":"gr4"})", false},
      {&own, "s1", R"({"track_name":7,"car_category":"gr4"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::category_best_candidate(*c.ref, c.session, json::parse(c.row).value()),
              c.expected)
        << c.ref->scope << " " << c.session << " " << c.row;
}

TEST(ServiceHelpers, FileStampOfMissingAndPresentFiles) {
  const fs::path dir = fs::temp_directory_path() / ("quill-stamp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // there is a file. Absence is a success with nothing inside.
  auto missing = service::file_metadata_or_error(dir / "absent");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so all five bytes are on disk before the stamp is taken.
  std::ofstream(dir / "f") << "12345";
  auto present = service::file_metadata_or_error(dir / "f");
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ((*present)->size, 5u);
  // A path through a file is not a missing file.
  auto through = service::file_metadata_or_error(dir / "f" / "x");
  // The parent is a regular file here, and the lookup still succeeds with no stamp, just as for an
  // absent name.
  ASSERT_TRUE(through);
  EXPECT_FALSE(through->has_value());
  fs::remove_all(dir);
}

TEST(ServiceHelpers, ArchiveCallRefusesAPathThatIsNotUtf8) {
  // The byte 0xff never occurs in UTF-8, though a POSIX path may hold it. The dot ends the hex
  // escape, which would otherwise swallow any hex digits after it.
  auto r = service::archive_call(fs::path(std::string("/tmp/a\xff.sqlite3")), "load_laps", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Archive path is not valid UTF-8");
}

TEST(ServiceHelpers, ClearPendingValueLeavesAPoisonedSlot) {
  service::PendingValueSlot slot(json::value(1));
  service::worker_clear_pending_value(slot);
  EXPECT_FALSE(slot.lock()->has_value());
  *slot.lock() = json::value(2);
  try {
    // The guard is still held when the exception unwinds the block, and its destruction during
    // that unwinding is what poisons the slot.
    auto g = slot.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Clearing a poisoned slot must neither throw nor empty it: the 2 stored above stays, and lock()
  // still gives access to it.
  service::worker_clear_pending_value(slot);
  EXPECT_TRUE(slot.lock()->has_value());
}
