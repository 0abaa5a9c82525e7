// The replay status derived from the replay section and the caller's clock.
#include "engine/coordinator.hpp"
#include "engine/replay_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::engine {
namespace {

using json::object;
using json::value;

// Starts from the default state and overwrites or adds only the given members of the replay
// section, so a case spells out just what differs from the default.
EngineState with_replay(std::initializer_list<std::pair<std::string_view, value>> members) {
  EngineState state = engine_default_state();
  for (const auto& [key, v] : members)
    state.replay.as_object()[key] = v;
  return state;
}

TEST(ReplayStatus, DerivedStatus) {
  struct Case {
    const char* name;
    EngineState state;
    double now;
    const char* status;
  };
  std::vector<Case> cases;
  cases.push_back({"default", engine_default_state(), 0.0, "idle"});
  cases.push_back({"stopped", with_replay({{"session_id", "replay-1"}}), 0.0, "stopped"});
  // Without a receive time there is no silence to measure, so even a clock of 1e6 leaves the
  // section's own status standing.
  cases.push_back({"never received", with_replay({{"active", true}, {"status", "recording"}}), 1e6,
                   "recording"});
  // The silence is the clock less last_received: 104.0 - 100.0 = 4.0 s still counts as connected,
  // while the 4.5 s of the next case does not.
  cases.push_back(
      {"4.0 s silent",
       with_replay({{"active", true}, {"status", "recording"}, {"last_received", 100.0}}), 104.0,
       "recording"});
  cases.push_back(
      {"4.5 s silent",
       with_replay({{"active", true}, {"status", "recording"}, {"last_received", 100.0}}), 104.5,
       "disconnected"});
  // A boolean is taken as a time, unlike the null and the text in the next two cases: with true as
  // 1, the silence at 10.0 is 9 s.
  cases.push_back({"received as true",
                   with_replay({{"active", true}, {"status", "paused"}, {"last_received", true}}),
                   10.0, "disconnected"});
  cases.push_back(
      {"received null",
       with_replay({{"active", true}, {"status", "paused"}, {"last_received", nullptr}}), 1e6,
       "paused"});
  cases.push_back({"received as text",
                   with_replay({{"active", true}, {"status", "paused"}, {"last_received", "100"}}),
                   1e6, "paused"});
  cases.push_back(
      {"status not a text", with_replay({{"active", true}, {"status", 3}}), 0.0, "waiting"});
  // The silence of 99 s has no effect here, because an inactive replay is not reported as
  // disconnected; its session id makes it stopped rather than idle.
  cases.push_back({"inactive but silent",
                   with_replay({{"session_id", "replay-1"}, {"last_received", 1.0}}), 100.0,
                   "stopped"});
  for (const Case& c : cases)
    EXPECT_EQ(replay_status_payload(c.state, c.now).at("status"), c.status) << c.name;
}

TEST(ReplayStatus, MembersInOrder) {
  value idle = replay_status_payload(engine_default_state(), 0.0);
  // Comparing the written text pins the order of the members and the form of the numbers, such as
  // 0.0 against 0.
  EXPECT_EQ(
      json::write_compact(idle),
      R"({"status":"idle","session_id":null,"elapsed_s":0.0,"active":false,"reason":null,)"
      R"("display_name":"","driver_name":"","track_name":"","saved_laps":0,"last_lap_s":null,)"
      R"("car_id":null,"car_category":null,"last_interruption":null,"missing_packets":0,)"
      R"("interruptions":[],"last_finish":null})");

  EngineState state =
      with_replay({{"active", true}, {"session_id", "replay-7"}, {"elapsed", 12.5}});
  value status = replay_status_payload(state, 0.0);
  EXPECT_EQ(status.at("session_id"), "replay-7");
  EXPECT_EQ(status.at("elapsed_s"), 12.5);
  EXPECT_FALSE(status.as_object().contains("previous"));
  // The receive time only feeds the derived status and is not passed on.
  EXPECT_FALSE(status.as_object().contains("last_received"));

  // Members missing from the section are null in the status.
  EngineState bare = engine_default_state();
  bare.replay = object();
  value empty = replay_status_payload(bare, 0.0);
  // The status is derived rather than copied, so an empty section still gives a text here and not
  // null.
  EXPECT_EQ(empty.at("status"), "idle");
  EXPECT_TRUE(empty.at("elapsed_s").is_null());
  EXPECT_TRUE(empty.at("interruptions").is_null());
}

} // namespace
} // namespace quill::engine
