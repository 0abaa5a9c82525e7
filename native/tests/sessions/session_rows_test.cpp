/*
 * Feeds samples into the operation that creates or updates a stored session row, and checks the
 * row that comes back. Most tests work as a chain: the row of one reply is the input of the next
 * upsert, with the timestamp one second later, so the order of the calls in a test is part of its
 * meaning. The last test sends a request through the separate command line tool to show that it
 * gives an answer as well.
 */
#include "core/dispatch.hpp"
#include "sessions/session_rows.hpp"

#include "sessions_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quill;
using quill::test::J;

namespace {

// `second` fills the seconds field with two digits, so use 0 to 59; the steps of a test can then
// be told apart by their timestamps.
std::string stamp(int second) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-12-15T10:00:%02d.000000Z", second);
  return buf;
}

// A sample of car 24 (in the built-in car list) on `lap`, with more extras when given.
std::string sample(int lap, int second, const char* extras = "") {
  // The session id has blanks around it on purpose: the rows are expected to hold "rx-1" without
  // them. `extras` follows car_id, so a car_id given there replaces the 24.
  return std::string(R"({"session_id":"  rx-1 ","lap_number":)") + std::to_string(lap) +
         R"(,"timestamp":")" + stamp(second) + R"(","extras":{"car_id":24)" + extras + "}}";
}

std::string runtime(const char* race_state, const char* track = nullptr) {
  std::string s = std::string(R"({"race_state":")") + race_state + "\"";
  // Without a track the member is absent altogether, not null. The name is pasted in without
  // escaping, so it must not contain quotes.
  if (track) s += std::string(R"(,"inferred_track_name":")") + track + "\"";
  return s + "}";
}

// Runs "session_upsert" and answers the reply (or the error text as a JSON text).
json::value upsert(const json::value& row, const std::string& sample_text,
                   const std::string& state_text, const char* lap_count = "0") {
  // The row is copied into the request. Callers pass a row that lives inside the reply they are
  // about to overwrite with the result, and that is sound because the assignment happens only
  // after this call has returned.
  json::object request;
  request["op"] = "session_upsert";
  request["row"] = row;
  request["sample"] = J(sample_text);
  request["state"] = J(state_text);
  // The count is given as JSON text, so a test can also send a fraction, a text or null.
  request["lap_count"] = J(lap_count);
  auto reply = sessions::sessions_dispatch(request);
  return reply ? *reply : json::value(json::string(reply.error()));
}

// Answers a reference into `reply`, which must therefore outlive it and must have a "row" member.
const json::value& row_of(const json::value& reply) { return *json::get(reply, "row"); }
// Deleted for temporaries: row_of(upsert(...)) would leave a reference into a destroyed reply, and
// this way it does not compile.
const json::value& row_of(const json::value&&) = delete;

// Keeps a member that is not there ("absent") apart from one that is stored as null, a difference
// several tests rely on.
std::string member(const json::value& reply, const char* key) {
  const json::value* v = json::get(row_of(reply), key);
  return v ? json::write_compact(*v) : "absent";
}

} // namespace

TEST(SessionRows, NewRunningSessionHasEveryMember) {
  const json::value reply = upsert(nullptr, sample(1, 0), runtime("running", "Tsukuba Circuit"));
  // Compares the complete text, so a member that is added, lost or moved fails here.
  // laps_completed is the lap_count of the request, 0, while laps_count already includes the lap
  // being driven.
  EXPECT_EQ(json::write_compact(reply),
            R"({"row":{"session_id":"rx-1","display_name":"Tsukuba Circuit",)"
            R"("track_name":"Tsukuba Circuit","car_id":24,"car_name":"180SX Type X '96",)"
            R"("car_category":null,"started_at":"2026-12-15T10:00:00.000000Z",)"
            R"("updated_at":"2026-12-15T10:00:00.000000Z","laps_count":1,"laps_driven":1,)"
            R"("laps_completed":0,"is_favorite":false,"first_lap_number":1,"max_lap_number":1,)"
            R"("laps":[],"pit_stops":[],"status":"running"},"warnings":[]})");
}

TEST(SessionRows, DisplayNameFollowsTrackUnlessTheUserNamedIt) {
  json::value reply = upsert(nullptr, sample(1, 0), runtime("running"));
  EXPECT_EQ(member(reply, "display_name"), "null");
  EXPECT_EQ(member(reply, "track_name"), "null");
  // The first upsert leaves the name null; the second finds a row without a name and fills in the
  // session id.
  reply = upsert(row_of(reply), sample(1, 1), runtime("running"));
  EXPECT_EQ(member(reply, "display_name"), R"("rx-1")");
  // A name equal to the session id was not chosen by the user, so a track found later may replace
  // it.
  reply = upsert(row_of(reply), sample(1, 2), runtime("running", "Tsukuba Circuit"));
  EXPECT_EQ(member(reply, "display_name"), R"("Tsukuba Circuit")");
  EXPECT_EQ(member(reply, "track_name"), R"("Tsukuba Circuit")");

  // Works on a copy, and the changed name stands for a user's own. From then on the track name may
  // change without touching it.
  json::value renamed = row_of(reply);
  renamed.as_object()["display_name"] = "Evening race";
  reply = upsert(renamed, sample(1, 3), runtime("running", "BB Raceway"));
  EXPECT_EQ(member(reply, "display_name"), R"("Evening race")");
  EXPECT_EQ(member(reply, "track_name"), R"("BB Raceway")");
  // Members the upsert changes keep their place in the row.
  const auto& row = row_of(reply).as_object();
  // Position 0 is the session id. Were the two members removed and added again, they would move to
  // the end of the row.
  EXPECT_EQ(row.begin()[1].key(), "display_name");
  EXPECT_EQ(row.begin()[2].key(), "track_name");
}

TEST(SessionRows, LapNumbersAreCappedAndCounted) {
  // Lap 7 of a five-lap race counts as lap 5.
  json::value reply = upsert(nullptr, sample(7, 0, R"(,"total_laps":5)"), runtime("running"));
  EXPECT_EQ(member(reply, "laps_count"), "5");
  EXPECT_EQ(member(reply, "max_lap_number"), "5");
  EXPECT_EQ(member(reply, "status"), R"("running")");

  // Lap 6 of 5 is capped like lap 7 before it, and the finished state sets the end time to that of
  // this sample.
  reply = upsert(row_of(reply), sample(6, 1, R"(,"total_laps":5)"), runtime("finished"));
  EXPECT_EQ(member(reply, "status"), R"("finished")");
  EXPECT_EQ(member(reply, "ended_at"), '"' + stamp(1) + '"');
  // Once finished, samples without a race length no longer grow the counters.
  reply = upsert(row_of(reply), sample(9, 2), runtime("running"));
  // Lap 9 came without a race length, so no cap applies to it; the counters stay at 5 because the
  // row is already finished, and "running" does not reopen it.
  EXPECT_EQ(member(reply, "laps_count"), "5");
  EXPECT_EQ(member(reply, "max_lap_number"), "5");
  EXPECT_EQ(member(reply, "status"), R"("finished")");
  EXPECT_EQ(member(reply, "ended_at"), '"' + stamp(1) + '"');

  reply = upsert(nullptr, sample(-2, 0), runtime("grid"));
  // A negative lap is counted as 0 laps, yet the first and highest lap keep the raw -2.
  EXPECT_EQ(member(reply, "laps_count"), "0");
  EXPECT_EQ(member(reply, "first_lap_number"), "-2");
  EXPECT_EQ(member(reply, "max_lap_number"), "-2");
  EXPECT_EQ(member(reply, "laps_driven"), "1");

  // A stored first lap of 0 moves to the first lap that is not 0.
  reply = upsert(nullptr, sample(0, 0), runtime("grid"));
  EXPECT_EQ(member(reply, "first_lap_number"), "0");
  reply = upsert(row_of(reply), sample(1, 1), runtime("running"));
  // The 0 from the grid gives way to lap 1 once, and the later lap 4 no longer moves it.
  EXPECT_EQ(member(reply, "first_lap_number"), "1");
  reply = upsert(row_of(reply), sample(4, 2), runtime("running"), "3");
  EXPECT_EQ(member(reply, "first_lap_number"), "1");
  // The laps driven fit the span from the first to the highest lap, both included: 4 - 1 + 1 = 4.
  EXPECT_EQ(member(reply, "laps_driven"), "4");
  EXPECT_EQ(member(reply, "laps_completed"), "3");

  // A count that is no whole number of at least 0 gives 0; the 3 stored before is not kept.
  for (const char* bad_count : {"-1", "2.5", "\"3\"", "null"}) {
    reply = upsert(row_of(reply), sample(4, 3), runtime("running"), bad_count);
    EXPECT_EQ(member(reply, "laps_completed"), "0") << bad_count;
  }
}

TEST(SessionRows, InterruptionOpensAndClosesTheSession) {
  json::value reply = upsert(nullptr, sample(1, 0), runtime("running"));
  reply = upsert(row_of(reply), sample(1, 1), runtime("menu"));
  EXPECT_EQ(member(reply, "status"), R"("interrupted")");
  EXPECT_EQ(member(reply, "ended_at"), '"' + stamp(1) + '"');
  // Loading after the menu is still the same interruption, so the end time stays at second 1, when
  // it began.
  reply = upsert(row_of(reply), sample(1, 2), runtime("loading"));
  EXPECT_EQ(member(reply, "ended_at"), '"' + stamp(1) + '"');
  reply = upsert(row_of(reply), sample(2, 3), runtime("running"));
  EXPECT_EQ(member(reply, "status"), R"("running")");
  // Driving on removes the member itself; it is not set to null.
  EXPECT_EQ(member(reply, "ended_at"), "absent");
  reply = upsert(row_of(reply), sample(3, 4), runtime("finished"));
  EXPECT_EQ(member(reply, "ended_at"), '"' + stamp(4) + '"');
  // Unlike an interruption, a finish is final: status and end time stay, and only updated_at goes
  // on to second 5.
  reply = upsert(row_of(reply), sample(3, 5), runtime("running"));
  EXPECT_EQ(member(reply, "status"), R"("finished")");
  EXPECT_EQ(member(reply, "ended_at"), '"' + stamp(4) + '"');
  EXPECT_EQ(member(reply, "updated_at"), '"' + stamp(5) + '"');
  EXPECT_EQ(member(reply, "started_at"), '"' + stamp(0) + '"');
}

TEST(SessionRows, StoredCarIsKeptAndConflictsAreReported) {
  struct Case {
    const char* name;
    const char* row;
    const char* extras;
    const char* car; // car_id, car_name, car_category of the new row
    const char* warnings;
  };
  // The row's car wins over the sample's, and a difference is only reported. When the ids agree,
  // the name is refreshed from the car list but the stored category stays. Categories are compared
  // with the row's text as it stands, so "Gr.3" conflicts with GR3, while the sample's "gr4" is
  // first put into the form GR4. During loading nothing about the car is written or reported.
  const Case cases[] = {
      {"other car", R"({"car_id":12,"car_name":"Old","car_category":"GR3"})", R"(,"car_id":15)",
       R"(12,"Old","GR3")", R"(["conflicting_archive_car"])"},
      {"same car, other category", R"({"car_id":24,"car_name":"Old","car_category":"GR3"})",
       R"(,"car_category":"gr4")", R"(24,"180SX Type X '96","GR3")",
       R"(["conflicting_archive_category"])"},
      {"row category not normalised", R"({"car_id":24,"car_category":"Gr.3"})",
       R"(,"car_category":"GR3")", R"(24,"180SX Type X '96","Gr.3")",
       R"(["conflicting_archive_category"])"},
      {"row without car takes the sample's", R"({"car_name":"Old"})", R"(,"car_category":"gr4")",
       R"(24,"180SX Type X '96","GR4")", "[]"},
      {"loading touches no car member", R"({"car_id":12,"car_name":"Old"})",
       R"(,"car_id":15,"loading":true)", R"(12,"Old",absent)", "[]"},
  };
  for (const auto& c : cases) {
    const json::value reply = upsert(J(c.row), sample(2, 0, c.extras), runtime("running"));
    EXPECT_EQ(member(reply, "car_id") + "," + member(reply, "car_name") + "," +
                  member(reply, "car_category"),
              c.car)
        << c.name;
    EXPECT_EQ(json::write_compact(*json::get(reply, "warnings")), c.warnings) << c.name;
  }
}

TEST(SessionRows, RefusesUnknownOperationsAndRowsThatAreNoObjects) {
  for (const char* request : {R"({"op":"session_upsert ","row":null})",
                              R"({"op":"Session_upsert"})", R"({"op":7})", R"({})"}) {
    auto reply = sessions::sessions_dispatch(J(request));
    ASSERT_FALSE(reply.has_value()) << request;
    EXPECT_EQ(reply.error(), "Unknown session operation") << request;
  }
  // Only an object or null is taken as a row, and null starts a new one.
  for (const char* row : {"\"row\"", "3", "[]"}) {
    auto reply =
        sessions::sessions_dispatch(J(std::string(R"({"op":"session_upsert","row":)") + row + "}"));
    ASSERT_FALSE(reply.has_value()) << row;
    EXPECT_EQ(reply.error(), "Session row must be an object or null");
  }
}

TEST(SessionRows, OperationToolAnswersTheUpsert) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quill-sessions-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "requests.jsonl";
  {
    // The inner block closes the stream, so the request is completely written before the tool
    // reads the file.
    std::ofstream out(input);
    out << R"({"op":"session_upsert","row":null,"sample":)" << sample(7, 0, R"(,"total_laps":5)")
        << R"(,"state":{"race_state":"running"},"lap_count":0})" << '\n';
  }
  // The single quotes let the shell accept blanks in both paths; a path that contains a single
  // quote would break the command.
  const std::string command =
      std::string("'") + QUILL_BIN_DIR + "/quillstep-op' < '" + input.string() + "'";
  std::string output;
  // If the command cannot be started, the output stays empty and the check after the cleanup
  // reports it.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    // An int is needed here to tell EOF from a byte of 0xFF.
    for (int c; (c = std::fgetc(p)) != EOF;)
      output.push_back(static_cast<char>(c));
    // Waits for the tool to end and also requires an exit status of 0.
    EXPECT_EQ(::pclose(p), 0);
  }
  // Comes before the ASSERT lines, since a failing one leaves the test at once and the directory
  // would stay behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(output.empty());
  auto answer = json::parse(output);
  ASSERT_TRUE(answer.has_value()) << output;
  EXPECT_NE(output.find(R"("laps_count":5)"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("status":"running")"), std::string::npos) << output;
}
