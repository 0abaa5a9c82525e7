/*
 * Checks which members of a sample become recording channels. The table of channel names comes
 * first, then the copying rules, the effect of a trace break and the channels that depend on an
 * availability flag, and last the helpers that collect member names from a list of objects.
 * Channels are compared as compact JSON text, so member order and the difference between 100 and
 * 100.0 count.
 */
#include "engine/recording.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

using namespace quill;
using quill::test::compact;
using quill::test::J;

namespace {

std::string channels_of(std::string_view sample) {
  return compact(engine::recording_sample_channels(J(sample)));
}

} // namespace

TEST(RecordingChannelNames, FixedThenPerWheelAndBuiltOnce) {
  const auto& names = engine::recording_channel_names();
  ASSERT_EQ(names.size(), 53u);
  // Positions 0 to 28 are the fixed names; after them come 24 per-wheel names, four to a group, so
  // groups start at 29, 33 and 37 and the last name is at 52.
  EXPECT_EQ(names[0], "lateral_g");
  EXPECT_EQ(names[10], "trace_break");
  EXPECT_EQ(names[28], "time_of_day_s");
  EXPECT_EQ(names[29], "surface_code_fl");
  EXPECT_EQ(names[33], "torque_vector_raw_fl");
  EXPECT_EQ(names[37], "slip_fl");
  EXPECT_EQ(names[52], "tyre_temp_rr");
  // The same address on a second call shows that the list is not built anew.
  EXPECT_EQ(&names, &engine::recording_channel_names());
}

TEST(RecordingSampleChannels, CopiesNumbersAndBooleansOnly) {
  struct Case {
    const char* sample;
    const char* channels;
  };
  const Case cases[] = {
      {R"({"extras":{"lateral_g":0.5}})", R"({"lateral_g":0.5})"},
      {R"({"extras":{"lateral_g":"0.5"}})", "{}"},
      {R"({"extras":{"tcs_active":false,"race_position":3}})",
       R"({"tcs_active":false,"race_position":3})"},
      {R"({"extras":{"slip":null,"yaw_rate":[1],"fuel_level":{},"not_a_channel":1}})", "{}"},
      // Table order, not the order in extras; "slip" and the per-wheel slips are distinct.
      {R"({"extras":{"slip_rr":4,"slip_fl":1,"slip":0.1,"slip_fr":2,"slip_rl":3}})",
       R"({"slip":0.1,"slip_fl":1,"slip_fr":2,"slip_rl":3,"slip_rr":4})"},
      {R"({"pos_x":1})", "{}"},
      {R"({"extras":5})", "{}"},
      {"[1,2]", "{}"},
      {"null", "{}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channels_of(c.sample), c.channels) << c.sample;
}

// In the first check race_position, the last member, fills the place of lateral_g, pit_active that
// of longitudinal_g, and trace_break ends up where vertical_g was; slip is not among the dropped
// estimates and stays.
TEST(RecordingSampleChannels, TraceBreakDropsMotionEstimatesByTruthiness) {
  // The removal moves the last member into each gap.
  EXPECT_EQ(channels_of(R"({"extras":{"lateral_g":1,"longitudinal_g":2,"vertical_g":3,
      "slip":4,"yaw_rate":5,"trace_break":true,"pit_active":false,"race_position":7}})"),
            R"({"race_position":7,"pit_active":false,"trace_break":true,"slip":4})");
  struct Case {
    const char* sample;
    const char* channels;
  };
  // 0 and false are copied but cause no drop. Text, null and an array are not copied, and these
  // empty ones cause no drop either, so lateral_g stays.
  const Case cases[] = {
      {R"({"extras":{"lateral_g":1,"trace_break":0}})", R"({"lateral_g":1,"trace_break":0})"},
      {R"({"extras":{"lateral_g":1,"trace_break":false}})",
       R"({"lateral_g":1,"trace_break":false})"},
      {R"({"extras":{"lateral_g":1,"trace_break":""}})", R"({"lateral_g":1})"},
      {R"({"extras":{"lateral_g":1,"trace_break":null}})", R"({"lateral_g":1})"},
      {R"({"extras":{"lateral_g":1,"trace_break":[]}})", R"({"lateral_g":1})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channels_of(c.sample), c.channels) << c.sample;
  // A non-empty text counts as a set flag although it is not copied itself, so nothing is left.
  EXPECT_EQ(channels_of(R"({"extras":{"lateral_g":1,"yaw_rate":2,"trace_break":"x"}})"), "{}");
}

TEST(RecordingSampleChannels, SteeringAndBrakeOutputFollowTheirFlags) {
  struct Case {
    const char* sample;
    const char* channels;
  };
  // Steering is read from the sample, brake output from extras. Brake output is turned into a
  // floating-point number, even from text or a boolean, and kept from 0 to 100 with both ends
  // included. The last case shows that a trace break drops neither.
  const Case cases[] = {
      {R"({"steering":12.5,"extras":{"steering_available":true}})", R"({"steering":12.5})"},
      {R"({"steering":null,"extras":{"steering_available":true}})", "{}"},
      {R"({"steering":12.5,"extras":{"steering_available":false}})", "{}"},
      {R"({"steering":"1","extras":{"steering_available":1}})", "{}"},
      {R"({"extras":{"brake_output_available":true,"brake_output_pct":"55.5"}})",
       R"({"brake_output_pct":55.5})"},
      {R"({"extras":{"brake_output_available":true,"brake_output_pct":100}})",
       R"({"brake_output_pct":100.0})"},
      {R"({"extras":{"brake_output_available":true,"brake_output_pct":0}})",
       R"({"brake_output_pct":0.0})"},
      {R"({"extras":{"brake_output_available":true,"brake_output_pct":100.01}})", "{}"},
      {R"({"extras":{"brake_output_available":true,"brake_output_pct":-1}})", "{}"},
      {R"({"extras":{"brake_output_available":true,"brake_output_pct":"nan"}})", "{}"},
      {R"({"extras":{"brake_output_available":false,"brake_output_pct":50}})", "{}"},
      {R"({"extras":{"brake_output_pct":50}})", "{}"},
      {R"({"steering":1,"extras":{"steering_available":true,"brake_output_available":true,
          "brake_output_pct":true,"trace_break":true}})",
       R"({"trace_break":true,"steering":1,"brake_output_pct":1.0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channels_of(c.sample), c.channels) << c.sample;
}

TEST(RecordingMemberNames, SequenceInMemberOrderAndAscendingSet) {
  const json::array objects =
      J(R"([{"a":1,"b":2},{"b":3,"c":4},7,{"B":0,"a":1},{"B":0,"a":1}])").as_array();
  std::vector<std::string> seq;
  // Each object reports its names, repeats included, and the 7 is passed over.
  engine::recording_member_names(objects, [&](std::string_view n) { seq.emplace_back(n); });
  EXPECT_EQ(seq, (std::vector<std::string>{"a", "b", "b", "c", "B", "a", "B", "a"}));
  // Each name once, in byte order: B is 66 and a is 97.
  EXPECT_EQ(engine::recording_member_name_set(objects),
            (std::vector<std::string>{"B", "a", "b", "c"}));
  // Byte order: an underscore sorts after capitals and before lower-case letters.
  EXPECT_EQ(engine::recording_member_name_set(J(R"([{"slip_fl":1},{"slip":1,"abs_x":1},
      {"body":1,"Z":1,"\u00e9":1}])")
                                                  .as_array()),
            (std::vector<std::string>{"Z", "abs_x", "body", "slip", "slip_fl", "\xC3\xA9"}));
}
