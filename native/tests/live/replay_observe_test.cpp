// The replay observer through "replay_observe": a synthetic two-lap replay applied the way the
// engine's replay step applies the actions, the replay gate, the continuity checks, the loss
// budget, the sample limit and the verdicts at the lap line.
#include "core/dispatch.hpp"
#include "engine/coordinator.hpp"
#include "live/replay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace quill::live {
namespace {

using json::array;
using json::object;
using json::value;

// Formats microseconds after 12:00:00 as a UTC stamp with six decimals, so 1'666'700 gives
// 12:00:01.666700Z. Minutes do not carry into hours, so offsets must be non-negative and below one
// hour.
value ts_us(std::int64_t us) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-03-01T12:%02d:%02d.%06dZ", static_cast<int>(us / 60'000'000),
                static_cast<int>(us / 1'000'000 % 60), static_cast<int>(us % 1'000'000));
  return json::string(buf);
}

// One replay sample: off track, finite channels, car 7.
struct Frame {
  std::int64_t packet = 100;
  std::int64_t lap = 3;
  double x = 0, y = 0, z = 0;
  double speed = 100;
  std::int64_t t_us = 0;
  bool paused = false;
  value official;

  // Builds the JSON from the current field values, so a test may change a frame freely up to this
  // call. The result shares nothing with the frame.
  value sample() const {
    object extras;
    extras["on_track"] = false;
    extras["loading"] = false;
    extras["paused"] = paused;
    extras["raw_lap_number"] = lap;
    extras["packet_id"] = packet;
    extras["car_id"] = 7;
    extras["car_category"] = "gr3";
    // A null official time leaves the key out altogether, so such a sample carries no
    // last_lap_time_s rather than a null one.
    if (!official.is_null()) extras["last_lap_time_s"] = official;
    object s;
    s["timestamp"] = ts_us(t_us);
    s["session_id"] = "rx";
    s["speed_kph"] = speed;
    s["rpm"] = 5000.0;
    s["throttle"] = 50.0;
    s["brake"] = 0.0;
    s["steering"] = 0.0;
    s["pos_x"] = x;
    s["pos_y"] = y;
    s["pos_z"] = z;
    s["extras"] = std::move(extras);
    return s;
  }
};

// Starts from the engine's own default section, so that the tests see the fields and initial
// values the engine would pass, and only switches the observer on and names the session.
value active_section() {
  value section = engine::engine_default_section("replay");
  section.as_object()["active"] = true;
  section.as_object()["session_id"] = "replay-1";
  return section;
}

// Keeps the order of the actions, because the tests compare whole sequences: a complete before a
// clear means something different from a clear before a complete.
std::vector<std::string> kinds(const value& answer) {
  std::vector<std::string> out;
  for (const value& a : answer.at("actions").as_array())
    out.emplace_back(a.at("kind").as_string());
  return out;
}

// Goes through the dispatcher, so request decoding is covered too. The buffer is described only by
// its count and first sample, which lets a test claim thousands of buffered samples without
// building them.
json::Result observe(const value& state, const value& sample, std::uint64_t count,
                     const value& first, const value& limits = object(), double now = 50.0) {
  object request;
  request["op"] = "replay_observe";
  request["state"] = state;
  request["sample"] = sample;
  request["sample_count"] = count;
  request["first_sample"] = first;
  request["now"] = now;
  request["limits"] = limits;
  return core::core_dispatch_op(request);
}

// Applies the observer's actions to a lap buffer as the engine's replay step does.
struct ReplayStep {
  // The state is carried from one feed to the next, because the observer keeps nothing between
  // requests that the test does not hand back.
  value state = active_section();
  array buffer;
  std::vector<array> laps;
  std::vector<std::string> last;
  value limits = object();

  // Returns void because the fatal gtest assertions inside need it. A failed one leaves feed only,
  // and the calling test goes on with its next line.
  void feed(const Frame& f) {
    // Taken before any action is applied: the observer must see the buffer as it was when the
    // sample arrived, with null standing for an empty one.
    value first = buffer.empty() ? value() : buffer.front();
    auto answer = observe(state, f.sample(), buffer.size(), first, limits);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    state = answer->at("state");
    last = kinds(*answer);
    // The order of the actions matters. At a lap line the list is append, complete, clear, append:
    // the finished lap takes the line sample first, and the last append then opens the next lap
    // with the same sample.
    for (const value& a : answer->at("actions").as_array()) {
      std::string_view kind = a.at("kind").as_string();
      if (kind == "append") buffer.push_back(a.at("sample"));
      if (kind == "clear") buffer.clear();
      if (kind == "complete") {
        // The stored samples carry packet-clock times, and the scale stretches them to the
        // official lap time only here, once the lap is finished.
        auto lap = replay_retime_lap_samples(std::move(buffer), a.at("scale").to_number<double>());
        ASSERT_TRUE(lap.has_value()) << lap.error();
        laps.push_back(std::move(*lap));
        // The buffer was moved from, so it is given a definite empty value before a later append
        // or size check uses it.
        buffer = array();
      }
    }
  }
};

// A car circling a 277.8 m loop at 100 km/h: 600 packets (10 s) a lap.
Frame on_loop(int i, std::int64_t lap) {
  Frame f;
  double r = 277.78 / (2 * std::numbers::pi);
  // Packet 100 sits at angle 0 and packet 700 one full turn later at the same point, so the lap
  // between them closes with almost no distance. One packet moves the car about 0.46 m, which fits
  // 100 km/h.
  double angle = 2 * std::numbers::pi * (i - 100) / 600.0;
  f.packet = 1000 + i;
  f.lap = lap;
  f.x = r * std::cos(angle);
  f.z = r * std::sin(angle);
  // 16'667 µs is one sixtieth of a second rounded up, so the receive time drifts slightly from the
  // packet clock: 600 packets give 10.0002 s here but exactly 10.0 s by packet count.
  f.t_us = static_cast<std::int64_t>(i) * 16'667;
  return f;
}

// Laps 1 and 3 are cut off by the ends of the replay, so only lap 2, which has a crossing at both
// ends, may come out as a finished lap.
TEST(ReplayObserve, TwoLapReplayRecordsTheLapBetweenTwoCrossings) {
  ReplayStep step;
  for (int i = 0; i < 100; ++i) {
    step.feed(on_loop(i, 1));
    EXPECT_TRUE(step.last.empty()) << i; // the lap under way at the start is never recorded
  }
  // The change from lap 1 to lap 2 is what starts the recording. The clear comes first so that the
  // new lap opens on an empty buffer.
  step.feed(on_loop(100, 2));
  EXPECT_EQ(step.last, (std::vector<std::string>{"clear", "append"}));
  EXPECT_EQ(step.state.at("status"), "recording");
  EXPECT_EQ(step.state.at("car_id"), 7);
  // The frame says gr3, so this also shows that the category is stored in upper case.
  EXPECT_EQ(step.state.at("car_category"), "GR3");
  for (int i = 101; i < 700; ++i) {
    step.feed(on_loop(i, 2));
    ASSERT_EQ(step.last, std::vector<std::string>{"append"}) << i;
  }
  Frame line = on_loop(700, 3);
  // The official time of the finished lap arrives with the first sample of the next one, so it is
  // set on the line sample and not on packet 699.
  line.official = 10.05;
  step.feed(line);
  EXPECT_EQ(step.last, (std::vector<std::string>{"append", "complete", "clear", "append"}));

  ASSERT_EQ(step.laps.size(), 1u);
  const array& lap = step.laps[0];
  // Packet 100 opens the lap, 101 to 699 add 599 samples and the line packet 700 closes it: 1 +
  // 599 + 1 = 601.
  ASSERT_EQ(lap.size(), 601u);
  // Stretched from the packet clock (10.0 s) to the official 10.05 s.
  EXPECT_EQ(lap.front().at("timestamp"), "2026-03-01T12:00:01.666700+00:00");
  // The scale is 10.05 / 10.0 = 1.005. The last sample lies at 10.0 s on the packet clock, so it
  // moves to 01.666700 + 10.05 = 11.716700.
  EXPECT_EQ(lap.back().at("timestamp"), "2026-03-01T12:00:11.716700+00:00");
  EXPECT_EQ(lap.back().at("session_id"), "replay-1");
  EXPECT_NEAR(lap.back().at("extras").at("lap_elapsed_s").as_double(), 10.05, 1e-9);

  const value& finish = step.state.at("last_finish");
  EXPECT_EQ(finish.at("accepted"), true);
  EXPECT_EQ(finish.at("checks"), array());
  EXPECT_EQ(finish.at("lap_number"), 2);
  EXPECT_EQ(finish.at("sample_count"), 601);
  EXPECT_EQ(finish.at("finish_packet_delta"), 1);
  // The record keeps the unstretched packet time, 600 packets at 60 a second, while last_lap_s
  // below holds the official time.
  EXPECT_NEAR(finish.at("packet_time_s").as_double(), 10.0, 1e-9);
  EXPECT_EQ(step.state.at("saved_laps"), 1);
  EXPECT_EQ(step.state.at("last_lap_s"), 10.05);
  EXPECT_TRUE(step.state.at("reason").is_null());

  // The line sample opened the next lap at offset 0 with its own time.
  ASSERT_EQ(step.buffer.size(), 1u);
  // 700 × 16'667 µs is 11.666900 s, the receive time of the line sample. The stretch of the
  // finished lap must not leak into the copy that opens the next one.
  EXPECT_EQ(step.buffer[0].at("timestamp"), "2026-03-01T12:00:11.666900+00:00");
  for (int i = 701; i < 706; ++i)
    step.feed(on_loop(i, 3));
  EXPECT_EQ(step.buffer.size(), 6u);
}

TEST(ReplayObserve, FixedLossAllowanceInterruptsTheLap) {
  ReplayStep step;
  // A fixed limit takes the place of the allowance that grows with the lap, which makes the
  // boundary reachable in a few packets.
  step.limits = *json::parse(R"({"missing_packets":10})");
  step.feed(on_loop(98, 1));
  step.feed(on_loop(99, 1));
  step.feed(on_loop(100, 2));
  ASSERT_EQ(step.buffer.size(), 1u);
  int i = 100;
  for (int lost = 1; lost <= 10; ++lost) {
    // A step of two packets skips exactly one, so the loss count equals the loop counter and i
    // ends at 120.
    i += 2; // one packet lost each time
    step.feed(on_loop(i, 2));
    ASSERT_EQ(step.last, std::vector<std::string>{"append"}) << lost;
  }
  EXPECT_EQ(step.state.at("missing_packets"), 10);
  // This is the eleventh lost packet, one above the limit. The sample that breaks the lap is not
  // appended, so the lap is dropped by a lone clear.
  step.feed(on_loop(i + 2, 2));
  EXPECT_EQ(step.last, std::vector<std::string>{"clear"});
  EXPECT_TRUE(step.buffer.empty());
  EXPECT_EQ(step.state.at("status"), "interrupted");
  EXPECT_EQ(step.state.at("reason"), "discontinuity");
  // The reference points into step.state, and another feed would replace that state, so the record
  // has to be read before one.
  const value& record = step.state.at("last_interruption");
  EXPECT_EQ(record.at("checks"), (array{"packet_loss_budget"}));
  EXPECT_EQ(record.at("allowed_missing_packets"), 10);
  EXPECT_EQ(record.at("loss_ratio_limit"), 0.02);
  // The record counts the loss that broke the limit, 11, and the samples buffered before it, 1 +
  // 10 = 11. The live counters checked below are already back at zero for the next lap.
  EXPECT_EQ(record.at("missing_packets"), 11);
  EXPECT_EQ(record.at("sample_count"), 11);
  EXPECT_EQ(step.state.at("missing_packets"), 0);
  EXPECT_EQ(step.state.at("elapsed"), 0.0);
}

// A lap under way: the previous sample `prev`, `count` samples buffered from `first`.
struct MidLap {
  value state = active_section();
  Frame prev;
  std::uint64_t count = 10;
  Frame first;

  MidLap() {
    // The car must match the one in Frame, otherwise the observer would report a changed vehicle
    // before the rule under test comes into play.
    state.as_object()["car_id"] = 7;
    state.as_object()["status"] = "recording";
    state.as_object()["elapsed"] = 5.0;
  }
  // Only "previous" is written into the state, and the answer is not stored back, so a test can
  // call run several times from the same starting point.
  json::Result run(const Frame& f, const value& limits = object()) {
    // Filled in here and not in the constructor, so that changes a test makes to prev after
    // construction take effect.
    state.as_object()["previous"] = prev.sample();
    value first_sample =
        count ? *replay_retime_sample(first.sample(), first.sample(), 0.0, "replay-1") : value();
    return observe(state, f.sample(), count, first_sample, limits);
  }
};

TEST(ReplayObserve, RunningLossAllowanceGrowsWithTheClock) {
  // The rows sit on both sides of each limit. At 30 s the ratio gives only 30 × 60 × 0.02 = 36
  // packets, so the floor of 120 holds; at 200.5 s it gives 240.6, of which 240 whole packets
  // count.
  struct Case {
    double elapsed;
    std::int64_t missing_before;
    bool interrupted;
    // Compared only in the interrupted rows, since the others write no interruption record; their
    // 0 is a filler.
    std::int64_t allowed;
  };
  // One more packet is lost by the step; 30 s allow 120 packets, 200.5 s allow 240.
  std::vector<Case> cases = {{30.0, 119, false, 0},
                             {30.0, 120, true, 120},
                             {200.5, 239, false, 0},
                             {200.5, 240, true, 240}};
  for (const Case& c : cases) {
    MidLap mid;
    // The step below spans two packets and adds 2/60 s to the clock, so this start makes the clock
    // read c.elapsed when the allowance is worked out.
    mid.state.as_object()["elapsed"] = c.elapsed - 2 / 60.0;
    mid.state.as_object()["missing_packets"] = c.missing_before;
    Frame f = mid.prev;
    f.packet += 2, f.t_us += 33'333;
    auto answer = mid.run(f);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->at("state").at("status") == "interrupted", c.interrupted) << c.elapsed;
    if (c.interrupted) {
      EXPECT_EQ(answer->at("state").at("last_interruption").at("allowed_missing_packets"),
                c.allowed);
    }
  }
}

TEST(ReplayObserve, SampleLimitEndsTheLap) {
  MidLap mid;
  // Only the number is sent. The sample fed now would be number 72001, one more than a lap may
  // hold; 72000 samples are 20 minutes at 60 a second.
  mid.count = kReplayMaxLapSamples;
  Frame f = mid.prev;
  f.packet += 1, f.t_us += 16'667;
  auto answer = mid.run(f);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Unlike a break in continuity, the sample itself is sound and is appended first. The lap is
  // then dropped for its length, which is why the record counts 72001.
  EXPECT_EQ(kinds(*answer), (std::vector<std::string>{"append", "clear"}));
  const value& record = answer->at("state").at("last_interruption");
  EXPECT_EQ(record.at("checks"), (array{"sample_limit"}));
  EXPECT_EQ(record.at("sample_count"), 72001);

  // With one sample fewer the append fills the lap exactly to the limit, and that is still
  // allowed.
  mid.count = kReplayMaxLapSamples - 1;
  EXPECT_EQ(kinds(*mid.run(f)), std::vector<std::string>{"append"});
}

TEST(ReplayObserve, ContinuityChecks) {
  struct Case {
    const char* name;
    std::function<void(Frame& prev, Frame& f, value& limits)> edit;
    std::vector<std::string> checks; // empty: the sample is recorded
  };
  // Each row changes a good step in one respect. The packet counter wraps at 32 bits, so
  // 4294967295 to 0 is a step of one. The movement limit grows with speed: 5.5 m is too far at 216
  // km/h, where a packet covers 1 m, yet 6.9 m passes at 360 km/h.
  std::vector<Case> cases = {
      {"next packet", [](Frame&, Frame&, value&) {}, {}},
      {"three lost packets", [](Frame&, Frame& f, value&) { f.packet = 104; }, {}},
      {"step of 16", [](Frame&, Frame& f, value&) { f.packet = 116; }, {"packet_step"}},
      {"step of 16 with limit 20",
       [](Frame&, Frame& f, value& l) {
         // The same step as in the row before, 15 lost packets, passes once the request raises the
         // limit, so the limit comes from the request and not from a constant alone.
         f.packet = 116, l = *json::parse(R"({"packet_step":20})");
       },
       {}},
      {"wrap-around", [](Frame& p, Frame& f, value&) { p.packet = 4294967295, f.packet = 0; }, {}},
      {"backwards", [](Frame&, Frame& f, value&) { f.packet = 99; }, {"packet_step"}},
      {"same packet", [](Frame&, Frame& f, value&) { f.packet = 100; }, {"packet_step"}},
      {"gap 1.2 s", [](Frame&, Frame& f, value&) { f.t_us = 1'200'000; }, {"receive_gap"}},
      {"negative gap",
       [](Frame& p, Frame& f, value&) { p.t_us = 100'000, f.t_us = 0; },
       {"receive_gap"}},
      {"negative gap while paused",
       [](Frame& p, Frame& f, value&) { p.t_us = 100'000, f.t_us = 0, p.paused = f.paused = true; },
       {"receive_gap"}},
      {"5.5 m at 216 km/h",
       [](Frame& p, Frame& f, value&) { p.speed = f.speed = 216, f.x = 5.5; },
       {"position_step"}},
      {"4.9 m at 216 km/h",
       [](Frame& p, Frame& f, value&) { p.speed = f.speed = 216, f.x = 4.9; },
       {}},
      {"6.9 m at 360 km/h",
       [](Frame& p, Frame& f, value&) { p.speed = f.speed = 360, f.x = 6.9; },
       {}},
      {"moved 3 m after a pause",
       [](Frame& p, Frame& f, value&) { p.paused = true, f.x = 3; },
       {"pause_movement"}},
      {"lap jump", [](Frame&, Frame& f, value&) { f.lap = 5; }, {"lap_jump"}},
  };
  for (const Case& c : cases) {
    MidLap mid;
    Frame f = mid.prev;
    // The good step that the edits start from: the next packet, one packet time later, 0.4 m on.
    // It is set before the edit so that a row overrides only what it names.
    f.packet = 101, f.t_us = 16'667, f.x = 0.4;
    value limits = object();
    c.edit(mid.prev, f, limits);
    auto answer = mid.run(f, limits);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
    if (c.checks.empty()) {
      EXPECT_EQ(kinds(*answer), std::vector<std::string>{"append"}) << c.name;
      continue;
    }
    EXPECT_EQ(kinds(*answer), std::vector<std::string>{"clear"}) << c.name;
    const value& record = answer->at("state").at("last_interruption");
    array expected;
    for (const std::string& check : c.checks)
      expected.emplace_back(check);
    EXPECT_EQ(record.at("checks"), expected) << c.name;
    EXPECT_EQ(record.at("reason"), "discontinuity");
  }
}

TEST(ReplayObserve, OtherChecksAreNamedTogether) {
  MidLap mid;
  Frame f = mid.prev;
  f.packet = 101, f.t_us = 16'667;
  // Frame has no fields for the session, the car or the decoder flag, so the finished JSON is
  // edited instead.
  value sample = f.sample();
  sample.as_object()["session_id"] = "other";
  sample.as_object()["extras"].as_object()["position_discontinuity"] = true;
  mid.prev.lap = 3;
  value prev = mid.prev.sample();
  // The section's own car stays 7 and agrees with the sample. Only the previous sample differs, so
  // the change is found by the continuity checks and listed beside the others.
  prev.as_object()["extras"].as_object()["car_id"] = 8;
  // Written directly, because run would replace the edited previous sample with a plain one from
  // prev.
  mid.state.as_object()["previous"] = prev;
  auto answer = observe(mid.state, sample, 10, mid.first.sample());
  ASSERT_TRUE(answer.has_value());
  // The arrays are compared with their order, so this fixes the order of the names as well as the
  // fact that one failure does not hide the rest.
  EXPECT_EQ(answer->at("state").at("last_interruption").at("checks"),
            (array{"vehicle_changed", "session_changed", "decoder_position_jump"}));
}

TEST(ReplayObserve, ClockCountsPackets) {
  MidLap mid;
  Frame f = mid.prev;
  // Packet count and receive time disagree on purpose: four packets are 0.0667 s, but the sample
  // arrives only 0.0167 s after the last. The clock has to follow the packets, giving 5.0667 s.
  f.packet = 104, f.t_us = 16'667, f.x = 0.4;
  auto answer = mid.run(f);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NEAR(answer->at("state").at("elapsed").as_double(), 5.0 + 4 / 60.0, 1e-12);
  EXPECT_EQ(answer->at("state").at("missing_packets"), 3);
  EXPECT_NEAR(answer->at("actions").at(0).at("sample").at("extras").at("lap_elapsed_s").as_double(),
              5.0 + 4 / 60.0, 1e-12);
}

TEST(ReplayObserve, PausedSamplesAreNeverRecorded) {
  MidLap mid;
  mid.prev.paused = true;
  // Without the pause, the repeated packet would fail as a packet_step and the gap set below as a
  // receive_gap.
  Frame f = mid.prev; // same packet, same place, both paused
  f.t_us = 1'200'000; // a long gap is normal while paused
  auto answer = mid.run(f);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(kinds(*answer).empty());
  EXPECT_EQ(answer->at("state").at("status"), "paused");
  // With nothing buffered there is no lap to hold, so the same paused sample gives "waiting" and
  // not "paused".
  mid.count = 0;
  EXPECT_EQ(mid.run(f)->at("state").at("status"), "waiting");

  // After the pause the clock does not advance for the first sample.
  MidLap after;
  after.prev.paused = true;
  // The copy brings the pause flag with it, so the next line has to clear it to make this the
  // first running sample.
  Frame g = after.prev;
  g.packet = 101, g.t_us = 16'667, g.paused = false;
  auto resumed = after.run(g);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->at("state").at("elapsed"), 5.0);
  EXPECT_EQ(kinds(*resumed), std::vector<std::string>{"append"});
}

TEST(ReplayObserve, Gate) {
  // Inactive: nothing at all changes.
  value idle = engine::engine_default_section("replay");
  auto none = observe(idle, Frame().sample(), 0, value());
  ASSERT_TRUE(none.has_value());
  // The whole state is compared, so even a refreshed receive time would count as a change.
  EXPECT_EQ(none->at("state"), idle);
  EXPECT_TRUE(kinds(*none).empty());

  // The first sample only becomes the previous one.
  auto first = observe(active_section(), Frame().sample(), 0, value(), object(), 12.5);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(kinds(*first).empty());
  EXPECT_EQ(first->at("state").at("last_received"), 12.5);
  EXPECT_EQ(first->at("state").at("previous"), Frame().sample());

  struct Case {
    const char* name;
    std::function<void(value& extras, value& sample)> edit;
    bool finite;
  };
  // The gate wants exact types and values: on_track has to be present and false, so a missing key
  // or the number 0 is refused, and packet_id must be an integer, so 101.0 is refused as well.
  std::vector<Case> cases = {
      {"on track", [](value& e, value&) { e.as_object()["on_track"] = true; }, true},
      {"on_track absent", [](value& e, value&) { e.as_object().erase("on_track"); }, true},
      {"on_track 0", [](value& e, value&) { e.as_object()["on_track"] = 0; }, true},
      {"loading", [](value& e, value&) { e.as_object()["loading"] = true; }, true},
      {"car 0", [](value& e, value&) { e.as_object()["car_id"] = 0; }, true},
      {"packet as float", [](value& e, value&) { e.as_object()["packet_id"] = 101.0; }, true},
      {"speed null", [](value&, value& s) { s.as_object()["speed_kph"] = nullptr; }, false},
      {"not an object", [](value&, value& s) { s = value(3); }, false},
  };
  for (const Case& c : cases) {
    value sample = Frame().sample();
    // The first argument refers into the sample passed second, so an edit that replaces the whole
    // sample, as the last row does, must not touch the extras afterwards.
    c.edit(sample.as_object()["extras"], sample);
    // The clear is sent with and without a buffer, but an interruption is put on record only when
    // a lap was really lost, so a count of 0 leaves the list empty.
    for (std::uint64_t count : {0u, 5u}) {
      auto answer = observe(active_section(), sample, count, Frame().sample());
      ASSERT_TRUE(answer.has_value()) << c.name;
      const value& st = answer->at("state");
      EXPECT_EQ(kinds(*answer), std::vector<std::string>{"clear"}) << c.name;
      EXPECT_EQ(st.at("reason"), "not_replay") << c.name;
      EXPECT_EQ(st.at("status"), "interrupted");
      EXPECT_TRUE(st.at("previous").is_null());
      EXPECT_EQ(st.at("interruptions").as_array().size(), count ? 1u : 0u) << c.name;
      if (count) {
        EXPECT_EQ(st.at("last_interruption").at("finite_channels"), c.finite) << c.name;
      }
    }
  }
}

TEST(ReplayObserve, VehicleCategoryAndLapReset) {
  value section = active_section();
  // Here the section's car differs from the sample's, and the vehicle change becomes the reason
  // itself, not one of the checks under "discontinuity".
  section.as_object()["car_id"] = 12;
  Frame f;
  auto changed = observe(section, f.sample(), 3, value());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->at("state").at("reason"), "vehicle_changed");
  EXPECT_EQ(changed->at("state").at("last_interruption").at("previous_car_id"), 12);
  EXPECT_EQ(changed->at("state").at("last_interruption").at("car_id"), 7);

  // Surrounding spaces are trimmed and the case is raised, so " gr4 " gives GR4. Text of another
  // shape, such as Gr.4 with its dot, is stored as null and not repaired.
  for (auto [text, expected] : std::vector<std::pair<const char*, value>>{
           {" gr4 ", "GR4"}, {"Gr.4", nullptr}, {"N300", nullptr}}) {
    value own = active_section();
    own.as_object()["car_id"] = 7;
    value sample = f.sample();
    sample.as_object()["extras"].as_object()["car_category"] = text;
    EXPECT_EQ(observe(own, sample, 0, value())->at("state").at("car_category"), expected) << text;
  }

  MidLap mid;
  Frame back = mid.prev;
  // The lap number falls from 3 to -1 while the packets run on, so the lap reset is the only check
  // that can fail.
  back.lap = -1, back.packet = 101;
  auto reset = mid.run(back);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->at("state").at("last_interruption").at("checks"), (array{"lap_reset"}));
  // The previous sample is dropped too, so the next sample again has nothing to be compared with
  // and cannot pass for a crossing.
  EXPECT_TRUE(reset->at("state").at("previous").is_null());
}

TEST(ReplayObserve, KeepsTheLastEightInterruptions) {
  value section = active_section();
  array eight;
  for (int i = 0; i < 8; ++i)
    eight.push_back(object{{"n", i}});
  // The list is already full, with n from 0 to 7. The new record pushes out n = 0, which leaves n
  // = 1 at the front and the new one at the back.
  section.as_object()["interruptions"] = eight;
  value sample = Frame().sample();
  sample.as_object()["extras"].as_object()["on_track"] = true;
  auto answer = observe(section, sample, 4, value());
  ASSERT_TRUE(answer.has_value());
  const array& kept = answer->at("state").at("interruptions").as_array();
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front().at("n"), 1);
  EXPECT_EQ(kept.back().at("reason"), "not_replay");
  EXPECT_EQ(kept.back().at("sample_count"), 4);
}

TEST(ReplayObserve, Failures) {
  auto no_state = core::core_dispatch_op(*json::parse(R"({"op":"replay_observe","state":[]})"));
  ASSERT_FALSE(no_state.has_value());
  EXPECT_EQ(no_state.error(), "Missing replay state");

  // Recording needs the lap's first sample as the time base.
  MidLap mid;
  Frame f = mid.prev;
  f.packet = 101, f.t_us = 16'667;
  // With a previous sample one packet earlier the step is good and the observer wants to append,
  // which is the point where it needs the missing first sample.
  mid.state.as_object()["previous"] = mid.prev.sample();
  auto missing = observe(mid.state, f.sample(), 3, value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Missing sample time");
}

// The lap line: a lap of `count` samples buffered, the line sample crossing from lap 3 to 4.
struct LineCase {
  const char* name;
  // Samples buffered before the line; the line sample is added before the verdict, so the default
  // lap is judged with 5400.
  std::uint64_t count = 5399;
  // The packet clock at the line, with the last step included, to be compared with the official
  // time.
  double E = 90.05;
  std::int64_t delta = 1;
  double speed = 200;
  value official = 90.0;
  // Distance in metres between the first sample of the lap and the line sample.
  double closure = 0.0;
  std::int64_t missing = 0;
  std::vector<std::string> kinds;
  const char* status = "recording";
  value reason;
  array checks;
};

TEST(ReplayLapLine, VerdictsAndNextLapStart) {
  auto row = [](const char* name, std::vector<std::string> k) {
    LineCase c;
    c.name = name;
    c.kinds = std::move(k);
    return c;
  };
  std::vector<LineCase> cases;
  cases.push_back(row("accepted", {"append", "complete", "clear", "append"}));
  {
    // The first clear is the verdict that throws the lap away, and the following clear and append
    // open the next lap. An accepted lap has complete in place of that first clear.
    LineCase c = row("clock off by 0.2 s", {"append", "clear", "clear", "append"});
    c.E = 90.2, c.reason = "incomplete", c.checks = {"clock_match"};
    cases.push_back(c);
  }
  {
    LineCase c = row("accepted, packet lost at the line", {"append", "complete", "clear"});
    // A step of two means the packet at the line was lost. The finished lap still counts, but no
    // new lap is opened from a late first sample, so the observer waits for the next crossing.
    c.delta = 2, c.status = "waiting";
    cases.push_back(c);
  }
  {
    LineCase c = row("rejected, packet lost at the line", {"append", "clear", "clear"});
    c.delta = 2, c.E = 90.2, c.status = "interrupted", c.reason = "incomplete";
    c.checks = {"clock_match"};
    cases.push_back(c);
  }
  {
    LineCase c = row("accepted, line crossed at 1 km/h", {"append", "complete"});
    // At 1 km/h the line sample closes the old lap but does not open a new one, so the actions end
    // with the verdict.
    c.speed = 1.0;
    cases.push_back(c);
  }
  {
    LineCase c = row("rejected, line crossed at 1 km/h", {"append", "clear"});
    c.speed = 1.0, c.E = 90.2, c.status = "interrupted", c.reason = "incomplete";
    c.checks = {"clock_match"};
    cases.push_back(c);
  }
  {
    LineCase c = row("nothing buffered", {"clear", "append"});
    // With an empty buffer there is no lap to judge, so only the start of the next one remains.
    c.count = 0;
    cases.push_back(c);
  }
  {
    LineCase c = row("nothing buffered, standing", {});
    c.count = 0, c.speed = 1.0;
    cases.push_back(c);
  }
  auto rejected = [&](const char* name, array checks) {
    LineCase c = row(name, {"append", "clear", "clear", "append"});
    c.reason = "incomplete", c.checks = std::move(checks);
    return c;
  };
  {
    LineCase c = rejected("19 samples", {"sample_count"});
    c.count = 18;
    cases.push_back(c);
  }
  {
    LineCase c = rejected("closure 10 m", {"closure"});
    c.closure = 10.0;
    cases.push_back(c);
  }
  {
    LineCase c = row("closure 7.9 m", {"append", "complete", "clear", "append"});
    c.closure = 7.9;
    cases.push_back(c);
  }
  {
    // Within the running allowance of 120 packets but over 60 × 90 × 0.02 = 108 at the line.
    LineCase c = rejected("120 lost packets in 90 s", {"packet_loss_budget"});
    c.E = 90.0, c.missing = 120;
    cases.push_back(c);
  }
  // Zero, a negative number, a missing key and a number written as text all count as no official
  // time. Only that check is named, since there is nothing to match the clock against.
  for (value official : {value(0.0), value(-1.0), value(), value("90.0")}) {
    LineCase c = rejected("no official time", {"official_time"});
    c.official = official;
    cases.push_back(c);
  }
  {
    LineCase c = row("90 s lap, 0.09 s off", {"append", "complete", "clear", "append"});
    // The tolerance grows with the lap time: at 90 s, 0.09 s passes and 0.15 s fails, while at 300
    // s, 0.29 s passes and 0.31 s fails.
    c.E = 90.09;
    cases.push_back(c);
  }
  {
    LineCase c = rejected("90 s lap, 0.15 s off", {"clock_match"});
    c.E = 90.15;
    cases.push_back(c);
  }
  {
    LineCase c = row("300 s lap, 0.29 s off", {"append", "complete", "clear", "append"});
    c.official = 300.0, c.E = 300.29;
    cases.push_back(c);
  }
  {
    LineCase c = rejected("300 s lap, 0.31 s off", {"clock_match"});
    c.official = 300.0, c.E = 300.31;
    cases.push_back(c);
  }

  for (const LineCase& c : cases) {
    MidLap mid;
    mid.count = c.count;
    // The line step itself adds delta / 60 s, so the clock starts that much lower and reads c.E
    // when the verdict is made.
    mid.state.as_object()["elapsed"] = c.E - static_cast<double>(c.delta) / 60.0;
    mid.state.as_object()["missing_packets"] = c.missing;
    // A leftover reason that has to be gone after the line: the rows expect either null or
    // "incomplete".
    mid.state.as_object()["reason"] = "old";
    mid.prev.speed = 200;
    // The line sample is placed at x = 0.5, so this offset makes the distance between the two
    // exactly c.closure.
    mid.first.x = 0.5 + c.closure;
    Frame line = mid.prev;
    line.lap = 4, line.packet = 100 + c.delta, line.t_us = 16'667 * c.delta, line.x = 0.5;
    line.speed = c.speed;
    line.official = c.official;
    auto answer = mid.run(line);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
    const value& st = answer->at("state");
    EXPECT_EQ(kinds(*answer), c.kinds) << c.name;
    EXPECT_EQ(st.at("status"), c.status) << c.name;
    EXPECT_EQ(st.at("reason"), c.reason) << c.name;
    if (c.count == 0) {
      EXPECT_FALSE(st.as_object().contains("last_finish") && !st.at("last_finish").is_null());
      continue;
    }
    EXPECT_EQ(st.at("last_finish").at("checks"), c.checks) << c.name;
    EXPECT_EQ(st.at("last_finish").at("accepted"), c.checks.empty()) << c.name;
    EXPECT_EQ(st.at("last_finish").at("sample_count"), c.count + 1) << c.name;
    if (c.checks.empty()) {
      // Index 0 is the append of the line sample, so the complete action is the second one.
      const value& complete = answer->at("actions").at(1);
      EXPECT_EQ(complete.at("duration"), c.official) << c.name;
      // The scale is official time over packet clock, for example 90.0 / 90.05 = 0.99944, which
      // shortens the lap slightly.
      EXPECT_NEAR(complete.at("scale").as_double(), c.official.as_double() / c.E, 1e-9) << c.name;
      EXPECT_EQ(st.at("saved_laps"), 1);
    } else {
      EXPECT_EQ(st.at("last_interruption").at("reason"), "incomplete") << c.name;
    }
    if (!c.official.is_number() || c.official.to_number<double>() <= 0) {
      EXPECT_TRUE(st.at("last_finish").at("official_time_s").is_null()) << c.name;
    }
  }
}

TEST(ReplayLapLine, LineSampleWithoutTimeFailsWhenTheNextLapStarts) {
  MidLap mid;
  mid.count = 0;
  Frame line = mid.prev;
  line.lap = 4, line.packet = 101;
  value sample = line.sample();
  // The line sample would become the time base of the lap it opens, so without a time the whole
  // request fails instead of starting a lap that could not be stamped.
  sample.as_object().erase("timestamp");
  mid.state.as_object()["previous"] = mid.prev.sample();
  auto answer = observe(mid.state, sample, 0, value());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Missing sample time");
}

TEST(ReplayLapLine, CategoryIsKeptAndCarIdRenewedAtEachLapStart) {
  MidLap mid;
  mid.count = 0;
  // The sample says gr3, but a category already known is not overwritten at a crossing.
  mid.state.as_object()["car_category"] = "GR1";
  Frame line = mid.prev;
  line.lap = 4, line.packet = 101, line.t_us = 16'667;
  auto answer = mid.run(line);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at("state").at("car_category"), "GR1");
  EXPECT_EQ(answer->at("state").at("car_id"), 7);
  // Index 0 is the clear, index 1 the append that opens the lap, and the opening sample defines
  // elapsed time zero.
  EXPECT_EQ(answer->at("actions").at(1).at("sample").at("extras").at("lap_elapsed_s"), 0.0);
}

} // namespace
} // namespace quill::live
