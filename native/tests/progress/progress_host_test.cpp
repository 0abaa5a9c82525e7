// The progression, training-task and category-best routes on the real executable, with curl,
// over a run archive written by the archive's own save operation.
#include "host_client.hpp"
#include "progress_test_util.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

namespace fs = std::filesystem;
namespace json = quill::json;
using quill::test::HostProcess;
using quill::test::J;

namespace {

// A clean lap around a circle, readable in every channel the comparison looks at.
json::object circle_lap(int number, double lap_time, bool pit = false) {
  json::array trace;
  // Dividing by count - 1 makes f run from 0 to 1 inclusive, so the last of the 24 points closes
  // the circle on the first. The distance reaches 628, about the circumference for a radius of
  // 100.
  const int count = 24;
  for (int i = 0; i < count; ++i) {
    const double f = static_cast<double>(i) / (count - 1);
    const double angle = 2.0 * std::numbers::pi * f;
    trace.push_back(json::object{{"x", 100.0 * std::cos(angle)},
                                 {"z", 100.0 * std::sin(angle)},
                                 {"d", 628.0 * f},
                                 {"time_s", lap_time * f},
                                 {"speed", 120.0},
                                 {"throttle", 80.0},
                                 {"brake", 0.0}});
  }
  // Sectors take 31 and 42 percent of the lap, rounded to milliseconds, and the third gets the
  // rest so that they add up to the lap time. A lap of 90.0 gives 27.9, 37.8 and 24.3.
  const double s1 = std::round(lap_time * 310.0) / 1000.0;
  const double s2 = std::round(lap_time * 420.0) / 1000.0;
  return json::object{
      {"lap_number", number},
      {"lap_time_s", lap_time},
      {"is_partial", false},
      {"telemetry_complete", true},
      {"trajectory_continuous", true},
      {"has_pit_stop", pit},
      {"sample_count", static_cast<int>(lap_time * 60)},
      {"sectors", json::array{s1, s2, std::round((lap_time - s1 - s2) * 1000) / 1000}},
      {"trace_points", std::move(trace)}};
}

// Sessions differ in id, start hour, track and laps but share one car and category, so the
// category-best checks turn on the track and the laps. An hour of 9 is padded to T09:00:00.
json::object session(const std::string& id, int hour, const std::string& track, json::array laps) {
  char started[32];
  std::snprintf(started, sizeof started, "2026-03-01T%02d:00:00", hour);
  // The count is taken before laps is moved into the result, and it fills both lap totals.
  const std::size_t count = laps.size();
  return json::object{
      {"session_id", id},      {"display_name", id},      {"track_name", track},
      {"car_id", 3400},        {"car_name", "Test Car"},  {"car_category", "gr3"},
      {"started_at", started}, {"updated_at", started},   {"status", "completed"},
      {"laps_count", count},   {"laps_completed", count}, {"recording_source", "live"},
      {"is_favorite", false},  {"laps", std::move(laps)}};
}

json::value training_task(int n) {
  json::array trace;
  for (int i = 0; i < 16; ++i)
    trace.emplace_back(json::object{{"i", i}});
  char id[40];
  // The number is padded to twelve digits, so different tasks get different ids of the same form.
  // The text has 36 characters, which fits the buffer with its terminator.
  std::snprintf(id, sizeof id, "6f9619ff-8b86-4011-b42d-%012d", n);
  return json::object{
      {"id", id},
      {"version", 1},
      {"createdAt", "2026-03-01T10:00:00Z"},
      {"practice", "coast"},
      {"turn", J(R"({"label":"T1","start":0,"end":1,"progress":0.5})")},
      {"baseline", J(R"({"sessionId":"mine","time":4.2,"exitSpeed":0,"count":3})")},
      {"reference",
       json::object{{"run", J(R"({"session_id":"mine","track_name":"Suzuka","car_id":7})")},
                    {"lap", json::object{{"lap_time_s", 90.5}, {"trace_points", trace}}}}},
      {"watermark", J(R"({"mine":2})")}};
}

// Gives each test a fresh data directory whose run archive already holds three sessions. The
// archive is written before a service starts on that directory, and a test may start several
// services on it one after another.
class ProgressHostTest : public quill::test::TempFolderTest {
protected:
  // The base SetUp comes first because the paths below are built on root_. Without curl the skip
  // leaves SetUp at once, so no archive is written and the test body does not run.
  void SetUp() override {
    TempFolderTest::SetUp();
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is missing";
    data_ = root_ / "data";
    fs::create_directories(root_ / "scratch");
    json::array rows;
    // The best lap of "mine" is lap 2 at 90.0, and "fast" beats it with 89.5 on the same track
    // written with other case and spaces. The 85.0 at Fuji is quicker still but belongs to another
    // track and has a pit stop.
    rows.push_back(session("mine", 9, "Suzuka", {circle_lap(1, 91.0), circle_lap(2, 90.0)}));
    rows.push_back(session("fast", 10, " suzuka ", {circle_lap(1, 89.5), circle_lap(2, 95.0)}));
    rows.push_back(session("pit", 11, "Fuji", {circle_lap(1, 85.0, true)}));
    ASSERT_EQ(quill::test::save_archive_rows(data_, std::move(rows), root_ / "scratch"), "");
  }
  fs::path data_;
};

TEST_F(ProgressHostTest, ProgressionPollingGoalTrainingTasksAndCategoryBest) {
  HostProcess host(data_, root_ / "scratch");
  ASSERT_TRUE(host.ready()) << host.err_text();
  const fs::path progress = data_ / "pilot-progress.json";

  // The first snapshot credits the archived laps and saves; the second is the cached answer.
  auto first = host.call("GET", "/api/progression");
  ASSERT_EQ(first.status, 200) << first.body;
  // The member is copied because json() returns a temporary, and a reference into it would not
  // outlive this line.
  const json::value view = first.json().at("progression");
  EXPECT_GT(view.at("profile").at("xp").to_number<double>(), 0.0) << first.body;
  const auto after_first = quill::test::file_stamp_id(progress);
  ASSERT_TRUE(after_first.exists);
  const std::string text_after_first = quill::test::file_text(progress);
  auto second = host.call("GET", "/api/progression");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  // Equal inode, modification time and size show that polling did not rewrite the file, not even
  // with the same content.
  EXPECT_TRUE(quill::test::file_stamp_id(progress) == after_first);
  EXPECT_EQ(quill::test::file_text(progress), text_after_first);

  // A goal start answers the goal and rewrites the file.
  auto goal = host.call("POST", "/api/progression/goal", R"({"kind":"rhythm_three"})");
  ASSERT_EQ(goal.status, 200) << goal.body;
  EXPECT_EQ(goal.json().at("progression").at("active_goal").at("kind"), "rhythm_three")
      << goal.body;
  EXPECT_FALSE(quill::test::file_stamp_id(progress) == after_first);
  EXPECT_NE(quill::test::file_text(progress).find("rhythm_three"), std::string::npos);
  // A request without a kind is the client's mistake and gets a 400.
  auto unknown = host.call("POST", "/api/progression/goal", "{}");
  EXPECT_EQ(unknown.status, 400) << unknown.body;

  // Training tasks under their revision check.
  auto tasks = host.call("GET", "/api/training-tasks");
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  EXPECT_EQ(tasks.body, R"({"revision":0,"tasks":[]})");
  // The request names revision 0, the one just read. Saving it moves the store to revision 1.
  const std::string one =
      json::write_compact(json::object{{"revision", 0}, {"tasks", json::array{training_task(1)}}});
  auto saved = host.call("POST", "/api/training-tasks", one);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json().at("revision").to_number<int>(), 1);
  // The file holds exactly the text that was sent as the answer.
  EXPECT_EQ(quill::test::file_text(data_ / "training-tasks.json"), saved.body);
  // The same request again still names revision 0 while the store is at 1, so it is refused
  // instead of overwriting newer tasks.
  auto stale = host.call("POST", "/api/training-tasks", one);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"detail":"training_revision_changed"})");
  json::array many;
  for (int i = 0; i < 21; ++i)
    many.push_back(training_task(i));
  // This request names the current revision 1, so its 21 tasks are refused for the storage limit
  // and not as stale.
  auto too_many =
      host.call("POST", "/api/training-tasks",
                json::write_compact(json::object{{"revision", 1}, {"tasks", std::move(many)}}));
  EXPECT_EQ(too_many.status, 413);
  EXPECT_EQ(too_many.body, R"({"detail":"training_storage_limit"})");

  // The category's fastest comparable lap.
  auto selected = host.call("GET", "/api/runs/mine/category-best?lap_number=2");
  ASSERT_EQ(selected.status, 200) << selected.body;
  EXPECT_EQ(selected.json().at("status"), "selected") << selected.body;
  // Lap 1 of "fast" at 89.5 is chosen over the 90.0 asked about, although the track names match
  // only once case and outer spaces are ignored.
  EXPECT_EQ(selected.json().at("run").at("session_id"), "fast");
  EXPECT_EQ(selected.json().at("lap_number").to_number<int>(), 1);
  // The fastest lap itself has nothing better to point to, which is a different answer from having
  // no lap to compare with.
  auto already = host.call("GET", "/api/runs/fast/category-best?lap_number=1");
  EXPECT_EQ(already.body, R"({"status":"already_best"})");
  auto alone = host.call("GET", "/api/runs/pit/category-best?lap_number=1");
  EXPECT_EQ(alone.body, R"({"status":"no_match"})");
  auto bad = host.call("GET", "/api/runs/mine/category-best?lap_number=0");
  EXPECT_EQ(bad.status, 422) << bad.body;

  // Stopping here makes the exit code part of the test; the destructor's own stop then has nothing
  // left to do.
  EXPECT_EQ(host.stop(), 0) << host.err_text();
}

// A goal started over the goal already stored, on the real programs: another kind or a finished
// goal is replaced, the same kind still running is kept; the service answers afterwards.
TEST_F(ProgressHostTest, AGoalStartsOverAnotherOrAFinishedGoalAndTheOneRunningIsKept) {
  // Through the operation tool, one request a line, one answer a line.
  const auto store = [](const char* active) {
    // Builds one request line around a stored active goal. The time and the id for a new goal are
    // fixed, so an answer with id "x" shows a replacement and one with "old" shows the stored goal
    // was kept.
    return std::string(R"({"op":"progress_store","action":"start_goal","kind":"rhythm_three",)") +
           R"("root":{"version":2,"profiles":{"guest":{"achievements":{},"goals":{},"active":)" +
           active + R"(,"acknowledged":{}}},"owners":{}},"rows":[],"now":"2024","id":"x"})";
  };
  // The first stored goal is of another kind and has no id or start time, the second is the same
  // kind but completed, and the third is the same kind and still active. The first two must be
  // replaced, the third kept.
  struct Case {
    const char* active;
    const char* id;
    const char* started_at;
  } cases[] = {
      {R"({"kind":"sector_gain","status":"active"})", "x", "2024"},
      {R"({"id":"old","kind":"rhythm_three","status":"completed","started_at":"2023"})", "x",
       "2024"},
      {R"({"id":"old","kind":"rhythm_three","status":"active","started_at":"2023"})", "old",
       "2023"},
  };
  const fs::path input = root_ / "scratch" / "goals.jsonl";
  {
    // The inner block closes the stream, so the requests are on disk before the tool reads them.
    std::ofstream out(input, std::ios::binary);
    for (const auto& c : cases)
      out << store(c.active) << "\n";
  }
  // The shell adds the tool's exit status as a last line, since the captured text is what comes
  // back here.
  const std::string answers =
      quill::service::testing::run_capture("'" + std::string(QUILL_BIN_DIR) + "/quillstep-op' < '" +
                                           input.string() + "'; echo \"exit $?\"");
  std::istringstream lines(answers);
  std::string line;
  // Answers come in the order of the requests, so reading one line per case keeps the two in step.
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << answers;
    const json::value answer = J(line);
    ASSERT_TRUE(answer.as_object().contains("root")) << line;
    const json::value& active = answer.at("root").at("profiles").at("guest").at("active");
    EXPECT_EQ(active.at("kind"), "rhythm_three") << line;
    EXPECT_EQ(active.at("status"), "active") << line;
    EXPECT_EQ(active.at("id"), c.id) << line;
    EXPECT_EQ(active.at("started_at"), c.started_at) << line;
  }
  // The exit line has to follow directly after the last answer, so extra output would fail here as
  // well.
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "exit 0");

  // Over HTTP: the service keeps answering while goals replace one another.
  const fs::path progress = data_ / "pilot-progress.json";
  // These outlive the first service, because the goal is recognised by its id again after the
  // restart.
  std::string steady_id, steady_start;
  {
    // The service lives in this block and has ended before the stored file is edited below.
    HostProcess host(data_, root_ / "scratch");
    ASSERT_TRUE(host.ready()) << host.err_text();
    auto first = host.call("POST", "/api/progression/goal", R"({"kind":"rhythm_three"})");
    ASSERT_EQ(first.status, 200) << first.body;
    auto other = host.call("POST", "/api/progression/goal", R"({"kind":"steady_ten"})");
    ASSERT_EQ(other.status, 200) << other.body;
    const json::value goal = other.json().at("progression").at("active_goal");
    EXPECT_EQ(goal.at("kind"), "steady_ten") << other.body;
    steady_id = std::string(goal.at("id").as_string());
    steady_start = std::string(goal.at("started_at").as_string());
    // Repeating the kind that is already running must not start it afresh: id and start time stay
    // as they were.
    auto same = host.call("POST", "/api/progression/goal", R"({"kind":"steady_ten"})");
    ASSERT_EQ(same.status, 200) << same.body;
    const json::value kept = same.json().at("progression").at("active_goal");
    EXPECT_EQ(kept.at("id"), steady_id.c_str()) << same.body;
    EXPECT_EQ(kept.at("started_at"), steady_start.c_str()) << same.body;
    auto view = host.call("GET", "/api/progression");
    ASSERT_EQ(view.status, 200) << view.body;
    EXPECT_EQ(view.json().at("progression").at("active_goal").at("id"), steady_id.c_str());
    auto runs = host.call("GET", "/api/runs");
    EXPECT_EQ(runs.status, 200) << runs.body;
    EXPECT_EQ(host.stop(), 0) << host.err_text();
  }

  // The stored goal finished: the next start of the same kind replaces it.
  json::value stored = J(read_text(progress));
  // A reference into the stored document, so that changing the status here changes what is written
  // back.
  json::value& active = stored.at("profiles").at("guest").at("active");
  ASSERT_EQ(active.at("id"), steady_id.c_str()) << read_text(progress);
  active.as_object()["status"] = "completed";
  write_text(progress, json::write_compact(stored));
  // A new service has to take the completed goal from the file, as the earlier one ended before
  // the edit.
  HostProcess host(data_, root_ / "scratch");
  ASSERT_TRUE(host.ready()) << host.err_text();
  auto next = host.call("POST", "/api/progression/goal", R"({"kind":"steady_ten"})");
  ASSERT_EQ(next.status, 200) << next.body;
  const json::value goal = next.json().at("progression").at("active_goal");
  EXPECT_EQ(goal.at("status"), "active") << next.body;
  // A new id shows that the completed goal was replaced and not set running again.
  EXPECT_NE(goal.at("id"), steady_id.c_str()) << next.body;
  auto view = host.call("GET", "/api/progression");
  EXPECT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(host.stop(), 0) << host.err_text();
}

// The stored document broken on disk: the snapshot answers the store's refusal as a 500 and
// the file is left as it was.
TEST_F(ProgressHostTest, ADamagedProgressFileIsReportedAndKept) {
  {
    // The first start makes the profile store (it reads the progress document once for that).
    HostProcess first(data_, root_ / "scratch");
    ASSERT_TRUE(first.ready()) << first.err_text();
    EXPECT_EQ(first.stop(), 0);
  }
  // Valid JSON of the wrong shape: profiles is a list where an object is needed.
  write_text(data_ / "pilot-progress.json", R"({"version":2,"profiles":[]})");
  HostProcess host(data_, root_ / "scratch");
  // The service must still start over the damaged document; the failure shows up when the
  // progression is asked for.
  ASSERT_TRUE(host.ready()) << host.err_text();
  auto answer = host.call("GET", "/api/progression");
  EXPECT_EQ(answer.status, 500) << answer.body;
  // The text must be unchanged, so the service has not put an empty document in its place.
  EXPECT_EQ(read_text(data_ / "pilot-progress.json"), R"({"version":2,"profiles":[]})");
  EXPECT_EQ(host.stop(), 0);
}

} // namespace
