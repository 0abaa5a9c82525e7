/*
 * Tests the two ends of a replay session, replay_start and replay_stop, without feeding samples
 * between them. Start validates the metadata, sets the runtime's session id and pushes an event;
 * stop closes the session's row and pushes another. A second start is refused while a replay is
 * active, so the name cases each use a new state.
 */
#include "engine/coordinator.hpp"

#include "recording_test_util.hpp"

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

using test::J;

TEST(ReplaySession, StartTrimsNamesAndStopFinishesRow) {
  EngineState state = engine_default_state();
  json::object rows;
  auto status = replay_start(state, rows, J(R"({"display_name": "  Test  "})"), "replay-test", 0.0);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->at("status"), json::value("waiting"));
  EXPECT_EQ(status->at("display_name"), json::value("Test"));
  EXPECT_EQ(state.runtime.at("session_id"), json::value("replay-test"));
  EXPECT_EQ(state.runtime.at("receiver_session_id"), json::value(""));
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(test::compact(state.events[0].as_object().contains("ts")), "false");
  EXPECT_EQ(replay_start(state, rows, J("{}"), "replay-2", 0.0).error(), "replay_already_active");
  // The first replay is still active here, yet the metadata error is the one returned, so metadata
  // is checked before the active replay.
  EXPECT_EQ(replay_start(state, rows, J(R"({"driver_name": 7})"), "r", 0.0).error(),
            "invalid_replay_metadata");

  // No sample has been processed, so the row that stop should finish is put in by hand.
  rows["replay-test"] = J(R"({"status": "recording"})");
  json::value stopped = replay_stop(state, rows, "2026-12-15T05:00:00.000000+00:00", 1.0);
  EXPECT_EQ(stopped.at("status"), json::value("stopped"));
  EXPECT_EQ(rows["replay-test"].at("status"), json::value("finished"));
  EXPECT_TRUE(state.changed);
  EXPECT_EQ(state.events.size(), 2u);
  // Stopping again is harmless to the event list: it stays at two, one from the start and one from
  // the first stop.
  replay_stop(state, rows, "x", 2.0);
  EXPECT_EQ(state.events.size(), 2u);
}

// The limit of 120 counts characters, not bytes: 120 two-byte letters are 240 bytes and still
// pass. Tabs and newlines at the ends are trimmed, but a tab inside is refused. A null name is an
// error, while metadata that is not an object passes.
TEST(ReplaySession, NameRules) {
  struct Case {
    const char* metadata;
    bool ok;
  };
  // These strings are named variables because the table keeps only their c_str() pointers, which
  // must stay valid through the loop.
  std::string long_ok = R"({"display_name": ")" + std::string(120, 'a') + R"("})";
  std::string long_bad = R"({"display_name": ")" + std::string(121, 'a') + R"("})";
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  std::string wide_ok = R"({"display_name": ")" + wide + R"("})";
  for (auto [metadata, ok] :
       {std::pair{long_ok.c_str(), true}, std::pair{long_bad.c_str(), false},
        std::pair{wide_ok.c_str(), true}, std::pair{R"({"display_name": "a\tb"})", false},
        std::pair{R"({"display_name": "\tab\n"})", true},
        std::pair{R"({"display_name": "a\u007fb"})", true},
        std::pair{R"({"display_name": null})", false}, std::pair{"[1]", true}}) {
    EngineState state = engine_default_state();
    json::object rows;
    EXPECT_EQ(replay_start(state, rows, J(metadata), "replay-x", 0.0).has_value(), ok) << metadata;
  }
}

}  // namespace
}  // namespace quill::engine
