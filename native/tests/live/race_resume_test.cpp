// Race resume: whether samples after an interruption continue the same race.
#include "live/race_resume.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quill::live {
namespace {

json::value parse(std::string_view text) { return *json::parse(text); }

// extras is spliced in as raw JSON text, so it must be a whole object with its braces.
json::value sample(int lap, std::string_view extras) {
  return parse("{\"lap_number\":" + std::to_string(lap) + ",\"extras\":" + std::string(extras) + "}");
}

// Two kinds of proof allow a resume: the same lap after a short break (2 s passes, 4 s does not),
// or a packet counter that moved forward. The next lap needs the counter even after 1 s. The
// counter may wrap: 4294967290 to 20 is 26 packets on. Two laps on is refused despite both a short
// break and forward packets.
TEST(RaceResume, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double now = 100.0;
  const std::string car = R"("car_id":1234)";
  struct Case {
    const char* what;
    int lap_before, lap_after;
    std::string before, after;
    double started;  // NaN: no interruption time
    double now;
    bool expected;
  };
  // Car, track and race length refuse the resume when both samples carry them and they differ,
  // even in letter case alone. A car missing afterwards is forgiven after 1 s, but not after 10 s
  // with only packets as proof. The best lap may improve or vanish, but not rise, even from 92.5
  // to 92.502, nor drop to zero; text there is ignored. The last lap time may change only together
  // with the lap.
  const Case cases[] = {
      {"short interruption", 5, 5, "{" + car + "}", "{" + car + "}", 98.0, now, true},
      {"four seconds, no packets", 5, 5, "{" + car + "}", "{" + car + "}", 96.0, now, false},
      {"four seconds, packets forward", 5, 5, "{" + car + R"(,"packet_id":1000})",
       "{" + car + R"(,"packet_id":1300})", 96.0, now, true},
      {"four seconds, equal packets", 5, 5, "{" + car + R"(,"packet_id":1000})",
       "{" + car + R"(,"packet_id":1000})", 96.0, now, false},
      {"next lap never short", 5, 6, "{" + car + "}", "{" + car + "}", 99.0, now, false},
      {"next lap, packets forward", 5, 6, "{" + car + R"(,"packet_id":1000})",
       "{" + car + R"(,"packet_id":1300})", nan, now, true},
      {"two laps on", 5, 7, "{" + car + R"(,"packet_id":1})", "{" + car + R"(,"packet_id":2})",
       99.0, now, false},
      {"other car", 5, 5, "{" + car + "}", R"({"car_id":5678})", 99.0, now, false},
      {"car missing after, short", 5, 5, "{" + car + R"(,"packet_id":1})", R"({"packet_id":2})",
       99.0, now, true},
      {"car missing after, packets only", 5, 5, "{" + car + R"(,"packet_id":1})",
       R"({"packet_id":2})", 90.0, now, false},
      {"other track", 5, 5, R"({"track_name":"Suzuka Circuit"})",
       R"({"track_name":"Fuji International Speedway"})", 99.0, now, false},
      {"track in other case", 5, 5, R"({"track_name":"Suzuka Circuit"})",
       R"({"track_name":"suzuka circuit"})", 99.0, now, false},
      {"one hint missing", 5, 5, R"({"track_name":"Suzuka Circuit"})", "{}", 99.0, now, true},
      {"race length changed", 5, 5, R"({"total_laps":10})", R"({"total_laps":12})", 99.0, now,
       false},
      {"best improved", 5, 5, R"({"best_lap_time_s":92.5})", R"({"best_lap_time_s":92.4})", 99.0,
       now, true},
      {"best worse", 5, 5, R"({"best_lap_time_s":92.5})", R"({"best_lap_time_s":92.502})", 99.0,
       now, false},
      {"best zero after", 5, 5, R"({"best_lap_time_s":92.5})", R"({"best_lap_time_s":0})", 99.0,
       now, false},
      {"best text after", 5, 5, R"({"best_lap_time_s":92.5})", R"({"best_lap_time_s":"92.4"})",
       99.0, now, true},
      {"best missing after", 5, 5, R"({"best_lap_time_s":92.5})", "{}", 99.0, now, true},
      {"last changed same lap", 5, 5, R"({"last_lap_time_s":93.0})",
       R"({"last_lap_time_s":94.1})", 99.0, now, false},
      {"last changed next lap", 5, 6, "{" + car + R"(,"last_lap_time_s":93.0,"packet_id":5})",
       "{" + car + R"(,"last_lap_time_s":94.1,"packet_id":9})", nan, now, true},
      {"packets wrapped", 5, 5, "{" + car + R"(,"packet_id":4294967290})",
       "{" + car + R"(,"packet_id":20})", nan, now, true},
      {"packets backwards", 5, 5, "{" + car + R"(,"packet_id":1000})",
       "{" + car + R"(,"packet_id":900})", nan, now, false},
      {"now unknown", 5, 5, "{" + car + "}", "{" + car + "}", 99.0, nan, false},
  };
  for (const Case& c : cases) {
    json::value state = json::object{};
    // For a NaN start the key is left out, so such a row can resume only through the packet
    // counter.
    if (!std::isnan(c.started)) state.get_object()["interruption_started_monotonic"] = c.started;
    EXPECT_EQ(live_can_resume_race(state, sample(c.lap_before, c.before),
                                   sample(c.lap_after, c.after), c.now),
              c.expected)
        << c.what;
  }
}

TEST(RaceResume, UnreadableLapsAndState) {
  const json::value a = parse(R"({"lap_number":"5","extras":{}})");
  EXPECT_FALSE(live_can_resume_race(json::value(nullptr), a, a, 1.0));
  const json::value b = parse(R"({"lap_number":5})");
  // Equal, readable laps are not enough: a null state has no start time, and these samples have no
  // packet ids.
  EXPECT_FALSE(live_can_resume_race(json::value(nullptr), b, b, 1.0));
  const json::value null_started = parse(R"({"interruption_started_monotonic":null})");
  EXPECT_FALSE(live_can_resume_race(null_started, b, b, 1.0));
  // Only 0.5 s have passed, so equal laps suffice although the samples have no extras: hints
  // missing on both sides do not refuse.
  const json::value started = parse(R"({"interruption_started_monotonic":0.5})");
  EXPECT_TRUE(live_can_resume_race(started, b, b, 1.0));
}

}  // namespace
}  // namespace quill::live
