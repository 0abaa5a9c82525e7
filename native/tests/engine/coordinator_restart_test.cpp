// Session continuity through the whole live step: when a stream that comes back resumes its
// session and when it restarts one, and the ids each gives.
#include "engine/coordinator.hpp"

#include "coordinator_test_laps.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

constexpr std::uint64_t kNonce = 1000000042;

enum class Phase { running, menu, grid };

struct Step {
  std::int64_t packet;
  const char* stream;
  std::int64_t lap;
  Phase phase;
  double now;
};

json::value stream_sample(const Step& step) {
  json::value s = test::circle_sample(static_cast<std::size_t>(step.packet), 30.0, step.stream);
  json::object& o = s.as_object();
  json::object& extras = o["extras"].as_object();
  extras["packet_id"] = step.packet;
  o["lap_number"] = step.lap;
  extras["raw_lap_number"] = step.phase == Phase::grid ? 0 : step.lap;
  if (step.phase == Phase::menu) extras["on_track"] = false;
  return s;
}

TEST(CoordinatorSessionContinuity, ResumeKeepsTheSessionRestartMakesANewId) {
  struct Case {
    const char* what;
    const char* stream;          // the stream the session started on, on lap 2
    const char* first;           // the id it started with
    std::vector<Step> then;
    const char* session;         // the session id after the last step
    bool resumed;                // the last sample resumed the session
    bool lap_unobserved;         // ... across a lap boundary
  } cases[] = {
      {"another stream", "abc", "abc", {{4, "xyz", 2, Phase::running, 1.0}}, "xyz-000000042", false, false},
      {"grid after a menu", "abc", "abc",
       {{4, "abc", 2, Phase::menu, 1.0}, {5, "abc", 0, Phase::grid, 2.0}}, "abc-000000042", false,
       false},
      {"padded stream id", "  abc ", "abc",
       {{4, "  abc ", 2, Phase::menu, 1.0}, {5, "  abc ", 0, Phase::grid, 2.0}}, "abc-000000042",
       false, false},
      {"no stream id", "", "gt7-1000000042", {{4, "", 2, Phase::menu, 1.0}, {5, "", 0, Phase::grid, 2.0}},
       "gt7-000000042", false, false},
      {"blank stream id", "   ", "gt7-1000000042",
       {{4, "   ", 2, Phase::menu, 1.0}, {5, "   ", 0, Phase::grid, 2.0}}, "gt7-000000042", false,
       false},
      {"stream id of a replay", "replay-abc", "gt7-1000000042",
       {{4, "replay-abc", 2, Phase::menu, 1.0}, {5, "replay-abc", 0, Phase::grid, 2.0}},
       "gt7-000000042", false, false},
      {"same lap soon after a menu", "abc", "abc",
       {{4, "abc", 2, Phase::menu, 1.0}, {5, "abc", 2, Phase::running, 3.0}}, "abc", true, false},
      {"next lap, counter moved on", "abc", "abc",
       {{4, "abc", 2, Phase::menu, 1.0}, {900, "abc", 3, Phase::running, 20.0}}, "abc", true, true},
      {"counter went back after a menu", "abc", "abc",
       {{4, "abc", 2, Phase::menu, 1.0}, {2, "abc", 2, Phase::running, 20.0}}, "abc-000000042",
       false, false},
      {"lap number went down", "abc", "abc", {{4, "abc", 1, Phase::running, 1.0}}, "abc-000000042", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineState state = engine_default_state();
    json::object rows;
    std::vector<Step> steps = {{1, c.stream, 2, Phase::running, 0.0},
                               {2, c.stream, 2, Phase::running, 1.0 / 60}};
    steps.insert(steps.end(), c.then.begin(), c.then.end());
    for (const Step& step : steps)
      ASSERT_TRUE(coordinator_process_sample(state, rows, stream_sample(step), step.now, 1000, kNonce));

    const json::value& runtime = state.runtime;
    EXPECT_EQ(runtime.at("session_id"), json::value(c.session));
    EXPECT_EQ(runtime.at("receiver_session_id"), json::value(c.then.back().stream));
    EXPECT_EQ(runtime.at("pending_new_session"), json::value(false));
    const json::value& extras = runtime.at("last_sample").at("extras");
    EXPECT_EQ(extras.as_object().contains("stream_resumed"), c.resumed);
    if (c.resumed) {
      EXPECT_EQ(extras.at("lap_boundary_unobserved"), json::value(c.lap_unobserved));
    }
    // A restart leaves the old session's row interrupted, ended at the menu or else at the
    // sample that began the new session.
    ASSERT_TRUE(rows.contains(c.first));
    const json::value& old_row = rows[c.first];
    if (c.resumed) {
      EXPECT_NE(old_row.at("status"), json::value("interrupted"));
    } else {
      EXPECT_EQ(old_row.at("status"), json::value("interrupted"));
      const Step* end = &c.then.back();
      for (const Step& step : c.then)
        if (step.phase == Phase::menu) end = &step;
      EXPECT_EQ(old_row.at("ended_at"), stream_sample(*end).at("timestamp"));
      EXPECT_TRUE(state.changed);
    }
  }
}

}  // namespace
}  // namespace quill::engine
