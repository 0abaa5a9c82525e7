#include "engine/coordinator.hpp"

#include "coordinator_test_laps.hpp"
#include "core/dispatch.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

using test::J;

constexpr std::size_t kPerLap = 30 * 60;

json::value frames_for(std::size_t from, std::size_t to, std::string_view sid) {
  json::array frames;
  for (std::size_t i = from; i < to; ++i) {
    json::value s = test::circle_sample(i, 30.0, sid);
    if (s.at("lap_number").as_int64() > 2)
      s.as_object()["extras"].as_object()["last_lap_time_s"] = 30.0;
    json::object f;
    f["sample"] = std::move(s);
    f["now"] = static_cast<double>(i) / 60.0;
    f["wall_ms"] = 1000 + static_cast<std::int64_t>(i);
    f["nonce"] = 5;
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST(CoordinatorProcessBatch, EmptyRequestEchoesDefaults) {
  auto reply = coordinator_process_batch(J("{}"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(test::compact(reply->at("rows")), "{}");
  EXPECT_EQ(test::compact(reply->at("events")), "[]");
  EXPECT_EQ(test::compact(reply->at("dirty")), "[]");
  EXPECT_EQ(reply->at("changed"), json::value(false));
  EXPECT_EQ(reply->at("engine").at("state"), engine_default_section("runtime"));
  EXPECT_EQ(test::compact(reply->at("engine").at("samples")), "[]");

  auto no_pit = coordinator_process_batch(J(R"({"engine": {"state": {}}})"));
  ASSERT_TRUE(no_pit);
  EXPECT_TRUE(no_pit->at("engine").at("pit").is_null());
}

TEST(CoordinatorProcessBatch, FramesCarryLapsAcrossCallsThroughTheDispatcher) {
  json::object request;
  request["op"] = "coordinator_process";
  request["frames"] = frames_for(0, 2 * kPerLap + 100, "s1");
  auto first = core::core_dispatch_op(json::value(request));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(test::compact(first->at("dirty")), R"(["s1"])");

  // The next call goes on from the engine and rows of the first.
  json::object next;
  next["op"] = "coordinator_process";
  next["engine"] = first->at("engine");
  next["rows"] = first->at("rows");
  next["frames"] = frames_for(2 * kPerLap + 100, 3 * kPerLap + 30, "s1");
  auto second = core::core_dispatch_op(json::value(next));
  ASSERT_TRUE(second) << second.error();
  std::vector<std::int64_t> laps;
  for (const auto& lap : second->at("rows").at("s1").at("laps").as_array())
    laps.push_back(lap.at("lap_number").as_int64());
  EXPECT_EQ(laps, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(second->at("changed"), json::value(true));

  // A duplicate of the last frame produces nothing.
  json::object dup;
  dup["engine"] = second->at("engine");
  dup["rows"] = second->at("rows");
  json::array last = frames_for(3 * kPerLap + 29, 3 * kPerLap + 30, "s1").as_array();
  last[0].as_object()["now"] = (3 * kPerLap + 29.5) / 60.0;
  dup["frames"] = last;
  auto third = coordinator_process_batch(json::value(dup));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(test::compact(third->at("events")), "[]");
  EXPECT_EQ(third->at("changed"), json::value(false));
}

TEST(CoordinatorProcessBatch, GivenUpRequestAnswersAsACopiedOne) {
  // A lap and a half, then the next 40 s from the carried engine and rows: the moving overload
  // must answer byte for byte what the copying one does, and leave a kept request untouched.
  json::object first;
  first["frames"] = frames_for(0, kPerLap + kPerLap / 2, "s1");
  auto copied = coordinator_process_batch(json::value(std::move(first)));
  ASSERT_TRUE(copied) << copied.error();
  json::object next;
  next["engine"] = copied->at("engine");
  next["rows"] = copied->at("rows");
  next["frames"] = frames_for(kPerLap + kPerLap / 2, 2 * kPerLap + 600, "s1");
  const json::value kept(next);
  std::string kept_text = test::compact(kept);
  auto from_copy = coordinator_process_batch(kept);
  auto from_move = coordinator_process_batch(json::value(std::move(next)));
  ASSERT_TRUE(from_copy && from_move);
  EXPECT_EQ(test::compact(*from_move), test::compact(*from_copy));
  EXPECT_EQ(test::compact(kept), kept_text);
  EXPECT_EQ(test::compact(from_move->at("dirty")), R"(["s1"])");
}

TEST(CoordinatorProcessBatch, FrameThatIsNoObjectRunsAStepWithANullSample) {
  // A frame that is no object, and one without a sample or with a null one, run the step as a
  // frame with a sample that has no members does: nothing in the sample, "now" NaN, zeros. The
  // step does run: the engine starts a session "gt7-0" (nonce 0) and emits its views.
  auto empty_sample = coordinator_process_batch(J(R"({"frames": [{"sample": {}}]})"));
  ASSERT_TRUE(empty_sample) << empty_sample.error();
  EXPECT_EQ(empty_sample->at("engine").at("state").at("session_id"), json::value("gt7-0"));
  EXPECT_FALSE(empty_sample->at("events").as_array().empty());
  for (const char* frames :
       {"[5]", "[null]", R"(["text"])", "[[1]]", "[{}]", R"([{"sample": null}])",
        R"([{"sample": null, "now": "x", "wall_ms": 1.0, "nonce": -1}])"}) {
    auto reply = coordinator_process_batch(J(std::string(R"({"frames": )") + frames + "}"));
    ASSERT_TRUE(reply) << frames << ": " << reply.error();
    EXPECT_EQ(test::compact(*reply), test::compact(*empty_sample)) << frames;
  }
}

TEST(CoordinatorProcessBatch, SampleThatIsNeitherObjectNorNullFailsTheBatch) {
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"frames": [{"sample": 5}]})", "Sample must be an object"},
      {R"({"frames": [{"sample": [1]}]})", "Sample must be an object"},
      {R"({"frames": [5, {"sample": "text"}]})", "Sample must be an object"},
      {R"({"start_replay": {}, "frames": [{"sample": 5}]})", "Replay sample must be an object"},
      {R"({"start_replay": {}, "frames": [null, {"sample": false}]})",
       "Replay sample must be an object"},
  };
  for (const Case& c : cases) {
    auto reply = coordinator_process_batch(J(c.request));
    ASSERT_FALSE(reply) << c.request;
    EXPECT_EQ(reply.error(), c.error) << c.request;
  }
}

TEST(CoordinatorProcessBatch, ReplayFrameThatIsNoObjectFilesTheSessionIdAlone) {
  // The replay goes on, and the runtime's last sample is an object holding the replay session's
  // id alone. With a "now" the views are due and emitted.
  struct Case {
    const char* frame;
    std::size_t events; // after the start's own "telemetry.replay"
  } cases[] = {{"7", 0},
               {"null", 0},
               {"{}", 0},
               {R"({"now": 1.0})", 2},
               {R"({"sample": null, "now": 1.0})", 2}};
  for (const Case& c : cases) {
    auto reply = coordinator_process_batch(
        J(std::string(R"({"start_replay": {"display_name": "x"}, "frames": [)") + c.frame + "]}"));
    ASSERT_TRUE(reply) << c.frame << ": " << reply.error();
    const json::value& engine = reply->at("engine");
    EXPECT_EQ(test::compact(engine.at("state").at("last_sample")),
              R"({"session_id":"replay-test"})")
        << c.frame;
    EXPECT_EQ(engine.at("replay").at("active"), json::value(true)) << c.frame;
    const json::array& events = reply->at("events").as_array();
    ASSERT_EQ(events.size(), 1 + c.events) << c.frame << " " << test::compact(reply->at("events"));
    if (c.events == 2) {
      EXPECT_EQ(events[1].at("type"), json::value("telemetry.sample")) << c.frame;
      EXPECT_EQ(events[2].at("type"), json::value("telemetry.replay")) << c.frame;
    }
  }
}

TEST(CoordinatorProcessBatch, StartReplayNamesTheSession) {
  auto reply = coordinator_process_batch(J(R"({"start_replay": {"display_name": "  Test  "}})"));
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->at("events").as_array().size(), 1u);
  EXPECT_EQ(reply->at("events").at(0).at("payload").at("display_name"), json::value("Test"));
  auto again = coordinator_process_batch(J(std::string(R"({"engine": )") +
                                           test::compact(reply->at("engine")) +
                                           R"(, "start_replay": {}})"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "replay_already_active");
}

}  // namespace
}  // namespace quill::engine
