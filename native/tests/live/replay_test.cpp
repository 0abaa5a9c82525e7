// Retiming of replay samples through "replay_normalize" and the retiming functions.
#include "core/dispatch.hpp"
#include "live/replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::live {
namespace {

using json::array;
using json::object;
using json::value;

// Both arguments are pasted in as raw JSON text, so a test can also send a scale of the wrong
// type, such as null or a quoted number.
json::Result normalize(const std::string& samples, const std::string& scale = "1.0") {
  return core::core_dispatch_op(*json::parse(R"({"op":"replay_normalize","samples":)" + samples +
                                             R"(,"scale":)" + scale + "}"));
}

// Turns a failure into text instead of reading the value of a failed result, so the comparison in
// the test prints the error message next to the expected stamp.
std::string stamp_of(const json::Result& r, std::size_t i) {
  if (!r) return "error: " + r.error();
  return std::string(r->at(i).at("timestamp").as_string());
}

TEST(ReplayNormalize, TimeStampsFollowTheFirstSample) {
  struct Case {
    const char* base;
    const char* elapsed;
    const char* scale;
    const char* expected;
  };
  // The result is the base plus elapsed × scale, so 10.0 × 1.02 adds 10.2 s. A scale that is not a
  // number leaves the base time unchanged. Z is written as +00:00, other offsets or a missing one
  // are kept, a zero fraction is dropped, and carries run through to the date, leap day included.
  std::vector<Case> cases = {
      {"2026-03-01T12:00:00.000000Z", "1.5", "1.0", "2026-03-01T12:00:01.500000+00:00"},
      {"2026-03-01T12:00:00.000000Z", "2", "1.0", "2026-03-01T12:00:02+00:00"},
      {"2026-03-01T12:00:00.250", "0.5", "1", "2026-03-01T12:00:00.750000"},
      {"2026-03-01T12:00:00Z", "10.0", "1.02", "2026-03-01T12:00:10.200000+00:00"},
      {"2026-03-01T12:00:00Z", "1.0", "null", "2026-03-01T12:00:00+00:00"},
      {"2026-03-01T12:00:00Z", "1.0", "\"1.0\"", "2026-03-01T12:00:00+00:00"},
      {"2026-03-01T23:59:59.5+05:30", "1.0", "1", "2026-03-02T00:00:00.500000+05:30"},
      {"2026-03-01T00:00:00.25-04:00", "-0.5", "1", "2026-02-28T23:59:59.750000-04:00"},
      {"2028-02-28T23:59:59", "1.0", "1", "2028-02-29T00:00:00"},
      // Finer than a microsecond is no fraction at all.
      {"2026-03-01T12:00:00.0000004Z", "0", "1", "2026-03-01T12:00:00+00:00"},
  };
  for (const Case& c : cases) {
    // The second sample has no timestamp of its own, so its stamp can only come from the first
    // sample and its elapsed time.
    std::string samples = std::string(R"([{"timestamp":")") + c.base +
                          R"(","extras":{"lap_elapsed_s":0}},{"extras":{"lap_elapsed_s":)" +
                          c.elapsed + "}}]";
    auto r = normalize(samples, c.scale);
    EXPECT_EQ(stamp_of(r, 1), c.expected) << c.base << " + " << c.elapsed << " x " << c.scale;
  }
}

TEST(ReplayNormalize, ElapsedTimeIsScaledAndSessionIdKept) {
  // The last two samples lack an elapsed time. They get the base time, a null lap_elapsed_s and a
  // null session_id; the text "later" does no harm because only the first sample's stamp is
  // parsed.
  auto r = normalize(
      R"([{"timestamp":"2026-03-01T12:00:00Z","session_id":"a","extras":{"lap_elapsed_s":0}},)"
      R"({"session_id":"b","extras":{"lap_elapsed_s":10.0,"x":1}},)"
      R"({"timestamp":"later","extras":{}},)"
      R"({"timestamp":"2026-03-01T12:00:05Z","extras":null}])",
      "1.02");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Comparing the written text also fixes the key order, with added keys at the end, and shows
  // that an integer 0 comes back as 0.0.
  EXPECT_EQ(
      json::write_compact(*r),
      R"([{"timestamp":"2026-03-01T12:00:00+00:00","session_id":"a","extras":{"lap_elapsed_s":0.0}},)"
      R"({"session_id":"b","extras":{"lap_elapsed_s":10.2,"x":1},"timestamp":"2026-03-01T12:00:10.200000+00:00"},)"
      R"({"timestamp":"2026-03-01T12:00:00+00:00","extras":{"lap_elapsed_s":null},"session_id":null},)"
      R"({"timestamp":"2026-03-01T12:00:00+00:00","extras":{"lap_elapsed_s":null},"session_id":null}])");
}

TEST(ReplayNormalize, Failures) {
  struct Case {
    const char* request;
    const char* error;
  };
  // An absent or wrongly typed list is told apart from an empty one. Only the first sample must
  // have a time, and its text has to be a real date with nothing left over. The last row has a
  // valid base, but adding 2 s would pass the end of year 9999.
  std::vector<Case> cases = {
      {R"({"op":"replay_normalize"})", "Missing replay samples"},
      {R"({"op":"replay_normalize","samples":{}})", "Missing replay samples"},
      {R"({"op":"replay_normalize","samples":[]})", "Empty replay lap"},
      {R"({"op":"replay_normalize","samples":[{"extras":{}}],"scale":1})", "Missing sample time"},
      {R"({"op":"replay_normalize","samples":[{"timestamp":12}],"scale":1})",
       "Missing sample time"},
      {R"({"op":"replay_normalize","samples":[{"timestamp":"no date"}],"scale":1})",
       "input contains invalid characters"},
      {R"({"op":"replay_normalize","samples":[{"timestamp":"2026-03-01T12:00:00+05"}],"scale":1})",
       "trailing input"},
      {R"({"op":"replay_normalize","samples":[{"timestamp":"2026-02-30T12:00:00Z"}],"scale":1})",
       "input is out of range"},
      {R"({"op":"replay_normalize","samples":[{"timestamp":"2026-03-01T12:00:00Z"},5],"scale":1})",
       "Replay sample is not an object"},
      {R"({"op":"replay_normalize","samples":[{"timestamp":"2026-03-01T12:00:00Z","extras":3}]})",
       "Replay sample extras is not an object"},
      {R"({"op":"replay_normalize","samples":[{"timestamp":"9999-12-31T23:59:59Z"},)"
       R"({"extras":{"lap_elapsed_s":2}}],"scale":1})",
       "Sample time out of range"},
  };
  for (const Case& c : cases) {
    auto r = core::core_dispatch_op(*json::parse(c.request));
    ASSERT_FALSE(r.has_value()) << c.request;
    EXPECT_EQ(r.error(), c.error) << c.request;
  }
}

TEST(ReplayRetime, OffsetsRoundToWholeMicrosecondsTiesToEven) {
  value base = *json::parse(R"({"timestamp":"2026-03-01T12:00:00Z"})");
  struct Case {
    double offset;
    const char* expected;
  };
  // Half microseconds go to the even neighbour: 0.5 becomes 0, 1.5 becomes 2, and 2.5 becomes 2
  // where rounding half up would give 3. A NaN offset counts as zero.
  std::vector<Case> cases = {{0.0000004, "2026-03-01T12:00:00+00:00"},
                             {0.0000005, "2026-03-01T12:00:00+00:00"},
                             {0.0000015, "2026-03-01T12:00:00.000002+00:00"},
                             {0.0000025, "2026-03-01T12:00:00.000002+00:00"},
                             {NAN, "2026-03-01T12:00:00+00:00"}};
  for (const Case& c : cases) {
    // The base has no session_id, so the one checked below comes from the argument, whereas
    // replay_normalize keeps what each sample holds.
    auto r = replay_retime_sample(base, base, c.offset, "replay-1");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->at("timestamp"), c.expected) << c.offset;
    EXPECT_EQ(r->at("session_id"), "replay-1");
  }
}

TEST(ReplayRetime, LapListIsRewrittenAgainstItsOwnFirstSample) {
  array lap = json::parse(R"([{"timestamp":"2026-03-01T12:00:00Z","extras":{"lap_elapsed_s":0.0}},)"
                          R"({"timestamp":"2026-03-01T12:00:07Z","extras":{"lap_elapsed_s":4.0}}])")
                  ->as_array();
  auto r = replay_retime_lap_samples(lap, 1.5);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The offset is 4.0 × 1.5 = 6 s from the first sample; the stamp of 12:00:07 the sample came
  // with plays no part.
  EXPECT_EQ(r->at(1).at("timestamp"), "2026-03-01T12:00:06+00:00");
  // The elapsed time is rewritten along with the stamp, so scaling the result a second time would
  // compound: another 1.5 would make it 9.0.
  EXPECT_EQ(r->at(1).at("extras").at("lap_elapsed_s"), 6.0);
  EXPECT_EQ(replay_retime_lap_samples(array(), 1.0).error(), "Empty replay lap");
}

} // namespace
} // namespace quill::live
