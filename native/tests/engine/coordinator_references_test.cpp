/*
 * Checks how the coordinator picks a reference lap from the filed rows and measures the live lap
 * against it. Most tests build an EngineState and a rows object, file laps with
 * coordinator_complete_lap, then feed circle samples to coordinator_update_live_delta and read the
 * delta, the prediction and the revision kept in state.runtime. Laps have to be filed before the
 * update that should see them, and a row edited by hand is announced with
 * engine_mark_rows_changed. The digest and entry test covers the keys that decide when a new
 * reference is chosen.
 */
#include "engine/coordinator.hpp"

#include "coordinator_test_laps.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

using test::J;

// Point values are converted before they are hashed: the string "12.5" equals the number 12.5, and
// a time of "inf" counts the same as a missing one. A lap without trace_points digests like one
// with an empty list.
TEST(ReferenceCandidateEntry, DigestRules) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(reference_trace_digest(J("{}")), empty);
  EXPECT_EQ(reference_trace_digest(J(R"({"trace_points": []})")), empty);
  EXPECT_EQ(reference_trace_digest(J(R"({"trace_points": [{"x": "12.5", "z": 1, "time_s": 0}]})")),
            reference_trace_digest(J(R"({"trace_points": [{"x": 12.5, "z": 1, "time_s": 0}]})")));
  EXPECT_EQ(reference_trace_digest(J(R"({"trace_points": [{"x": 1, "z": 1}]})")),
            reference_trace_digest(J(R"({"trace_points": [{"x": 1, "z": 1, "time_s": "inf"}]})")));
  // Zero and minus zero compare equal as doubles, so a different digest shows that the sign is
  // part of what is hashed.
  EXPECT_NE(reference_trace_digest(J(R"({"trace_points": [{"x": 0.0, "z": 1, "time_s": 0}]})")),
            reference_trace_digest(J(R"({"trace_points": [{"x": -0.0, "z": 1, "time_s": 0}]})")));
  // The entry has a fixed length: members the lap lacks become null instead of being left out, and
  // the integer 30 is not turned into 30.0. The sectors given here do not appear in it.
  json::array entry = reference_candidate_entry(J(R"({"lap_time_s": 30, "sectors": [1]})"), "s1");
  EXPECT_EQ(test::compact(entry), R"(["s1",null,30,null,null,null,")" + empty + R"("])");
}

// Three laps driven round the circle: the delta compares lap 3 with the laps already filed.
TEST(CoordinatorLiveDelta, ThreeLapStream) {
  EngineState state = engine_default_state();
  json::object rows = J(R"({"s1": {"session_id": "s1", "laps": []}})").as_object();
  json::object& rt = state.runtime.as_object();
  rt["ignore_first_lap_completion"] = false;
  rt["race_state"] = "running";
  for (std::int64_t lap = 1; lap <= 2; ++lap)
    ASSERT_TRUE(coordinator_complete_lap(state, rows, "s1", lap, 30.0, J("[10.0,10.0,10.0]"),
                                         test::circle_lap(lap), nullptr));

  // A quarter of the way round lap 3, 0.4 s down on the reference.
  json::value sample = test::circle_sample(60 * 60 + 450);
  // Two laps of 30 s at 60 samples per second are 3600 samples, so sample 4050 lies 7.5 s into lap
  // 3. The clock reads 7.9, and 7.9 - 7.5 gives the expected 0.4.
  rt["current_lap_time_s"] = 7.9;
  auto views = coordinator_update_live_delta(state, rows, sample);
  ASSERT_TRUE(views.delta.at("live_delta_s").is_double()) << test::compact(views.delta);
  EXPECT_NEAR(views.delta.at("live_delta_s").as_double(), 0.4, 0.05);
  // The id joins session, lap and a count that rises with a new choice. Laps 1 and 2 tie at 30.0
  // s, and the earlier one is taken.
  EXPECT_EQ(views.delta.at("reference_id"), json::value("s1:1:1"));
  EXPECT_EQ(views.prediction.at("best_lap_time_s"), json::value(30.0));
  EXPECT_NEAR(views.prediction.at("best_lap_delta_s").as_double(), 0.4, 0.05);

  // The next sample keeps the revision; a completed lap changes the candidates and the id.
  auto again = coordinator_update_live_delta(state, rows, test::circle_sample(60 * 60 + 451));
  EXPECT_EQ(again.delta.at("reference_id"), json::value("s1:1:1"));
  ASSERT_TRUE(coordinator_complete_lap(state, rows, "s1", 3, 29.0, J("[10.0,10.0,9.0]"),
                                       test::circle_lap(3), nullptr));
  // Sample 5850 is three laps plus 7.5 s, the same place on lap 4. Lap 3 at 29.0 s beats 30.0 s,
  // so the id names lap 3 and its count goes from 1 to 2.
  auto after = coordinator_update_live_delta(state, rows, test::circle_sample(60 * 90 + 450));
  EXPECT_EQ(after.delta.at("reference_id"), json::value("s1:3:2"));
  EXPECT_EQ(after.prediction.at("best_lap_time_s"), json::value(29.0));
}

// The best lap time is reported even when no live comparison is allowed. Here the default
// ignore_first_lap_completion is left in place, so both deltas are null, no progress is stored and
// the revision stays at 0.
TEST(CoordinatorLiveDelta, NotEligibleGivesNulls) {
  EngineState state = engine_default_state();
  json::object rows = J(R"({"s1": {"laps": []}})").as_object();
  ASSERT_TRUE(coordinator_complete_lap(state, rows, "s1", 1, 30.0, J("[10.0,10.0,10.0]"),
                                       test::circle_lap(1), nullptr));
  state.runtime.as_object()["race_state"] = "running";  // first lap still ignored
  auto views = coordinator_update_live_delta(state, rows, test::circle_sample(2000));
  EXPECT_TRUE(views.delta.at("live_delta_s").is_null());
  EXPECT_TRUE(views.prediction.at("best_lap_delta_s").is_null());
  EXPECT_EQ(views.prediction.at("best_lap_time_s"), json::value(30.0));
  EXPECT_TRUE(state.runtime.at("delta_progress").is_null());
  EXPECT_EQ(state.runtime.at("delta_reference_revision"), json::value(0));
}

// A row edited by its holder between steps is read afresh once the holder says so.
TEST(CoordinatorLiveDelta, HolderEditsAreSeen) {
  EngineState state = engine_default_state();
  json::object rows = J(R"({"s1": {"laps": []}})").as_object();
  state.runtime.as_object()["ignore_first_lap_completion"] = false;
  state.runtime.as_object()["race_state"] = "running";
  ASSERT_TRUE(coordinator_complete_lap(state, rows, "s1", 1, 30.0, J("[10.0,10.0,10.0]"),
                                       test::circle_lap(1), nullptr));
  // This call makes the first choice, revision 1. The 2 expected at the end therefore stands for
  // exactly one new choice, caused by the edit.
  coordinator_update_live_delta(state, rows, test::circle_sample(2000));
  rows["s1"].at("laps").at(0).as_object()["lap_time_s"] = 31.0;
  engine_mark_rows_changed(state);
  auto views = coordinator_update_live_delta(state, rows, test::circle_sample(2001));
  EXPECT_EQ(views.prediction.at("best_lap_time_s"), json::value(31.0));
  EXPECT_EQ(state.runtime.at("delta_reference_revision"), json::value(2));
}

// An engine on lap 3 of session s1 after laps of 31 and 32 s, filed into `rows`.
EngineState running_after_two_laps(json::object& rows) {
  EngineState state = engine_default_state();
  rows = J(R"({"s1": {"laps": []}})").as_object();
  state.runtime.as_object()["ignore_first_lap_completion"] = false;
  state.runtime.as_object()["race_state"] = "running";
  // Lap 1 gets 30 + 1 = 31 s and is the faster of the two. EXPECT is used because a gtest ASSERT
  // can't return from a function that has a result. No live update runs here, so callers see the
  // first choice made by their own first update.
  for (std::int64_t lap = 1; lap <= 2; ++lap)
    EXPECT_TRUE(coordinator_complete_lap(state, rows, "s1", lap, 30.0 + lap, J("[10.0,10.0,10.0]"),
                                         test::circle_lap(lap), nullptr));
  return state;
}

// A row change that leaves the laps' keys alone keeps the choice; a change the trace digest sees
// makes a new one, even under the same trace storage.
TEST(CoordinatorLiveDelta, RowChangesReachTheChoiceOnlyThroughTheKeys) {
  json::object rows;
  EngineState state = running_after_two_laps(rows);
  std::size_t i = 60 * 60;
  // Edits lap 1, announces the change and feeds the next sample, then gives the revision as text.
  // Advancing i each time keeps the stream moving forward, starting at sample 3601. The calls
  // below build on each other, so their order matters.
  auto revision_after = [&](auto&& edit) {
    edit(rows["s1"].at("laps").at(0).as_object());
    engine_mark_rows_changed(state);
    coordinator_update_live_delta(state, rows, test::circle_sample(++i));
    return test::compact(state.runtime.at("delta_reference_revision"));
  };
  EXPECT_EQ(revision_after([](json::object&) {}), "1");
  EXPECT_EQ(revision_after([](json::object&) {}), "1");
  json::object& first = rows["s1"].at("laps").at(0).at("trace_points").at(0).as_object();
  // Speed is not part of the digest, so the choice stands. The position x is, and changing it in
  // place on the next line moves the revision to 2.
  EXPECT_EQ(revision_after([&](json::object&) { first["speed"] = 1.0; }), "1");
  EXPECT_EQ(revision_after([&](json::object&) { first["x"] = 99.0; }), "2");
  EXPECT_EQ(revision_after([](json::object& lap) { lap["has_pit_stop"] = 0; }), "3");
  EXPECT_EQ(revision_after([](json::object&) {}), "3");
  // 31 and 31.0 are equal as numbers but not as keys: the change from double to integer makes
  // revision 4, and the change back makes 5 instead of returning to an earlier one.
  EXPECT_EQ(revision_after([](json::object& lap) { lap["lap_time_s"] = 31; }), "4");
  EXPECT_EQ(revision_after([](json::object& lap) { lap["lap_time_s"] = 31.0; }), "5");
}

// Two engines alike but for the order of their runtime members take samples in turn: members
// must be found by their keys whatever positions the other engine left behind.
TEST(CoordinatorLiveDelta, RuntimeMemberOrderDoesNotMatter) {
  json::object rows_a;
  EngineState a = running_after_two_laps(rows_a);
  EngineState b = a;
  json::object rows_b = rows_a;
  json::object reversed;
  const json::object& rt = a.runtime.as_object();
  // Walks backwards from end(), which can't be dereferenced, so the iterator steps down before it
  // is read. The loop stops after the first member has been copied.
  for (auto it = rt.end(); it != rt.begin();) {
    --it;
    reversed.emplace(it->key(), it->value());
  }
  b.runtime = std::move(reversed);

  // Covers the first 120 samples of lap 3, which is 2 s of driving. Calling a and b alternately on
  // each sample means that a position remembered from one engine would be wrong for the other.
  for (std::size_t i = 60 * 60; i < 60 * 60 + 120; ++i) {
    const double lap_time = static_cast<double>(i - 60 * 60) / 60.0;
    a.runtime.as_object()["current_lap_time_s"] = lap_time;
    b.runtime.as_object()["current_lap_time_s"] = lap_time;
    json::value sample = test::circle_sample(i);
    auto va = coordinator_update_live_delta(a, rows_a, sample);
    auto vb = coordinator_update_live_delta(b, rows_b, sample);
    ASSERT_EQ(test::compact(va.delta), test::compact(vb.delta)) << i;
    ASSERT_EQ(test::compact(va.prediction), test::compact(vb.prediction)) << i;
    // Looks members up by key, since comparing the two runtime objects as text would fail on order
    // alone.
    for (const auto& member : a.runtime.as_object())
      ASSERT_EQ(test::compact(member.value()), test::compact(b.runtime.at(member.key())))
          << member.key() << " at " << i;
  }
  // Without this the loop could pass by comparing nulls with nulls; progress shows that a live
  // delta was really being followed.
  EXPECT_FALSE(a.runtime.at("delta_progress").is_null());
}

}  // namespace
}  // namespace quill::engine
