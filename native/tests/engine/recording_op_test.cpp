/*
 * Drives the recording operations through their JSON request interface and compares the compact
 * answers. Most requests go through core_dispatch_op in the same process, a few go straight to
 * recording_op to see its own name check, and the last test sends a batch through run_op_tool,
 * where requests and answers travel as text. That last route matters because a table must survive
 * being written out and read back, and because a refusal there takes the form of a JSON object.
 */
#include "core/dispatch.hpp"
#include "engine/recording.hpp"
#include "recording_lap_fixture.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quill;
using quill::test::compact;
using quill::test::J;
using quill::test::run_op_tool;

namespace {

// Errors get a prefix, so one expected string per case tells success from refusal as well as
// checking the content.
std::string answer(const json::value& request) {
  auto r = core::core_dispatch_op(request);
  return r ? compact(*r) : "error: " + r.error();
}

std::string answer_text(std::string_view request) { return answer(J(request)); }

} // namespace

TEST(RecordingOp, RequestErrors) {
  struct Case {
    const char* request;
    const char* answer;
  };
  // Samples that are absent or not an array give the same message, while an empty array is
  // accepted as samples and fails later, as "No samples" for the metrics. An empty decoded list is
  // not treated as absent: its length 0 must match the one sample. A table with no rows is refused
  // just like a missing value.
  const Case cases[] = {
      {R"({"samples":[]})", "error: Missing operation"},
      {R"({"op":"recording"})", "error: Missing samples"},
      {R"({"op":"recording","samples":{}})", "error: Missing samples"},
      {R"({"op":"recording","samples":[{}],"decoded":[]})",
       "error: Channel count does not match samples"},
      {R"({"op":"trace_breaks","samples":"x"})", "error: Missing samples"},
      {R"({"op":"lap_extended_metrics"})", "error: Missing samples"},
      {R"({"op":"lap_extended_metrics","samples":[]})", "error: No samples"},
      {R"({"op":"lap_extended_metrics","samples":[{"extras":{"tcs_active":true,
          "packet_id":null}},{"extras":{"packet_id":1}}]})",
       "error: Invalid packet counter"},
      {R"({"op":"validate_recording"})", "error: invalid_import"},
      {R"({"op":"validate_recording","value":{"version":1,"columns":["time_s"],"rows":[]}})",
       "error: invalid_import"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_text(c.request), c.answer) << c.request;
  // Names are matched exactly by the handler itself.
  for (const char* request : {R"({"op":"Recording","samples":[]})", R"({"op":5})", "{}"}) {
    // A wrong case, a number and a missing name all end in the same error; the request with
    // samples shows that the name alone decides.
    auto direct = engine::recording_op(J(request));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "Unknown recording operation");
  }
}

TEST(RecordingOp, Answers) {
  struct Case {
    const char* request;
    const char* answer;
  };
  // A break is reported as the index of the sample after the jump, so 12 to 50 gives 3. The
  // operations with optional operands answer false or an empty object when these are absent.
  // Validation hands the table back as given, with version 1.0 and the extra member kept. Without
  // decoded objects the table derives its channels from the samples, which is why race_position
  // becomes a column only in the last case.
  const Case cases[] = {
      {R"({"op":"trace_breaks","samples":[{"extras":{"packet_id":10}},
          {"extras":{"packet_id":11}},{"extras":{"packet_id":12}},{"extras":{"packet_id":50}},
          {"extras":{"packet_id":51}}]})",
       "[3]"},
      {R"({"op":"trace_breaks","samples":[{}]})", "[]"},
      {R"({"op":"position_break"})", "false"},
      {R"({"op":"position_break","after":{"extras":{"position_discontinuity":true}}})", "true"},
      {R"({"op":"analysis_channels"})", "{}"},
      {R"({"op":"analysis_channels","sample":{"extras":{"race_position":3,"x":1}}})",
       R"({"race_position":3})"},
      {R"({"op":"validate_recording","value":{"version":1.0,"columns":["time_s"],
          "rows":[[0]],"extra":{"kept":[1]}}})",
       R"({"version":1.0,"columns":["time_s"],"rows":[[0]],"extra":{"kept":[1]}})"},
      // The channel objects given as "decoded" are used as they are.
      {R"({"op":"recording","samples":[{"extras":{"lap_elapsed_s":0.5,"race_position":1}}],
          "decoded":[{"mine":true}]})",
       R"({"version":1,"nominal_hz":60,"columns":["time_s","packet_id","x","y","z","speed",)"
       R"("throttle","brake","gear","rpm","mine"],"g_source":"velocity_derivative_60hz",)"
       R"("raw_acceleration_units":"unverified","rows":[[0.5,null,null,null,null,null,null,)"
       R"(null,null,null,true]]})"},
      {R"({"op":"recording","samples":[{"extras":{"race_position":1}}]})",
       R"({"version":1,"nominal_hz":60,"columns":["time_s","packet_id","x","y","z","speed",)"
       R"("throttle","brake","gear","rpm","race_position"],"g_source":"velocity_derivative_60hz",)"
       R"("raw_acceleration_units":"unverified","rows":[[0.0,null,null,null,null,null,null,)"
       R"(null,null,null,1]]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_text(c.request), c.answer) << c.request;

  // A text threshold is not read: the rise of 1.0 is a refuel under 0.7, not under 1.5.
  const char* lap = R"([{"extras":{"fuel_level":10}},{"extras":{"fuel_level":11}}])";
  // The threshold is a piece of request text with its own leading comma, pasted in before the
  // closing brace; an empty one leaves the member out and so tests the default.
  auto refuel = [&](const char* threshold) {
    return compact(J(answer_text(std::string(R"({"op":"lap_extended_metrics","samples":)") + lap +
                                 threshold + "}"))
                       .at("has_refuel"));
  };
  EXPECT_EQ(refuel(""), "true");
  EXPECT_EQ(refuel(R"(,"refuel_threshold":"1.5")"), "true");
  EXPECT_EQ(refuel(R"(,"refuel_threshold":1.5)"), "false");
  // An integer threshold is read like a float, and the rise of 1.0 stays under 2.
  EXPECT_EQ(refuel(R"(,"refuel_threshold":2)"), "false");
}

TEST(RecordingOp, ThroughTheOperationTool) {
  json::array lap = quill::test::generated_lap(300);
  json::object build;
  build["op"] = "recording";
  build["samples"] = lap;
  auto table = core::core_dispatch_op(build);
  ASSERT_TRUE(table);
  json::value broken = *table;
  // Row 120 is now one cell shorter than the column list, which is the only thing wrong with this
  // table.
  broken.at("rows").as_array()[120].as_array().pop_back();

  auto validate = [](const json::value& t) {
    json::object r;
    r["op"] = "validate_recording";
    r["value"] = t;
    return compact(r);
  };
  const auto [answers, status] = run_op_tool({
      R"({"op":"trace_breaks","samples":[{"extras":{"packet_id":10}},{"extras":{"packet_id":11}},)"
      R"({"extras":{"packet_id":12}},{"extras":{"packet_id":50}},{"extras":{"packet_id":51}}]})",
      R"({"op":"lap_extended_metrics","samples":[{"extras":{"fuel_level":40}},)"
      R"({"extras":{"fuel_level":37.5}}]})",
      compact(build),
      validate(*table),
      validate(broken),
  });
  // The status stays 0 although the last request is refused; a refusal shows only in its answer.
  EXPECT_EQ(status, 0);
  // Must stop the test on a mismatch, since the answers are indexed below.
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], "[3]");
  EXPECT_EQ(compact(J(answers[1]).at("fuel_used_l")), "2.5");
  // The tool reads the samples back from text, so the expected table is built from that reading.
  auto reread = core::core_dispatch_op(J(compact(build)));
  ASSERT_TRUE(reread);
  const std::string expected = compact(*reread);
  // Answer 2 is the table as built and answer 3 the same table after validation, so both must
  // equal the one expected text.
  for (std::size_t k : {2u, 3u}) {
    // Finds the first difference so that a failure prints a 120-character window instead of two
    // whole tables of 300 rows. The window starts up to 60 characters earlier, less when the
    // difference lies near the start, so the offset never goes below 0.
    const auto diff =
        std::mismatch(answers[k].begin(), answers[k].end(), expected.begin(), expected.end());
    // Both ends have to be reached; otherwise an answer that is merely the beginning of the
    // expected text would pass.
    EXPECT_TRUE(diff.first == answers[k].end() && diff.second == expected.end())
        << "answer " << k << " differs at "
        << answers[k].substr(diff.first - answers[k].begin() -
                                 std::min<std::ptrdiff_t>(diff.first - answers[k].begin(), 60),
                             120)
        << " / "
        << expected.substr(diff.second - expected.begin() -
                               std::min<std::ptrdiff_t>(diff.second - expected.begin(), 60),
                           120);
  }
  EXPECT_EQ(answers[4], R"({"error":"invalid_import"})");
}
