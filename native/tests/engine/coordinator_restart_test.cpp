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

Step running(std::int64_t packet, const char* stream, std::int64_t lap, double now) {
  return {packet, stream, lap, Phase::running, now};
}
// A menu at 1 s on lap 2, a grid at 2 s.
Step menu(std::int64_t packet, const char* stream) { return {packet, stream, 2, Phase::menu, 1.0}; }
Step grid(std::int64_t packet, const char* stream) { return {packet, stream, 0, Phase::grid, 2.0}; }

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
    const char* stream; // the stream the session started on, on lap 2
    const char* first;  // the id it started with
    std::vector<Step> then;
    const char* session; // the session id after the last step
    bool resumed;        // the last sample resumed the session
    bool lap_unobserved; // ... across a lap boundary
  } cases[] = {
      // clang-format off
      {"another stream", "abc", "abc",
       {running(4, "xyz", 2, 1.0)}, "xyz-000000042", false, false},
      {"grid after a menu", "abc", "abc",
       {menu(4, "abc"), grid(5, "abc")}, "abc-000000042", false, false},
      {"padded stream id", "  abc ", "abc",
       {menu(4, "  abc "), grid(5, "  abc ")}, "abc-000000042", false, false},
      {"no stream id", "", "gt7-1000000042",
       {menu(4, ""), grid(5, "")}, "gt7-000000042", false, false},
      {"blank stream id", "   ", "gt7-1000000042",
       {menu(4, "   "), grid(5, "   ")}, "gt7-000000042", false, false},
      {"stream id of a replay", "replay-abc", "gt7-1000000042",
       {menu(4, "replay-abc"), grid(5, "replay-abc")}, "gt7-000000042", false, false},
      {"same lap soon after a menu", "abc", "abc",
       {menu(4, "abc"), running(5, "abc", 2, 3.0)}, "abc", true, false},
      {"next lap, counter moved on", "abc", "abc",
       {menu(4, "abc"), running(900, "abc", 3, 20.0)}, "abc", true, true},
      {"counter went back after a menu", "abc", "abc",
       {menu(4, "abc"), running(2, "abc", 2, 20.0)}, "abc-000000042", false, false},
      {"lap number went down", "abc", "abc",
       {running(4, "abc", 1, 1.0)}, "abc-000000042", false, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineState state = engine_default_state();
    json::object rows;
    std::vector<Step> steps = {running(1, c.stream, 2, 0.0), running(2, c.stream, 2, 1.0 / 60)};
    steps.insert(steps.end(), c.then.begin(), c.then.end());
    for (const Step& step : steps)
      ASSERT_TRUE(
          coordinator_process_sample(state, rows, stream_sample(step), step.now, 1000, kNonce));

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

} // namespace
} // namespace quill::engine
