/*
 * Feeds small JSON literals to the functions that turn stored sessions into list rows, archive
 * rows, lap selections and fingerprints, and compares mostly compact text, so member order counts
 * as well as values. Sessions usually arrive as an index object keyed by session id, and results
 * follow the order of that index. The list and archive rows leave out sessions without driving,
 * the property the first test settles on its own. Functions that edit in place are checked through
 * the object passed in.
 */
#include "service/projections.hpp"

#include "../sessions/sessions_test_util.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace quill;
using quill::test::J;

namespace {

std::string text(const json::value& v) { return json::write_compact(v); }

// A complete lap: positive time, enough samples and three usable sectors.
const char* kCompleteLap =
    R"({"lap_number":1,"lap_time_s":90.5,"sample_count":900,"sectors":[30.0,30.0,30.5]})";

json::object index_of(std::string_view doc) { return J(doc).as_object(); }

} // namespace

TEST(RunHasDriving, TheThreeTestsInTheirOrder) {
  struct Case {
    std::string run;
    bool expected;
  };
  // A pit stop is enough even with empty laps. Otherwise an array in "laps" decides alone, so an
  // empty one, or one holding only a partial lap, gives false whatever "laps_completed" says. Only
  // absent or null laps fall back to "laps_completed", which must be a number above zero: 0.5
  // passes, the string "3" does not. Laps of another type, such as "x", give false without that
  // fallback.
  const Case cases[] = {
      {R"({"pit_stops":[],"laps":null,"laps_completed":2})", true},
      {R"({"laps":[],"laps_completed":2})", false},
      {R"({"laps_completed":"3"})", false},
      {R"({"laps_completed":0.5})", true},
      {R"({"laps_completed":0})", false},
      {R"({"pit_stops":[{"status":"completed"}],"laps":[]})", true},
      {R"({"pit_stops":0,"laps":"x","laps_completed":3})", false},
      {R"({"laps":[)" + std::string(kCompleteLap) + "]}", true},
      {R"({"laps":[{"lap_number":1,"lap_time_s":90.5,"is_partial":true}],"laps_completed":4})",
       false},
      {"[1]", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(service::run_has_driving(J(c.run)), c.expected) << c.run;
}

TEST(Projections, StripKeepsTheOrderOfTheOtherMembers) {
  // The element 7 is not an object and passes through untouched. A null "full_telemetry" is
  // removed too, since presence counts and not the value, which leaves an empty object.
  const auto laps = J(R"([{"lap_number":1,"full_telemetry":{"rows":[[1]]},"lap_time_s":80.0},)"
                      R"(7,{"full_telemetry":null}])");
  EXPECT_EQ(text(service::laps_without_full_telemetry(laps.as_array())),
            R"([{"lap_number":1,"lap_time_s":80.0},7,{}])");
  EXPECT_EQ(
      text(service::strip_full_telemetry(J(R"({"a":1,"full_telemetry":2,"b":3})").as_object())),
      R"({"a":1,"b":3})");
}

TEST(Projections, RunLapsProjectionCopiesOneOrAllSessions) {
  const auto source = index_of(
      R"({"s1":{"session_id":"s1","laps":[{"lap_number":1,"full_telemetry":{},"lap_time_s":9.0}],)"
      R"("track_name":"T"},"s2":{"session_id":"s2"},"s3":{"laps":{"not":"array"},"x":1}})");

  json::object target;
  // An unknown session id adds nothing to the target, not even a null entry.
  service::run_laps_projection(source, std::string_view("missing"), {}, target);
  EXPECT_TRUE(target.empty());

  // Without an id every session is copied. "laps" is taken out and appended again, so it comes
  // after "track_name" here although the source has it before, and laps that are absent or not an
  // array become null.
  service::run_laps_projection(source, std::nullopt, {}, target);
  EXPECT_EQ(
      text(target),
      R"({"s1":{"session_id":"s1","track_name":"T","laps":[{"lap_number":1,"lap_time_s":9.0}]},)"
      R"("s2":{"session_id":"s2","laps":null},"s3":{"x":1,"laps":null}})");

  // A compact projection of one session replaces that session in its place.
  int calls = 0;
  // The builder receives the whole lap array in one call, not lap by lap, and what it returns
  // becomes "laps" as it stands: one lap with number 1 gives [1].
  service::CompactLapBuilder compact = [&](const json::array& laps) {
    ++calls;
    json::array rows;
    for (const auto& lap : laps)
      rows.emplace_back(json::copy_member(lap, "lap_number"));
    return rows;
  };
  service::run_laps_projection(source, std::string_view("s1"), compact, target);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text(target.at("s1")), R"({"session_id":"s1","track_name":"T","laps":[1]})");
  EXPECT_EQ(target.begin()->key(), "s1");
  // The source keeps its full telemetry.
  EXPECT_TRUE(source.at("s1").at("laps").at(0).as_object().contains("full_telemetry"));
}

TEST(Projections, RunsWithCompletedLaps) {
  // The same number rule as for driving: 0.5 and 2 count, while zero, the string "3" and an absent
  // member do not.
  const auto index = index_of(R"({"a":{"laps_completed":0.5},"b":{"laps_completed":"3"},)"
                              R"("c":{"laps_completed":0},"d":{},"e":{"laps_completed":2}})");
  EXPECT_EQ(service::runs_with_completed_laps(index), (std::vector<std::string>{"a", "e"}));
}

TEST(Projections, RunsListEntries) {
  const auto index = index_of(
      std::string(R"({"a":{"session_id":"a","laps":[)") + kCompleteLap +
      R"(],"status":"done"},"b":{"session_id":"b","laps":[]},)"
      R"("c":{"session_id":"c","laps_completed":1},"d":{"session_id":"d","pit_stops":[1],"laps":"x"}})");
  // The telemetry goes into a copy, so the index itself stays usable for the summary half of the
  // test.
  auto with_telemetry = index;
  with_telemetry["a"].as_object()["laps"].as_array()[0].as_object()["full_telemetry"] =
      J(R"({"rows":[]})");

  const auto full = service::runs_list_entries(with_telemetry, false);
  // Session "b" has an empty lap array and no pit stop, so it drops out. "d" stays for its pit
  // stop alone.
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(text(full[0]),
            std::string(R"({"session_id":"a","laps":[)") + kCompleteLap + R"(],"status":"done"})");
  // A full entry carries a lap array in every case: absent laps and the string "x" both turn into
  // [], and "full_telemetry" is gone from the laps of "a".
  EXPECT_EQ(text(full[1]), R"({"session_id":"c","laps_completed":1,"laps":[]})");
  EXPECT_EQ(text(full[2]), R"({"session_id":"d","pit_stops":[1],"laps":[]})");

  const auto summaries = service::runs_list_entries(index, true);
  ASSERT_EQ(summaries.size(), 3u);
  // Session "a" stores no "laps_completed"; the 1 is counted from its single complete lap before
  // the laps are left out.
  EXPECT_EQ(text(summaries[0].at("laps_completed")), "1");
  EXPECT_FALSE(summaries[0].as_object().contains("laps"));
}

TEST(Projections, ArchiveSaveRowsCarryLapsOfPendingSessionsOnly) {
  const auto index = index_of(std::string(R"({"p":{"session_id":"p","laps":[)") + kCompleteLap +
                              R"(]},"q":{"session_id":"q","laps":[)" + kCompleteLap +
                              R"(]},"r":{"session_id":"r","laps_completed":3},)"
                              R"("s":{"session_id":"s","laps":[]}})");
  // The transparent comparator lets contains() take the string_view of the callback without
  // building a string.
  const std::set<std::string, std::less<>> pending = {"p", "r", "s"};
  const auto rows =
      service::archive_save_rows(index, [&](std::string_view id) { return pending.contains(id); });
  ASSERT_EQ(rows.size(), 3u); // "s" has no driving
  EXPECT_EQ(text(rows[0].at("laps")), std::string("[") + kCompleteLap + "]");
  // The stored session has no such member. It is counted from the one complete lap, so a row tells
  // the count even where its laps are null.
  EXPECT_EQ(text(rows[0].at("laps_completed")), "1");
  EXPECT_TRUE(rows[1].at("laps").is_null()); // not pending, though it holds laps
  // Without loaded laps the row is the session itself; pending, its absent laps give null.
  EXPECT_EQ(text(rows[2]), R"({"session_id":"r","laps_completed":3,"laps":null})");
}

TEST(Projections, ObjectPickKeysGivesEveryNameInListOrder) {
  const auto picked = service::object_pick_keys(
      service::kArchiveSessionKeys,
      J(R"({"pit_stops":null,"car_id":5,"session_id":"x","extra":1,"track_name":"T"})"));
  // The list length is fixed here, so adding a name to kArchiveSessionKeys or removing one means
  // changing this number as well.
  ASSERT_EQ(picked.size(), 25u);
  auto it = picked.begin();
  for (std::string_view name : service::kArchiveSessionKeys)
    EXPECT_EQ((it++)->key(), name);
  EXPECT_EQ(text(picked.at("car_id")), "5");
  EXPECT_FALSE(picked.contains("extra"));

  const auto without =
      service::object_pick_keys(service::kArchiveSessionKeys, J(R"({"session_id":"x"})"));
  // A name the source lacks still appears, with null, so the last listed name closes the object
  // even when only "session_id" was given.
  EXPECT_EQ((without.end() - 1)->key(), "pit_stops");
  EXPECT_TRUE((without.end() - 1)->value().is_null());
}

TEST(Projections, LapFingerprintsUseTheCacheFirst) {
  const auto laps =
      J(R"([{"lap_number":1,"lap_time_s":80.5},{"lap_number":2},{"lap_number":3,"lap_time_s":7}])");
  int calls = 0;
  // Writing the lap number into the first byte tells a computed digest from the cached one, which
  // is filled with 0xEE.
  const service::LapDigestFn digest = [&](const json::value& lap) {
    ++calls;
    core::Sha256 d{};
    d[0] = static_cast<std::uint8_t>(lap.at("lap_number").as_int64());
    return d;
  };
  service::LapDigestCache cache;
  cache[2].fill(0xEE);
  const auto prints = service::lap_fingerprints(laps.as_array(), &cache, digest);
  ASSERT_EQ(prints.size(), 3u);
  // Three laps but two calls, because lap 2 is answered from the cache.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(prints[0].lap_number, 1);
  EXPECT_EQ(text(prints[0].lap_time_s), "80.5");
  EXPECT_EQ(prints[0].digest[0], 1);
  EXPECT_TRUE(prints[1].lap_time_s.is_null());
  EXPECT_EQ(prints[1].digest[0], 0xEE);
  EXPECT_EQ(text(prints[2].lap_time_s), "7"); // the value as stored, integer kept
  // With no cache, lap 2 goes through the digest function and its first byte is 2 instead of 0xEE.
  EXPECT_EQ(service::lap_fingerprints(laps.as_array(), nullptr, digest)[1].digest[0], 2);
}

TEST(Projections, LapsWithLapNumberMatchesIntegersOnly) {
  // Only the JSON integer 2 matches; 2.0, the string "2" and an object without the member are
  // passed over, and both matching laps stay in their order.
  const auto laps = J(R"([{"lap_number":1},{"lap_number":2,"k":"a"},{"lap_number":2.0},)"
                      R"({"lap_number":"2"},{"lap_number":2,"k":"b"},{}])");
  const auto copy = service::laps_with_lap_number_copy(laps.as_array(), 2);
  EXPECT_EQ(text(copy), R"([{"lap_number":2,"k":"a"},{"lap_number":2,"k":"b"}])");
  EXPECT_EQ(laps.as_array().size(), 6u);

  auto owned = laps.as_array();
  service::laps_with_lap_number(owned, 2);
  EXPECT_EQ(text(owned), text(copy));
  // A number that no lap has empties the array.
  service::laps_with_lap_number(owned, 9);
  EXPECT_TRUE(owned.empty());
}

TEST(Projections, SessionKeepPublishKeys) {
  auto session = J(R"({"session_id":"x","recording_source":"live","laps":[1],"car_id":3,)"
                   R"("driver_name":"d","track_id":4,"car_name":"c","track_name":"t",)"
                   R"("car_category":"GR3"})")
                     .as_object();
  // The session is trimmed in place: "session_id" and "driver_name" go, and the remaining members
  // keep their order.
  service::session_keep_publish_keys(session);
  EXPECT_EQ(text(session), R"({"recording_source":"live","laps":[1],"car_id":3,"track_id":4,)"
                           R"("car_name":"c","track_name":"t","car_category":"GR3"})");
}

TEST(Projections, SessionsStartedSince) {
  // The bound is inclusive, so "equal" stays, while "before" misses it by one microsecond. Times
  // are compared as instants: 12:00 at +01:00 is 11:00 UTC and therefore later than 10:00. An
  // absent, unreadable or non-text start time leaves the session out.
  const auto index = index_of(
      R"({"equal":{"started_at":"2026-03-01T10:00:00+00:00"},"none":{},)"
      R"("before":{"started_at":"2026-03-01T09:59:59.999999+00:00"},"bad":{"started_at":"soon"},)"
      R"("number":{"started_at":5},"after":{"started_at":"2026-03-01T12:00:00+01:00"},)"
      R"("later":{"started_at":"2026-03-02T00:00:00.5+00:00"}})");
  const auto since = sessions::parse_timestamp_text("2026-03-01T10:00:00+00:00");
  ASSERT_TRUE(since);
  const auto entries = service::session_entries(index);
  std::vector<std::string> kept;
  for (const auto& [id, session] : service::sessions_started_since(entries, *since))
    kept.emplace_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"equal", "after", "later"}));
}
