/*
 * Checks how the recording code decides that two neighbouring samples do not belong to one
 * continuous trace. The elapsed time comes first, from packet counters or else from time stamps;
 * then the break rule, which looks at time, flags and position; then the distance rule alone, with
 * its speed allowance. Samples are written as JSON text, so a case can give a member a wrong kind
 * or leave it out.
 */
#include "engine/recording.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quill;
using quill::test::J;

namespace {

// The id is pasted in as raw JSON, so a case can pass a number, null or, by including the quotes,
// a text. Without ts the sample has no time stamp.
json::value with_packet(const char* id, const char* ts = nullptr) {
  std::string text = std::string(R"({"extras":{"packet_id":)") + id + "}";
  if (ts) text += std::string(R"(,"timestamp":")") + ts + "\"";
  return J(text + "}");
}

} // namespace

TEST(RecordingPacketElapsed, IntegerCountersWrapElseTimeStamps) {
  struct Case {
    const char* a;
    const char* b;
    double seconds;
  };
  const char* t0 = "2026-12-15T03:00:00.000000Z";
  const char* t1 = "2026-12-15T03:00:00.250000Z";
  // The counter difference is taken modulo 2^32 and divided by 60: from 4294967295 to 1 is two
  // steps, by way of 0, and from 103 back to 100 is 4294967293. The stamps lie 0.25 s apart, so a
  // result of 0.25 shows that they were used.
  const Case cases[] = {
      {"100", "103", 3.0 / 60.0},
      {"4294967295", "1", 2.0 / 60.0},
      {"1", "4294967297", 0.0}, // the same low 32 bits
      {"10", "10", 0.0},
      {"103", "100", 4294967293.0 / 60.0},
      {"10", "11.0", 0.25}, // a float counter is not read: time stamps decide
      {"\"10\"", "11", 0.25},
      {"null", "11", 0.25},
      {"10", "9223372036854775808", 0.25}, // above int64
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(engine::recording_packet_elapsed(with_packet(c.a, t0), with_packet(c.b, t1)),
                     c.seconds)
        << c.a << " -> " << c.b;
  EXPECT_TRUE(std::isnan(engine::recording_packet_elapsed(J("{}"), J("{}"))));
}

TEST(RecordingTraceBreaks, ElapsedFlagAndRepeatedPacket) {
  const json::array lap = J(R"([{"extras":{"packet_id":10}},{"extras":{"packet_id":11}},
      {"extras":{"packet_id":12}},{"extras":{"packet_id":50}},{"extras":{"packet_id":51}}])")
                              .as_array();
  // The index is that of the sample after the gap: 12 to 50 is 38 packets, about 0.63 s.
  EXPECT_EQ(engine::recording_trace_breaks(lap), (std::vector<std::size_t>{3}));
  EXPECT_TRUE(engine::recording_trace_breaks(std::span(lap).first(1)).empty());
  EXPECT_TRUE(engine::recording_trace_breaks({}).empty());

  EXPECT_TRUE(engine::recording_is_trace_break(with_packet("10"), with_packet("10")));
  // Half a second still passes: 30 packets are exactly 0.5 s, while 31, about 0.517 s, break the
  // trace.
  EXPECT_FALSE(engine::recording_is_trace_break(with_packet("10"), with_packet("40")));
  EXPECT_TRUE(engine::recording_is_trace_break(with_packet("10"), with_packet("41")));
  EXPECT_TRUE(engine::recording_is_trace_break(
      with_packet("10"), J(R"({"extras":{"packet_id":11,"trace_break":true}})")));
  // Nothing to measure the time by counts as a break.
  EXPECT_TRUE(engine::recording_is_trace_break(J("{}"), J("{}")));
  // A position jump breaks a trace that is continuous in time.
  EXPECT_TRUE(engine::recording_is_trace_break(
      J(R"({"pos_x":0,"pos_y":0,"pos_z":0,"extras":{"packet_id":10}})"),
      J(R"({"pos_x":50,"pos_y":0,"pos_z":0,"extras":{"packet_id":11}})")));
}

TEST(RecordingPositionBreak, DistanceAgainstSpeedAllowance) {
  struct Case {
    double distance;
    const char* speeds; // members of both samples
    const char* t_a;
    const char* t_b;
    bool breaks;
  };
  const char* t0 = "2026-12-15T03:00:00.000000Z";
  const char* t5 = "2026-12-15T03:00:00.500000Z";
  const Case cases[] = {
      {25.0, R"("speed_kph":180)", t0, t5, false}, // allowed 50 x 0.5 + 10 = 35 m
      {36.0, R"("speed_kph":180)", t0, t5, true},
      {11.0, R"("speed_kph":0)", t0, t5, true},
      {9.0, R"("speed_kph":0)", t0, t5, false},
      {11.0, R"("speed_kph":180)", t5, t0, true},   // reversed time: the 10 m floor
      {11.0, R"("speed_kph":"180")", t0, t5, true}, // text speed is not read
      {20.0, R"("speed_kph":-500)", t0, t5, true},  // a negative allowance is the floor
  };
  for (const auto& c : cases) {
    const json::value a = J(std::string(R"({"pos_x":0,"pos_y":0,"pos_z":0,"timestamp":")") + c.t_a +
                            "\"," + c.speeds + "}");
    // The shares 0.6 and 0.8 make the straight-line distance equal c.distance: 25 m becomes 15 m
    // in x and 20 m in z.
    const json::value b = J(std::string(R"({"pos_x":)") + std::to_string(c.distance * 0.6) +
                            R"(,"pos_y":0,"pos_z":)" + std::to_string(c.distance * 0.8) +
                            R"(,"timestamp":")" + c.t_b + "\"," + c.speeds + "}");
    EXPECT_EQ(engine::recording_position_break(a, b), c.breaks) << c.distance << c.speeds;
  }
  // Only one readable speed: that one sets the allowance (160 km/h over 0.5 s: 32.2 m).
  EXPECT_FALSE(engine::recording_position_break(
      J(R"({"pos_x":0,"pos_y":0,"pos_z":0,"speed_kph":null,"timestamp":"2026-12-15T03:00:00Z"})"),
      J(R"({"pos_x":30,"pos_y":0,"pos_z":0,"speed_kph":160,
            "timestamp":"2026-12-15T03:00:00.5Z"})")));
  // Unreadable positions never break by distance; the decoder's own flag always does.
  EXPECT_FALSE(engine::recording_position_break(J(R"({"pos_x":0,"pos_z":0})"),
                                                J(R"({"pos_x":900,"pos_z":0})")));
  // One text coordinate makes the whole position unreadable, so 900 m go unnoticed.
  EXPECT_FALSE(engine::recording_position_break(J(R"({"pos_x":0,"pos_y":0,"pos_z":0})"),
                                                J(R"({"pos_x":900,"pos_y":"0","pos_z":0})")));
  EXPECT_TRUE(
      engine::recording_position_break(J("{}"), J(R"({"extras":{"position_discontinuity":1}})")));
  // A boolean coordinate, unlike text, is readable; the 11 m in z then exceed the 10 m floor
  // without any speed or time stamp.
  EXPECT_TRUE(engine::recording_position_break(J(R"({"pos_x":false,"pos_y":0,"pos_z":0})"),
                                               J(R"({"pos_x":true,"pos_y":0,"pos_z":11})")));
}
