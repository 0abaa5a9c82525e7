/*
 * Checks how a JSON document becomes a write request, before any database is touched. The builder
 * validates rows and laps, converts members to typed column values, encodes payloads, and compares
 * fingerprints with a baseline so that unchanged records are left out. Each request carries the
 * baseline for the next build, so the tests chain builds by passing it on. The final test compares
 * builds with four threads and with one, for both results and errors.
 */
#include "archive/archive_texts.hpp"
#include "archive/archive_write.hpp"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::archive;

namespace {

// Dereferences the parse result unchecked, so `doc` must be valid JSON. The default empty baseline
// makes every record count as new.
std::expected<ArchiveWriteRequest, std::string>
build(const std::string& doc, const ArchiveWriteBaseline& base = {}, bool compact = false) {
  return archive_build_write_request(*json::parse(doc), base, compact);
}

// Finds a value by column name, relying on the row having the order of kSessionColumns. The
// session must have a row, which one left out by the baseline does not; a misspelled name throws
// instead of comparing a wrong column.
const ColumnValue& column(const SessionWrite& w, std::string_view name) {
  for (std::size_t i = 0; i < kSessionColumns.size(); ++i)
    if (kSessionColumns[i] == name) return (*w.row)[i];
  throw std::logic_error("no column");
}

// std::get throws if the column does not hold bytes, so a NULL or scalar cannot pass as an encoded
// value.
json::value decoded(const ColumnValue& v) { return *compressed_json_decode(std::get<Bytes>(v)); }

} // namespace

TEST(WriteRequest, RefusesMalformedDocuments) {
  // Some faults share an error text: an empty session_id is reported as a duplicate, a row that is
  // no object as a missing session_id, and a lap that is no object as an invalid lap number. Lap
  // numbers are not converted, so 4.0 and "4" are refused, as is 2^64-1, which does not fit in
  // int64. A staged session must be among the rows.
  struct Case {
    const char* doc;
    std::string error;
  } cases[] = {
      {"[]", texts::kMissingRows},
      {R"({"rows":{}})", texts::kMissingRows},
      {R"({"rows":[{}]})", "Missing string session_id"},
      {R"({"rows":[5]})", "Missing string session_id"},
      {R"({"rows":[{"session_id":""}]})", texts::kDuplicateSession},
      {R"({"rows":[{"session_id":"a"},{"session_id":"a"}]})", texts::kDuplicateSession},
      {R"({"rows":[{"session_id":"a","laps":{}}]})", texts::kInvalidLaps},
      {R"({"rows":[{"session_id":"a","display_name":{"a":1}}]})", texts::kStructuredScalar},
      {R"({"rows":[{"session_id":"a","laps":[{"lap_number":4.0,"lap_time_s":1}]}]})",
       texts::kInvalidLapNumber},
      {R"({"rows":[{"session_id":"a","laps":[{"lap_number":"4","lap_time_s":1}]}]})",
       texts::kInvalidLapNumber},
      {R"({"rows":[{"session_id":"a","laps":[{"lap_number":18446744073709551615,"lap_time_s":1}]}]})",
       texts::kInvalidLapNumber},
      {R"({"rows":[{"session_id":"a","laps":[7]}]})", texts::kInvalidLapNumber},
      {R"({"rows":[{"session_id":"a","laps":[{"lap_number":1,"lap_time_s":"1"}]}]})",
       texts::kInvalidLapTime},
      {R"({"rows":[{"session_id":"a","laps":[{"lap_number":1,"lap_time_s":1},{"lap_number":1,"lap_time_s":2}]}]})",
       texts::kDuplicateLap},
      {R"({"rows":[],"staged_full":{"path":"x","session_id":"s9"}})", texts::kStagedSessionMissing},
      {R"({"rows":[],"staged_full":{"path":"x"}})", "Missing string session_id"},
  };
  for (const auto& c : cases) {
    auto r = build(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.error) << c.doc;
  }
}

TEST(WriteRequest, ColumnRules) {
  // Session "a" gives most columns a value of the wrong type, "b" gives proper ones, and "c" tries
  // a fraction, a number for text, and explicit nulls. None of these makes the build fail;
  // unsuitable scalars fall back to a default.
  auto r = build(R"({"rows":[
    {"session_id":"a","car_id":7,"laps_count":"12","laps_driven":12.5,"laps_completed":-4,
     "first_lap_number":true,"max_lap_number":18446744073709551615,"is_favorite":1,
     "recording_source":"","best_lap_s":80.25},
    {"session_id":"b","car_id":"7","is_favorite":true,"recording_source":"import",
     "track_preview":[{"x":1}],"pit_stops":[]},
    {"session_id":"c","car_id":1.5,"recording_source":5,"track_preview":null,"pit_stops":null}]})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->sessions.size(), 3u);
  const SessionWrite& a = r->sessions[0];
  EXPECT_EQ(column(a, "session_id"), ColumnValue{std::string("a")});
  EXPECT_EQ(column(a, "car_id"), ColumnValue{std::int64_t{7}});
  EXPECT_EQ(column(a, "display_name"), ColumnValue{});
  // The text "12", the fraction 12.5, true and 2^64-1 are no int64 integers and become 0 instead
  // of being converted or rounded. The -4 below is one, and is kept although negative.
  for (const char* count : {"laps_count", "laps_driven", "first_lap_number", "max_lap_number"})
    EXPECT_EQ(column(a, count), ColumnValue{std::int64_t{0}}) << count;
  EXPECT_EQ(column(a, "laps_completed"), ColumnValue{std::int64_t{-4}});
  // Only a JSON true sets the flag; the number 1 does not.
  EXPECT_EQ(column(a, "is_favorite"), ColumnValue{std::int64_t{0}});
  EXPECT_EQ(column(a, "recording_source"), ColumnValue{std::string("live")});
  EXPECT_EQ(column(a, "best_lap_s"), ColumnValue{80.25});
  // A missing preview is stored as an encoded empty array, whereas a missing pit_stops stays NULL.
  // An empty pit_stops array, as in "b", is stored as [], so "none" and "not known" remain
  // distinct.
  EXPECT_EQ(decoded(column(a, "track_preview")), json::array());
  EXPECT_EQ(column(a, "pit_stops"), ColumnValue{});
  // Without a "laps" member kept_laps has no value, which differs from an empty set: the row says
  // nothing about which laps remain.
  EXPECT_FALSE(a.kept_laps);

  const SessionWrite& b = r->sessions[1];
  // The request keeps the text as given; it is SQLite's column affinity that turns "7" into an
  // integer on storing, as LoadSessionsConvertsByStorageClassAndOrdersByStart shows.
  EXPECT_EQ(column(b, "car_id"), ColumnValue{std::string("7")});
  EXPECT_EQ(column(b, "is_favorite"), ColumnValue{std::int64_t{1}});
  EXPECT_EQ(column(b, "recording_source"), ColumnValue{std::string("import")});
  EXPECT_EQ(json::write_compact(decoded(column(b, "track_preview"))), R"([{"x":1}])");
  EXPECT_EQ(decoded(column(b, "pit_stops")), json::array());

  const SessionWrite& c = r->sessions[2];
  EXPECT_EQ(column(c, "car_id"), ColumnValue{1.5});
  EXPECT_EQ(column(c, "recording_source"), ColumnValue{std::string("live")});
  EXPECT_EQ(decoded(column(c, "track_preview")), json::array());
  EXPECT_EQ(column(c, "pit_stops"), ColumnValue{});
  EXPECT_EQ(r->session_ids, (std::set<std::string>{"a", "b", "c"}));
}

TEST(WriteRequest, LapRowsAndFullPayloads) {
  auto r = build(R"({"rows":[{"session_id":"a","laps":[
    {"lap_number":-3,"lap_time_s":81,"is_partial":true,"is_reference":1,
     "full_telemetry":{"columns":["t"],"rows":[[1]]},"z":2},
    {"lap_number":2,"lap_time_s":80.5,"full_telemetry":null}]}]})");
  ASSERT_TRUE(r) << r.error();
  const SessionWrite& a = r->sessions[0];
  ASSERT_EQ(a.laps.size(), 2u);
  const auto& row = *a.laps[0].lap_row;
  EXPECT_EQ(row[0], ColumnValue{std::string("a")});
  EXPECT_EQ(row[1], ColumnValue{std::int64_t{-3}});
  // A whole-number lap time is widened to a double, so 81 and 81.0 give the same column value.
  EXPECT_EQ(row[2], ColumnValue{81.0});
  EXPECT_EQ(row[3], ColumnValue{std::int64_t{1}});
  // is_reference is the number 1 and not true, so the column gets 0, while the stored record below
  // keeps the 1 as it was written.
  EXPECT_EQ(row[4], ColumnValue{std::int64_t{0}});
  // The stored record drops "full_telemetry" and keeps the other members in order.
  EXPECT_EQ(json::write_compact(decoded(row[5])),
            R"({"lap_number":-3,"lap_time_s":81,"is_partial":true,"is_reference":1,"z":2})");
  ASSERT_TRUE(a.laps[0].full_payload);
  EXPECT_EQ(json::write_compact(*compressed_json_decode(*a.laps[0].full_payload)),
            R"({"columns":["t"],"rows":[[1]]})");
  // A null telemetry counts as none, so no payload is produced for it.
  EXPECT_FALSE(a.laps[1].full_payload);
  EXPECT_EQ(*a.kept_laps, (std::set<std::int64_t>{-3, 2}));
}

TEST(WriteRequest, CompactFallsBackToCompressedJsonWhenTheBlockEncoderRefuses) {
  // The telemetry lacks "version" and "rows", so it cannot become a block. The lap must still be
  // saved instead of failing the whole request.
  auto r = build(R"({"rows":[{"session_id":"a","laps":[
    {"lap_number":1,"lap_time_s":81,"full_telemetry":{"columns":["t"]}}]}]})",
                 {}, true);
  ASSERT_TRUE(r) << r.error();
  // The flag still says compact although this payload is not a block, so a reader has to go by a
  // payload's first bytes and not by the flag.
  EXPECT_TRUE(r->compact);
  const Bytes& payload = *r->sessions[0].laps[0].full_payload;
  EXPECT_EQ(json::write_compact(*compressed_json_decode(payload)), R"({"columns":["t"]})");
}

TEST(WriteRequest, CompactStoresTelemetryBlocks) {
  auto r = build(R"({"rows":[{"session_id":"a","laps":[
    {"lap_number":1,"lap_time_s":81,"full_telemetry":{"version":1,"columns":["t"],"rows":[[1]]}}]}]})",
                 {}, true);
  ASSERT_TRUE(r) << r.error();
  const Bytes& payload = *r->sessions[0].laps[0].full_payload;
  // Guards the comparison below, which reads as many bytes as the prefix has and would run past
  // the end of a shorter payload.
  ASSERT_GE(payload.size(), 8u);
  EXPECT_TRUE(
      std::equal(kTelemetryBlockPrefix.begin(), kTelemetryBlockPrefix.end(), payload.begin()));
  EXPECT_EQ(json::write_compact(*archive_decode_lap_payload(payload)),
            R"({"version":1,"columns":["t"],"rows":[[1]]})");
}

TEST(WriteRequest, BaselineLeavesOutUnchangedRowsAndForgetsDroppedOnes) {
  const std::string doc = R"({"rows":[
    {"session_id":"a","display_name":"A","laps":[
      {"lap_number":1,"lap_time_s":80,"full_telemetry":{"columns":["t"],"rows":[[1]]}},
      {"lap_number":2,"lap_time_s":81}]},
    {"session_id":"b"}]})";
  auto first = build(doc);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->baseline.session_fingerprints.size(), 2u);
  EXPECT_EQ(first->baseline.lap_fingerprints.size(), 2u);

  auto second = build(doc, first->baseline);
  ASSERT_TRUE(second);
  for (const auto& s : second->sessions) {
    // The session stays in the list even when its row is left out, since its laps may still have
    // something to write.
    EXPECT_FALSE(s.row) << s.session_id;
    for (const auto& lap : s.laps) {
      EXPECT_FALSE(lap.lap_row);
      EXPECT_TRUE(lap.full_payload); // full telemetry is handed over again on every build
    }
  }
  // Lap 2 is unchanged and has no telemetry, so nothing is left to write and it is dropped. Lap 1
  // stays, for its telemetry alone.
  EXPECT_EQ(second->sessions[0].laps.size(), 1u);

  // A renamed session, a shrunk laps array and a session that left the rows.
  auto third = build(R"({"rows":[{"session_id":"a","display_name":"B","laps":[
      {"lap_number":2,"lap_time_s":81}]}]})",
                     second->baseline);
  ASSERT_TRUE(third);
  // The new display_name changes the session's fingerprint, so its row returns, while lap 2 is
  // still unchanged and the lap list is empty.
  EXPECT_TRUE(third->sessions[0].row);
  EXPECT_TRUE(third->sessions[0].laps.empty());
  // Session "b" and lap 1 have left the document and so the baseline too. If they came back, they
  // would count as new and be written in full.
  EXPECT_EQ(third->baseline.session_fingerprints.size(), 1u);
  ASSERT_EQ(third->baseline.lap_fingerprints.size(), 1u);
  EXPECT_EQ(third->baseline.lap_fingerprints.begin()->first,
            std::make_pair(std::string("a"), std::int64_t{2}));
  // A row without "laps" keeps its baseline laps.
  auto fourth = build(R"({"rows":[{"session_id":"a","display_name":"B"}]})", third->baseline);
  ASSERT_TRUE(fourth);
  // Lap 2's fingerprint is carried over, because a row without "laps" does not mean that its laps
  // were removed.
  EXPECT_EQ(fourth->baseline.lap_fingerprints.size(), 1u);
  EXPECT_FALSE(fourth->sessions[0].kept_laps);
}

TEST(WriteRequest, StagedFull) {
  // A path that is not text makes the whole member ignored, and even the missing session_id goes
  // unnoticed. With a text path the session_id is required.
  auto ignored = build(R"({"rows":[],"staged_full":{"path":5}})");
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->staged);
  auto staged =
      build(R"({"rows":[{"session_id":"s9"}],"staged_full":{"path":"x.db","session_id":"s9"}})");
  ASSERT_TRUE(staged);
  // Two layers: the first assertion checks that the build succeeded, this one that the request
  // holds a staged part.
  ASSERT_TRUE(staged->staged);
  EXPECT_EQ(staged->staged->path, "x.db");
  EXPECT_EQ(staged->staged->session_id, "s9");
}

// A row's laps are encoded side by side: the request equals the one a single thread builds, lap
// for lap in row order, on a long session whose laps repeat each other's telemetry blocks, with a
// baseline that leaves some laps out; and a document with faulty laps is refused with the fault
// that comes first in lap order, wherever the threads met it.
TEST(WriteRequest, TheLapsBuiltSideBySideEqualTheOneThreadBuild) {
  // Gives 400 rows whose speed and gear shift with `variant`: the first row has speed 100 and gear
  // 0 for variant 0, but 102 and 2 for variant 2. Equal variants give equal telemetry.
  const auto telemetry = [](int variant) {
    json::array rows;
    for (int i = 0; i < 400; ++i)
      rows.push_back(json::array{i * 0.016, 100.0 + (i * 7 + variant) % 90, (i + variant) % 6});
    return json::object{{"version", 1},
                        {"columns", json::array{"t", "speed_kph", "gear"}},
                        {"rows", std::move(rows)}};
  };
  const auto session = [&](int laps, const std::function<void(json::object&, int)>& change) {
    json::array out;
    for (int n = laps; n >= 1; --n) { // the row holds its laps newest first
      json::object lap{{"lap_number", n},
                       {"lap_time_s", 80.0 + n * 0.25},
                       {"is_partial", n == 1},
                       {"is_reference", n == 7}};
      // Every third lap repeats the same block; the others have their own.
      lap["full_telemetry"] = telemetry(n % 3 == 0 ? 0 : n);
      lap["trace_points"] = json::array{n, n + 1, n + 2};
      // Runs after the lap is complete, so a change can replace or erase any member. An empty
      // function leaves the laps as built.
      if (change) change(lap, n);
      out.push_back(std::move(lap));
    }
    return json::value(json::object{
        {"rows", json::array{json::object{{"session_id", "long"}, {"laps", std::move(out)}},
                             json::object{{"session_id", "other"}}}}});
  };
  // Compares two requests down to the encoded bytes. Sizes are asserted before indexing, because a
  // shorter list would otherwise be read past its end.
  const auto same = [](const ArchiveWriteRequest& a, const ArchiveWriteRequest& b,
                       const std::string& what) {
    EXPECT_EQ(a.session_ids, b.session_ids) << what;
    EXPECT_EQ(a.baseline.session_fingerprints, b.baseline.session_fingerprints) << what;
    EXPECT_EQ(a.baseline.lap_fingerprints, b.baseline.lap_fingerprints) << what;
    ASSERT_EQ(a.sessions.size(), b.sessions.size()) << what;
    for (std::size_t s = 0; s < a.sessions.size(); ++s) {
      EXPECT_EQ(a.sessions[s].row, b.sessions[s].row) << what;
      EXPECT_EQ(a.sessions[s].kept_laps, b.sessions[s].kept_laps) << what;
      ASSERT_EQ(a.sessions[s].laps.size(), b.sessions[s].laps.size()) << what;
      for (std::size_t i = 0; i < a.sessions[s].laps.size(); ++i) {
        const LapWrite& x = a.sessions[s].laps[i];
        const LapWrite& y = b.sessions[s].laps[i];
        EXPECT_EQ(x.lap_number, y.lap_number) << what << " " << i;
        EXPECT_EQ(x.lap_row, y.lap_row) << what << " " << i;
        EXPECT_EQ(x.full_payload, y.full_payload) << what << " " << i;
      }
    }
  };

  const json::value first = session(48, {});
  // The last argument is the number of threads. This one-thread build also supplies the baseline
  // for the second half of the test.
  auto one = archive_build_write_request(first, {}, true, 1);
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->sessions[0].laps.size(), 48u);
  // The request keeps the row's own order, newest first, and does not sort by lap number.
  EXPECT_EQ(one->sessions[0].laps.front().lap_number, 48);
  for (const bool compact : {true, false}) {
    auto side_by_side = archive_build_write_request(first, {}, compact, 4);
    auto alone = archive_build_write_request(first, {}, compact, 1);
    ASSERT_TRUE(side_by_side && alone);
    same(*side_by_side, *alone, compact ? "compact" : "compressed JSON");
  }

  // Against the first build's baseline: the laps whose record changed come with their rows, the
  // others with their telemetry alone; a lap without telemetry and an unchanged record is left out.
  const json::value second = session(52, [](json::object& lap, int n) {
    if (n % 5 == 0) lap["is_reference"] = true;
    if (n % 4 == 0) lap.erase("full_telemetry");
  });
  auto again = archive_build_write_request(second, one->baseline, true, 4);
  auto again_alone = archive_build_write_request(second, one->baseline, true, 1);
  ASSERT_TRUE(again && again_alone);
  same(*again, *again_alone, "against the baseline");
  const auto& laps = again->sessions[0].laps;
  // Makes sure the mixed case really occurs, so the comparison above cannot pass without having
  // covered it.
  EXPECT_TRUE(std::any_of(laps.begin(), laps.end(),
                          [](const LapWrite& l) { return !l.lap_row && l.full_payload; }));
  EXPECT_FALSE(std::any_of(laps.begin(), laps.end(), [](const LapWrite& l) {
    return l.lap_number == 8; // unchanged, its telemetry let go
  }));

  struct Fault {
    const char* what;
    std::function<void(json::object&, int)> change;
    std::string error;
  };
  // Laps run from 48 down to 1, so a fault at lap 40 comes before one at lap 12. In the second
  // case lap 12 repeats number 30, but 4.5 at lap 40 is met first; in the third, lap 40 repeats 47
  // before the null lap time at lap 12. The first case puts its only fault at lap 3, the 46th of
  // 48 entries.
  const Fault faults[] = {
      {"a lap time that is text late in the row",
       [](json::object& lap, int n) {
         if (n == 3) lap["lap_time_s"] = "83";
       },
       texts::kInvalidLapTime},
      {"a lap number that is not one before a duplicate",
       [](json::object& lap, int n) {
         if (n == 40) lap["lap_number"] = 4.5;
         if (n == 12) lap["lap_number"] = 30;
       },
       texts::kInvalidLapNumber},
      {"a duplicate before a bad lap time",
       [](json::object& lap, int n) {
         if (n == 40) lap["lap_number"] = 47;
         if (n == 12) lap["lap_time_s"] = nullptr;
       },
       texts::kDuplicateLap},
  };
  for (const Fault& f : faults) {
    const json::value faulty = session(48, f.change);
    // With four threads a later lap's fault may be found first, so the builder has to choose by
    // position in the row and not by time of discovery.
    auto side_by_side = archive_build_write_request(faulty, {}, true, 4);
    auto alone = archive_build_write_request(faulty, {}, true, 1);
    ASSERT_FALSE(side_by_side) << f.what;
    ASSERT_FALSE(alone) << f.what;
    EXPECT_EQ(side_by_side.error(), f.error) << f.what;
    EXPECT_EQ(alone.error(), f.error) << f.what;
  }
}
