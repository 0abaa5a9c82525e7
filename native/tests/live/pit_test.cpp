// The pit-stop detector through the "pit_update" operation: whole stops from fixture streams, the
// continuity gate, entry and exit bookkeeping, and the operation's answers.
#include "core/dispatch.hpp"
#include "live/pit.hpp"
#include "sessions/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quill::live {
namespace {

using json::object;
using json::value;

// Splits the time into minutes and seconds, so 65.5 gives 12:01:05.500000. Times must stay below
// an hour, as the hour is fixed. The two-minute exit test depends on the minutes carrying over.
value ts(double t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-03-01T12:%02d:%09.6fZ", static_cast<int>(t / 60),
                std::fmod(t, 60.0));
  return json::string(buf);
}

// One sample of a car driving along x; `packet` follows the time at 60 per second.
struct Car {
  double t = 0.0;
  // Position and speed are set independently, so a test must advance x to match the speed; a step
  // far beyond it is how a relocation is staged.
  double x = 0.0;
  double speed = 0.0;
  int lap = 3;
  bool loading = false;
  // While empty, the fuel members are left out of the sample altogether, which differs from a
  // level of zero.
  std::optional<double> fuel;
  std::optional<std::vector<double>> tyres;

  // Builds a sample that passes the continuity gate when the caller moves time and position
  // plausibly. The lap number is written in both places, and the car and session never change.
  value sample() const {
    object extras;
    extras["on_track"] = true;
    extras["paused"] = false;
    extras["raw_lap_number"] = lap;
    // Rounding instead of truncating keeps the counter right when t * 60 lands just below a whole
    // number. A step of 0.1 s is 6 packets, and 0.5 s is 30, the largest step the gate accepts.
    extras["packet_id"] = 1000 + static_cast<std::int64_t>(std::llround(t * 60));
    extras["car_id"] = 42;
    extras["loading"] = loading;
    if (fuel) {
      extras["fuel_level"] = *fuel;
      extras["fuel_capacity"] = 100.0;
    }
    if (tyres) {
      const char* keys[] = {"tyre_temp_fl", "tyre_temp_fr", "tyre_temp_rl", "tyre_temp_rr"};
      for (int i = 0; i < 4; ++i)
        extras[keys[i]] = (*tyres)[static_cast<std::size_t>(i)];
    }
    object s;
    s["timestamp"] = ts(t);
    s["session_id"] = "s1";
    s["lap_number"] = lap;
    s["speed_kph"] = speed;
    s["throttle"] = 0.0;
    s["brake"] = 0.0;
    s["pos_x"] = x;
    s["pos_y"] = 0.0;
    s["pos_z"] = 0.0;
    s["extras"] = std::move(extras);
    return s;
  }
};

// Goes through the core dispatcher rather than calling the detector, so the request and reply
// shapes are tested along with the logic.
value pit_update(const value& state, const value& sample) {
  object request;
  request["op"] = "pit_update";
  request["state"] = state;
  request["sample"] = sample;
  auto answer = core::core_dispatch_op(request);
  EXPECT_TRUE(answer.has_value()) << answer.error();
  return answer ? *answer : value();
}

// Drives a stream through the operation, keeping the state between steps.
struct Stream {
  // Starts as an empty object because the operation refuses a null state.
  value state = object();
  std::vector<value> events;

  void feed(const Car& car) {
    value answer = pit_update(state, car.sample());
    state = answer.at("state");
    // Most steps answer with a null event; leaving those out makes the list the exact sequence of
    // status changes.
    if (!answer.at("event").is_null()) events.push_back(answer.at("event"));
  }
  // The reference points into the current state, which the next feed replaces, so it must not be
  // kept across steps.
  const object& pit() const { return state.get_object(); }
};

// A missing figure becomes NAN, which fails any numeric comparison instead of passing as zero.
double number(const value& record, std::string_view key) {
  auto n = json::get_number(record, key);
  return n ? *n : NAN;
}

// In-lap relocation into the box, a short roll, a standstill with a refuel or a tyre change,
// moving off and a relocation out of the pit while the next lap begins.
std::vector<value> run_stop(Stream& s, bool refuel) {
  Car car;
  car.speed = 100;
  if (refuel) car.fuel = 10.0;
  s.feed(car); // first sample: judged against nothing
  // 100 km/h for 0.1 s is 2.78 m, so this step is ordinary driving.
  car.t = 0.1, car.x = 2.78;
  s.feed(car);
  car.t = 0.2, car.x = 500.0, car.speed = 20, car.loading = true; // relocation into the box
  s.feed(car);
  car.t = 0.3, car.x = 500.56, car.speed = 10, car.loading = false;
  s.feed(car);
  // The car now holds its position. The first standing sample comes at 0.4 s and becomes the
  // anchor of the stop.
  car.x = 500.8, car.speed = 0;
  if (!refuel) car.tyres = std::vector<double>{80, 81, 79, 82};
  for (int i = 4; i <= 20; ++i) {
    car.t = i / 10.0;
    // The level climbs from 10.0 l at 0.4 s to 18.0 l at 2.0 s, half a litre per sample.
    if (refuel) car.fuel = 10.0 + 0.5 * (i - 4);
    // At 1.5 s all four temperatures drop at once to nearly equal values, the pattern of a fresh
    // set.
    if (!refuel && i >= 15) car.tyres = std::vector<double>{60.0, 60.25, 60.5, 60.25};
    s.feed(car);
  }
  car.speed = 10;
  for (int i = 21; i <= 29; ++i) {
    // 0.28 m per 0.1 s matches 10 km/h. The first moving sample, at 2.1 s, ends the service.
    car.t = i / 10.0, car.x += 0.28;
    s.feed(car);
  }
  car.t = 3.0, car.x = 2000.0, car.speed = 50, car.loading = true, car.lap = 4; // out of the pit
  s.feed(car);
  car.loading = false;
  // The car drives on for 0.6 s after the relocation at 3.0 s, because the exit counts as
  // confirmed after half a second of motion.
  for (int i = 31; i <= 36; ++i) {
    car.t = i / 10.0, car.x += 1.39;
    s.feed(car);
  }
  return s.events;
}

TEST(PitStream, RefuelStopRunsFromServicingThroughExitingToCompleted) {
  Stream s;
  std::vector<value> events = run_stop(s, true);
  ASSERT_EQ(events.size(), 3u);

  const value& servicing = events[0];
  EXPECT_EQ(servicing.at("status"), "servicing");
  // The refuel shows early, but the stop also needs a full second of standing: 0.4 + 1.0 = 1.4 s.
  EXPECT_EQ(servicing.at("detected_at"), ts(1.4));
  EXPECT_EQ(servicing.at("stopped_at"), ts(0.4));
  EXPECT_EQ(servicing.at("confidence"), "confirmed_refuel");
  // The level at detection is 10.0 + 0.5 * 10 = 15.0 l, against a minimum of 10.0.
  EXPECT_DOUBLE_EQ(number(servicing, "fuel_added_l"), 5.0);
  EXPECT_EQ(servicing.at("entry_started_at"), ts(0.2));
  EXPECT_EQ(servicing.at("entry_lap_number"), 3);
  EXPECT_NEAR(number(servicing, "entry_duration_s"), 0.2, 1e-9);
  EXPECT_EQ(servicing.at("entry_boundary_source"), "loading_relocation");

  const value& exiting = events[1];
  EXPECT_EQ(exiting.at("status"), "exiting");
  EXPECT_EQ(exiting.at("service_ended_at"), ts(2.1));
  // From the anchor at 0.4 s to the first moving sample at 2.1 s.
  EXPECT_NEAR(number(exiting, "stationary_duration_s"), 1.7, 1e-9);
  // Fuel kept flowing after detection: the figure rose without events of its own.
  EXPECT_DOUBLE_EQ(number(exiting, "fuel_added_l"), 8.0);

  const value& completed = events[2];
  EXPECT_EQ(completed.at("status"), "completed");
  EXPECT_EQ(completed.at("ended_at"), ts(3.0)); // the exit marker, not the confirming sample
  EXPECT_EQ(completed.at("end_lap_number"), 4);
  // The exit runs from 2.1 to the marker at 3.0 s, and the total from the entry at 0.2 to that
  // same marker.
  EXPECT_NEAR(number(completed, "exit_duration_s"), 0.9, 1e-9);
  EXPECT_NEAR(number(completed, "total_duration_s"), 2.8, 1e-9);
  EXPECT_EQ(completed.at("exit_boundary_source"), "loading_relocation");
  EXPECT_EQ(completed.at("boundaries_estimated"), true);
  EXPECT_EQ(completed.at("confidence"), "confirmed_refuel");

  // The record keeps its nineteen keys in order; the event appends only "confidence".
  const object& record = s.pit().at("last_stop").get_object();
  std::vector<std::string> keys;
  for (const auto& m : record)
    keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "session_id", "lap_number", "stopped_at", "detected_at", "status",
                      "fuel_added_l", "tyre_change_inferred", "ended_at", "end_lap_number",
                      "stationary_duration_s", "entry_started_at", "entry_lap_number",
                      "entry_duration_s", "service_ended_at", "exit_duration_s", "total_duration_s",
                      "entry_boundary_source", "exit_boundary_source", "boundaries_estimated"}));
  EXPECT_FALSE(record.contains("confidence"));
  EXPECT_TRUE(s.pit().at("current").is_null());
  EXPECT_EQ(s.pit().at("count"), 1);
  EXPECT_TRUE(s.pit().at("entry_candidate").is_null());
}

// The relocation at 0.2 s also opens the loading window that tyre evidence depends on. The car has
// already stood for a second at 1.4 s, but the fresh set appears at 1.5 s and must hold for half a
// second. With no fuel data the added fuel is reported as 0.0 rather than null.
TEST(PitStream, TyreOnlyStopIsAnInferredTyreService) {
  Stream s;
  std::vector<value> events = run_stop(s, false);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("status"), "servicing");
  EXPECT_EQ(events[0].at("detected_at"), ts(2.0)); // half a second after the fresh set
  EXPECT_EQ(events[0].at("tyre_change_inferred"), true);
  EXPECT_DOUBLE_EQ(number(events[0], "fuel_added_l"), 0.0);
  for (const value& e : events)
    EXPECT_EQ(e.at("confidence"), "inferred_tyre_service");
  EXPECT_EQ(events[2].at("status"), "completed");
}

TEST(PitStream, StandingWithoutServiceOpensNoStop) {
  Stream s;
  Car car;
  car.speed = 0;
  for (int i = 0; i <= 40; ++i) {
    car.t = i / 10.0;
    s.feed(car);
  }
  EXPECT_TRUE(s.events.empty());
  // The very first sample has nothing before it to be judged against, so standing starts at 0.1 s.
  // The anchor then stays on that sample for the remaining four seconds.
  EXPECT_EQ(s.pit().at("anchor").at("timestamp"), ts(0.1));
}

TEST(PitStream, StandingUnderASecondWithRefuelOpensNoStop) {
  Stream s;
  Car car;
  car.speed = 0;
  for (int i = 0; i <= 10; ++i) { // anchor at 0.1; the last sample stands 0.9 s
    car.t = i / 10.0;
    car.fuel = 10.0 + i;
    s.feed(car);
  }
  EXPECT_TRUE(s.events.empty());
  // One more sample brings the standing time from 0.9 to 1.0 s, and the refuel evidence gathered
  // meanwhile opens the stop at once. There was no relocation or sudden stop before it, so the
  // entry fields are null.
  car.t = 1.1, car.fuel = 21.0;
  s.feed(car);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].at("status"), "servicing");
  EXPECT_TRUE(s.events[0].at("entry_started_at").is_null());
}

// A section whose previous sample is `prev`, with a loading window that a refused sample clears.
value state_after(const value& prev) {
  object st;
  st["previous"] = prev;
  // Any value other than 0.0 would do; it just has to be distinguishable from a cleared window.
  st["loading_until"] = 99.0;
  return st;
}

// Reads the verdict from the loading window: 0.0 means that the sample was refused, anything else
// that it was accepted.
bool refused(const value& prev, const value& sample) {
  value answer = pit_update(state_after(prev), sample);
  return answer.at("state").at("loading_until") == value(0.0);
}

// Takes the sample by value, so the caller's base sample stays unchanged and can be shared between
// cases.
value with(value sample, std::string_view key, value v) {
  sample.get_object()[key] = std::move(v);
  return sample;
}

// Expects the sample to have an "extras" object already, as those built by Car do.
value with_extra(value sample, std::string_view key, value v) {
  sample.get_object()["extras"].get_object()[key] = std::move(v);
  return sample;
}

TEST(PitGate, ContinuityRules) {
  Car a;
  a.speed = 0;
  value prev = a.sample();
  // The baseline is a sample 0.1 s later with everything else equal. It is accepted as it stands,
  // so a refusal in the table comes from the change the case names.
  value at = [&] {
    Car b = a;
    b.t = 0.1;
    return b.sample();
  }();
  struct Case {
    const char* name;
    value prev, sample;
    bool refused;
  };
  auto timed = [&](const char* stamp) { return with(at, "timestamp", stamp); };
  auto packets = [&](std::int64_t p0, std::int64_t p1) {
    return std::pair{with_extra(prev, "packet_id", p0), with_extra(at, "packet_id", p1)};
  };
  // Sets the lap number at both levels of the sample, so the two never contradict each other.
  auto laps = [&](int l0, int l1) {
    return std::pair{with(with_extra(prev, "raw_lap_number", l0), "lap_number", l0),
                     with(with_extra(at, "raw_lap_number", l1), "lap_number", l1)};
  };
  // The time step must be above 0 and at most 0.5 s, the packet step from 1 to 30, and the lap may
  // stay or rise by one. The packet counter wraps, so 4294967295 to 0 is a step of one, and a
  // missing id skips that check, whereas a missing timestamp or speed is refused. on_track has to
  // be the boolean true, so 1 fails, while paused goes by truthiness, so 0 and an empty text pass.
  std::vector<Case> cases = {
      {"plain", prev, at, false},
      {"dt 0.5", prev, timed("2026-03-01T12:00:00.500000Z"), false},
      {"dt 0.5001", prev, timed("2026-03-01T12:00:00.500100Z"), true},
      {"dt 0", prev, timed("2026-03-01T12:00:00.000000Z"), true},
      {"dt negative", with(prev, "timestamp", "2026-03-01T12:00:01.000000Z"), at, true},
      {"no timestamp", prev, with(at, "timestamp", nullptr), true},
      {"packets +30", packets(100, 130).first, packets(100, 130).second, false},
      {"packets +31", packets(100, 131).first, packets(100, 131).second, true},
      {"packets same", packets(100, 100).first, packets(100, 100).second, true},
      {"packets wrap", packets(4294967295, 0).first, packets(4294967295, 0).second, false},
      {"no packet id", prev, with_extra(at, "packet_id", nullptr), false},
      {"lap 3 to 4", laps(3, 4).first, laps(3, 4).second, false},
      {"lap 3 to 5", laps(3, 5).first, laps(3, 5).second, true},
      {"lap 3 to 2", laps(3, 2).first, laps(3, 2).second, true},
      {"other session", prev, with(at, "session_id", "s2"), true},
      {"other car", prev, with_extra(at, "car_id", 43), true},
      {"on_track 1", prev, with_extra(at, "on_track", 1), true},
      {"paused 0", prev, with_extra(at, "paused", 0), false},
      {"paused empty text", prev, with_extra(at, "paused", ""), false},
      {"paused", prev, with_extra(at, "paused", true), true},
      {"speed missing", prev, with(at, "speed_kph", nullptr), true},
      {"sample not an object", prev, value(5), true},
      {"previous not an object", value("x"), at, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused(c.prev, c.sample), c.refused) << c.name;
}

TEST(PitGate, AllowedTravelSeparatesDrivingFromRelocation) {
  auto step = [](double dt, double speed, double dx) {
    Car a;
    a.speed = speed;
    Car b = a;
    // The packet id follows the time, and 0.5 s gives 30 packets, still acceptable, so the
    // distance alone decides these cases.
    b.t = dt, b.x = dx;
    return refused(a.sample(), b.sample());
  };
  // 72 km/h is 20 m/s, which covers 10 m in half a second; a step of 20.0 m is still accepted and
  // 20.01 m is not. A car at rest is allowed 10.0 m.
  EXPECT_FALSE(step(0.5, 72, 20.0));
  EXPECT_TRUE(step(0.5, 72, 20.01));
  EXPECT_FALSE(step(0.1, 0, 10.0));
  EXPECT_TRUE(step(0.1, 0, 10.01));
}

TEST(PitGate, RelocationWhileLoadingBecomesAConfirmedEntry) {
  Car a;
  a.speed = 100;
  Car b = a;
  // 300 m in 0.1 s is far beyond what 100 km/h explains, and the loading flag is what turns the
  // jump into an entry instead of a break in the stream.
  b.t = 0.1, b.x = 300.0, b.loading = true;
  value st = pit_update(state_after(a.sample()), b.sample()).at("state");
  EXPECT_EQ(st.at("entry_source"), "loading_relocation");
  EXPECT_EQ(st.at("entry_marker_seen"), true);
  EXPECT_EQ(st.at("entry_candidate").at("timestamp"), ts(0.1));
  // The window is counted from the sample's own timestamp and reaches 30 s past it.
  EXPECT_DOUBLE_EQ(json::as_number(st.at("loading_until")).value(),
                   sessions::sample_timestamp_seconds(b.sample()) + 30.0);
}

TEST(PitGate, SuddenStopSuggestsAnEntry) {
  // Steps from the given speed down to 1 km/h within 0.1 s, moving just 0.5 m so that the step
  // counts as continuous. A missing source and a null one are both returned as null.
  auto source_after = [](double prev_speed, value throttle) {
    Car a;
    a.speed = prev_speed;
    Car b = a;
    b.t = 0.1, b.speed = 1.0, b.x = 0.5;
    value sample = with(b.sample(), "throttle", std::move(throttle));
    value st = pit_update(state_after(a.sample()), sample).at("state");
    const value* source = json::get(st, "entry_source");
    return source ? *source : value();
  };
  // The earlier speed must be at least 30 km/h, so 29.9 suggests nothing. The throttle must be a
  // real number; the text "1" is not read.
  EXPECT_TRUE(source_after(29.9, 1.0).is_null());
  EXPECT_EQ(source_after(30.0, 1.0), "telemetry_freeze_before_loading");
  EXPECT_TRUE(source_after(30.0, "1").is_null());
}

TEST(PitGate, UnexplainedJumpInterruptsTheOpenStop) {
  Stream s;
  Car car;
  car.speed = 0;
  for (int i = 0; i <= 16; ++i) {
    // A litre more per sample while standing is enough to open a stop well before 1.6 s.
    car.t = i / 10.0, car.fuel = 10.0 + i;
    s.feed(car);
  }
  ASSERT_EQ(s.events.size(), 1u);
  // A jump of 400 m without loading breaks the stream. The open stop is closed as interrupted, and
  // its end fields stay null because nobody saw where it ended.
  car.t = 1.7, car.x = 400; // no loading screen
  s.feed(car);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1].at("status"), "interrupted");
  EXPECT_TRUE(s.events[1].at("ended_at").is_null());
  EXPECT_TRUE(s.events[1].at("exit_boundary_source").is_null());
  EXPECT_EQ(s.pit().at("loading_until"), 0.0);
  EXPECT_EQ(s.pit().at("last_stop").at("status"), "interrupted");
}

// Standing, serviced, then moving off: the state of a stop in its exit phase.
Stream exiting_stream(double& t, double& x) {
  // Hands back the last time and position, so the caller can continue with a car of its own
  // without a gap in the stream.
  Stream s;
  Car car;
  car.speed = 0;
  for (int i = 0; i <= 16; ++i) {
    car.t = i / 10.0, car.fuel = 10.0 + i;
    s.feed(car);
  }
  // Moving 0.3 m at 10 km/h is continuous, so this sample ends the service and yields the exiting
  // event.
  car.t = 1.7, car.speed = 10, car.x = 0.3;
  s.feed(car);
  t = car.t, x = car.x;
  return s;
}

TEST(PitExit, MarkerNeedsSpeedAndHalfASecondOfMotion) {
  double t = 0, x = 0;
  Stream s = exiting_stream(t, x);
  ASSERT_EQ(s.events.back().at("status"), "exiting");
  Car car;
  car.lap = 3, car.fuel = std::nullopt;

  // A relocation at walking pace sets no marker.
  car.t = t + 0.1, car.x = x + 500, car.speed = 0.5, car.loading = true;
  s.feed(car);
  EXPECT_TRUE(s.pit().at("exit_marker").is_null());
  // A marker set at speed is dropped by a slow sample before it is confirmed.
  car.t += 0.1, car.x += 500, car.speed = 20;
  s.feed(car);
  EXPECT_EQ(s.pit().at("exit_marker").at("timestamp"), ts(car.t));
  // Falling below walking pace cancels the pending marker even though the sample itself is
  // continuous, so the half second has to start over with a new relocation.
  car.t += 0.1, car.speed = 0.9, car.loading = false;
  s.feed(car);
  EXPECT_TRUE(s.pit().at("exit_marker").is_null());
  // Set again, then confirmed exactly half a second later.
  car.t += 0.1, car.x += 500, car.speed = 20, car.loading = true;
  s.feed(car);
  double marked = car.t;
  car.loading = false;
  // The four samples at 0.1 to 0.4 s after the marker must add no event.
  std::size_t seen = s.events.size();
  for (int i = 0; i < 4; ++i) {
    car.t += 0.1, car.x += 0.5;
    s.feed(car);
  }
  EXPECT_EQ(s.events.size(), seen);
  // Computed from the marker's time instead of by another 0.1 s step, so that rounding in the
  // additions cannot miss the half-second limit.
  car.t = marked + 0.5, car.x += 0.5;
  s.feed(car);
  EXPECT_EQ(s.events.back().at("status"), "completed");
  EXPECT_EQ(s.events.back().at("ended_at"), ts(marked));
  // The entry was never confirmed, so the total stays open.
  EXPECT_TRUE(s.events.back().at("total_duration_s").is_null());
  // The exit needs just the service end and the marker, so it is known even when the entry is not.
  EXPECT_FALSE(s.events.back().at("exit_duration_s").is_null());
}

TEST(PitExit, ExitLongerThanTwoMinutesIsInterrupted) {
  double t = 0, x = 0;
  Stream s = exiting_stream(t, x);
  Car car;
  // The half-second steps below sit exactly on the gate's limits for time and packets; a longer
  // step would be refused and interrupt the stop too early.
  car.speed = 10, car.t = t, car.x = x;
  // Samples half a second apart keep the stream continuous for two minutes.
  while (s.events.back().at("status") == "exiting" && car.t < t + 200) {
    car.t += 0.5, car.x += 1.3;
    s.feed(car);
  }
  EXPECT_EQ(s.events.back().at("status"), "interrupted");
  // A sample 120.0 s after moving off is still within the limit, so the next one, at 120.5 s, is
  // the first to interrupt. The bound of 200 s in the loop keeps it finite if that never happens.
  EXPECT_NEAR(car.t, t + 120.5, 1e-6);
}

TEST(PitOperation, AnswersAndFailures) {
  // A pit state must be an object. Unlike the other live operations, this one does not treat a
  // missing or null state as empty.
  for (const char* bad :
       {R"({"op":"pit_update"})", R"({"op":"pit_update","state":[]})",
        R"({"op":"pit_update","state":null})", R"({"op":"pit_update","state":"x"})"}) {
    auto answer = core::core_dispatch_op(*json::parse(bad));
    ASSERT_FALSE(answer.has_value()) << bad;
    EXPECT_EQ(answer.error(), "Missing pit state");
  }
  // A request without a sample is valid and counts as a missing one. The unknown member "x" keeps
  // its place and the detector's own members follow it in a fixed order.
  auto answer = core::core_dispatch_op(*json::parse(R"({"op":"pit_update","state":{"x":1}})"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::write_compact(*answer),
            R"({"state":{"x":1,"previous":null,"loading_until":0.0,"anchor":null,"fuel_min":null,)"
            R"("fuel_peak":null,"refuel_since":null,"tyre_reset_at":null,"tyre_reset_value":null,)"
            R"("entry_candidate":null,"exit_started":null,"exit_marker":null,"entry_source":null,)"
            R"("entry_marker_seen":false},"event":null})");

  // The request's own state is left as it was.
  value request = *json::parse(R"({"op":"pit_update","state":{"count":1}})");
  // The copy is made before the call, so the comparison would show any change written back into
  // the request.
  value before = request;
  ASSERT_TRUE(core::core_dispatch_op(request).has_value());
  EXPECT_EQ(request, before);
}

// A section kept by its holder across steps holds an exact copy of each sample as its previous
// one, whatever shape the samples before it had, and keeps its members in their places.
TEST(PitOperation, KeptSectionHoldsAnExactCopyOfEachSample) {
  // Calls the section update directly and keeps one object throughout, whereas the operation works
  // on a copy of the state. Leftovers from an earlier sample would show up here.
  value section = object();
  Car car;
  car.speed = 100;
  std::vector<value> samples;
  for (int i = 0; i < 8; ++i) {
    car.t = i / 10.0, car.x = 2.78 * i;
    // Samples 0, 3 and 6 have no fuel, so the extras gain and lose members from one step to the
    // next.
    car.fuel = i % 3 == 0 ? std::optional<double>() : std::optional<double>(40.0 - i);
    value s = car.sample();
    if (i == 4) s.as_object()["extras"] = "not an object";
    if (i == 5) s.as_object()["lap_number"] = 3.0; // same key, another kind of number
    if (i == 6) s = value(json::array{1, 2});      // counts as a missing sample
    samples.push_back(s);
  }
  // Ending on the first sample again makes time run backwards; it is refused as a continuation but
  // must still be stored as the previous sample.
  samples.push_back(samples[0]);
  std::string keys_after_first;
  for (const value& s : samples) {
    ASSERT_TRUE(pit_update_section(section, s).has_value());
    const value& kept = section.at("previous");
    // Comparing the written text also checks member order and tells 3 from 3.0. The array sample
    // is stored as null.
    EXPECT_EQ(json::write_compact(kept),
              json::write_compact(s.is_object() ? s : value()));
    std::string keys;
    for (const auto& member : section.get_object()) keys += std::string(member.key()) + ",";
    if (keys_after_first.empty()) keys_after_first = keys;
    // The keys of the first step must remain a prefix of the later list: members may be appended
    // but not moved or removed.
    EXPECT_EQ(keys.rfind(keys_after_first, 0), 0u) << keys;
  }
}

TEST(PitOperation, MissingSampleClosesTheOpenStop) {
  Stream s;
  Car car;
  car.speed = 0;
  for (int i = 0; i <= 16; ++i) {
    car.t = i / 10.0, car.fuel = 10.0 + i;
    s.feed(car);
  }
  ASSERT_EQ(s.events.size(), 1u);
  object request;
  request["op"] = "pit_update";
  request["state"] = s.state;
  // The request has no sample. That interrupts the stop at once, and with no lap to read, the end
  // lap stays null.
  auto answer = core::core_dispatch_op(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->at("state").at("previous").is_null());
  EXPECT_EQ(answer->at("event").at("status"), "interrupted");
  EXPECT_TRUE(answer->at("event").at("end_lap_number").is_null());
  EXPECT_FALSE(answer->at("state").at("last_stop").get_object().contains("confidence"));
  // The record was closed by the first missing sample, so a second one has nothing left to
  // interrupt and brings no event.
  request["state"] = answer->at("state");
  EXPECT_TRUE(core::core_dispatch_op(request)->at("event").is_null());
}

TEST(PitOperation, CountBecomesAnIntegerAtTheNextDetection) {
  struct Case {
    value count;
    value expected;
  };
  // A null, fractional, negative or text count is treated as zero, so the first detection makes it
  // 1. A whole count continues: 4 becomes 5, and an unsigned 7 becomes 8.
  std::vector<Case> cases = {{value(), 1}, {2.5, 1}, {-1, 1},
                             {"3", 1},     {4, 5},   {std::uint64_t{7}, 8}};
  for (const Case& c : cases) {
    Stream s;
    // Placed in the state before the first sample; the count changes when the stop is detected,
    // not on the steps before.
    s.state.get_object()["count"] = c.count;
    Car car;
    car.speed = 0;
    for (int i = 0; i <= 16; ++i) {
      car.t = i / 10.0, car.fuel = 10.0 + i;
      s.feed(car);
    }
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.pit().at("count"), c.expected) << json::write_compact(c.count);
    EXPECT_TRUE(s.pit().at("count").is_int64() || s.pit().at("count").is_uint64());
  }
}

TEST(PitOperation, CurrentThatIsNoRecordCountsAsNoStop) {
  Car a;
  a.speed = 0;
  Car b = a;
  b.t = 0.1;
  value st = state_after(a.sample());
  // A number in place of the record must not be closed or reported as a stop.
  st.get_object()["current"] = 5;
  value answer = pit_update(st, b.sample());
  EXPECT_TRUE(answer.at("event").is_null());
  // Without an open stop the entry bookkeeping and the standing spell run as usual.
  EXPECT_EQ(answer.at("state").at("anchor").at("timestamp"), ts(0.1));
}

} // namespace
} // namespace quill::live
