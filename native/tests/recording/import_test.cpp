/*
 * Feeds small JSON documents to import_normalize_run and import_parse_run and compares the answer
 * with an expected text. The string helpers build a run that is valid except for the members a
 * case adds, so a refusal points at those members. Most normaliser tests pass a table of such
 * cases to run_cases, which turns document into text through normalize. The import_parse_run tests
 * mostly replace the container reader with a recording one, which shows the bytes and limit it was
 * handed, or that it was not called. The last test goes through the dispatcher instead.
 */
#include "core/base64.hpp"
#include "core/dispatch.hpp"
#include "recording/import.hpp"

#include "../sessions/sessions_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quill;
using quill::test::J;

namespace {

// The smallest lap the cases need: a number and a time. Several expected texts embed it as it
// stands, so its member order and compact spacing must match what json::write_compact produces.
const char* kLap = R"({"lap_number":1,"lap_time_s":90.5})";

// The normalised document as compact text, or "error: " and the text.
std::string normalize(json::value doc) {
  // Success and failure share one string, so a case needs a single expected text. A normalised run
  // starts with a brace, so it can't be mistaken for the "error: " prefix.
  auto r = recording::import_normalize_run(std::move(doc));
  return r ? json::write_compact(*r) : "error: " + r.error();
}
std::string normalize(std::string_view doc) { return normalize(J(doc)); }

// A run with one lap and the given top-level members (a JSON fragment without braces).
std::string run_with(std::string_view members) {
  // The comma is added when there are members to separate, so run_with("") gives a run with just
  // its laps. The laps come last, which is why the expected texts list the added members first.
  return std::string("{") + std::string(members) + (members.empty() ? "" : ",") + R"("laps":[)" +
         kLap + "]}";
}
// A run whose laps are the given lap objects.
std::string run_of_laps(std::string_view laps) {
  // The text goes between the brackets unchanged, so a caller can pass several laps with commas,
  // or something that is no lap at all, such as 5.
  return std::string(R"({"laps":[)") + std::string(laps) + "]}";
}
// A run with one lap holding the given members besides its number and time.
std::string lap_with(std::string_view members) {
  // The comma after the time is fixed, so `members` must not be empty here, unlike in run_with and
  // pit_with.
  return run_of_laps(std::string(R"({"lap_number":1,"lap_time_s":90.5,)") + std::string(members) +
                     "}");
}
// A run with one pit stop holding the given members (a valid stop when `members` is empty).
std::string pit_with(std::string_view members,
                     std::string_view base = R"("status":"completed",)"
                                             R"("stopped_at":"2026-03-01T10:00:00Z",)"
                                             R"("detected_at":"2026-03-01T10:00:01Z",)"
                                             R"("lap_number":5)") {
  // `members` can add to the base but not take away from it. A case that needs a required member
  // missing or altered passes its own `base`, as "no detected_at" does.
  std::string stop =
      "{" + std::string(base) + (members.empty() ? "" : ",") + std::string(members) + "}";
  // The stop is on lap 5 while the run holds just lap 1, and "valid stop" still expects success: a
  // stop's lap need not be among the run's laps.
  return std::string(R"({"pit_stops":[)") + stop + R"(],"laps":[)" + kLap + "]}";
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += unit;
  return out;
}
// The count is in units, not bytes. The units are placed in the JSON unescaped, so they must not
// hold a quote, a backslash or a control character.
std::string quoted(std::string_view unit, std::size_t n) { return "\"" + repeat(unit, n) + "\""; }

// A valid full-telemetry table of `rows` rows.
std::string table(std::size_t rows) {
  std::string out = R"({"version":1,"columns":["time_s","speed"],"rows":[)";
  // Row i starts with i.5, so three rows have the times 0.5, 1.5 and 2.5, which rise from row to
  // row.
  for (std::size_t i = 0; i < rows; ++i)
    out += (i ? "," : "") + std::string("[") + std::to_string(i) + ".5,1]";
  return out + R"(],"nominal_hz":60})";
}

// `n` trace points, each with the given extra members.
std::string points(std::size_t n, std::string_view extra = "") {
  // `extra` must bring its own leading comma, as in `,"g":null`, because it is placed straight
  // after the brake member. The points carry no time_s unless `extra` adds one, and then they
  // would share the same time.
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"({"x":1,"z":-2.5,"speed":100,"throttle":50,"brake":0)") +
           std::string(extra) + "}";
  return out + "]";
}

// One row of a table for run_cases. The first character of `expected` helps choose the comparison,
// so it must not be empty.
struct Case {
  std::string name;
  std::string doc;
  std::string expected; // "ok", an error text, or the whole normalised text
};

// The checks are EXPECT rather than ASSERT, so one failing case doesn't hide the ones after it.
// The name is printed with a failure because the line number is the same for the whole table.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = normalize(c.doc);
    // Searching backwards from position 0 can match just at the start, so this asks whether the
    // text begins with "error: ". "ok" therefore accepts whatever normalised text comes back, and
    // a case that cares about the content must spell it out in full.
    if (c.expected == "ok")
      EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << c.name << ": " << got;
    else if (c.expected.front() == '{')
      EXPECT_EQ(got, c.expected) << c.name;
    else
      EXPECT_EQ(got, "error: " + c.expected) << c.name;
  }
}

} // namespace

// Covers the accepted shapes of a document. An object under "run" replaces the whole document, so
// its sibling "other" is gone, while a text under "run" is kept as an ordinary member. A lone lap
// becomes a run with one lap: the members of its source_session move to the top, except that the
// session's own laps [9] give way to the lap, which keeps its source_session intact. The empty
// values 0, false and [] count as no session, but "s" and [1] are refused.
TEST(ImportNormalizeRun, WrappersAndLaps) {
  const std::string lap = kLap;
  run_cases({
      {"run wrapper", R"({"run":)" + run_with(R"("track_name":"T")") + R"(,"other":1})",
       R"({"track_name":"T","laps":[)" + lap + "]}"},
      {"run as text stays", R"({"run":"x","laps":[)" + lap + "]}",
       R"({"run":"x","laps":[)" + lap + "]}"},
      {"single lap with session",
       R"({"lap_number":1,"lap_time_s":90.5,"source_session":{"track_name":"T","laps":[9]}})",
       R"({"track_name":"T","laps":[{"lap_number":1,"lap_time_s":90.5,)"
       R"("source_session":{"track_name":"T","laps":[9]}}]})"},
      {"single lap, empty session", R"({"lap_number":1,"lap_time_s":90.5,"source_session":{}})",
       R"({"laps":[{"lap_number":1,"lap_time_s":90.5,"source_session":{}}]})"},
      {"single lap, no session", lap, R"({"laps":[)" + lap + "]}"},
      {"single lap, session 0", R"({"lap_number":1,"lap_time_s":90.5,"source_session":0})", "ok"},
      {"single lap, session false", R"({"lap_number":1,"lap_time_s":90.5,"source_session":false})",
       "ok"},
      {"single lap, session []", R"({"lap_number":1,"lap_time_s":90.5,"source_session":[]})", "ok"},
      {"single lap, session text", R"({"lap_number":1,"lap_time_s":90.5,"source_session":"s"})",
       "invalid_import"},
      {"single lap, session [1]", R"({"lap_number":1,"lap_time_s":90.5,"source_session":[1]})",
       "invalid_import"},
      {"no laps", R"({"track_name":"T"})", "invalid_import"},
      {"empty laps", R"({"laps":[]})", "invalid_import"},
      {"laps not array", R"({"laps":{}})", "invalid_import"},
      {"not an object", "[1]", "invalid_import"},
      {"text", R"("run")", "invalid_import"},
  });

  // Laps are numbered from 1 upwards without repeats, so at 1001 laps the count is what gets
  // refused. A repeated number would give duplicate_import_laps instead.
  auto numbered = [](std::size_t n) {
    std::string laps;
    for (std::size_t i = 1; i <= n; ++i)
      laps += (i > 1 ? "," : "") + std::string(R"({"lap_number":)") + std::to_string(i) +
              R"(,"lap_time_s":60})";
    return run_of_laps(laps);
  };
  EXPECT_EQ(normalize(numbered(1000)).rfind("error", 0), std::string::npos);
  EXPECT_EQ(normalize(numbered(1001)), "error: invalid_import");
}

// Lengths are counted in characters: 512 two-byte letters pass as a track name although they take
// 1024 bytes, while 513 plain letters fail. Integers must be written as integers, so car_id 5.0 is
// refused. The car category is the value seen rewritten here: blanks around it are dropped, wide
// Unicode ones included, and letters are raised, so " gr3 " becomes "GR3". The dotless i is
// refused although its Unicode capital is a plain I.
TEST(ImportNormalizeRun, RunMembers) {
  run_cases({
      {"track 512", run_with(R"("track_name":)" + quoted("\xc3\xa9", 512)), "ok"},
      {"track 513", run_with(R"("track_name":)" + quoted("a", 513)), "invalid_import"},
      {"track number", run_with(R"("track_name":5)"), "invalid_import"},
      {"track null", run_with(R"("track_name":null)"), "ok"},
      {"driver 513", run_with(R"("driver_name":)" + quoted("d", 513)), "invalid_import"},
      {"author 150", run_with(R"("catalog_author":)" + quoted("\xe2\x82\xac", 150)), "ok"},
      {"author 151", run_with(R"("catalog_author":)" + quoted("a", 151)), "invalid_import"},
      {"author tab", run_with(R"("catalog_author":"a\tb")"), "invalid_import"},
      {"author DEL", run_with(R"("catalog_author":"a\u007fb")"), "invalid_import"},
      {"author U+0085", run_with(R"("catalog_author":"a\u0085b")"), "invalid_import"},
      {"author U+00A0", run_with(R"("catalog_author":"a\u00a0b")"), "ok"},
      {"source live", run_with(R"("recording_source":"live")"), "ok"},
      {"source replay", run_with(R"("recording_source":"replay")"), "ok"},
      {"source Live", run_with(R"("recording_source":"Live")"), "invalid_import"},
      {"started empty", run_with(R"("started_at":"")"), "ok"},
      {"started no stamp", run_with(R"("started_at":"yesterday")"), "invalid_import"},
      {"started rfc3339", run_with(R"("started_at":"2026-03-01T18:05:09.25+01:00")"), "ok"},
      {"updated no offset", run_with(R"("updated_at":"2026-03-01T18:05:09")"), "ok"},
      {"ended fraction", run_with(R"("ended_at":"2026-03-01T18:05:09.123456")"), "ok"},
      {"ended date", run_with(R"("ended_at":"2026-03-01")"), "ok"},
      {"ended number", run_with(R"("ended_at":5)"), "invalid_import"},
      {"car 0", run_with(R"("car_id":0)"), "ok"},
      {"car max", run_with(R"("car_id":2147483647)"), "ok"},
      {"car -1", run_with(R"("car_id":-1)"), "invalid_import"},
      {"car max+1", run_with(R"("car_id":2147483648)"), "invalid_import"},
      {"car 5.0", run_with(R"("car_id":5.0)"), "invalid_import"},
      {"car text", run_with(R"("car_id":"5")"), "invalid_import"},
      {"category trimmed", run_with(R"("car_category":" gr3 ")"),
       std::string(R"({"car_category":"GR3","laps":[)") + kLap + "]}"},
      {"category wide blanks", run_with(R"("car_category":"\u3000\tgrb\u2003")"),
       std::string(R"({"car_category":"GRB","laps":[)") + kLap + "]}"},
      {"category letter", run_with(R"("car_category":"GRN")"), "ok"},
      {"category four", run_with(R"("car_category":"GR3X")"), "invalid_import"},
      {"category other", run_with(R"("car_category":"XR3")"), "invalid_import"},
      {"category number", run_with(R"("car_category":3)"), "invalid_import"},
      {"category dotless i", run_with(R"("car_category":"gr\u0131")"), "invalid_import"},
      {"category symbol", run_with(R"("car_category":"GR-")"), "invalid_import"},
      {"category null", run_with(R"("car_category":null)"), "ok"},
      {"unknown kept", run_with(R"("whatever":[1,{"a":2}])"),
       std::string(R"({"whatever":[1,{"a":2}],"laps":[)") + kLap + "]}"},
  });
}

// These limits hold for unknown members too, at whatever depth. The four-byte character in "string
// 4096" shows that neither bytes nor UTF-16 units are counted, since those would give 16384 and
// 8192. The wrapper case has a valid run inside, yet the long text beside it still refuses the
// document, so the limits must be applied before unwrapping drops that text.
TEST(ImportNormalizeRun, SizeLimitsWhereverTheySit) {
  // The innermost 1 is a level as well, hence the loop's `i + 2`. For 13 levels it adds 11 arrays:
  // the document is level 0, the arrays are 1 to 11 and the number is 12.
  auto nested = [](std::size_t levels) { // the document is level 0, then `levels - 1` more
    std::string inner = "1";
    for (std::size_t i = 0; i + 2 < levels; ++i)
      inner = "[" + inner + "]";
    return run_with(R"("deep":)" + inner);
  };
  // Holds 255 members, and each ends in a comma. With the laps that run_with adds, the run has
  // 256, the largest count accepted. The case for it cuts off the last comma because run_with
  // supplies one; the next case uses that comma to add m255 and reach 257.
  std::string members;
  for (int i = 0; i < 255; ++i)
    members += "\"m" + std::to_string(i) + "\":0,";
  run_cases({
      {"13 levels", nested(13), "ok"},
      {"14 levels", nested(14), "invalid_import"},
      {"256 levels", nested(256), "invalid_import"},
      {"string 4096", run_with(R"("x":[)" + quoted("\xf0\x9f\x8f\x81", 4096) + "]"), "ok"},
      {"string 4097", run_with(R"("x":{"y":)" + quoted("a", 4097) + "}"), "invalid_import"},
      {"string in a lap", lap_with(R"("note":)" + quoted("a", 4097)), "invalid_import"},
      {"array 216000", run_with(R"("x":[)" + repeat("0,", 215999) + "0]"), "ok"},
      {"array 216001", run_with(R"("x":[)" + repeat("0,", 216000) + "0]"), "invalid_import"},
      {"256 members", run_with(members.substr(0, members.size() - 1)), "ok"},
      {"257 members", run_with(members + R"("m255":0)"), "invalid_import"},
      {"257 members inside", run_with(R"("x":{)" + members + R"("a":1,"b":2,"c":3})"),
       "invalid_import"},
      {"limits before the wrapper",
       R"({"run":)" + run_with("") + R"(,"x":)" + quoted("a", 5000) + "}", "invalid_import"},
  });
  // A key is neither counted nor measured.
  EXPECT_EQ(normalize(run_with("\"" + repeat("k", 5000) + "\":1")).rfind("error", 0),
            std::string::npos);
}

TEST(ImportNormalizeRun, LapRules) {
  run_cases({
      {"duplicate laps",
       run_of_laps(R"({"lap_number":3,"lap_time_s":9},{"lap_number":3,"lap_time_s":9.5})"),
       "duplicate_import_laps"},
      {"3 and 3.0",
       run_of_laps(R"({"lap_number":3,"lap_time_s":9},{"lap_number":3.0,"lap_time_s":9})"),
       "invalid_import"},
      {"duplicate before its time",
       run_of_laps(std::string(kLap) + R"(,{"lap_number":1,"lap_time_s":-5})"),
       "duplicate_import_laps"},
      {"lap number 0", run_of_laps(R"({"lap_number":0,"lap_time_s":9})"), "invalid_import"},
      {"lap number max", run_of_laps(R"({"lap_number":2147483647,"lap_time_s":9})"), "ok"},
      {"lap number max+1", run_of_laps(R"({"lap_number":2147483648,"lap_time_s":9})"),
       "invalid_import"},
      {"lap not object", run_of_laps("5"), "invalid_import"},
      {"time 0", run_of_laps(R"({"lap_number":1,"lap_time_s":0})"), "invalid_import"},
      {"time 0.001", run_of_laps(R"({"lap_number":1,"lap_time_s":0.001})"), "ok"},
      {"time smallest normal",
       run_of_laps(R"({"lap_number":1,"lap_time_s":2.2250738585072014e-308})"), "ok"},
      {"time subnormal", run_of_laps(R"({"lap_number":1,"lap_time_s":4e-320})"), "invalid_import"},
      {"time 604800", run_of_laps(R"({"lap_number":1,"lap_time_s":604800})"), "ok"},
      {"time 604800.5", run_of_laps(R"({"lap_number":1,"lap_time_s":604800.5})"), "invalid_import"},
      {"time text", run_of_laps(R"({"lap_number":1,"lap_time_s":"90"})"), "invalid_import"},
      {"time missing", run_of_laps(R"({"lap_number":1})"), "invalid_import"},
      {"partial null", lap_with(R"("is_partial":null)"), "invalid_import"},
      {"partial 1", lap_with(R"("has_pit_stop":1)"), "invalid_import"},
      {"refuel null", lap_with(R"("has_refuel":null)"), "ok"},
      {"metric 1e9", lap_with(R"("vmax_kph":1e9,"fuel_used_l":-1000000000)"), "ok"},
      {"metric above", lap_with(R"("wheel_spin_s":1000000000.5)"), "invalid_import"},
      {"metric text", lap_with(R"("avg_brake":"1")"), "invalid_import"},
      {"metric null", lap_with(R"("delta_to_best_s":null)"), "ok"},
      {"count float", lap_with(R"("gear_shifts":5.0)"), "invalid_import"},
      {"count negative", lap_with(R"("missing_packets":-1)"), "invalid_import"},
      {"count max", lap_with(R"("sample_count":2147483647)"), "ok"},
      {"sectors four", lap_with(R"("sectors":[1,2,3,4])"), "invalid_import"},
      {"sectors with null", lap_with(R"("sectors":[30.5,null,30])"), "ok"},
      {"sectors negative", lap_with(R"("sectors":[30,-0.1])"), "invalid_import"},
      {"sectors null", lap_with(R"("sectors":null)"), "invalid_import"},
      {"channels", lap_with(R"("channels":["a","b"])"), "ok"},
      {"channels number", lap_with(R"("channels":["a",1])"), "invalid_import"},
      {"sources", lap_with(R"("metric_sources":{"a":"x"})"), "ok"},
      {"sources number", lap_with(R"("metric_sources":{"a":1})"), "invalid_import"},
      {"bad table", lap_with(R"("full_telemetry":{"version":1,"columns":["x"],"rows":[[1]]})"),
       "invalid_import"},
      {"null table", lap_with(R"("full_telemetry":null)"), "ok"},
      {"refused count replaced", lap_with(R"("full_sample_count":-5,"full_telemetry":)" + table(2)),
       "ok"},
      {"count from table", lap_with(R"("full_sample_count":7,"full_telemetry":)" + table(3)),
       std::string(R"({"laps":[{"lap_number":1,"lap_time_s":90.5,"full_sample_count":3,)"
                   R"("full_telemetry":)") +
           table(3) + "}]}"},
  });
  // No full_sample_count is given here, so the count must be added to the lap and not merely
  // corrected.
  const std::string normalised = normalize(lap_with(R"("full_telemetry":)" + table(1500)));
  EXPECT_NE(normalised.find(R"("full_sample_count":1500)"), std::string::npos);
}

// Times may repeat but not fall: 0, 0, 1.5 passes and 2, 1 does not. A time on the second point
// alone is refused, while points without times pass. Unknown members may be true or null, but a
// text or a number as large as 10000000.5 is refused.
TEST(ImportNormalizeRun, TracePoints) {
  run_cases({
      {"6000 points", lap_with(R"("trace_points":)" + points(6000)), "ok"},
      {"6001 points", lap_with(R"("trace_points":)" + points(6001)), "invalid_import"},
      {"null points", lap_with(R"("trace_points":null)"), "invalid_import"},
      {"speed 1000.5",
       lap_with(R"("trace_points":[{"x":1,"z":1,"speed":1000.5,"throttle":0,"brake":0}])"),
       "invalid_import"},
      {"throttle -1",
       lap_with(R"("trace_points":[{"x":1,"z":1,"speed":0,"throttle":-1,"brake":0}])"),
       "invalid_import"},
      {"missing brake", lap_with(R"("trace_points":[{"x":1,"z":1,"speed":0,"throttle":0}])"),
       "invalid_import"},
      {"string member", lap_with(R"("trace_points":)" + points(1, R"(,"label":"a")")),
       "invalid_import"},
      {"huge member", lap_with(R"("trace_points":)" + points(1, R"(,"g":10000000.5)")),
       "invalid_import"},
      {"trace break", lap_with(R"("trace_points":)" + points(2, R"(,"trace_break":true,"g":null)")),
       "ok"},
      {"only second timed",
       lap_with(R"("trace_points":[{"x":1,"z":1,"speed":0,"throttle":0,"brake":0},)"
                R"({"x":1,"z":1,"speed":0,"throttle":0,"brake":0,"time_s":1}])"),
       "invalid_import"},
      {"times 0 0 1.5",
       lap_with(R"("trace_points":[{"x":1,"z":1,"speed":0,"throttle":0,"brake":0,"time_s":0},)"
                R"({"x":1,"z":1,"speed":0,"throttle":0,"brake":0,"time_s":0},)"
                R"({"x":1,"z":1,"speed":0,"throttle":0,"brake":0,"time_s":1.5}])"),
       "ok"},
      {"times 2 1",
       lap_with(R"("trace_points":[{"x":1,"z":1,"speed":0,"throttle":0,"brake":0,"time_s":2},)"
                R"({"x":1,"z":1,"speed":0,"throttle":0,"brake":0,"time_s":1}])"),
       "invalid_import"},
      {"negative first time",
       lap_with(R"("trace_points":[{"x":1,"z":1,"speed":0,"throttle":0,"brake":0,"time_s":-0.5}])"),
       "invalid_import"},
      {"timed but a point is no object", lap_with(R"("trace_points":[5])"), "invalid_import"},
  });
}

// The lap numbers of a stop must keep the order entry, lap, end, and equal numbers are fine. With
// the default lap 5, entry 5 and end 5 pass, while entry 6 or end 4 is refused.
TEST(ImportNormalizeRun, PitStopRules) {
  run_cases({
      {"valid stop", pit_with(""), "ok"},
      {"null pit stops", run_with(R"("pit_stops":null)"), "ok"},
      {"pit stops object", run_with(R"("pit_stops":{})"), "invalid_import"},
      {"no detected_at",
       pit_with("", R"("status":"completed","stopped_at":"2026-03-01","lap_number":5)"),
       "invalid_import"},
      {"status case",
       pit_with("", R"("status":"Completed","stopped_at":"2026-03-01",)"
                    R"("detected_at":"2026-03-01","lap_number":5)"),
       "invalid_import"},
      {"end before lap", pit_with(R"("end_lap_number":4)"), "invalid_import"},
      {"entry equals lap", pit_with(R"("entry_lap_number":5,"end_lap_number":5)"), "ok"},
      {"entry after lap", pit_with(R"("entry_lap_number":6)"), "invalid_import"},
      {"entry null", pit_with(R"("entry_lap_number":null)"), "ok"},
      {"entry 0", pit_with(R"("entry_lap_number":0)"), "invalid_import"},
      {"lap 5.0",
       pit_with("", R"("status":"exiting","stopped_at":"2026-03-01",)"
                    R"("detected_at":"2026-03-01","lap_number":5.0)"),
       "invalid_import"},
      {"duration max", pit_with(R"("total_duration_s":604800,"fuel_added_l":0)"), "ok"},
      {"duration negative", pit_with(R"("exit_duration_s":-1)"), "invalid_import"},
      {"tyres null", pit_with(R"("tyre_change_inferred":null)"), "invalid_import"},
      {"estimated true", pit_with(R"("boundaries_estimated":true)"), "ok"},
  });
  // Used twice below, so the two stops are identical and the repeat is refused. Unlike repeated
  // laps, this gives the general invalid_import.
  const std::string stop = R"({"status":"servicing","stopped_at":"2026-03-01T10:00:00Z",)"
                           R"("detected_at":"2026-03-01T10:00:00Z","lap_number":2})";
  EXPECT_EQ(normalize(R"({"pit_stops":[)" + stop + "," + stop + R"(],"laps":[)" + kLap + "]}"),
            "error: invalid_import");
  // Pit stops are checked first: a refused stop wins over repeated lap numbers.
  EXPECT_EQ(normalize(R"({"pit_stops":[5],"laps":[)" + std::string(kLap) + "," + kLap + "]}"),
            "error: invalid_import");
  // Stops are one second apart so that no two are equal and the refusal comes from their number.
  // For i = 75 the time is 10:01:15, and the last, i = 1000, is 10:16:40, so the minutes stay
  // valid.
  std::string many = R"({"pit_stops":[)";
  for (int i = 0; i < 1001; ++i)
    many += (i ? "," : "") + std::string(R"({"status":"completed","stopped_at":"2026-03-01T10:)") +
            (i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" + (i % 60 < 10 ? "0" : "") +
            std::to_string(i % 60) + R"(Z","detected_at":"2026-03-01","lap_number":1})";
  EXPECT_EQ(normalize(many + "]" + R"(,"laps":[)" + kLap + "]}"), "error: invalid_import");
}

namespace {

struct ReaderCall {
  std::vector<std::uint8_t> bytes;
  std::uint64_t limit = 0;
  int calls = 0;
};

// The returned reader holds a reference to `call`, so `call` must outlive it. The tests declare a
// fresh one for each case, which also resets the count.
recording::RecordBytesReader recorder(ReaderCall& call) {
  return [&call](std::span<const std::uint8_t> bytes, std::uint64_t limit) -> json::Result {
    // The span only views memory that belongs to the caller, so the bytes are copied for the
    // checks made after the parse has returned.
    call.bytes.assign(bytes.begin(), bytes.end());
    call.limit = limit;
    ++call.calls;
    if (limit < bytes.size()) return std::unexpected(std::string("import_too_large"));
    // The run is fixed and doesn't depend on the bytes, so finding it in the answer shows that the
    // reader's result was passed through.
    return recording::import_normalize_run(J(R"({"laps":[{"lap_number":1,"lap_time_s":5}]})"));
  };
}

} // namespace

TEST(ImportParseRun, RequestChecksBeforeTheReader) {
  const std::string content = core::base64_encode(std::string_view("QSbytes"));
  struct Case {
    std::string request;
    std::string expected; // "read" when the reader is reached
  };
  // Content must be strict base64: missing padding or a blank inside it is refused. For the
  // filename, the last extension of the last path part decides, in any letter case. A closing
  // slash is ignored, so "runs/x.quillstep/" is read, but "x.quillstep/y" is not. A name that is
  // nothing but ".quillstep" has no extension, and a blank after the extension spoils it.
  const Case cases[] = {
      {R"({"op":"parse_run_import","filename":"a.quillstep"})", "Missing import bytes"},
      {R"({"content":5,"filename":"a.quillstep"})", "Missing import bytes"},
      {R"({"content":"UVNieXRlcw","filename":"a.quillstep"})", "invalid_import"},
      {R"({"content":"UVNi eXRlcw==","filename":"a.quillstep"})", "invalid_import"},
      {R"({"content":")" + content + R"(","filename":"Run.QUILLSTEP"})", "read"},
      {R"({"content":")" + content + R"(","filename":"C:\\runs\\x.QuillStep"})", "read"},
      {R"({"content":")" + content + R"(","filename":"runs/x.quillstep/"})", "read"},
      {R"({"content":")" + content + R"(","filename":"a.tar.quillstep"})", "read"},
      {R"({"content":")" + content + R"(","filename":"a.zip"})", "unsupported_import_format"},
      {R"({"content":")" + content + R"(","filename":".quillstep"})", "unsupported_import_format"},
      {R"({"content":")" + content + R"(","filename":"dir/.quillstep"})",
       "unsupported_import_format"},
      {R"({"content":")" + content + R"(","filename":"x.quillstep/y"})",
       "unsupported_import_format"},
      {R"({"content":")" + content + R"(","filename":"quillstep"})", "unsupported_import_format"},
      {R"({"content":")" + content + R"(","filename":"x.quillstep "})",
       "unsupported_import_format"},
      {R"({"content":")" + content + R"(","filename":7})", "unsupported_import_format"},
      {R"({"content":")" + content + R"("})", "unsupported_import_format"},
  };
  for (const Case& c : cases) {
    ReaderCall call;
    auto r = recording::import_parse_run(J(c.request), recorder(call));
    if (c.expected == "read") {
      // ASSERT is needed here, and in the other branch, because the lines after it use the
      // result's value or its error, which exists in just one of the two outcomes.
      ASSERT_TRUE(r) << c.request << ": " << r.error();
      EXPECT_EQ(std::string(call.bytes.begin(), call.bytes.end()), "QSbytes");
      EXPECT_EQ(json::write_compact(*r), R"({"laps":[{"lap_number":1,"lap_time_s":5}]})");
    } else {
      ASSERT_FALSE(r) << c.request;
      EXPECT_EQ(r.error(), c.expected) << c.request;
      EXPECT_EQ(call.calls, 0);
    }
  }
}

TEST(ImportParseRun, SizeLimitAndReaderErrors) {
  const std::string content = core::base64_encode(std::string_view("QSbytes"));
  // Pairs a JSON fragment, with its leading comma, with the limit the reader should receive. A
  // max_bytes that is absent, negative, fractional, a text or written as 1000.0 falls back to 16
  // MiB. An integer above 512 MiB is lowered to that, even the largest 64-bit one. Zero is a real
  // limit and not a request for the default.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 16'777'216},
      {R"(,"max_bytes":-1)", 16'777'216},
      {R"(,"max_bytes":1.5)", 16'777'216},
      {R"(,"max_bytes":"100")", 16'777'216},
      {R"(,"max_bytes":1000.0)", 16'777'216},
      {R"(,"max_bytes":1000000000)", 536'870'912},
      {R"(,"max_bytes":18446744073709551615)", 536'870'912},
      {R"(,"max_bytes":1000)", 1000},
      {R"(,"max_bytes":0)", 0},
  };
  for (const auto& [member, limit] : cases) {
    ReaderCall call;
    auto r = recording::import_parse_run(
        J(R"({"content":")" + content + R"(","filename":"a.quillstep")" + member + "}"),
        recorder(call));
    EXPECT_EQ(call.limit, limit) << member;
    // The content is 7 bytes long, so of these limits just 0 is too small for it. The reader's own
    // error must come back unchanged.
    if (limit < 7) {
      EXPECT_EQ(r.error(), "import_too_large");
    }
  }
}

TEST(ImportParseRun, ReachesTheContainerReaderThroughTheDispatcher) {
  auto r = core::core_dispatch_op(
      J(R"({"op":"parse_run_import","content":"","filename":"a.quillstep"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid_record");
}
