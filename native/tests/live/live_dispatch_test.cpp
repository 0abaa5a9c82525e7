/*
 * Checks the live operations from the outside, as JSON requests that come back with a new state
 * and a result. Most requests go through the core dispatcher in this process, while the last test
 * sends them as lines to the separate operation tool. Operations keep nothing between calls in
 * these tests: the caller takes the state out of one reply and puts it into the next request.
 * Replies are mostly compared as compact text, which also pins member order and number format.
 */
#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "live/live.hpp"

#include "live_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quill;
using live::test::parse;

namespace {

// A failed operation comes back as text with an "error: " prefix, so an unexpected failure shows
// its message in the comparison instead of ending the test.
std::string answer(const std::string& request) {
  auto r = core::core_dispatch_op(parse(request));
  return r ? json::write_compact(*r) : "error: " + r.error();
}

// Runs the operation tool as a separate process on the given request lines.
std::vector<std::string> run_op_tool(const std::vector<std::string>& lines) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("live_ops_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto input = dir / "requests.jsonl";
  {
    // The enclosing block closes the stream, which flushes the lines to disk before the tool
    // starts reading them.
    std::ofstream out(input);
    for (const auto& l : lines)
      out << l << "\n";
  }
  std::string command = std::string(QUILL_BIN_DIR) + "/quillstep-op < " + input.string();
  std::vector<std::string> replies;
  // If the tool cannot be started the list stays empty, and the callers' size assertions report
  // it.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::string line;
    // The character is kept as an int so that EOF stays distinct from a byte with value 255.
    for (int c; (c = std::fgetc(p)) != EOF;) {
      // A reply counts once its newline arrives; text after the last newline is dropped.
      if (c == '\n') {
        replies.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return replies;
}

} // namespace

TEST(LiveDispatch, ReplyShapeAndUnknownNames) {
  EXPECT_EQ(answer(R"({"op":"race_phase","sample":{"lap_number":0}})"),
            R"({"state":null,"result":"grid"})");
  EXPECT_EQ(answer(R"({"op":"race_phase","state":{"b":[1.0]},"sample":{"lap_number":3}})"),
            R"({"state":{"b":[1.0]},"result":"running"})");
  EXPECT_EQ(answer(R"({"op":"sample_elapsed"})"), R"({"state":null,"result":0.0})");
  EXPECT_EQ(answer(R"({"op":"packet_elapsed"})"), R"({"state":null,"result":null})");
  // The packet counter wraps at 32 bits: from 4294967290 to 5 is 11 packets, and 11 / 60 s gives
  // 0.18333.
  EXPECT_EQ(answer(R"({"op":"packet_elapsed","before":{"extras":{"packet_id":4294967290}},)"
                   R"("after":{"extras":{"packet_id":5}}})"),
            R"({"state":null,"result":0.18333333333333332})");
  // The handler itself knows only exact names.
  for (const char* request : {R"({"op":"RACE_PHASE"})", R"({"op":1})", R"({})"}) {
    auto r = live::live_dispatch(parse(request));
    ASSERT_FALSE(r.has_value()) << request;
    EXPECT_EQ(r.error(), "Unknown live operation");
  }
}

TEST(LiveDispatch, StateWritingOperations) {
  // The fuel text "20.5" is read as a number. The reply has a state although the request brought
  // none.
  EXPECT_EQ(answer(R"({"op":"reset_fuel","sample":{"extras":{"fuel":"20.5"}}})"),
            R"({"state":{"fuel_lap_start_l":20.5,"fuel_last_l":20.5,"fuel_used_current_l":0.0,)"
            R"("fuel_lap_has_refuel":false,"fuel_lap_has_missing_data":false,)"
            R"("fuel_lap_est_l":null,"fuel_lap_est_pct":null},"result":null})");
  // Members already present keep their places; "phase" that is not a text reads as "".
  EXPECT_EQ(answer(R"({"op":"starting_grid","state":{"grid_candidate":[1,2],"z":0},)"
                   R"("sample":{"extras":{"grid_position":1,"grid_size":2}},"phase":7,"now":1})"),
            R"({"state":{"grid_candidate":null,"z":0,"grid_candidate_since":null},"result":null})");
  // A missing or null state is accepted by the operations above, but a text is an error rather
  // than an empty state.
  auto r = core::core_dispatch_op(parse(R"({"op":"update_fuel","state":"text"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Live state must be an object or null");
}

TEST(LiveDispatch, ThroughTheOperationTool) {
  std::vector<std::string> requests = {
      R"({"op":"race_phase","sample":{"lap_number":0}})",
      R"({"op":"race_phase","sample":{"lap_number":3,"extras":{"total_laps":3}}})",
      R"({"op":"race_phase","sample":{"lap_number":4,"extras":{"total_laps":3}}})",
      R"({"op":"reset_fuel","state":{},"sample":{"extras":{"fuel_level":50.0,"fuel_capacity":60}}})",
  };
  std::vector<std::string> replies = run_op_tool(requests);
  ASSERT_EQ(replies.size(), requests.size());
  EXPECT_EQ(replies[0], R"({"state":null,"result":"grid"})");
  EXPECT_EQ(replies[1], R"({"state":null,"result":"running"})");
  EXPECT_EQ(replies[2], R"({"state":null,"result":"finished"})");

  // A fuel lap carried from one request to the next through the answered state.
  json::value state = parse(replies[3]).at("state");
  // Runs one update in a fresh process, so whatever the next step needs must survive in the JSON
  // state. The assertion inside leaves just this lambda, in which case the state stays as it was.
  auto fuel = [&](double litres, const char* progress, bool changed) {
    json::object req{{"op", "update_fuel"},
                     {"state", state},
                     {"sample", json::object{{"extras", json::object{{"fuel_level", litres},
                                                                     {"fuel_capacity", 60}}}}},
                     {"progress", parse(progress)},
                     {"changed", changed},
                     {"completed", true}};
    auto out = run_op_tool({json::write_compact(req)});
    ASSERT_EQ(out.size(), 1u);
    state = parse(out[0]).at("state");
  };
  // 50.0 - 49.4 = 0.6 l used over half a lap projects to 1.2 l for the lap, which is 2.0 % of the
  // 60 l tank.
  fuel(49.4, "0.5", false);
  EXPECT_NEAR(state.at("fuel_lap_est_l").as_double(), 1.2, 1e-9);
  EXPECT_NEAR(state.at("fuel_lap_est_pct").as_double(), 2.0, 1e-9);
  // The lap change closes the lap at 50.0 - 47.0 = 3.0 l, or 5 % of the tank. With one lap in the
  // history, the mean and the smoothed figure both equal it.
  fuel(47.0, "null", true);
  EXPECT_EQ(state.at("fuel_last_lap_used_l"), 3.0);
  EXPECT_NEAR(state.at("fuel_last_lap_used_pct").as_double(), 5.0, 1e-12);
  EXPECT_EQ(state.at("fuel_last_lap_valid"), true);
  EXPECT_EQ(state.at("fuel_avg_lap_l"), 3.0);
  EXPECT_EQ(state.at("fuel_ema_lap_l"), 3.0);
  // The second lap uses 47.0 - 43.0 = 4.0 l. The mean becomes 3.5, while the smoothed figure moves
  // a quarter of the way: 3.0 + 0.25 * (4.0 - 3.0) = 3.25.
  fuel(43.0, "null", true);
  EXPECT_EQ(json::write_compact(state.at("fuel_history_l")), "[3.0,4.0]");
  EXPECT_EQ(state.at("fuel_avg_lap_l"), 3.5);
  EXPECT_EQ(state.at("fuel_ema_lap_l"), 3.25);

  // The starting grid confirms 5 s after the candidate was first seen.
  state = nullptr;
  auto grid = [&](double now) {
    json::object req{
        {"op", "starting_grid"},
        {"state", state},
        {"sample", parse(R"({"lap_number":1,"extras":{"grid_position":3,"grid_size":16}})")},
        {"phase", "running"},
        {"now", now}};
    auto out = run_op_tool({json::write_compact(req)});
    ASSERT_EQ(out.size(), 1u);
    state = parse(out[0]).at("state");
  };
  grid(100.0);
  grid(104.99);
  EXPECT_EQ(json::get(state, "grid_position"), nullptr);
  // Confirmation here shows that the wait counts from the first sighting at 100.0; the sighting at
  // 104.99 did not restart it.
  grid(105.0);
  EXPECT_EQ(state.at("grid_position"), 3);
  EXPECT_EQ(state.at("grid_size"), 16);
}
