/*
 * Checks the figures behind the driving challenges: metrics over a set of sessions, the best
 * sector times per comparison, and the goal to recommend next. Sessions and laps come from the
 * shared helpers, pass through metrics_of or baselines_of, and are compared as numbers or as
 * compact JSON. The text form matters, since a metric with nothing to measure prints as 0 and a
 * measured zero as 0.0. Records and sector baselines are handed in as objects whose keys are
 * themselves JSON text, so their spacing must match exactly.
 */
#include "progression/challenge.hpp"
#include "progression_test_util.hpp"

using namespace quill;
using test::compact;
using test::J;
using test::lap;
using test::laps_of;
using test::sector_lap;
using test::session;

namespace {

// With the defaults there are no earlier records and no sector baselines, so the metrics that
// depend on them have only the rows to work with.
json::object metrics_of(const json::array& rows, const json::value& records = nullptr,
                        const json::value& sectors = nullptr) {
  return progression::progression_challenge_metrics({rows.data(), rows.size()}, records, sectors);
}

json::object baselines_of(const json::array& rows) {
  return progression::progression_sector_baselines({rows.data(), rows.size()});
}

} // namespace

TEST(ChallengeMetrics, TenEqualLapsAndNoSessions) {
  // Ten laps in a row lift steady_ten and long_stable to 10, while rhythm stops at 3 and precision
  // at 5.
  EXPECT_EQ(
      compact(metrics_of(json::array{session("s1", "1", laps_of(std::vector<double>(10, 90.0)))})),
      R"({"rhythm":3.0,"sector_gain":0,"sector_repeat":0,"precision":5.0,"steady_ten":10.0,)"
      R"("record_gain":0,"record_steps":0,"long_stable":10.0,"pace_gain":0.0})");
  // A session id beginning with "replay-" does not count, so its good lap leaves every metric at
  // the plain 0.
  EXPECT_EQ(
      compact(metrics_of(json::array{J(
          R"({"session_id":"replay-1","laps":[{"lap_number":1,"lap_time_s":90,"is_partial":false}]})")})),
      R"({"rhythm":0,"sector_gain":0,"sector_repeat":0,"precision":0,"steady_ten":0,)"
      R"("record_gain":0,"record_steps":0,"long_stable":0,"pace_gain":0})");
}

TEST(ChallengeMetrics, RunsBreakOnGapsIncompleteLapsAndRefuels) {
  // Nine clean laps give no pace gain; the tenth gives the first value.
  std::vector<double> times;
  // Lap times fall from 91.0 to 90.1. The first five average 90.8 and the last five 90.3, which is
  // the gain of 0.5 expected below.
  for (int i = 0; i < 10; ++i)
    times.push_back(91.0 - 0.1 * i);
  json::array nine = laps_of(std::vector<double>(times.begin(), times.begin() + 9));
  EXPECT_EQ(compact(metrics_of(json::array{session("s", "1", nine)}).at("pace_gain")), "0");
  EXPECT_EQ(compact(metrics_of(json::array{session("s", "1", laps_of(times))}).at("pace_gain")),
            "0.5");

  // Lap 4 missing: the run restarts at lap 5 (3 + 6 laps, no window of 10).
  json::array gap = laps_of({90, 90, 90});
  for (int n = 5; n <= 10; ++n)
    gap.emplace_back(lap(n, 90));
  json::object g = metrics_of(json::array{session("s", "1", gap)});
  EXPECT_EQ(g.at("steady_ten"), 6.0);
  EXPECT_EQ(compact(g.at("pace_gain")), "0");

  // An incomplete lap 4 breaks the run the same way.
  json::array partial = laps_of(std::vector<double>(10, 90.0));
  partial[3].as_object()["is_partial"] = true;
  EXPECT_EQ(metrics_of(json::array{session("s", "1", partial)}).at("steady_ten"), 6.0);

  // A refuel lap restarts the run, enters no window, and still counts for records.
  json::array refuel = laps_of({90, 90, 90, 80, 90, 90});
  refuel[3].as_object()["has_refuel"] = true;
  json::object r =
      metrics_of(json::array{session("s", "1", refuel)}, J(R"({"[\"suzuka\", \"GR3\"]":90.5})"));
  // The longest run is laps 1 to 3. Laps 5 and 6 start a new one after the refuel, so precision
  // also stays at 3 although five laps have the same time.
  EXPECT_EQ(r.at("rhythm"), 3.0);
  EXPECT_EQ(r.at("precision"), 3.0);
  EXPECT_EQ(r.at("record_steps"), 2.0); // 90 beats 90.5, then 80 beats 90
  // Measured from the given record to the last one: 90.5 - 80.
  EXPECT_EQ(r.at("record_gain"), 10.5);
}

TEST(ChallengeMetrics, RecordStepsNeedMoreThanHalfAMillisecond) {
  // Without a given record the first lap only sets the mark, and 89 is the first step. A third lap
  // of 88.9996 is 0.4 ms faster and adds none; 88.999 is a full millisecond faster and makes two.
  auto steps = [](double third) {
    return metrics_of(json::array{session("s", "1", laps_of({90, 89, third}))}).at("record_steps");
  };
  EXPECT_EQ(steps(88.9996), 1.0);
  EXPECT_EQ(steps(88.999), 2.0);
  // Running records carry across sessions; the given baseline itself stays unchanged.
  json::value baseline = J(R"({"[\"suzuka\", \"GR3\"]":89.0})");
  json::object m = metrics_of(
      json::array{session("a", "1", laps_of({88.8})), session("b", "2", laps_of({88.9, 88.7}))},
      baseline);
  // 88.8 beats 89.0, then 88.9 fails against the 88.8 of the session before, and 88.7 is the
  // second step. The gain is 89.0 - 88.7.
  EXPECT_EQ(m.at("record_steps"), 2.0);
  EXPECT_EQ(m.at("record_gain"), 0.3);
  EXPECT_EQ(compact(baseline), R"({"[\"suzuka\", \"GR3\"]":89.0})");
}

TEST(ChallengeMetrics, SectorGainsAndRepeatsAgainstTheBaseline) {
  json::array laps{sector_lap(1, 30.1, 40.0, 25.0), sector_lap(2, 30.15, 40.0, 25.0),
                   sector_lap(3, 30.25, 40.3, 25.0), sector_lap(4, 29.8, 40.3, 25.3)};
  json::object s = session("s", "1", laps);
  s["tyre_compound"] = "RH";
  json::value base = J(R"({"[\"suzuka\", \"car a\", \"RH\"]":[30.0,40.0,25.2]})");
  json::object m = metrics_of(json::array{s}, nullptr, base);
  // The best gain of a single sector, not a sum: lap 4 gains 30.0 - 29.8 in sector 1, and sector 3
  // gains 25.2 - 25.0, also 0.2.
  EXPECT_EQ(m.at("sector_gain"), 0.2);
  // Sector 1: -0.1, -0.15, -0.25 (reset), +0.2 → 1; sector 2: 0, 0, -0.3, -0.3 → 2; sector 3
  // stays within 0.2 on every lap → 4.
  EXPECT_EQ(m.at("sector_repeat"), 4.0);
  s["tyre_compound"] = "RS"; // another comparison: no baseline
  json::object other = metrics_of(json::array{s}, nullptr, base);
  EXPECT_EQ(compact(other.at("sector_gain")), "0");
  EXPECT_EQ(compact(other.at("sector_repeat")), "0");
}

TEST(ChallengeMetrics, LimitsApplyToTheRoundedValues) {
  // A spread of 1.5004 s rounds to the limit and stays; 1.5006 s rounds above it.
  EXPECT_EQ(metrics_of(json::array{session("s", "1", laps_of({90.0, 91.5004}))}).at("rhythm"), 2.0);
  // The second lap now leaves the run, so the longest one has a single lap.
  EXPECT_EQ(metrics_of(json::array{session("s", "1", laps_of({90.0, 91.5006}))}).at("rhythm"), 1.0);
  // A sector 0.2004 s slower than its baseline rounds to -0.2 and keeps its counter running.
  json::value base = J(R"({"[\"suzuka\", \"car a\", null]":[30.0,40.0,25.0]})");
  // All three sectors are slower by the same amount, so none of them can keep a counter alive for
  // the others.
  auto repeat = [&](double slower) {
    json::array laps{sector_lap(1, 30 + slower, 40 + slower, 25 + slower),
                     sector_lap(2, 30 + slower, 40 + slower, 25 + slower)};
    return compact(
        metrics_of(json::array{session("s", "1", laps)}, nullptr, base).at("sector_repeat"));
  };
  EXPECT_EQ(repeat(0.2004), "2.0");
  // 0.2006 rounds to 0.201 and breaks the limit on both laps. The text is "0.0" and not "0"
  // because a baseline was there to compare with.
  EXPECT_EQ(repeat(0.2006), "0.0");
}

TEST(SectorBaselines, BestOfEachSectorPerComparison) {
  json::array rows{session(
      "a", "1", json::array{sector_lap(1, 30.1, 40.0, 25.3), sector_lap(2, 30.4, 39.7, 25.5)})};
  // Each sector takes its own minimum, so the result mixes laps: 30.1 and 25.3 from lap 1, 39.7
  // from lap 2. The missing tyre compound appears as null in the key.
  EXPECT_EQ(compact(baselines_of(rows)), R"({"[\"suzuka\", \"car a\", null]":[30.1,39.7,25.3]})");

  json::object rs = session("b", "2", json::array{sector_lap(1, 31, 41, 26)});
  rs["tyre_compound"] = "RS";
  // Neither lap may count: the sectors of the first add up to 30 s against a lap time of 90 s, and
  // the second is partial.
  json::object bad = session(
      "c", "3",
      json::array{J(R"({"lap_number":1,"lap_time_s":90,"is_partial":false,"sectors":[10,10,10]})"),
                  J(R"({"lap_number":2,"lap_time_s":30,"is_partial":true,"sectors":[10,10,10]})")});
  // One-second sectors would win every minimum, so a session wrongly let in would change the
  // expected text at once.
  json::object imported = session("d", "4", json::array{sector_lap(1, 1, 1, 1)});
  imported["imported_at"] = "2026";
  // With no car there is no comparison key to file the sectors under.
  json::object no_car = session("e", "5", json::array{sector_lap(1, 1, 1, 1)}, "Suzuka", "");
  rows.emplace_back(rs);
  rows.emplace_back(bad);
  rows.emplace_back(imported);
  rows.emplace_back(no_car);
  EXPECT_EQ(
      compact(baselines_of(rows)),
      R"({"[\"suzuka\", \"car a\", null]":[30.1,39.7,25.3],"[\"suzuka\", \"car a\", \"RS\"]":[31.0,41.0,26.0]})");
  EXPECT_EQ(compact(baselines_of(json::array{})), "{}");
}

TEST(RecommendGoal, FromTheLatestStableRun) {
  // The run length picks the reason: none usable gives consistency, 3 or 4 laps precision, 9.99
  // stint, and from 10 on pace, or sectors when sector_deltas has entries. Each reason has a first
  // goal and another one for when last_goal was that first goal, as with finish_stronger and then
  // long_run_pace. A length given as text counts as none.
  struct Case {
    const char* progress;
    const char* last_goal;
    const char* expected;
  };
  const Case cases[] = {
      {"{}", "null", R"({"kind":"rhythm_three","reason":"recommend_consistency"})"},
      {R"({"latest":null})", R"("rhythm_three")",
       R"({"kind":"steady_precision","reason":"recommend_consistency"})"},
      {R"({"latest":{"stable_laps":"12"}})", "null",
       R"({"kind":"rhythm_three","reason":"recommend_consistency"})"},
      {R"({"latest":{"stable_laps":3}})", "null",
       R"({"kind":"steady_precision","reason":"recommend_precision"})"},
      {R"({"latest":{"stable_laps":4}})", R"("steady_precision")",
       R"({"kind":"steady_ten","reason":"recommend_precision"})"},
      {R"({"latest":{"stable_laps":9.99}})", "5",
       R"({"kind":"steady_ten","reason":"recommend_stint"})"},
      {R"({"latest":{"stable_laps":10}})", "null",
       R"({"kind":"finish_stronger","reason":"recommend_pace"})"},
      {R"({"latest":{"stable_laps":12,"sector_deltas":null}})", R"("finish_stronger")",
       R"({"kind":"long_run_pace","reason":"recommend_pace"})"},
      {R"({"latest":{"stable_laps":12.0,"sector_deltas":[0.1,0,0]}})", R"("sector_gain")",
       R"({"kind":"sector_repeat","reason":"recommend_sectors"})"},
      {R"({"latest":{"stable_laps":12,"sector_deltas":[]}})", "null",
       R"({"kind":"finish_stronger","reason":"recommend_pace"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(progression::progression_recommend_goal(J(c.progress), J(c.last_goal))),
              c.expected)
        << c.progress << " " << c.last_goal;
}
