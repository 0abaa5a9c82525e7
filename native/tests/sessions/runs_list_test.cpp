/*
 * Sends run operations as JSON requests through the dispatcher and compares the replies, mostly as
 * compact text, so member order and the spelling of numbers (90.0 against 90) are part of what is
 * pinned. The helpers build laps and circular traces as JSON text, which the tests join into
 * requests by hand. The tests go from the figures of a run, through the row shown in a list and
 * its track preview, to settling the reference lap and cleaning stored laps. They share no state,
 * and each request carries its whole input.
 */
#include "core/dispatch.hpp"
#include "sessions/runs.hpp"

#include "sessions_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace quill;
using quill::test::J;

namespace {

// Turns a failure into text with the prefix "error: ", so a refusal can be checked with the same
// comparison as a reply, and an unexpected failure shows its message in the test output.
std::string op(std::string_view request) {
  auto r = core::core_dispatch_op(J(request));
  return r ? json::write_compact(*r) : "error: " + r.error();
}

// A complete, clean lap (not partial) unless `extra` says otherwise.
std::string lap(int number, double time, const char* extra = "") {
  // `extra` is pasted in just before the closing brace, so it must begin with a comma. It may
  // repeat a member written here: the later one counts, which is how a lap becomes partial. The
  // time goes through the JSON writer as a double, so 90 is written as 90.0.
  return std::string(R"({"lap_number":)") + std::to_string(number) + R"(,"lap_time_s":)" +
         json::write_compact(json::value(time)) + R"(,"is_partial":false)" + extra + "}";
}

// A circle of `n` trace points of radius r; the last point stops `gap` metres short of the first
// along the x axis when `gap` > 0.
std::string trace(std::size_t n, double radius, double gap = 0.0) {
  json::array points;
  // Dividing by n - 1 brings the last point back to the angle of the first, so with no gap the
  // ends meet up to rounding. `n` must be at least 2, or the first angle would be 0/0.
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
    json::object p;
    p["x"] = radius * std::cos(a) + (i == n - 1 ? gap : 0.0);
    p["z"] = radius * std::sin(a);
    // An extra member beside the coordinates; the preview test compares a whole point and so shows
    // that only x and z are carried over.
    p["i"] = static_cast<std::int64_t>(i);
    points.emplace_back(std::move(p));
  }
  return json::write_compact(points);
}

} // namespace

// The best lap is taken from the whole run, while the average and the consistency use only the
// first five complete laps. Consistency is the population standard deviation: for 91 to 95 the
// mean is 93, the squares sum to 10, and the root of 10 / 5 is 1.414. The faster sixth lap, 80,
// still becomes the best lap and the reference.
TEST(RunStats, TheFiguresOfARun) {
  struct Case {
    const char* name;
    std::string laps;
    const char* expected;
  };
  // Sectors count only when there are three numbers whose sum matches the lap time: 90.004 against
  // 90.0 passes, 90.01 does not, and text or a pair of sectors is ignored. The ideal lap adds the
  // smallest value of each sector within the latest basis: 29 + 30 + 30 = 89, leaving out the 28
  // of the "old" lap. A pit lap loses its claim to be the reference but stays in the average: (90
  // + 92 + 89) / 3 = 90.33.
  const Case cases[] = {
      {"no laps", "[]",
       R"({"best_lap_s":null,"ideal_lap_s":null,"theoretical_best_lap_s":null,)"
       R"("avg5_lap_s":null,"consistency_s":null,"reference_lap_number":null})"},
      {"not objects", "[1,\"a\",null]",
       R"({"best_lap_s":null,"ideal_lap_s":null,"theoretical_best_lap_s":null,)"
       R"("avg5_lap_s":null,"consistency_s":null,"reference_lap_number":null})"},
      {"one lap with sectors", "[" + lap(1, 90.0, R"(,"sectors":[30.0,30.0,30.0])") + "]",
       R"({"best_lap_s":90.0,"ideal_lap_s":90.0,"theoretical_best_lap_s":90.0,)"
       R"("avg5_lap_s":90.0,"consistency_s":0.0,"reference_lap_number":1})"},
      {"first five only",
       "[" + lap(1, 91) + "," + lap(2, 92) + "," + lap(3, 93) + "," + lap(4, 94) + "," +
           lap(5, 95) + "," + lap(6, 80) + "," + lap(7, 81) + "]",
       R"({"best_lap_s":80.0,"ideal_lap_s":null,"theoretical_best_lap_s":null,)"
       R"("avg5_lap_s":93.0,"consistency_s":1.4142135623730951,"reference_lap_number":6})"},
      {"sector tolerance and kinds",
       "[" + lap(1, 90.0, R"(,"sectors":[30.0,30.0,30.004])") + "," +
           lap(2, 90.0, R"(,"sectors":[29.0,30.0,31.01])") + "," +
           lap(3, 90.0, R"(,"sectors":["29",30.0,31.0])") + "," +
           lap(4, 90.0, R"(,"sectors":[29.0,61.0])") + "]",
       R"({"best_lap_s":90.0,"ideal_lap_s":90.004,"theoretical_best_lap_s":90.004,)"
       R"("avg5_lap_s":90.0,"consistency_s":0.0,"reference_lap_number":1})"},
      {"only the latest basis counts",
       "[" + lap(1, 88.0, R"(,"sectors":[28.0,30.0,30.0],"sector_basis":"old")") + "," +
           lap(2, 90.0, R"(,"sectors":[29.0,31.0,30.0],"sector_basis":"new")") + "," +
           lap(3, 91.0, R"(,"sectors":[30.0,30.0,31.0],"sector_basis":"new")") + "]",
       R"({"best_lap_s":88.0,"ideal_lap_s":89.0,"theoretical_best_lap_s":89.0,)"
       R"("avg5_lap_s":89.66666666666667,"consistency_s":1.247219128924647,)"
       R"("reference_lap_number":1})"},
      {"marked clean lap wins, marked pit lap is passed over",
       "[" + lap(1, 90.0, R"(,"is_reference":true,"has_pit_stop":true)") + "," +
           lap(2, 92.0, R"(,"is_reference":1)") + "," + lap(3, 89.0) + "]",
       R"({"best_lap_s":89.0,"ideal_lap_s":null,"theoretical_best_lap_s":null,)"
       R"("avg5_lap_s":90.33333333333333,"consistency_s":1.247219128924647,)"
       R"("reference_lap_number":2})"},
      {"equal fastest: the earlier, numbered by text",
       "[" + std::string(R"({"lap_number":"12","lap_time_s":89.0,"is_partial":false})") + "," +
           lap(13, 89.0) + "," + lap(14, 90.0, R"(,"is_partial":true)") + "]",
       R"({"best_lap_s":89.0,"ideal_lap_s":null,"theoretical_best_lap_s":null,)"
       R"("avg5_lap_s":89.0,"consistency_s":0.0,"reference_lap_number":12})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(op(R"({"op":"run_stats","laps":)" + c.laps + "}"), c.expected) << c.name;
  // A request without laps must give the same reply as an empty list, not an error.
  EXPECT_EQ(op(R"({"op":"run_stats"})"), op(R"({"op":"run_stats","laps":[]})"));
}

TEST(RunSummary, CopiesTheRowAndAddsTheListFigures) {
  // Without a "laps" member nothing is worked out from laps: the stored best time stays as the
  // integer 3, and neither a lap count nor a preview is added. Only the favourite mark is turned
  // into a boolean.
  EXPECT_EQ(op(R"({"op":"run_summary","row":{"session_id":"s","is_favorite":1,"best_lap_s":3}})"),
            R"({"session_id":"s","is_favorite":true,"best_lap_s":3})");
  // With "laps" present the stored count of 9 gives way to the real one, 0, in its old place. The
  // laps themselves are left out, and members the row lacked are appended behind.
  EXPECT_EQ(op(R"({"op":"run_summary","row":{"laps_completed":9,"session_id":"s","laps":[]}})"),
            R"({"laps_completed":0,"session_id":"s","is_favorite":false,"best_lap_s":null,)"
            R"("track_preview":[]})");
  // The count takes in each entry of the array, even null, hence 3. The best time needs a lap that
  // says it is not partial, so the 80 without that member is passed over for 91.5.
  EXPECT_EQ(op(R"({"op":"run_summary","row":{"laps":[{"lap_time_s":91.5,"is_partial":false},)"
               R"({"lap_time_s":80},null]}})"),
            R"({"is_favorite":false,"laps_completed":3,"best_lap_s":91.5,"track_preview":[]})");
  // An array and an absent row are refused with the same message; neither is read as an empty row.
  EXPECT_EQ(op(R"({"op":"run_summary","row":[]})"), "error: Run row must be an object");
  EXPECT_EQ(op(R"({"op":"run_summary"})"), "error: Run row must be an object");
}

TEST(RunSummary, PreviewComesFromTheFastestClosedTrace) {
  auto summary = [](const std::string& laps) {
    // Dereferences the result without a check, so it is only for requests that are known to
    // succeed.
    return *core::core_dispatch_op(J(R"({"op":"run_summary","row":{"laps":)" + laps + "}}"));
  };
  // The lambda returns the array by value, so the preview remains usable after a temporary summary
  // passed to it is gone.
  auto preview_of = [](const json::value& s) { return s.at("track_preview").as_array(); };

  // 15 points never qualify; 16 can.
  EXPECT_TRUE(
      preview_of(summary("[" + lap(1, 90, (",\"trace_points\":" + trace(15, 100)).c_str()) + "]"))
          .empty());
  // With 16 points the step is 1, so the preview holds the whole trace.
  EXPECT_EQ(
      preview_of(summary("[" + lap(1, 90, (",\"trace_points\":" + trace(16, 100)).c_str()) + "]"))
          .size(),
      16u);

  // A trace about 1,000 m long: ends 15 m apart close it, 30 m apart leave it open.
  const double r = 1000.0 / (2.0 * M_PI);
  // The radius gives a circumference of 1,000 m, so the two gaps of 15 m and 30 m lie on either
  // side of the limit for a closed trace.
  const std::string closed = ",\"trace_points\":" + trace(200, r, 15.0);
  const std::string open = ",\"trace_points\":" + trace(200, r, 30.0);
  // The fastest lap's trace is open and the partial one is skipped: the slower closed lap wins.
  const json::value s =
      summary("[" + lap(1, 95, closed.c_str()) + "," + lap(2, 85, (open).c_str()) + "," +
              lap(3, 80, (std::string(R"(,"is_partial":true)") + closed).c_str()) + "]");
  const auto p = preview_of(s);
  // Indices 0 to 198 in steps of 3 give 67 points, and the last point is added to make 68. The
  // sizes in this test fit a step of n / 96 rounded up: 96 points give 1, 97 give 2, 200 give 3.
  ASSERT_EQ(p.size(), 68u); // step 3: 0, 3, ..., 198 and 199
  // Builds the winning lap's trace again, so preview points can be compared with their source by
  // index.
  const json::value points = J(trace(200, r, 15.0));
  // Comparing the whole point as text checks two things at once: the second preview point is
  // source point 3, and it has no members besides x and z.
  EXPECT_EQ(
      json::write_compact(p[1]),
      json::write_compact(json::object{{"x", points.at(3).at("x")}, {"z", points.at(3).at("z")}}));
  // 199 is no multiple of 3, so the closing point is there only because it is added separately;
  // without it the drawn track would stop early.
  EXPECT_EQ(p[67].at("x"), points.at(199).at("x"));
  // A lap without a time is tried last, even behind slower laps.
  const json::value untimed =
      summary("[" + std::string(R"({"is_partial":false,"trace_points":)") + trace(96, r) + "}," +
              lap(2, 99, (",\"trace_points\":" + trace(97, r)).c_str()) + "]");
  // The size tells which lap was chosen: 97 points in steps of 2 give 0, 2, ..., 96, which is 49,
  // while the untimed lap would have given 96.
  EXPECT_EQ(preview_of(untimed).size(), 49u);
  // The same untimed lap on its own is used after all, so a missing time only puts a lap last and
  // does not rule it out.
  const json::value only_untimed =
      summary("[" + std::string(R"({"is_partial":false,"trace_points":)") + trace(96, r) + "}]");
  EXPECT_EQ(preview_of(only_untimed).size(), 96u);
}

// Deltas are measured from the fastest complete lap, here 90.0, so 92.5 gets 2.5 and 91.0 gets
// 1.0. Lap 3 does not say it is whole and gets 0.0. A null entry becomes an object with just the
// two settled members, while a plain number such as 5 passes through unchanged.
TEST(RunRefresh, SettlesReferenceAndDeltas) {
  const std::string laps = "[" + lap(1, 92.5) + "," + lap(2, 90.0) + "," +
                           R"({"lap_number":3,"lap_time_s":95.0})" + "," + lap(4, 91.0) + ",null]";
  EXPECT_EQ(op(R"({"op":"run_refresh","laps":)" + laps + "}"),
            "[" + lap(1, 92.5, R"(,"is_reference":false,"delta_to_best_s":2.5)") + "," +
                lap(2, 90.0, R"(,"is_reference":true,"delta_to_best_s":0.0)") + "," +
                R"({"lap_number":3,"lap_time_s":95.0,"is_reference":false,"delta_to_best_s":0.0})" +
                "," + lap(4, 91.0, R"(,"is_reference":false,"delta_to_best_s":1.0)") +
                R"(,{"is_reference":false,"delta_to_best_s":0.0}])");
  struct Case {
    const char* reference;
    const char* index;
    const char* marks; // is_reference of laps 1..4 and the null
  };
  // The index counts from 0, so 2 marks lap 3, and it does so although that lap is not complete
  // itself. With a clean reference, an index that is 2.0, null or past the end marks no lap at
  // all; it does not fall back to the fastest. A missing reference, or one with a pit stop, does
  // fall back to the fastest clean lap, number 2.
  const Case cases[] = {
      {"null", "2", "ftfff"},
      {R"({"lap_time_s":1,"is_partial":false})", "2", "fftff"},
      {R"({"lap_time_s":1,"is_partial":false})", "2.0", "fffff"},
      {R"({"lap_time_s":1,"is_partial":false})", "null", "fffff"},
      {R"({"lap_time_s":1,"is_partial":false})", "9", "fffff"},
      {R"({"lap_time_s":1,"is_partial":false,"has_pit_stop":true})", "2", "ftfff"},
  };
  for (const auto& c : cases) {
    const json::value out =
        J(op(std::string(R"({"op":"run_refresh","laps":)") + laps + R"(,"reference":)" +
             c.reference + R"(,"reference_index":)" + c.index + "}"));
    // One letter for each entry, so a wrong mark shows its position in the failure message.
    std::string marks;
    for (const auto& l : out.as_array())
      marks += l.at("is_reference").as_bool() ? 't' : 'f';
    EXPECT_EQ(marks, c.marks) << c.reference << " " << c.index;
  }
  // No complete lap: every delta is 0.0.
  EXPECT_EQ(op(R"({"op":"run_refresh","laps":[{"lap_time_s":90},{"lap_time_s":80}, 5]})"),
            R"([{"lap_time_s":90,"is_reference":false,"delta_to_best_s":0.0},)"
            R"({"lap_time_s":80,"is_reference":false,"delta_to_best_s":0.0},5])");
}

TEST(RunSanitize, NormalisesOrdersAndSettlesTheReference) {
  // Nearly each member here has an awkward kind or value, so one lap covers the conversions: text
  // and fractions become whole numbers ("3" to 3, 4.9 to 4), while a flag that is no boolean falls
  // back to its default, so 0 for telemetry_complete gives true and "yes" for has_pit_stop gives
  // false.
  const std::string full_lap =
      R"({"lap_number":"3","lap_time_s":90,"is_partial":false,"telemetry_complete":0,)"
      R"("has_pit_stop":"yes","distance_mm":null,"vmax_kph":"abc","gear_shifts":4.9,)"
      R"("full_telemetry":{"rows":[]},"missing_packets":2.7,"sector_source":5,)"
      R"("sector_basis":"thirds","fuel_used_l":1.5,"channels":null,"events_summary":true,)"
      R"("trace_points":{},"sectors":["x",1,2],"is_reference":1,"extra":"dropped"})";
  // Pins the full set and order of members of a cleaned lap. Members the input lacks are filled
  // with zero, null or an empty container, and the unknown "extra" is dropped. An unreadable
  // sector becomes null in its place, so the other two keep their positions.
  EXPECT_EQ(op(R"({"op":"run_sanitize","keep_full":false,"laps":[)" + full_lap + "]}"),
            R"([{"lap_number":3,"lap_time_s":90.0,"is_partial":false,"telemetry_complete":true,)"
            R"("trajectory_continuous":true,"has_pit_stop":false,"distance_mm":null,)"
            R"("delta_to_best_s":0.0,"vmax_kph":null,"avg_throttle":0.0,"avg_brake":0.0,)"
            R"("coast_pct":0.0,"full_throttle_pct":0.0,"brake_on_pct":0.0,"gear_shifts":4,)"
            R"("upshifts":0,"downshifts":0,"brake_zones":0,"sample_count":0,)"
            R"("full_sample_count":0,"missing_packets":2,"sector_source":null,)"
            R"("sector_basis":"thirds","fuel_used_l":1.5,"fuel_start_l":null,"fuel_end_l":null,)"
            R"("has_refuel":null,"lateral_g_max":null,"tcs_active_s":null,"wheel_lock_s":null,)"
            R"("wheel_spin_s":null,"channels":null,"metric_sources":{},"events_summary":"True",)"
            R"("trace_points":[],"sectors":[null,1.0,2.0],"is_reference":true}])");
  // A keep_full that is no boolean keeps the full telemetry.
  EXPECT_NE(op(R"({"op":"run_sanitize","keep_full":"no","laps":[)" + full_lap + "]}")
                .find(R"("full_telemetry":{"rows":[]})"),
            std::string::npos);
  // Here keep_full is absent, yet a null full_telemetry is left out rather than written as null.
  EXPECT_EQ(op(R"({"op":"run_sanitize","laps":[{"lap_number":1,"lap_time_s":5,)"
               R"("full_telemetry":null}]})")
                .find("full_telemetry"),
            std::string::npos);

  struct Case {
    const char* name;
    const char* laps;
    const char* numbers; // lap numbers out, with * on the reference
  };
  // A lap needs a number of at least 1 after cutting the fraction (3.9 becomes 3) and a finite
  // time above 0; "1e999" overflows and is dropped. Marks are judged from the highest lap number
  // down: of two clean marked laps 2 wins although it is slower. If the highest marked lap has a
  // pit stop, the fastest clean lap is taken, here 2 with 91, and the lower mark on lap 1 is not
  // tried.
  const Case cases[] = {
      {"not an array", R"({"lap_number":1})", ""},
      {"no objects", R"([1,"a",null])", ""},
      {"dropped numbers and times",
       R"([{"lap_number":0,"lap_time_s":1},{"lap_number":-1,"lap_time_s":1},{"lap_time_s":1},
           {"lap_number":"x","lap_time_s":1},{"lap_number":3.9,"lap_time_s":1},
           {"lap_number":4,"lap_time_s":0},{"lap_number":5,"lap_time_s":-1},
           {"lap_number":6},{"lap_number":7,"lap_time_s":""},{"lap_number":8,"lap_time_s":"1e999"}])",
       "3"},
      {"highest first, stable",
       R"([{"lap_number":1,"lap_time_s":91,"x":"a"},{"lap_number":3,"lap_time_s":92},
           {"lap_number":2,"lap_time_s":93,"sector_basis":"first"},
           {"lap_number":2,"lap_time_s":94,"sector_basis":"second"}])",
       "3 2 2 1"},
      {"two marked clean laps: the higher number",
       R"([{"lap_number":1,"lap_time_s":90,"is_partial":false,"is_reference":true},
           {"lap_number":2,"lap_time_s":95,"is_partial":false,"is_reference":true}])",
       "2* 1"},
      {"marked lap with a pit stop: the fastest clean lap",
       R"([{"lap_number":1,"lap_time_s":92,"is_partial":false,"is_reference":true},
           {"lap_number":2,"lap_time_s":91,"is_partial":false},
           {"lap_number":3,"lap_time_s":93,"is_partial":false,"is_reference":true,
            "has_pit_stop":true}])",
       "3 2* 1"},
      {"nothing clean",
       R"([{"lap_number":1,"lap_time_s":92,"is_partial":false,"telemetry_complete":false},
           {"lap_number":2,"lap_time_s":91,"is_reference":true}])",
       "2 1"},
  };
  for (const auto& c : cases) {
    // Input that is no array also has to come back as an array, an empty one, which leaves the
    // text below empty.
    const json::value out = J(op(std::string(R"({"op":"run_sanitize","laps":)") + c.laps + "}"));
    std::string numbers;
    for (const auto& l : out.as_array()) {
      if (!numbers.empty()) numbers += ' ';
      numbers += std::to_string(l.at("lap_number").as_int64());
      if (l.at("is_reference").as_bool()) numbers += '*';
    }
    EXPECT_EQ(numbers, c.numbers) << c.name;
  }

  // Deltas against the best complete lap; the incomplete lap gets 0.0.
  const json::value deltas = J(op(R"({"op":"run_sanitize","laps":[
      {"lap_number":1,"lap_time_s":92.5,"is_partial":false},
      {"lap_number":2,"lap_time_s":90,"is_partial":false},
      {"lap_number":3,"lap_time_s":95,"delta_to_best_s":7}]})"));
  // The laps come back highest number first, so the deltas read 3, 2, 1: the incomplete lap loses
  // its stored 7 for 0.0, the best lap has 0.0, and lap 1 has 92.5 - 90 = 2.5.
  std::vector<std::string> d;
  for (const auto& l : deltas.as_array())
    d.push_back(json::write_compact(l.at("delta_to_best_s")));
  EXPECT_EQ(d, (std::vector<std::string>{"0.0", "0.0", "2.5"}));

  // missing_packets and events_summary readings.
  struct Reading {
    const char* stored;
    const char* missing;
    const char* events;
  };
  // Each stored value is put into both members. As a count, null stays null, a negative number is
  // raised to 0 and unreadable text gives 0; as a summary, null and false give empty text and -3
  // becomes "-3".
  const Reading readings[] = {{"null", "null", R"("")"}, {"false", "0", R"("")"},
                              {"-3", "0", R"("-3")"},    {"\"5\"", "5", R"("5")"},
                              {"\"\"", "0", R"("")"},    {"\"x\"", "0", R"("x")"}};
  for (const auto& r : readings) {
    const json::value out = J(op(std::string(R"({"op":"run_sanitize","laps":[{"lap_number":1,)") +
                                 R"("lap_time_s":1,"missing_packets":)" + r.stored +
                                 R"(,"events_summary":)" + r.stored + "}]}"));
    // Comparing the written form keeps null apart from 0 and the number 5 apart from the text "5".
    EXPECT_EQ(json::write_compact(out.at(0).at("missing_packets")), r.missing) << r.stored;
    EXPECT_EQ(json::write_compact(out.at(0).at("events_summary")), r.events) << r.stored;
  }
}

TEST(RunOperations, UnknownNamesAreRefused) {
  // Names must match exactly: a missing letter, a trailing space, a number and an absent name are
  // refused alike.
  for (const char* request :
       {R"({"op":"run_stat"})", R"({"op":5})", R"({"op":"run_stats "})", R"({})"}) {
    auto reply = sessions::runs_dispatch(J(request));
    ASSERT_FALSE(reply.has_value()) << request;
    EXPECT_EQ(reply.error(), "Unknown run operation") << request;
  }
}
