/*
 * Runs the progression operations from request to answer. The first test sends JSON requests
 * through the operation tool and compares the replies, including those for missing or wrongly
 * typed input. The second calls progression_dispatch directly, because it needs the error text of
 * the failed result.
 */
#include "../intake/op_process.hpp"
#include "progression_test_util.hpp"

using namespace quill;
using test::compact;
using test::J;

namespace quill::progression {
// Declared by hand, so the namespace and parameter must stay the same as in the definition or the
// test will not link.
json::Result progression_dispatch(const json::value&);
}

TEST(ProgressionDispatch, OperationsThroughTheOperationTool) {
  test::OpProcess op;
  EXPECT_EQ(
      compact(op.ask(
          R"({"op":"progression_keys","row":{"track_name":" Suzuka ","car_name":"X","car_category":"gr3"}})")),
      R"({"combination":["suzuka","GR3"],"comparison":"[\"suzuka\", \"x\", null]"})");
  // A track name of the form "Track ID 12" is a placeholder, so neither key exists; a request
  // without a row gets the same answer.
  EXPECT_EQ(compact(op.ask(
                R"({"op":"progression_keys","row":{"track_name":"Track ID 12","car_name":"X"}})")),
            R"({"combination":null,"comparison":null})");
  EXPECT_EQ(compact(op.ask(R"({"op":"progression_keys"})")),
            R"({"combination":null,"comparison":null})");

  // Rows that are not an array are treated as no rows, and the view still has its full shape.
  json::value empty = op.ask(R"({"op":"build_progression","rows":{"not":"an array"}})");
  EXPECT_EQ(empty.at("version"), 1);
  EXPECT_EQ(compact(empty.at("metrics").at("kilometres")), "0.0");
  EXPECT_TRUE(empty.at("latest").is_null());

  json::value view = op.ask(
      R"({"op":"build_progression","rows":[{"session_id":"s1","track_name":"Suzuka","car_name":"X",)"
      R"("laps":[{"lap_number":1,"lap_time_s":90,"is_partial":false,)"
      R"("trace_points":[{"time_s":0,"speed":36},{"time_s":1,"speed":72}]}]}]})");
  // 36 and 72 km/h are 10 and 20 m/s. One second at their mean of 15 m/s is 15 m, or 0.015 km.
  EXPECT_EQ(compact(view.at("metrics").at("kilometres")), "0.015");
  EXPECT_EQ(view.at("latest").at("session_id"), "s1");

  std::string ten;
  for (int n = 1; n <= 10; ++n)
    ten += (n > 1 ? "," : "") + std::string(R"({"lap_number":)") + std::to_string(n) +
           R"(,"lap_time_s":90.0,"is_partial":false})";
  json::value metrics = op.ask(
      R"({"op":"challenge_metrics","rows":[{"session_id":"s","track_name":"Spa","car_name":"X","laps":[)" +
      ten + "]}]}");
  EXPECT_EQ(compact(metrics),
            R"({"rhythm":3.0,"sector_gain":0,"sector_repeat":0,"precision":5.0,"steady_ten":10.0,)"
            R"("record_gain":0,"record_steps":0,"long_stable":10.0,"pace_gain":0.0})");
  EXPECT_EQ(compact(op.ask(R"({"op":"sector_baselines","rows":"none"})")), "{}");
  EXPECT_EQ(
      compact(op.ask(
          R"({"op":"recommend_goal","progress":{"latest":{"stable_laps":12}},"last_goal":"finish_stronger"})")),
      R"({"kind":"long_run_pace","reason":"recommend_pace"})");
}

TEST(ProgressionDispatch, UnknownOperations) {
  // The name must match exactly: a capital letter, a trailing blank, a number, a missing member
  // and a null request all end in the same error.
  for (const char* request : {R"({"op":"Build_progression"})", R"({"op":"build_progression "})",
                              R"({"op":7})", R"({})", "null"}) {
    auto r = progression::progression_dispatch(J(request));
    ASSERT_FALSE(r) << request;
    EXPECT_EQ(r.error(), "Unknown progression operation");
  }
}
