/*
 * Builds progression views from small session rows and checks what comes out. The rows pass
 * through build_progression_view, which replays the sessions in time order and gathers metrics,
 * repeat events, achievements, records per track and car, and a summary of the latest session. The
 * tests go through these parts in turn, mostly at their edges: thresholds, ties, missing members
 * and caps. Small helpers pick the events of one kind or one achievement out of a finished view.
 */
#include "progression/view.hpp"
#include "progression_test_util.hpp"

using namespace quill;
using test::compact;
using test::J;
using test::lap;
using test::laps_of;
using test::session;

namespace {

// Hands the rows over as pointer and length without copying the array; the result is an object of
// its own.
json::object view_of(const json::array& rows) {
  return progression::build_progression_view({rows.data(), rows.size()});
}

// Lap numbers of the events of one kind, in view order, as JSON text, so that 3 and 3.0 stay
// distinguishable and a null would show.
std::vector<std::string> event_ids(const json::object& view, std::string_view kind) {
  std::vector<std::string> laps;
  for (const auto& e : view.at("repeat_events").get_array())
    if (e.at("id").get_string() == kind) laps.push_back(compact(e.at("lap_number")));
  return laps;
}

// The result points into the view, which must outlive it. An unknown id fails the test and gives a
// static empty object, so the reference is valid even then.
const json::object& achievement(const json::object& view, std::string_view id) {
  for (const auto& a : view.at("achievements").get_array())
    if (a.at("id").get_string() == id) return a.get_object();
  static const json::object none;
  ADD_FAILURE() << id;
  return none;
}
// Rejects a temporary view at compile time: achievement(view_of(rows), id) would return a
// reference into an object destroyed at the end of the statement.
const json::object& achievement(const json::object&&, std::string_view id) = delete;

} // namespace

TEST(ProgressionView, NoRowsGiveTheEmptyView) {
  for (
      const char* rows :
      {"[]",
       R"([{"session_id":"import-1","laps":[{"lap_number":1,"lap_time_s":90,"is_partial":false,"distance_mm":5000000}]}])"}) {
    json::object view = view_of(J(rows).get_array());
    // Removing the long achievement list from a copy leaves a text short enough to compare whole.
    // The removal keeps the order of the other members, which the comparison depends on.
    json::object head = view;
    json::erase_keep_order(head, "achievements");
    EXPECT_EQ(
        compact(head),
        R"({"version":1,"lap_count":0,"session_count":0,"track_count":0,"best_stable_laps":0,)"
        R"("metrics":{"laps":0,"sessions":0,"tracks":0,"classes":0,"stable":0,"bests":0,"gain":0.0,"endurance":0,"publications":0,"kilometres":0.0},)"
        R"("records":[],"repeat_events":[],"latest":null,"sector_baseline_available":false})")
        << rows;
    // Even an empty view lists every achievement, all locked. The second input has a complete lap
    // and 5 km of distance, yet its session adds nothing to the counts or the kilometres.
    ASSERT_EQ(view.at("achievements").get_array().size(), 38u);
    for (const auto& a : view.at("achievements").get_array())
      EXPECT_EQ(a.at("unlocked"), false);
  }
}

TEST(ProgressionView, DistanceFromTheTraceOfOneLap) {
  json::array rows{session("s1", "2026-01-01T10:00:00Z",
                           json::array{J(R"({"lap_number":1,"lap_time_s":90,"is_partial":false,
      "trace_points":[{"time_s":0,"speed":36},{"time_s":1,"speed":72}]})")})};
  // 36 and 72 km/h are 10 and 20 m/s; their mean of 15 m/s over one second gives 15 m, or 0.015
  // km.
  EXPECT_EQ(compact(view_of(rows).at("metrics").at("kilometres")), "0.015");
}

TEST(ProgressionView, StableRunsAndConsistentFiveEvents) {
  // Twelve laps cycle through 90.0, 90.2 and 90.4, so they stay within 0.4 s of each other and
  // form a single run.
  std::vector<double> times;
  for (int i = 0; i < 12; ++i)
    times.push_back(90.0 + (i % 3) * 0.2);
  times.push_back(92.0); // more than a second slower than every earlier lap
  json::object view = view_of(json::array{session("s1", "2026-01-01", laps_of(times))});
  // An event falls on every fifth stable lap; laps 11 and 12 lengthen the run without completing
  // another five.
  EXPECT_EQ(event_ids(view, "consistent_five"), (std::vector<std::string>{"5", "10"}));
  EXPECT_EQ(view.at("best_stable_laps"), 12u);
  EXPECT_EQ(view.at("latest").at("stable_laps"), 12u);
  // The proof holds the counts at the moment of the event, not those of the finished session.
  EXPECT_EQ(compact(view.at("repeat_events").get_array()[0].at("proof")),
            R"({"laps":5,"stable":5})");

  // A gap in lap numbers and a refuel lap both break the run; a refuel lap still counts.
  json::array broken = laps_of({90, 90, 90}, 1);
  broken.emplace_back(lap(5, 90)); // lap 4 missing
  for (int n = 6; n <= 9; ++n)
    broken.emplace_back(lap(n, 90));
  broken[5].as_object()["has_refuel"] = true; // lap 6
  json::object v2 = view_of(json::array{session("s2", "2026-01-02", broken)});
  // Laps 1 to 3 and 5 to 9 make eight; a missing number is not counted as a lap.
  EXPECT_EQ(v2.at("lap_count"), 8u);
  // Laps 1 to 3 form the longest run, and nothing after the gap beats it.
  EXPECT_EQ(v2.at("best_stable_laps"), 3u);

  // Runs longer than the window are reported as 20.
  json::object v3 =
      view_of(json::array{session("s3", "2026-01-03", laps_of(std::vector<double>(25, 90.0)))});
  EXPECT_EQ(v3.at("best_stable_laps"), 20u);
  EXPECT_EQ(event_ids(v3, "endurance_twenty"), (std::vector<std::string>{"20"}));
  // The cap of 20 applies only to the reported run length: the fifth event still comes at lap 25,
  // and the endurance metric below reads 25.
  EXPECT_EQ(event_ids(v3, "consistent_five"),
            (std::vector<std::string>{"5", "10", "15", "20", "25"}));
  EXPECT_EQ(v3.at("metrics").at("endurance"), 25u);

  // Twenty laps over two sessions give no long-run event.
  json::object v4 = view_of(json::array{session("a", "1", laps_of(std::vector<double>(10, 90.0))),
                                        session("b", "2", laps_of(std::vector<double>(10, 95.0)))});
  EXPECT_TRUE(event_ids(v4, "endurance_twenty").empty());
}

TEST(ProgressionView, PersonalBestsRecordsAndTheLatestSession) {
  json::object view =
      view_of(json::array{session("s1", "2026-01-01", laps_of({90.0, 89.0, 88.5}))});
  // The first lap only sets the mark, so 89.0 and 88.5 are the two bests. The history does include
  // that first lap and has three entries.
  EXPECT_EQ(view.at("metrics").at("bests"), 2u);
  // The gain is the largest single step, 90.0 to 89.0, and not the total of 1.5 s.
  EXPECT_EQ(view.at("metrics").at("gain"), 1.0);
  ASSERT_EQ(view.at("records").get_array().size(), 1u);
  const json::object& record = view.at("records").get_array()[0].get_object();
  EXPECT_EQ(record.at("best_lap_s"), 88.5);
  EXPECT_EQ(record.at("previous_best_s"), 89.0);
  EXPECT_EQ(record.at("history").get_array().size(), 3u);
  EXPECT_EQ(record.at("car_category"), "GR3");
  EXPECT_EQ(compact(record.at("track_preview")), "[]");
  EXPECT_EQ(event_ids(view, "personal_best"), (std::vector<std::string>{"2", "3"}));
  // With no earlier session there is nothing to compare against, so baseline and improvement are
  // null rather than zero.
  EXPECT_EQ(compact(view.at("latest").at("baseline_s")), "null");
  EXPECT_EQ(compact(view.at("latest").at("improvement_s")), "null");
  // Consistency is the slowest lap minus the fastest: 90.0 - 88.5.
  EXPECT_EQ(compact(view.at("latest").at("consistency_s")), "1.5");
  EXPECT_EQ(achievement(view, "personal_best").at("lap_number"), 2);

  // The next session starts against 88.5; a margin of 0.4 ms is no personal best, 0.6 ms is.
  json::array rows{session("s1", "2026-01-01", laps_of({90.0, 89.0, 88.5})),
                   session("s2", "2026-01-02", laps_of({88.4996, 88.7}))};
  json::object v2 = view_of(rows);
  EXPECT_EQ(v2.at("metrics").at("bests"), 2u);
  EXPECT_EQ(v2.at("latest").at("baseline_s"), 88.5);
  EXPECT_EQ(compact(v2.at("latest").at("improvement_s")), "0.0");
  rows.emplace_back(session("s3", "2026-01-03", laps_of({88.4994})));
  // 88.4994 is 0.6 ms under 88.5 but only 0.2 ms under 88.4996, so this third best also shows that
  // the near miss in s2 did not move the mark.
  EXPECT_EQ(view_of(rows).at("metrics").at("bests"), 3u);

  json::object v3 = view_of(
      json::array{session("a", "1", laps_of({89.0})), session("b", "2", laps_of({88.7, 89.9}))});
  // 89.0 - 88.7 is not exactly 0.3 in binary, so the short text shows that the view rounds its
  // differences.
  EXPECT_EQ(compact(v3.at("latest").at("improvement_s")), "0.3");
  EXPECT_EQ(compact(v3.at("latest").at("consistency_s")), "1.2");
  EXPECT_EQ(v3.at("latest").at("lap_number"), 1);
}

TEST(ProgressionView, RepeatEventIdsAndNumberKinds) {
  json::object view =
      view_of(json::array{session("s1", "2026-01-01", laps_of({90.0, 89.0, 88.5}))});
  const json::object& pb = view.at("repeat_events").get_array()[1].get_object();
  // The digest is spelled out because an event must keep its id from one build of the view to the
  // next. Index 1 is the event of lap 3, the second best.
  EXPECT_EQ(pb.at("event_id"), "d57aaa3df24733752cdc92cf71db2b9e1121bd3016a5748579078dd969ed7d47");
  EXPECT_EQ(compact(pb.at("proof")), R"({"laps":3,"bests":2})");
  // These rows have neither ended_at nor updated_at, so the event takes the session's started_at.
  EXPECT_EQ(pb.at("earned_at"), "2026-01-01");

  json::array laps{lap(1, 90.0), lap(2, 89.0), lap(3.0, 88.5)};
  json::object v2 = view_of(json::array{session("s1", "2026-01-01", laps)});
  // The digest uses the text of the lap number, so 3 and 3.0 give different ids although they are
  // equal as numbers.
  EXPECT_NE(v2.at("repeat_events").get_array()[1].at("event_id"), pb.at("event_id"));
  EXPECT_EQ(compact(v2.at("repeat_events").get_array()[1].at("lap_number")), "3.0");
}

TEST(ProgressionView, RecordsByCombinationInFoldedTrackOrder) {
  json::object s1 = session("s1", "1", laps_of({80}), "  b-track ", "Z car");
  s1["track_preview"] = nullptr;
  json::object s2 = session("s2", "2", laps_of({70}), "A-Track", "Y car");
  json::object s3 = session("s3", "3", laps_of({75}), "B-TRACK", "Y car");
  s3["car_category"] = "gr4";
  json::object s4 = session("s4", "4", laps_of({60}), "A-Track");
  s4.erase("car_name");
  s4["car_id"] = 5;
  s4["car_category"] = "N300";
  json::object view = view_of(json::array{s1, s2, s3, s4});
  std::vector<std::string> order;
  for (const auto& r : view.at("records").get_array())
    order.push_back(compact(r.at("track_name")) + "/" + compact(r.at("car_name")) + "/" +
                    compact(r.at("car_category")));
  // Tracks are grouped without regard to case or outer spaces, and both b-track records show the
  // trimmed spelling of s1. Within a track the car decides the order, and the record without a car
  // name comes first.
  EXPECT_EQ(order,
            (std::vector<std::string>{R"("A-Track"/null/null)", R"("A-Track"/"Y car"/"GR3")",
                                      R"("b-track"/"Y car"/"GR4")", R"("b-track"/"Z car"/"GR3")"}));
  // A preview given as null stays null, whereas a missing one becomes an empty array, as an
  // earlier test shows.
  EXPECT_TRUE(view.at("records").get_array()[3].at("track_preview").is_null());
  EXPECT_EQ(view.at("track_count"), 2u);
  // Only GR3 and GR4 count as classes; N300 is not recognised and shows as null in its record.
  EXPECT_EQ(view.at("metrics").at("classes"), 2u);
}

TEST(ProgressionView, SessionOrderAndSessionsWithoutCompleteLaps) {
  json::array partial{
      J(R"({"lap_number":1,"lap_time_s":90,"is_partial":true,"distance_mm":100000000})"),
      J(R"({"lap_number":2,"lap_time_s":90,"is_partial":true,"distance_mm":1000})")};
  json::object p = session("p", "2026-01-05", partial);
  json::object b = session("b", "2026-01-02", laps_of({91}));
  json::object a = session("a", "2026-01-02", laps_of({92}));
  json::object none = session("z", "", laps_of({93}));
  json::object view = view_of(json::array{p, b, a, none});
  EXPECT_EQ(view.at("session_count"), 3u);
  EXPECT_EQ(view.at("latest").at("session_id"), "b"); // the partial session never becomes latest
  // Partial laps still add distance: 100,000,000 mm and 1,000 mm make 100.001 km, although their
  // session is left out of session_count.
  EXPECT_EQ(compact(view.at("metrics").at("kilometres")), "100.001");
  const json::object& distance = achievement(view, "distance_hundred");
  EXPECT_EQ(distance.at("session_id"), "p");
  // Lap 1 alone reaches 100 km, yet the achievement names lap 2, the last lap of the session.
  EXPECT_EQ(distance.at("lap_number"), 2);
  const json::object& first = achievement(view, "first_lap");
  EXPECT_EQ(first.at("session_id"), "z"); // no started_at: replayed first
  std::vector<std::string> order;
  for (const auto& s : view.at("records").get_array()[0].at("sessions").get_array())
    order.push_back(std::string(s.at("session_id").get_string()));
  // Sessions a and b start at the same time and arrive as b, a; the session id settles the tie,
  // which also makes b the latest.
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "b"}));
}

TEST(ProgressionView, NewAchievementsOfASessionDistanceFirst) {
  json::array laps = laps_of({90});
  laps[0].as_object()["distance_mm"] = 100'000'000;
  json::object v = view_of(json::array{session("s1", "2026-01-01", laps)});
  // The list follows the order of award, not of the rules, where first_lap comes first: distance
  // is handled before the laps.
  EXPECT_EQ(compact(v.at("latest").at("new_achievements")), R"(["distance_hundred","first_lap"])");
  json::array rows;
  for (int i = 0; i < 5; ++i)
    rows.emplace_back(session("s" + std::to_string(i), std::to_string(i), laps_of({90, 95})));
  json::object v5 = view_of(rows);
  EXPECT_EQ(achievement(v5, "five_sessions").at("session_id"), "s4");
  // The fifth session counts from its first complete lap, and its second lap is the tenth overall,
  // hence the order below. Awards of the earlier sessions are not listed as new.
  EXPECT_EQ(achievement(v5, "five_sessions").at("lap_number"), 1);
  EXPECT_EQ(compact(v5.at("latest").at("new_achievements")), R"(["five_sessions","ten_laps"])");
}

TEST(ProgressionView, SectorComparisonsWithThePreviousSessionOfTheSameCar) {
  auto with_sectors = [](std::string id, std::string start, double s1, double s2, double s3,
                         std::string tyres) {
    // One lap per session makes that lap the best one, so its sectors are the ones compared.
    json::object s =
        session(std::move(id), std::move(start), json::array{test::sector_lap(1, s1, s2, s3)});
    s["tyre_compound"] = tyres;
    return s;
  };
  json::array rows{with_sectors("old", "1", 30.5, 40.25, 20.0, "RH"),
                   with_sectors("other-tyres", "2", 29.0, 39.0, 19.0, "RS"),
                   with_sectors("new", "3", 30.0, 40.5, 20.0, "RH")};
  json::object view = view_of(rows);
  // A delta is old minus new, so a positive value is time gained: 30.5 - 30.0 = 0.5 and 40.25 -
  // 40.5 = -0.25.
  EXPECT_EQ(compact(view.at("latest").at("sector_deltas")), "[0.5,-0.25,0.0]");
  // The session on RS tyres is nearer in time but is skipped, because only a session with the same
  // comparison key qualifies.
  EXPECT_EQ(view.at("latest").at("comparison_session_id"), "old");
  EXPECT_EQ(view.at("sector_baseline_available"), true);
  const json::object& c =
      view.at("records").get_array()[0].at("sessions").get_array()[2].get_object();
  // Tyres do not split a record, so all three sessions are in it and this one is third. The
  // comparison key folds track and car to lower case but keeps the tyre name as given.
  EXPECT_EQ(
      compact(c),
      R"({"session_id":"new","car_name":"Car A","car_id":null,"date":"3","best_lap_s":90.5,"spread_s":0.0,"lap_count":1,)"
      R"("sectors":[30.0,40.5,20.0],"comparison_key":"[\"suzuka\", \"car a\", \"RH\"]","tyres_known":true,"url":null})");

  // The latest without sectors names the previous session but has no deltas.
  rows.emplace_back(session("plain", "4", laps_of({91})));
  rows.back().as_object()["tyre_compound"] = "RH";
  json::object v2 = view_of(rows);
  // Having a previous session and having deltas are separate matters: deltas need sectors on both
  // sides.
  EXPECT_TRUE(v2.at("latest").at("sector_deltas").is_null());
  EXPECT_EQ(v2.at("latest").at("comparison_session_id"), "new");

  json::object v3 = view_of(json::array{session("x", "1", laps_of({90, 91}))});
  EXPECT_EQ(v3.at("sector_baseline_available"), false);
  EXPECT_TRUE(v3.at("latest").at("comparison_session_id").is_null());
}

TEST(ProgressionView, RecordsKeepTheLastSixtySessionsAndHistoryEntries) {
  json::array rows;
  for (int i = 0; i < 75; ++i) {
    char start[16];
    // Zero padding makes the text order of the start times match the order of i; without it "10"
    // would sort before "2".
    std::snprintf(start, sizeof start, "2026-%03d", i);
    rows.emplace_back(session("s" + std::to_string(i), start, laps_of({100.0 - i})));
  }
  json::object view = view_of(rows);
  const json::object& record = view.at("records").get_array()[0].get_object();
  ASSERT_EQ(record.at("sessions").get_array().size(), 60u);
  // Of sessions s0 to s74 the last 60 remain, so the list begins at s15. Each session is a second
  // faster than the one before and adds one history entry, hence the same start there.
  EXPECT_EQ(record.at("sessions").get_array()[0].at("session_id"), "s15");
  ASSERT_EQ(record.at("history").get_array().size(), 60u);
  EXPECT_EQ(record.at("history").get_array()[0].at("session_id"), "s15");
  // The metric counts all 75 sessions, not the 60 kept: every lap but the first is a best.
  EXPECT_EQ(view.at("metrics").at("bests"), 74u);
}

TEST(ProgressionView, ARecordListsTheSessionsOfItsCombination) {
  // A track name that is a number keys the combination by its text ("12") while the record
  // shows the empty display name; the record still lists its sessions.
  json::object s = session("s1", "1", laps_of({90}));
  s["track_name"] = 12;
  json::object view = view_of(json::array{s});
  const json::object& record = view.at("records").get_array()[0].get_object();
  EXPECT_EQ(record.at("track_name"), "");
  EXPECT_EQ(record.at("sessions").get_array().size(), 1u);
  // The numeric name still counts as a track, since the count goes by the key and not by the shown
  // name.
  EXPECT_EQ(view.at("track_count"), 1u);
}
