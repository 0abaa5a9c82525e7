/*
 * Checks how a new sample is judged against the stored state of a session: whether it resumes an
 * interrupted drive, restarts as a new session or simply goes on. Most cases call the decision
 * directly with state, sample, row and clock, and the last test goes through the JSON operation to
 * see how the clock value is read. State and samples are built as text from one helper, so a case
 * differs from the ordinary one only in the members it names.
 */
#include "sessions/session_decision.hpp"
#include "sessions/session_rows.hpp"

#include "sessions_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace quill;
using quill::test::J;

namespace {

// A sample in a race of car 24: "running" on lap >= 1, "grid" on lap 0, "paused" with paused.
std::string sample(int lap, const char* extra = "", const char* session = "\"rx-1\"") {
  // `session` is raw JSON, quotes included, so a case can send null. `extra` comes after car_id
  // and packet_id, so repeating either replaces the default. The default packet counter is 1000 +
  // lap, for example 1005 on lap 5, which is why 900 in the cases means a counter that went back.
  return std::string(R"({"session_id":)") + session + R"(,"lap_number":)" + std::to_string(lap) +
         R"(,"extras":{"car_id":24,"packet_id":)" + std::to_string(1000 + lap) + extra + "}}";
}

} // namespace

TEST(SessionDecision, DecidesContinueResumeAndRestart) {
  // `now` is on the same clock as interruption_started_monotonic: at 100 the interruption is 2 s
  // old, at 110 it is 12 s old.
  struct Case {
    const char* name;
    std::string state, sample, row;
    double now;
    const char* expected;
  };
  // An interruption that began 2 s before "now" on the same lap is resumable.
  const std::string pending_recent =
      R"({"session_id":"s1","receiver_session_id":"rx-1","pending_new_session":true,)"
      R"("interruption_started_monotonic":98.0,"interruption_sample":)" +
      sample(5) + "}";
  // A session that is not pending: lap 5, car 24, counter 1005. The cases that use it change one
  // thing about the next sample or the row.
  const std::string current =
      R"({"session_id":"s1","receiver_session_id":"rx-1","last_sample":)" + sample(5) + "}";
  // Resume and restart are separate answers and can both be true, as when a resumable sample comes
  // from another receiver session. In a menu both stay false, even for a pending session. The
  // stored row's car goes before that of the last sample, and a car id of 0 or a loading phase
  // never counts as a change. The two pending cases that fail on time also set the counter back to
  // 900, so nothing else speaks for the same race.
  const Case cases[] = {
      {"no current session", "{}", sample(3), "null", 100,
       R"({"phase":"running","resume":false,"restart":false,"car_changed":false})"},
      {"no current session, other car", R"({"last_sample":)" + sample(3) + "}",
       sample(3, R"(,"car_id":25)"), "null", 100,
       R"({"phase":"running","resume":false,"restart":false,"car_changed":true})"},
      {"continue", current, sample(5), "null", 100,
       R"({"phase":"running","resume":false,"restart":false,"car_changed":false})"},
      {"next lap continues", current, sample(6), "null", 100,
       R"({"phase":"running","resume":false,"restart":false,"car_changed":false})"},
      {"lap went backwards", current, sample(4), "null", 100,
       R"({"phase":"running","resume":false,"restart":true,"car_changed":false})"},
      {"back on the grid after driving restarts", current, sample(0), "null", 100,
       R"({"phase":"grid","resume":false,"restart":true,"car_changed":false})"},
      {"the game's counter back at 0 while the lap reads 1 restarts", current,
       sample(1, R"(,"raw_lap_number":0)"), "null", 100,
       R"({"phase":"grid","resume":false,"restart":true,"car_changed":false})"},
      {"still on the grid continues",
       R"({"session_id":"s1","receiver_session_id":"rx-1","last_sample":)" + sample(0) + "}",
       sample(0), "null", 100,
       R"({"phase":"grid","resume":false,"restart":false,"car_changed":false})"},
      {"other receiver session", current, sample(5, "", "\"rx-2\""), "null", 100,
       R"({"phase":"running","resume":false,"restart":true,"car_changed":false})"},
      {"empty receiver session text is no session", current, sample(5, "", "\"\""), "null", 100,
       R"({"phase":"running","resume":false,"restart":false,"car_changed":false})"},
      {"absent receiver session", current, sample(5, "", "null"), "null", 100,
       R"({"phase":"running","resume":false,"restart":false,"car_changed":false})"},
      {"pending and resumable", pending_recent, sample(5, R"(,"paused":true)"), "null", 100,
       R"({"phase":"paused","resume":true,"restart":false,"car_changed":false})"},
      {"pending, resumable, but other receiver session", pending_recent, sample(5, "", "\"rx-2\""),
       "null", 100, R"({"phase":"running","resume":true,"restart":true,"car_changed":false})"},
      {"pending, interruption too old", pending_recent, sample(5, R"(,"packet_id":900)"), "null",
       110, R"({"phase":"running","resume":false,"restart":true,"car_changed":false})"},
      {"pending, now unknown", pending_recent, sample(5, R"(,"packet_id":900)"), "null",
       std::numeric_limits<double>::quiet_NaN(),
       R"({"phase":"running","resume":false,"restart":true,"car_changed":false})"},
      {"pending on the grid restarts", pending_recent, sample(0), "null", 100,
       R"({"phase":"grid","resume":false,"restart":true,"car_changed":false})"},
      {"pending in the menu never resumes", pending_recent, sample(5, R"(,"on_track":false)"),
       "null", 100, R"({"phase":"menu","resume":false,"restart":false,"car_changed":false})"},
      {"pending finished does not restart by rule 3", pending_recent,
       sample(6, R"(,"total_laps":5,"packet_id":900)"), "null", 110,
       R"({"phase":"finished","resume":false,"restart":false,"car_changed":false})"},
      {"empty interruption sample falls back to last sample",
       R"({"session_id":"s1","pending_new_session":true,"interruption_started_monotonic":98.0,)"
       R"("interruption_sample":{},"last_sample":)" +
           sample(5) + "}",
       sample(5), "null", 100,
       R"({"phase":"running","resume":true,"restart":false,"car_changed":false})"},
      {"row car differs", current, sample(5, R"(,"car_id":15)"), R"({"car_id":12})", 100,
       R"({"phase":"running","resume":false,"restart":true,"car_changed":true})"},
      {"row without car, reference car equal", current, sample(5), R"({"car_id":null})", 100,
       R"({"phase":"running","resume":false,"restart":false,"car_changed":false})"},
      {"sample car 0 never changes", current, sample(5, R"(,"car_id":0)"), R"({"car_id":12})", 100,
       R"({"phase":"running","resume":false,"restart":false,"car_changed":false})"},
      {"car change in loading is no change", current, sample(5, R"(,"car_id":15,"loading":true)"),
       R"({"car_id":12})", 100,
       R"({"phase":"loading","resume":false,"restart":false,"car_changed":false})"},
  };
  for (const auto& c : cases) {
    // A now of NaN stands for an unknown clock; the age of the interruption then cannot be worked
    // out and the session is not resumed.
    const json::value decision = sessions::session_decide(J(c.state), J(c.sample), J(c.row), c.now);
    EXPECT_EQ(json::write_compact(decision), c.expected) << c.name;
  }
}

// The stream falls silent in a race (no menu or loading screen in between) and samples come
// again 20 s later: a new session unless the race-resume test shows the same race going on.
TEST(SessionDecision, ASilentStreamThatComesBackAsAnotherDriveRestarts) {
  // The state here is not pending, so these cases rest on the time since the last sample: 100 - 80
  // = 20 s is a real silence, 83 - 80 = 3 s is too short to matter.
  struct Case {
    const char* name;
    std::string last, sample;
    double now; // the last sample came at 80
    bool restart;
  };
  // The last sample before the silence has no car and a counter of 11000, far above the 1060 of
  // the drive that follows.
  const std::string no_car = R"(,"car_id":0,"packet_id":11000)";
  // After a silence, the same car with a higher counter is the same race: from 1005 to 2205 is
  // 1,200 packets in 20 s, or 60 a second. A step of just one, 11000 to 11001, passes as well,
  // since the samples were merely delayed. A counter that fell back to 900 restarts, but not if
  // the silence began on the grid. A menu sample or an unknown clock does not restart either.
  const Case cases[] = {
      {"another drive on the lap the silent one was on", sample(2, no_car.c_str()),
       sample(2, R"(,"car_id":1234,"packet_id":1060)"), 100, true},
      {"the same car, its counter moved on: the same race", sample(5),
       sample(5, R"(,"packet_id":2205)"), 100, false},
      {"the same car on its next lap, counter moved on", sample(5),
       sample(6, R"(,"packet_id":2205)"), 100, false},
      {"the same car, counting again", sample(5), sample(5, R"(,"packet_id":900)"), 100, true},
      {"a short silence", sample(2, no_car.c_str()),
       sample(2, R"(,"car_id":1234,"packet_id":1060)"), 83, false},
      {"held up here: the counter follows on", sample(2, no_car.c_str()),
       sample(2, R"(,"car_id":0,"packet_id":11001)"), 100, false},
      {"silent on the grid", sample(0), sample(2, R"(,"packet_id":900)"), 100, false},
      {"silent after the flag, then another drive", sample(3, R"(,"total_laps":2)"),
       sample(3, R"(,"packet_id":900)"), 100, true},
      {"back in a menu", sample(2, no_car.c_str()), sample(2, R"(,"on_track":false)"), 100, false},
      {"now unknown", sample(2, no_car.c_str()), sample(2, R"(,"car_id":1234,"packet_id":1060)"),
       std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    // pending_new_session is left out on purpose, so resume has to be false in each case and only
    // restart varies.
    const std::string state = R"({"session_id":"s1","receiver_session_id":"rx-1",)"
                              R"("last_sample_monotonic":80.0,"last_sample":)" +
                              c.last + "}";
    const json::value decision = sessions::session_decide(J(state), J(c.sample), J("null"), c.now);
    EXPECT_EQ(json::member_or_null(decision, "restart"), json::value(c.restart)) << c.name;
    EXPECT_EQ(json::member_or_null(decision, "resume"), json::value(false)) << c.name;
  }
}

TEST(SessionDecision, OperationReadsNowAsNumberOnly) {
  // There is no interruption_sample, so the last sample serves for the comparison; it equals the
  // new one, and only the clock value decides.
  const std::string state =
      R"({"session_id":"s1","pending_new_session":true,"interruption_started_monotonic":98,)"
      R"("last_sample":)" +
      sample(5) + "}";
  struct Case {
    const char* now;
    bool resume;
  };
  // Integers and fractions are both read as a clock. The text "100" is not converted but treated
  // like null, as an unknown time, and then nothing is resumed.
  const Case cases[] = {{"100", true}, {"100.5", true}, {"\"100\"", false}, {"null", false}};
  for (const auto& c : cases) {
    auto reply =
        sessions::sessions_dispatch(J(std::string(R"({"op":"session_decision","state":)") + state +
                                      R"(,"sample":)" + sample(5) + R"(,"now":)" + c.now + "}"));
    // Stops the test before the reply is dereferenced if the operation was refused.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::get_bool(*reply, "resume"), c.resume) << c.now;
  }
  // Every member absent: a decision all the same.
  auto bare = sessions::sessions_dispatch(J(R"({"op":"session_decision"})"));
  ASSERT_TRUE(bare.has_value());
  // Without a sample the phase reads as grid, and with no stored session there is nothing to
  // resume, restart or compare cars with.
  EXPECT_EQ(json::write_compact(*bare),
            R"({"phase":"grid","resume":false,"restart":false,"car_changed":false})");
}
