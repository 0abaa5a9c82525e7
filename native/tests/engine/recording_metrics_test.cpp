/*
 * Checks the metrics worked out for one recorded lap: fuel use and refuels, seconds with an assist
 * or wheel flag active, peak lateral g, and the lists of channels and sources. Laps are written as
 * JSON text, turned into one channel object per sample, and passed together with the samples to
 * recording_analysis_channels. Results are compared as compact JSON text, so 40 and 40.0 are
 * different answers. The last test feeds whole laps to recording_analysis_from_samples as well and
 * expects the same text from both routes.
 */
#include "engine/recording.hpp"
#include "recording_lap_fixture.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

using namespace quill;
using quill::test::compact;
using quill::test::J;

namespace {

// Metrics of a lap given as a JSON array of samples, channels computed from the samples.
json::object metrics_of(std::string_view lap_text, double threshold = 0.7) {
  const json::array lap = J(lap_text).as_array();
  std::vector<json::value> channels;
  for (const auto& s : lap)
    channels.emplace_back(engine::recording_sample_channels(s));
  auto m = engine::recording_analysis_channels(lap, channels, threshold);
  // A refused lap is reported with its text but does not end the test here; the caller then gets
  // an empty object that holds none of the members it looks up.
  EXPECT_TRUE(m) << lap_text << (m ? "" : m.error());
  return m ? *m : json::object();
}

// Each level is pasted in as raw JSON, so a case can use a number, a quoted text, true or null,
// and can tell 40 from 40.0.
std::string fuel_lap(std::initializer_list<const char*> levels) {
  std::string text = "[";
  for (const char* l : levels) {
    // Text longer than the opening bracket already holds an entry, so a comma is due.
    if (text.size() > 1) text += ",";
    text += std::string(R"({"extras":{"fuel_level":)") + l + "}}";
  }
  return text + "]";
}

// The order used, start, end, refuel is the one the expected strings below are written in.
std::string fuel_members(const json::object& m) {
  return compact(m.at("fuel_used_l")) + " " + compact(m.at("fuel_start_l")) + " " +
         compact(m.at("fuel_end_l")) + " " + compact(m.at("has_refuel"));
}

} // namespace

TEST(RecordingLapMetrics, FuelAndRefuel) {
  struct Case {
    std::string lap;
    const char* used_start_end_refuel;
  };
  // With the threshold at 0.7, the rise from 10.0 to 10.75 is a refuel and the fuel used becomes
  // null, while 10.0 to 10.5 is not and the use stays 12.0 - 10.2. The rise to 10.7 falls just
  // under 0.7 in doubles. A lap ending above its start has no use even without a refuel. Quoted
  // numbers and true are read as numbers, 39.0 and 1.0; a missing or negative level in mid-lap
  // makes use and refuel null but leaves start and end.
  const Case cases[] = {
      {fuel_lap({"40.0", "39.0", "37.5"}), "2.5 40.0 37.5 false"},
      {fuel_lap({"40", "37.5"}), "2.5 40.0 37.5 false"},
      {fuel_lap({"12.0", "10.0", "10.75", "10.5"}), "null 12.0 10.5 true"},
      {fuel_lap({"12.0", "10.0", "10.5", "10.2"}), "1.8000000000000007 12.0 10.2 false"},
      {fuel_lap({"12.0", "10.0", "10.7"}), "1.3000000000000007 12.0 10.7 false"},
      {fuel_lap({"10.0", "10.5"}), "null 10.0 10.5 false"},
      {fuel_lap({"40.0", "\"39.0\"", "true"}), "39.0 40.0 1.0 false"},
      {R"([{"extras":{"fuel_level":40}},{"extras":{}},{"extras":{"fuel_level":39}}])",
       "null 40.0 39.0 null"},
      {fuel_lap({"40.0", "-1", "39.0"}), "null 40.0 39.0 null"},
      // The first readable level after an unreadable start sets the baseline only.
      {fuel_lap({"null", "5.0", "9.0"}), "null null 9.0 null"},
      {fuel_lap({"\"x\"", "9.0", "5.0"}), "null null 5.0 null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fuel_members(metrics_of(c.lap)), c.used_start_end_refuel) << c.lap;
  EXPECT_EQ(fuel_members(metrics_of(fuel_lap({"40", "39.5"}), 1.0)), "0.5 40.0 39.5 false");
  // A rise of 0.4 is a refuel only because the threshold is lowered to 0.3 here.
  EXPECT_EQ(fuel_members(metrics_of(fuel_lap({"40", "40.4"}), 0.3)), "null 40.0 40.4 true");
}

TEST(RecordingLapMetrics, ActiveTimes) {
  struct Case {
    const char* lap;
    const char* tcs_lock_spin;
  };
  // Packets count as sixtieths of a second: 100 to 103 gives 3 / 60 = 0.05, and 4294967295 to 1
  // wraps at 32 bits to 2 steps, 0.0333. A gap of 31 packets adds nothing, and neither does a pair
  // touched by a pause, the pits or a trace break. A flag that no sample carries gives null; one
  // that is carried but gathers no time gives 0.0.
  const Case cases[] = {
      {R"([{"extras":{"packet_id":100,"tcs_active":true}},{"extras":{"packet_id":103}}])",
       "0.05 null null"},
      {R"([{"extras":{"packet_id":4294967295,"tcs_active":true}},{"extras":{"packet_id":1}}])",
       "0.03333333333333333 null null"},
      {R"([{"extras":{"packet_id":100,"tcs_active":true}},{"extras":{"packet_id":131}}])",
       "0.0 null null"},
      // Any numeric reading counts here, texts and floats truncated.
      {R"([{"extras":{"packet_id":"100.9","tcs_active":1}},{"extras":{"packet_id":103.2}}])",
       "0.05 null null"},
      {R"([{"extras":{"packet_id":100,"tcs_active":true,"paused":true}},
           {"extras":{"packet_id":103}}])",
       "0.0 null null"},
      {R"([{"extras":{"packet_id":100,"tcs_active":true,"pit_active":true}},
           {"extras":{"packet_id":103}}])",
       "0.0 null null"},
      {R"([{"extras":{"packet_id":100,"tcs_active":true}},
           {"extras":{"packet_id":103,"pit_active":1}}])",
       "0.0 null null"},
      {R"([{"extras":{"packet_id":100,"tcs_active":true}},
           {"extras":{"packet_id":103,"trace_break":true}}])",
       "0.0 null null"},
      // The flag of the earlier sample of each pair counts.
      {R"([{"extras":{"packet_id":1,"wheel_lock_estimated":false}},
           {"extras":{"packet_id":4,"wheel_lock_estimated":true}},
           {"extras":{"packet_id":10,"wheel_spin_estimated":true}},
           {"extras":{"packet_id":13}}])",
       "null 0.1 0.05"},
      {R"([{"extras":{"tcs_active":true}}])", "0.0 null null"},
      // Without a packet id on both sides the time stamps decide.
      {R"([{"timestamp":"2026-12-15T03:00:00Z","extras":{"packet_id":5,"tcs_active":true}},
           {"timestamp":"2026-12-15T03:00:00.2Z","extras":{}}])",
       "0.2 null null"},
      {R"([{"extras":{"tcs_active":true}},{"extras":{}}])", "0.0 null null"},
  };
  for (const auto& c : cases) {
    const json::object m = metrics_of(c.lap);
    EXPECT_EQ(compact(m.at("tcs_active_s")) + " " + compact(m.at("wheel_lock_s")) + " " +
                  compact(m.at("wheel_spin_s")),
              c.tcs_lock_spin)
        << c.lap;
  }
}

// The counter is read only when the pair's time is needed: a null counter is an error while
// tcs_active is true, but the text "x" goes unnoticed when the flag is false.
TEST(RecordingLapMetrics, UnreadablePacketCounterFailsOnlyInACountedPair) {
  const json::array bad = J(R"([{"extras":{"packet_id":null,"tcs_active":true}},
      {"extras":{"packet_id":103}}])")
                              .as_array();
  std::vector<json::value> channels;
  for (const auto& s : bad)
    channels.emplace_back(engine::recording_sample_channels(s));
  // Called directly because metrics_of would count the expected error as a test failure.
  auto m = engine::recording_analysis_channels(bad, channels, 0.7);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Invalid packet counter");
  EXPECT_EQ(compact(metrics_of(R"([{"extras":{"packet_id":"x","tcs_active":false}},
      {"extras":{"packet_id":103}}])")
                        .at("tcs_active_s")),
            "0.0");

  // A lap without samples is an error, not an object full of nulls.
  auto empty = engine::recording_analysis_channels({}, {}, 0.7);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No samples");
}

TEST(RecordingLapMetrics, LateralGChannelsAndSources) {
  const json::object m = metrics_of(R"([
      {"extras":{"lateral_g":-2.4,"slip_fl":0.1}},
      {"extras":{"lateral_g":1.9,"brake_output_available":true,"brake_output_pct":20}},
      {"extras":{"lateral_g":true}},
      {"extras":{"lateral_g":-9.0,"trace_break":true}}])");
  // The peak is taken from the size of the value, so -2.4 beats 1.9, and the -9.0 is left out
  // because its sample carries a trace break.
  EXPECT_EQ(compact(m.at("lateral_g_max")), "2.4");
  // Names come out sorted and once each; brake_output_available is not listed although a sample
  // carries it.
  EXPECT_EQ(compact(m.at("channels")),
            R"(["brake_output_pct","lateral_g","slip_fl","trace_break"])");
  EXPECT_EQ(compact(m.at("metric_sources")),
            R"({"lateral_g":"velocity_derivative_60hz","slip":"wheel_speed_ratio",)"
            R"("wheel_lock":"estimated","tcs_active":"packet_flag",)"
            R"("brake_output_pct":"packet_0x13d_live_only","abs":"unavailable",)"
            R"("surface":"unavailable"})");
  std::vector<std::string> keys;
  for (const auto& member : m)
    keys.emplace_back(member.key());
  // Compares the member order too, so adding or moving a metric has to be matched here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"fuel_used_l", "fuel_start_l", "fuel_end_l", "has_refuel",
                                      "lateral_g_max", "tcs_active_s", "wheel_lock_s",
                                      "wheel_spin_s", "channels", "metric_sources"}));

  // Without any brake output in the lap, its source changes from the packet name to unavailable.
  const json::object plain = metrics_of(R"([{"extras":{}}])");
  EXPECT_EQ(compact(plain.at("lateral_g_max")), "null");
  EXPECT_EQ(compact(plain.at("channels")), "[]");
  EXPECT_EQ(compact(plain.at("metric_sources").at("brake_output_pct")), R"("unavailable")");
}

// Worked out from the samples alone, the metrics are those of the samples' channel objects, and
// the failures are the same.
TEST(RecordingLapMetrics, FromSamplesEqualsFromChannelObjects) {
  // The text counter in sample 3 is only reached because sample 2 has tcs_active set, which makes
  // the pair 2 to 3 a counted one.
  json::array bad_counter = quill::test::generated_lap(5);
  bad_counter[3].as_object()["extras"].as_object()["packet_id"] = "x";
  bad_counter[2].as_object()["extras"].as_object()["tcs_active"] = true;
  const std::vector<std::pair<const char*, json::array>> laps = {
      {"odd samples", quill::test::odd_lap()},
      {"generated", quill::test::generated_lap(30)},
      {"bad counter", bad_counter},
      {"no extras", J(R"([{"steering":0.5},null,{"extras":{"lateral_g":true}}])").as_array()},
      {"no samples", json::array()},
  };
  // Puts results and errors into one string form, so a single comparison also covers laps that
  // both routes must refuse with the same message.
  const auto text = [](const std::expected<json::object, std::string>& m) {
    return m ? compact(*m) : "error: " + m.error();
  };
  for (const auto& [what, samples] : laps) {
    std::vector<json::value> channels;
    for (const auto& s : samples)
      channels.emplace_back(engine::recording_sample_channels(s));
    EXPECT_EQ(text(engine::recording_analysis_from_samples(samples, 0.7)),
              text(engine::recording_analysis_channels(samples, channels, 0.7)))
        << what;
  }
}
