/*
 * Tests coordinator_session_continuity on its own: how a session gets its id, which datagrams are
 * dropped and how a menu marks an interruption. The function compares a sample with the last one
 * held in state.runtime, and a false result means the sample is dropped. These tests store
 * last_sample themselves between calls, since later decisions depend on it.
 */
#include "engine/coordinator.hpp"

#include "coordinator_test_laps.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

// All samples come from the same point of the circle, so only the packet id and the stream id can
// affect the result.
json::value stream_sample(std::int64_t packet, std::string_view sid = "s1") {
  json::value s = test::circle_sample(100, 30.0, sid);
  s.as_object()["extras"].as_object()["packet_id"] = packet;
  return s;
}

// The nonce, 42 here, builds the id "gt7-42" when the stream's own can't be used. Trimming comes
// before the replay check, so " replay-abc" is refused too. The sample is rewritten to the session
// id, while receiver_session_id keeps the stream's text untrimmed.
TEST(CoordinatorSessionContinuity, StartTakesTheTrimmedStreamIdButNeverAReplayOne) {
  struct Case {
    const char* stream;
    const char* session;
  } cases[] = {{"abc", "abc"}, {"  abc ", "abc"}, {"", "gt7-42"}, {"replay-abc", "gt7-42"},
               {" replay-abc", "gt7-42"}};
  for (const Case& c : cases) {
    EngineState state = engine_default_state();
    json::object rows;
    json::value s = stream_sample(1, c.stream);
    ASSERT_TRUE(coordinator_session_continuity(state, rows, s, 1.0, 42)) << c.stream;
    EXPECT_EQ(state.runtime.at("session_id"), json::value(c.session)) << c.stream;
    EXPECT_EQ(state.runtime.at("receiver_session_id"), json::value(c.stream)) << c.stream;
    EXPECT_EQ(s.at("session_id"), json::value(c.session)) << c.stream;
    EXPECT_EQ(state.runtime.at("race_state"), json::value("running"));
  }
}

// A taken id gets the nonce padded to nine digits, and if that is taken as well, a counter: "abc",
// "abc-000000042", "abc-000000042-2".
TEST(CoordinatorSessionContinuity, StartNeverContinuesAStoredSession) {
  struct Case {
    std::vector<const char*> stored;
    const char* session;
  } cases[] = {{{"abc"}, "abc-000000042"},
               {{"abc", "abc-000000042"}, "abc-000000042-2"},
               {{"gt7-42"}, "gt7-000000042"}};
  for (const Case& c : cases) {
    EngineState state = engine_default_state();
    json::object rows;
    for (const char* id : c.stored)
      rows[id] = json::object{{"session_id", id}, {"laps", json::array{}}};
    // The string_view makes this compare text, not pointers. An empty stream id is what leads to
    // the "gt7-42" that is already stored.
    json::value s = stream_sample(1, c.stored.front() == std::string_view("gt7-42") ? "" : "abc");
    ASSERT_TRUE(coordinator_session_continuity(state, rows, s, 1.0, 42));
    EXPECT_EQ(state.runtime.at("session_id"), json::value(c.session));
    EXPECT_EQ(rows.size(), c.stored.size());
  }
}

// A repeated or slightly older packet id is dropped, but one step back after 4 s is kept. Going
// from 4294967295 to 1 counts as moving forward, because the 32-bit counter wraps. The limit at 60
// packets per second is 4 x 60 = 240: 1240 to 1000 is dropped, 1241 to 1000 is kept.
TEST(CoordinatorSessionContinuity, DropsRepeatedAndStaleDatagrams) {
  struct Case {
    std::int64_t before, now_id;
    double dt;
    bool kept;
  } cases[] = {
      {10, 10, 0.1, false}, {10, 9, 1.0, false}, {10, 9, 4.0, true},
      {10, 11, 0.1, true},  {4294967295, 1, 0.1, true},
      // Four seconds of datagrams behind: late ones are dropped; further back the console counts
      // again from a new start, and its stream is kept.
      {1240, 1000, 1.0, false}, {1241, 1000, 1.0, true}, {5000, 1000, 0.1, true},
  };
  for (const Case& c : cases) {
    EngineState state = engine_default_state();
    json::object rows;
    json::value first = stream_sample(c.before);
    ASSERT_TRUE(coordinator_session_continuity(state, rows, first, 10.0, 1));
    state.runtime.as_object()["last_sample"] = first;
    state.runtime.as_object()["last_sample_monotonic"] = 10.0;
    json::value runtime_before = state.runtime;
    json::value s = stream_sample(c.now_id);
    EXPECT_EQ(coordinator_session_continuity(state, rows, s, 10.0 + c.dt, 1), c.kept)
        << c.before << " -> " << c.now_id;
    if (!c.kept) {
      // A dropped datagram must leave no trace in runtime, or it would alter how the next one is
      // judged.
      EXPECT_EQ(state.runtime, runtime_before);
      EXPECT_EQ(s.at("session_id"), json::value("s1"));
    }
  }
}

TEST(CoordinatorSessionContinuity, MenuAfterRunningMarksTheInterruptionOnce) {
  EngineState state = engine_default_state();
  json::object rows;
  json::value running = stream_sample(1);
  ASSERT_TRUE(coordinator_session_continuity(state, rows, running, 1.0, 1));
  state.runtime.as_object()["last_sample"] = running;
  for (std::int64_t packet : {2, 3}) {
    json::value menu = stream_sample(packet);
    json::object& extras = menu.as_object()["extras"].as_object();
    extras["on_track"] = false;
    extras["in_race"] = false;
    ASSERT_TRUE(coordinator_session_continuity(state, rows, menu, 2.0, 1));
    // On the second pass the previous sample is a menu, not a running one. The interruption must
    // still point to packet 1, the last sample from the track, and not move on to packet 2.
    state.runtime.as_object()["last_sample"] = menu;
  }
  EXPECT_EQ(state.runtime.at("pending_new_session"), json::value(true));
  EXPECT_EQ(state.runtime.at("interruption_sample").at("extras").at("packet_id"), json::value(1));
}

}  // namespace
}  // namespace quill::engine
