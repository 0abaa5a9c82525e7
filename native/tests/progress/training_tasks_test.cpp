/*
 * Tests the stored list of training tasks at two levels. The fixture's get and post call
 * training_tasks_route on a profile folder below a temporary root, and the tests compare the
 * answer with the text of training-tasks.json. Saves go through a revision check: a post must name
 * the revision now in storage, and a successful one raises it by one, so the steps inside a test
 * depend on each other. The last test calls training_task_is_valid directly on single tasks built
 * by task() and then altered.
 */
#include "progress/training_tasks.hpp"

#include "progress_test_util.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;
using quill::progress::training_task_is_valid;
using quill::progress::training_tasks_route;
using quill::test::compact;
using quill::test::J;
namespace json = quill::json;

namespace {

// Builds a task that passes validation, so a test that changes one member knows what caused a
// refusal. The number n makes the id unique; a task without completedAt counts as active.
json::value task(int n, bool active = true) {
  json::array trace;
  for (int i = 0; i < 16; ++i)
    trace.emplace_back(json::object{{"i", i}});
  // The id takes 36 characters and a terminating zero, with n padded to twelve digits.
  char id[40];
  std::snprintf(id, sizeof id, "6f9619ff-8b86-4011-b42d-%012d", n);
  json::object t{{"id", id},
                 {"version", 1},
                 {"createdAt", "2026-03-01T10:00:00Z"},
                 {"practice", "coast"},
                 {"turn", J(R"({"label":"T1","start":0,"end":1,"progress":0.5})")},
                 {"baseline", J(R"({"sessionId":"s1","time":4.2,"exitSpeed":0,"count":3})")},
                 {"reference",
                  json::object{{"run", J(R"({"session_id":"s1","track_name":"Suzuka","car_id":7})")},
                               {"lap", json::object{{"lap_time_s", 90.5}, {"trace_points", trace}}}}},
                 {"watermark", J(R"({"s1":12})")},
                 {"note", "kept as sent"}};
  // This timestamp has a blank instead of T, a fraction and an offset, so each completed task that
  // is saved also proves that form is accepted.
  if (!active) t["completedAt"] = "2026-03-02 10:00:00.5+01:00";
  return t;
}

class TrainingTasksTest : public quill::test::TempFolderTest {
protected:
  // The fixture does not create this subfolder; a first post has to make it.
  fs::path folder() const { return root_ / "profile"; }
  fs::path file() const { return folder() / "training-tasks.json"; }
  std::expected<json::value, quill::core::ApiError> get() {
    return training_tasks_route(folder(), false, {});
  }
  std::expected<json::value, quill::core::ApiError> post(json::value revision, json::array tasks) {
    return training_tasks_route(folder(), true,
                                json::object{{"revision", revision}, {"tasks", std::move(tasks)}});
  }
  void expect_error(const std::expected<json::value, quill::core::ApiError>& r, int status,
                    const char* code) {
    // A fatal failure here leaves only this helper, and the calling test goes on. The check must
    // come first because error() may not be read while the result holds a value.
    ASSERT_FALSE(r) << compact(*r);
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().code, code);
  }
};

TEST_F(TrainingTasksTest, ListIsReplacedUnderTheRevisionCheck) {
  auto empty = get();
  ASSERT_TRUE(empty);
  // A missing file reads as revision 0 with no tasks, and reading does not create it.
  EXPECT_EQ(compact(*empty), R"({"revision":0,"tasks":[]})");
  EXPECT_FALSE(fs::exists(file()));

  auto saved = post(0, {task(1)});
  ASSERT_TRUE(saved) << saved.error().code;
  EXPECT_EQ(saved->at("revision").to_number<int>(), 1);
  EXPECT_EQ(saved->at("tasks").at(0).at("note"), "kept as sent");
  // The answer to a save is the stored text byte for byte, unknown members such as "note"
  // included.
  EXPECT_EQ(read_text(file()), compact(*saved));
  EXPECT_EQ(compact(*get()), compact(*saved));

  // A save based on the old revision is refused, the file stays.
  expect_error(post(0, {task(2)}), 409, "training_revision_changed");
  // The stored revision is 1, yet 1.0, the text "1" and null are all refused: only an integer
  // matches.
  for (const char* stale : {"1.0", "\"1\"", "null"})
    expect_error(post(J(stale), {}), 409, "training_revision_changed");
  // A body that carries no revision gets the same answer as an outdated one.
  expect_error(training_tasks_route(folder(), true, {}), 409, "training_revision_changed");
  EXPECT_EQ(read_text(file()), compact(*saved));
}

TEST_F(TrainingTasksTest, ListLimitsAndTheirOrder) {
  json::array twenty_one;
  // Only task 0 is active, so the one-active rule cannot be what refuses this list.
  for (int i = 0; i < 21; ++i)
    twenty_one.push_back(i == 0 ? task(i) : task(i, false));
  twenty_one[3] = J(R"({"broken":true})");
  // The count limit comes before the task checks.
  expect_error(post(0, twenty_one), 413, "training_storage_limit");
  // Twenty tasks are the most a save accepts. The revision is still 0 here because the refused
  // post stored nothing.
  twenty_one.pop_back();
  twenty_one[3] = task(3, false);
  ASSERT_TRUE(post(0, twenty_one));

  expect_error(post(1, {task(1), task(2)}), 422, "one_active_training_task");
  // Both tasks are completed, which leaves the repeated id as the reason for the refusal.
  expect_error(post(1, {task(1, false), task(1, false)}), 422, "invalid_training_tasks");
  // One malformed task next to two active ones: the validity of the tasks is reported before the
  // active count.
  expect_error(post(1, {J(R"({"id":"x"})"), task(1), task(2)}), 422, "invalid_training_tasks");
  // The same UUID in upper case is another id text.
  json::value upper = task(1, false);
  upper.as_object()["id"] = "6F9619FF-8B86-4011-B42D-000000000001";
  EXPECT_TRUE(post(1, {task(1, false), upper}));
}

TEST_F(TrainingTasksTest, BodySizeLimitCountsTheCompactText) {
  json::object body{{"revision", 0}, {"tasks", json::array{task(1)}}, {"pad", ""}};
  // Measured with an empty pad, so every 'x' added later costs exactly one byte and the body lands
  // on the limit itself.
  std::size_t base = json::write_compact(body).size();
  body["pad"] = std::string(quill::progress::kMaxTrainingBodyBytes - base, 'x');
  ASSERT_EQ(json::write_compact(body).size(), quill::progress::kMaxTrainingBodyBytes);
  auto exact = training_tasks_route(folder(), true, body);
  ASSERT_TRUE(exact) << exact.error().code;
  // Members other than revision and tasks are not stored.
  EXPECT_FALSE(exact->as_object().contains("pad"));
  // Going from 0 to 1 keeps the revision one digit long, so the extra 'x' alone takes the body one
  // byte over.
  body["revision"] = 1;
  body["pad"].as_string().push_back('x');
  expect_error(training_tasks_route(folder(), true, body), 413, "training_storage_limit");
}

TEST_F(TrainingTasksTest, DamagedFilesBlockBothMethodsAndAreLeftAlone) {
  fs::create_directories(folder());
  for (const char* text : {"not json", R"({"revision":-1,"tasks":[]})", R"({"revision":0})",
                           R"({"revision":0,"tasks":[{"id":1}]})"}) {
    write_text(file(), text);
    expect_error(get(), 500, "training_storage_corrupt");
    // Two of the texts hold revision 0, which this post matches, so the damage is what stops it
    // and not the revision check.
    expect_error(post(0, {}), 500, "training_storage_corrupt");
    EXPECT_EQ(read_text(file()), text);
  }
  // A hand-edited list beyond the limits is still answered.
  json::array many;
  // Twenty-five copies of one active task break the count, the unique id and the one-active rule
  // together; these bind saves, not reads.
  for (int i = 0; i < 25; ++i)
    many.push_back(task(1));
  write_text(file(), compact(json::object{{"revision", 4}, {"tasks", many}, {"extra", 1}}));
  auto read = get();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("tasks").as_array().size(), 25u);
  EXPECT_TRUE(read->as_object().contains("extra"));

  // Root can read the file whatever its mode, so the check would fail there.
  if (::geteuid() != 0) {
    ::chmod(file().c_str(), 0);
    expect_error(get(), 500, "training_storage_unavailable");
  }
}

TEST_F(TrainingTasksTest, FailedWriteAnswersSaveFailedAndLeavesNoTemporaryFile) {
  // A file where the profile folder should be: the folder cannot be made.
  write_text(root_ / "blocker", "x");
  // Revision 0 with an empty list passes the earlier checks, which leaves the write as the step
  // that fails.
  auto r = training_tasks_route(root_ / "blocker" / "sub", true,
                                json::object{{"revision", 0}, {"tasks", json::array{}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "training_save_failed");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"blocker"});
  EXPECT_EQ(read_text(root_ / "blocker"), "x");
}

TEST(TrainingTaskRule, BoundsOfEveryCheckedMember) {
  EXPECT_TRUE(training_task_is_valid(task(1)));
  // Each row sets one member of an otherwise valid task. The value is JSON text, so strings bring
  // their own quotes.
  struct Case {
    const char* pointer; // member path, "/"-separated
    const char* value;
    bool valid;
  } cases[] = {
      {"version", "1.0", false},
      {"id", "\"6f9619ff8b864011b42d00c04fc964ff\"", true},
      {"id", "\"{6f9619ff-8b86-4011-b42d-00c04fc964ff}\"", true},
      {"id", "\"urn:uuid:6f9619ff-8b86-4011-b42d-00c04fc964ff\"", true},
      {"id", "\"URN:UUID:6f9619ff-8b86-4011-b42d-00c04fc964ff\"", false},
      {"id", "\"6f9619ff-8b86-4011-b42d-00c04fc964f\"", false},
      {"completedAt", "\"\"", false},
      {"completedAt", "null", true},
      {"createdAt", "\"2026-03-01\"", false},
      {"createdAt", "\"2026-03-01T10:00:00\"", false},
      {"createdAt", "\"2026-03-01t10:00:00.123-05:30\"", true},
      {"practice", "\"Coast\"", false},
      {"turn/start", "0", true},
      {"turn/end", "0", false},
      {"turn/progress", "1", true},
      {"turn/progress", "1.01", false},
      {"turn/label", "\"\"", false},
      {"baseline/time", "0", false},
      {"baseline/exitSpeed", "-3", true},
      {"baseline/count", "2", false},
      {"reference/run/car_id", "0", false},
      {"watermark/s1", "0", true},
      {"watermark/s1", "-1", false},
      {"watermark/s1", "2.5", false},
      {"coaching", "null", false},
  };
  for (const auto& c : cases) {
    json::value t = task(1);
    json::value* slot = &t;
    std::string path = c.pointer;
    // Walks the path one key at a time: "turn/start" first moves to "turn", then finds no further
    // slash, takes "start" and ends. The lookup inserts a missing key, which is how completedAt
    // and coaching get added.
    for (std::size_t at = 0; at != std::string::npos;) {
      std::size_t next = path.find('/', at);
      std::string key = path.substr(at, next == std::string::npos ? next : next - at);
      slot = &slot->as_object()[key];
      at = next == std::string::npos ? next : next + 1;
    }
    *slot = J(c.value);
    EXPECT_EQ(training_task_is_valid(t), c.valid) << c.pointer << " = " << c.value;
  }

  json::value label = task(1);
  // The longest label accepted has 999 characters.
  label.as_object()["turn"].as_object()["label"] = std::string(999, 'a');
  EXPECT_TRUE(training_task_is_valid(label));
  label.as_object()["turn"].as_object()["label"] = std::string(1000, 'a');
  EXPECT_FALSE(training_task_is_valid(label));

  json::value coached = task(1);
  coached.as_object()["coaching"] =
      J(R"({"version":1,"practice":"coast","before":-1,"target":0,"spread":0,"count":3})");
  EXPECT_TRUE(training_task_is_valid(coached));
  // The count of a coaching block is 3 in the accepted form; 4 is refused.
  coached.as_object()["coaching"].as_object()["count"] = 4;
  EXPECT_FALSE(training_task_is_valid(coached));

  // 15 is one below the 16 points that task() carries and passes with.
  for (std::size_t points : {15u, 10'001u}) {
    json::value t = task(1);
    json::array trace(points, json::value(1));
    t.as_object()["reference"].as_object()["lap"].as_object()["trace_points"] = trace;
    EXPECT_FALSE(training_task_is_valid(t)) << points;
  }
}

} // namespace
