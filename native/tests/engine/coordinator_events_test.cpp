#include "core/json.hpp"
#include "engine/coordinator.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quill;

TEST(CoordinatorEvents, PushBuildsTypeTsPayloadWithCopy) {
  engine::EngineState s = engine::engine_default_state();
  json::value payload = json::object{{"lap", 1}};
  engine::engine_push_event(s, "telemetry.lap", payload, -12);
  engine::engine_push_event(s, "telemetry.motion", nullptr, 1734230000000);
  payload.as_object()["lap"] = 2; // a later change must not reach the event
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(json::write_compact(s.events[0]),
            R"({"type":"telemetry.lap","ts":-12,"payload":{"lap":1}})");
  EXPECT_EQ(json::write_compact(s.events[1]),
            R"({"type":"telemetry.motion","ts":1734230000000,"payload":null})");
}

TEST(CoordinatorEvents, ViewLimits) {
  struct Case {
    json::value stored;
    double now;
    double interval;
    bool change;
    bool due;
  };
  const Case cases[] = {
      {10.0, 10.03, 0.05, false, false}, // 0.03 s after the last view
      {10.0, 10.06, 0.05, false, true},
      {10.0, 10.05, 0.05, false, true}, // the interval itself is enough
      {10.0, 10.06, 0.1, false, false},
      {10.0, 10.12, 0.1, false, true},
      {10.0, 10.01, 0.05, true, true}, // a change always sends
      {0.0, 3.0, 0.05, false, true},   // never sent in this session
      {-1, 3.0, 0.05, false, true},
      {nullptr, 100.0, 0.05, false, false}, // null only lets changes through
      {nullptr, 100.0, 0.05, true, true},
      {"5", 100.0, 0.05, false, false},
      {false, 0.01, 0.05, false, true}, // a boolean reads as 0 or 1
      {true, 1.03, 0.05, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::engine_view_due(&c.stored, c.now, c.interval, c.change), c.due)
        << json::write_compact(c.stored) << " now " << c.now;
  EXPECT_FALSE(engine::engine_view_due(nullptr, 1.0, 0.05, false));
  EXPECT_FALSE(engine::engine_view_due(nullptr, std::nan(""), 0.05, false));
}
