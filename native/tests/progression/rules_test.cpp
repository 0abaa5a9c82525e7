/*
 * Pins down the progression rules and the helpers built on them. The first tests check the
 * embedded rules text byte by byte, then the parsed document: the order of its sections and ids,
 * and the rewards, goals, frames and titles in it. The achievement test follows the data one step
 * further, from counters to a metrics object, and from there, with the earned records, to one
 * entry per rule. The last test covers the helpers that pick a session's time, order its laps and
 * build a repeat event. The tests share nothing but the one parsed rules document.
 */
#include "core/digest.hpp"
#include "core/embedded.hpp"
#include "progression/records.hpp"
#include "progression/rules.hpp"
#include "progression_test_util.hpp"

#include <thread>

using namespace quill;

TEST(ProgressionRules, BuiltInTextHasItsExactLayout) {
  auto text = core::embedded_file("progression-rules.json");
  ASSERT_TRUE(text);
  // The size is exact, so an edit of the rules that changes their length must update this number
  // along with the lists expected below.
  EXPECT_EQ(text->size(), 7993u);
  // CRLF after every line, the last included, and no bare line feed anywhere.
  EXPECT_TRUE(text->ends_with("}\r\n"));
  for (std::size_t i = 0; i < text->size(); ++i)
    if ((*text)[i] == '\n') {
      // The check of i comes first, so a line feed at the very start fails here instead of reading
      // before the text.
      ASSERT_TRUE(i > 0 && (*text)[i - 1] == '\r') << "at " << i;
    }
  // One member or element a line, two-space indent: the pretty form of the parsed document.
  std::string pretty;
  // The printer ends without a line break, so one is added, and each line feed is then widened to
  // CRLF. Equality also shows that parsing and printing keep the member order and the spelling of
  // numbers.
  for (char ch : json::write_pretty(progression::progression_rules()) + "\n") {
    if (ch == '\n') pretty += '\r';
    pretty += ch;
  }
  EXPECT_EQ(pretty, *text);
}

TEST(ProgressionRules, SectionsAndAchievementsInDocumentOrder) {
  const json::object& rules = progression::progression_rules();
  // Names are gathered in iteration order, so moving a section fails the test even when its
  // content stays the same.
  std::vector<std::string> sections;
  for (const auto& [k, v] : rules)
    sections.emplace_back(k);
  EXPECT_EQ(sections, (std::vector<std::string>{"rules", "xp", "repeat", "categories", "goals",
                                                "training", "frames", "titles"}));
  const std::vector<std::string> ids = {"first_lap",
                                        "ten_laps",
                                        "twenty_five",
                                        "hundred_laps",
                                        "five_hundred_laps",
                                        "five_sessions",
                                        "twenty_sessions",
                                        "fifty_sessions",
                                        "three_tracks",
                                        "five_tracks",
                                        "ten_tracks",
                                        "two_classes",
                                        "four_classes",
                                        "consistent_five",
                                        "consistent_ten",
                                        "personal_best",
                                        "five_bests",
                                        "twenty_bests",
                                        "second_faster",
                                        "endurance_twenty",
                                        "shared_session",
                                        "community_five",
                                        "community_ten",
                                        "consistent_fifteen",
                                        "consistent_twenty",
                                        "endurance_fifty",
                                        "endurance_hundred",
                                        "fifty_bests",
                                        "hundred_bests",
                                        "three_seconds_faster",
                                        "five_seconds_faster",
                                        "distance_hundred",
                                        "distance_five_hundred",
                                        "distance_thousand",
                                        "distance_five_thousand",
                                        "distance_ten_thousand",
                                        "distance_fifty_thousand",
                                        "distance_hundred_thousand"};
  std::vector<std::string> got, xp_ids;
  for (const auto& r : progression::achievement_rules())
    got.emplace_back(r.id);
  EXPECT_EQ(got, ids);
  // The xp section must list the same ids in the same order as achievement_rules(), so a new
  // achievement needs its place in both.
  for (const auto& [k, v] : rules.at("xp").get_object())
    xp_ids.emplace_back(k);
  EXPECT_EQ(xp_ids, ids);
  EXPECT_EQ(test::compact(rules.at("repeat")),
            R"({"personal_best":20,"consistent_five":30,"endurance_twenty":40})");
  // A rule is a metric name with its threshold: 500 of the metric kilometres here. The reward
  // stands apart, in the xp section under the same id.
  EXPECT_EQ(test::compact(rules.at("rules").at("distance_five_hundred")), R"(["kilometres",500])");
  EXPECT_EQ(rules.at("xp").at("distance_five_hundred"), 75);
}

TEST(ProgressionRules, GoalsTrainingFramesAndTitles) {
  const json::object& rules = progression::progression_rules();
  const json::object& goals = rules.at("goals").get_object();
  EXPECT_EQ(goals.size(), 16u);
  EXPECT_EQ(test::compact(goals.at("sector_gain")),
            R"({"metric":"sector_gain","target":0.2,"xp":140,"unit":"s"})");
  EXPECT_EQ(test::compact(goals.at("finish_stronger")),
            R"({"metric":"pace_gain","target":0.3,"xp":160,"unit":"s"})");
  EXPECT_EQ(test::compact(goals.at("long_run_pace")),
            R"({"metric":"long_stable","target":15,"xp":220})");
  // A goal without a unit has no such member at all, rather than a null one, and json::get answers
  // nullptr for it.
  EXPECT_EQ(json::get(goals.at("long_run_pace"), "unit"), nullptr);
  const json::object& training = rules.at("training").get_object();
  std::vector<std::string> training_ids;
  for (const auto& [k, v] : training) {
    training_ids.emplace_back(k);
    // A training entry repeats the goal of the same id in full, so the two copies must be changed
    // together.
    EXPECT_EQ(v, goals.at(k)) << k;
  }
  EXPECT_EQ(training_ids,
            (std::vector<std::string>{"rhythm_three", "sector_gain", "sector_repeat",
                                      "steady_precision", "steady_ten", "record_half_second",
                                      "three_records", "long_run_pace", "finish_stronger"}));
  EXPECT_EQ(
      test::compact(rules.at("frames")),
      R"({"none":1,"mint":2,"steel":5,"gold":10,"platinum":20,"sapphire":30,"amethyst":50,"ruby":75,"champion":100})");
  const json::object& titles = rules.at("titles").get_object();
  EXPECT_EQ(titles.size(), 30u);
  EXPECT_EQ(titles.begin()->key(), "");
  // A title maps to an achievement id, as marathon_driver does below, but the first one maps to
  // null, so code reading the titles must accept null.
  EXPECT_TRUE(titles.begin()->value().is_null());
  EXPECT_EQ(titles.at("marathon_driver"), "endurance_hundred");
}

TEST(ProgressionRules, OneParsedCopyForEveryThread) {
  // The slots exist before the threads start, and each thread writes only its own, so the
  // references stay valid and need no lock.
  std::vector<const json::object*> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s] { s = &progression::progression_rules(); });
  // All threads are joined before the slots are read; the addresses are then compared, since equal
  // content alone would not prove a single copy.
  for (auto& t : threads)
    t.join();
  for (auto* s : seen)
    EXPECT_EQ(s, &progression::progression_rules());
}

TEST(AchievementEntries, ProgressTargetsAndEarnedDetails) {
  progression::MetricCounters c;
  c.laps = 7;
  // Distance is counted in whole millimetres and shown in kilometres: 250,700,000 / 1,000,000 =
  // 250.7.
  c.distance_mm = 250'700'000;
  json::object metrics = progression::progression_metrics_object(c);
  // gain and kilometres are written as decimals even at zero, while the other metrics stay
  // integers.
  EXPECT_EQ(
      test::compact(metrics),
      R"({"laps":7,"sessions":0,"tracks":0,"classes":0,"stable":0,"bests":0,"gain":0.0,"endurance":0,"publications":0,"kilometres":250.7})");
  json::object earned;
  earned["first_lap"] = test::J(
      R"({"id":"first_lap","session_id":"s1","lap_number":1,"earned_at":"2026-01-01T00:00:00Z","url":null})");
  json::array entries = progression::progression_achievement_entries(earned, metrics);
  ASSERT_EQ(entries.size(), 38u);
  // Progress stops at the target: seven laps against a target of 1 give 1.0. The earned record
  // adds its session, lap, time and url after the common members.
  EXPECT_EQ(
      test::compact(entries[0]),
      R"({"id":"first_lap","unlocked":true,"progress":1.0,"target":1,"xp":50,"repeat_xp":null,"category":"distance","session_id":"s1","lap_number":1,"earned_at":"2026-01-01T00:00:00Z","url":null})");
  // An achievement that is not earned has no session, lap or time members, not even null ones.
  // Progress is the metric itself, 7 of 10.
  EXPECT_EQ(
      test::compact(entries[1]),
      R"({"id":"ten_laps","unlocked":false,"progress":7.0,"target":10,"xp":50,"repeat_xp":null,"category":"distance"})");
  // Finds an entry by id. An unknown id is reported as a failure, and the first entry is returned
  // so that the remaining checks still run; the size asserted above makes that entry exist.
  auto by_id = [&](std::string_view id) -> const json::object& {
    for (const auto& e : entries)
      if (e.at("id").get_string() == id) return e.get_object();
    ADD_FAILURE() << id;
    return entries[0].get_object();
  };
  // The same 250.7 km is cut to 100.0 for the lower target and shown in full for the target of
  // 500.
  EXPECT_EQ(by_id("distance_hundred").at("progress"), 100.0);
  EXPECT_EQ(by_id("distance_five_hundred").at("progress"), 250.7);
  EXPECT_EQ(by_id("shared_session").at("progress"), 0.0);
  EXPECT_EQ(by_id("shared_session").at("category"), "community");
  // The repeat rewards come from the repeat section of the rules; achievements not named there
  // show null, as first_lap does above.
  EXPECT_EQ(by_id("consistent_five").at("repeat_xp"), 30);
  EXPECT_EQ(by_id("endurance_twenty").at("repeat_xp"), 40);
  EXPECT_EQ(by_id("personal_best").at("repeat_xp"), 20);
  EXPECT_EQ(by_id("three_seconds_faster").at("category"), "records");
}

TEST(ProgressRecords, SessionTimeLapOrderAndEventIds) {
  // The order of preference is ended_at, updated_at, started_at. A zero or null time is passed
  // over, and the result is null when nothing usable is left, as in the last row.
  const std::pair<const char*, const char*> times[] = {
      {R"({"started_at":"s"})", R"("s")"},
      {R"({"ended_at":"","updated_at":"u","started_at":"s"})", R"("u")"},
      {R"({"ended_at":"e","updated_at":"u"})", R"("e")"},
      {R"({"ended_at":0,"updated_at":null})", "null"},
  };
  for (const auto& [row, expected] : times)
    EXPECT_EQ(test::compact(progression::progression_session_time(test::J(row))), expected) << row;

  // A lap without a number, and the element 7 that is no object, sort as number 0, between -1.5
  // and 1. Equal numbers keep their document order, so "a" stays ahead of "b".
  json::value row = test::J(
      R"({"laps":[{"lap_number":2,"k":"a"},{"lap_number":1},{"k":"none"},{"lap_number":2,"k":"b"},7,{"lap_number":-1.5}]})");
  std::vector<std::string> order;
  for (const json::value* lap : progression::progression_laps_by_number(row))
    order.push_back(test::compact(*lap));
  EXPECT_EQ(order, (std::vector<std::string>{R"({"lap_number":-1.5})", R"({"k":"none"})", "7",
                                             R"({"lap_number":1})", R"({"lap_number":2,"k":"a"})",
                                             R"({"lap_number":2,"k":"b"})"}));
  // Laps that are not an array count as no laps, without an error.
  EXPECT_TRUE(progression::progression_laps_by_number(test::J(R"({"laps":{}})")).empty());

  // Without a session id or lap number the digest input reads "None".
  json::object e = progression::progression_repeat_event(test::J("{}"), test::J("{}"),
                                                         "endurance_twenty", json::object());
  EXPECT_EQ(e.at("event_id").get_string(), core::sha256_hex("endurance_twenty:None:None"));
  // The missing values appear as null in the event itself; the word "None" is used only in the
  // digest input.
  EXPECT_EQ(test::compact(e),
            R"({"id":"endurance_twenty","event_id":")" +
                core::sha256_hex("endurance_twenty:None:None") +
                R"(","session_id":null,"lap_number":null,"earned_at":null,"proof":{}})");
}
