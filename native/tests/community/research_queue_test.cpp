// The research queue on real SQLite files: schema, policy rules, back-off, job answers, the
// guest adoption, and the archive readers' eligibility.
#include "community/research_queue.hpp"

#include "research_support.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace quill::community {
namespace {

using namespace testing;

// Two different well-formed generations. Rows under one must stay untouched by calls that name the
// other.
constexpr const char* kGen = "0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a10";
constexpr const char* kGen2 = "7f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// Builds the state that the policy functions take, with the two fields they check.
json::value state(bool enabled, std::string_view generation) {
  json::object s;
  s["enabled"] = enabled;
  s["generation"] = generation;
  return s;
}

// The tests call the queue functions on a folder of their own and look at the result with plain
// SQL. Plain SQL also plants values that the functions would not write themselves, such as old
// timestamps, high attempt counts or unknown statuses.
class ResearchQueue : public ::testing::Test {
protected:
  TempDir dir;
  fs::path db() const { return dir.path / "research-queue.sqlite3"; }
  // An owner without a policy row gives an empty string.
  std::string since_of(const std::string& owner) {
    auto rows = sql_texts(db(), "SELECT since FROM policy WHERE owner='" + owner + "'");
    return rows.empty() ? "" : rows[0];
  }
  // Rebuilds the job handle from the stored row, since enqueueing is not used here to hand back
  // the id. If two generations hold the same lap, the row inserted first wins. A lap that was
  // never queued gives an empty id.
  ResearchJob only_job(std::string_view session, std::int64_t lap) {
    auto id = sql_texts(db(), "SELECT id FROM queue WHERE session='" + std::string(session) +
                                  "' AND lap=" + std::to_string(lap) + " ORDER BY rowid");
    return ResearchJob{id.empty() ? "" : id[0], std::string(session), lap};
  }
};

TEST_F(ResearchQueue, ActivePolicyNeverCreatesTheDatabaseAndStoreCreatesTheSchema) {
  // The result has two layers: the outer one says that the lookup worked, the inner one that no
  // policy is active. A missing database is therefore no error here.
  auto none = research_policy_active(dir.path, "guest");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(db()));

  ASSERT_TRUE(research_policy_store(dir.path, "guest", state(true, kGen)));
  // The sqlite_autoindex entries are the indexes SQLite creates for PRIMARY KEY and UNIQUE
  // constraints. The queue table has two of them, one for id and one for the combination of owner,
  // generation, session and lap.
  const auto tables = sql_texts(db(), "SELECT name FROM sqlite_master ORDER BY name");
  EXPECT_EQ(tables,
            (std::vector<std::string>{"policy", "queue", "queue_due", "scanned",
                                      "sqlite_autoindex_policy_1", "sqlite_autoindex_queue_1",
                                      "sqlite_autoindex_queue_2", "sqlite_autoindex_scanned_1"}));
  // SQLite keeps the text of a CREATE TABLE statement as it was written, so the line breaks and
  // indentation count here. Reformatting the schema string in the code fails this check.
  EXPECT_EQ(
      sql_texts(db(), "SELECT sql FROM sqlite_master WHERE name='queue'")[0],
      "CREATE TABLE queue(id TEXT PRIMARY KEY, owner TEXT NOT NULL, generation TEXT NOT "
      "NULL,\n            session TEXT NOT NULL, lap INTEGER NOT NULL, status TEXT NOT NULL "
      "DEFAULT 'new', retry_at INTEGER NOT NULL DEFAULT 0,\n            attempts INTEGER NOT "
      "NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '', UNIQUE(owner,generation,session,lap))");
  auto active = research_policy_active(dir.path, "guest");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->generation, kGen);
  // One stored form: nine fraction digits and "Z".
  EXPECT_EQ((*active)->since.size(), 30u);
  // Date and time to the second take 19 characters; the point, nine digits and "Z" bring them to
  // 30.
  EXPECT_EQ((*active)->since.back(), 'Z');
}

TEST_F(ResearchQueue, SinceIsRewrittenOnceIntoItsOneFormUnlessItDoesNotParse) {
  ASSERT_TRUE(research_policy_store(dir.path, "guest", state(true, kGen)));
  // Plants one time with an offset and one text that is no time at all. 19:04:05 at +01:00 is
  // 18:04:05 in UTC, which is the value expected below.
  sql(db(), "UPDATE policy SET since='2026-03-01T19:04:05+01:00' WHERE owner='guest';"
            "INSERT INTO policy VALUES('42','" +
                std::string(kGen) + "',1,'yesterday')");
  // A mere count is enough to bring the stored times into their form, and the row that does not
  // parse does not make it fail.
  ASSERT_TRUE(research_queue_counts(dir.path, "guest", kGen));
  EXPECT_EQ(since_of("guest"), "2026-03-01T18:04:05.000000000Z");
  EXPECT_EQ(since_of("42"), "yesterday");
  auto listed = research_candidate_sessions(dir.path, "yesterday");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), (ApiError{503, "research_queue_unavailable"}));
}

TEST_F(ResearchQueue, StoreKeepsSinceForTheSameGenerationAndRefusesBadStates) {
  ASSERT_TRUE(research_policy_store(dir.path, "7", state(true, kGen)));
  // An old time makes it visible whether since was kept or set anew; two readings of the clock
  // could lie too close together to tell.
  sql(db(), "UPDATE policy SET since='2026-01-01T00:00:00.000000000Z'");
  // Switching off within the same generation changes the enabled flag and leaves since alone.
  ASSERT_TRUE(research_policy_store(dir.path, "7", state(false, kGen)));
  EXPECT_EQ(since_of("7"), "2026-01-01T00:00:00.000000000Z");
  EXPECT_EQ(sql_int(db(), "SELECT enabled FROM policy WHERE owner='7'"), 0);
  // A new generation begins a new period, so since must not reach back to the old one.
  ASSERT_TRUE(research_policy_store(dir.path, "7", state(true, kGen2)));
  EXPECT_NE(since_of("7"), "2026-01-01T00:00:00.000000000Z");

  // One generation that is no UUID, one enabled flag given as text and one state without the flag.
  // Each must be refused before the row is touched, which the generation check after the loop
  // confirms.
  const std::vector<json::value> bad = {
      state(true, "not-a-uuid"), json::parse(R"({"enabled":"true","generation":"x"})").value(),
      json::parse(R"({"generation":"x"})").value()};
  for (const auto& s : bad) {
    auto r = research_policy_store(dir.path, "7", s);
    ASSERT_FALSE(r) << json::write_compact(s);
    EXPECT_EQ(r.error().code, "research_queue_unavailable");
  }
  EXPECT_EQ(sql_texts(db(), "SELECT generation FROM policy WHERE owner='7'")[0], kGen2);
  // A disabled state without a generation stores the empty one.
  ASSERT_TRUE(research_policy_store(dir.path, "8", json::parse(R"({"enabled":false})").value()));
  EXPECT_EQ(sql_texts(db(), "SELECT generation||'|'||enabled FROM policy WHERE owner='8'")[0],
            "|0");
}

// The third argument is the generation the caller believes to be stored. It guards against an
// answer that arrives after the policy has moved on.
TEST_F(ResearchQueue, RefreshChangesOnlyAnEnabledPolicyOfTheExpectedGeneration) {
  ASSERT_TRUE(research_policy_store(dir.path, "7", state(true, kGen)));
  // The row holds kGen while kGen2 is expected, so the call succeeds without switching anything
  // off.
  ASSERT_TRUE(research_policy_refresh(dir.path, "7", kGen2, state(false, kGen)));
  EXPECT_EQ(sql_int(db(), "SELECT enabled FROM policy WHERE owner='7'"), 1);
  // Here the expectation holds, and the row takes over the new generation from the state.
  ASSERT_TRUE(research_policy_refresh(dir.path, "7", kGen, state(true, kGen2)));
  EXPECT_EQ(sql_texts(db(), "SELECT generation FROM policy WHERE owner='7'")[0], kGen2);
  ASSERT_TRUE(research_policy_refresh(dir.path, "7", kGen2, state(false, kGen2)));
  EXPECT_EQ(sql_int(db(), "SELECT enabled FROM policy WHERE owner='7'"), 0);
  // Disabled now: a refresh changes nothing and still succeeds.
  ASSERT_TRUE(research_policy_refresh(dir.path, "7", kGen2, state(true, kGen2)));
  EXPECT_EQ(sql_int(db(), "SELECT enabled FROM policy WHERE owner='7'"), 0);
}

TEST_F(ResearchQueue, JobsAreTakenInInsertionOrderWhenDueAndCountedByStatus) {
  for (std::int64_t lap : {1, 2, 3})
    ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen, "s", lap));
  ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen, "s", 1));  // kept as it is
  ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen2, "s", 1)); // another generation
  // Three laps plus the one of the other generation make four rows. The repeated lap 1 succeeded
  // without adding a row.
  EXPECT_EQ(sql_int(db(), "SELECT count(*) FROM queue"), 4);
  const ResearchJob a = only_job("s", 1);
  // A UUID in text form: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(a.id.size(), 36u);

  // Lap 2 is put off by ten minutes, so after lap 1 is done the next due job has to be lap 3.
  sql(db(),
      "UPDATE queue SET retry_at=" + std::to_string(std::time(nullptr) + 600) + " WHERE lap=2");
  auto next = research_job_next_due(dir.path, "guest", kGen);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, a);
  json::object stored{{"status", "stored"}, {"record_id", a.id}};
  ASSERT_TRUE(research_job_apply_answer(dir.path, a, stored));
  next = research_job_next_due(dir.path, "guest", kGen);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->lap, 3);

  // Lap 2 is still new and lap 3 is queued, which together give two pending; lap 1 is done. A
  // status outside the known ones is counted under its own name, and the job of kGen2 does not
  // count at all.
  sql(db(), "UPDATE queue SET status='queued' WHERE lap=3 AND generation='" + std::string(kGen) +
                "'; INSERT INTO queue(id,owner,generation,session,lap,status) VALUES("
                "'x','guest','" +
                kGen + "','t',1,'odd')");
  auto counts = research_queue_counts(dir.path, "guest", kGen);
  ASSERT_TRUE(counts);
  EXPECT_EQ(json::write_compact(*counts), R"({"pending":2,"done":1,"failed":0,"odd":1})");
  // The three basic counters are present even for an owner without jobs.
  counts = research_queue_counts(dir.path, "nobody", kGen);
  EXPECT_EQ(json::write_compact(*counts), R"({"pending":0,"done":0,"failed":0})");
}

TEST_F(ResearchQueue, RetryDelaysGrowFromTwoMinutesToAnHour) {
  ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen, "s", 1));
  const ResearchJob job = only_job("s", 1);
  // The delay is 120 seconds doubled once per earlier attempt: four attempts give 1,920. Five
  // would give 3,840 and are cut to 3,600, and the delay stays there however many follow.
  const std::vector<std::pair<int, std::int64_t>> cases = {{0, 120},  {1, 240},  {2, 480}, {3, 960},
                                                           {4, 1920}, {5, 3600}, {9, 3600}};
  for (auto [attempts, delay] : cases) {
    // The job handle carries no attempt count, so the delay has to come from the row set here.
    sql(db(), "UPDATE queue SET attempts=" + std::to_string(attempts));
    const std::int64_t before = std::time(nullptr);
    ASSERT_TRUE(research_job_retry_later(dir.path, job, "server_error"));
    const std::int64_t after = std::time(nullptr);
    const std::int64_t at = sql_int(db(), "SELECT retry_at FROM queue");
    EXPECT_GE(at, before + delay) << attempts;
    EXPECT_LE(at, after + delay) << attempts;
    EXPECT_EQ(sql_int(db(), "SELECT attempts FROM queue"), attempts + 1);
  }
  // A retry stores the reason but leaves the status at new, so the job can be taken again once it
  // is due.
  EXPECT_EQ(sql_texts(db(), "SELECT error||'|'||status FROM queue")[0], "server_error|new");
  // A job whose id is not in the table is reported as a failure and not passed over in silence.
  ResearchJob missing{"0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a11", "s", 9};
  EXPECT_FALSE(research_job_retry_later(dir.path, missing, "x"));
}

TEST_F(ResearchQueue, AnswersMapToJobStatusesAndBadAnswersChangeNothing) {
  struct Case {
    const char* answer_status;
    const char* job_status; // nullptr: refused
  };
  // Finished answers close the job, and the three states of ongoing work all become queued.
  // Unknown words are refused, and the comparison is case-sensitive, so "Stored" is unknown too.
  const std::vector<Case> cases = {
      {"stored", "done"},      {"evicted", "done"},      {"failed", "failed"}, {"queued", "queued"},
      {"receiving", "queued"}, {"processing", "queued"}, {"lost", nullptr},    {"Stored", nullptr}};
  std::int64_t lap = 0;
  for (const Case& c : cases) {
    // A new lap for each case gives each one a fresh row, since a lap already queued would be kept
    // as it is.
    ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen, "s", ++lap));
    const ResearchJob job = only_job("s", lap);
    // Starting at three attempts shows that an accepted answer resets the count to zero and that a
    // refused one leaves it.
    sql(db(), "UPDATE queue SET attempts=3 WHERE id='" + job.id + "'");
    json::object answer{{"status", c.answer_status}, {"record_id", job.id}, {"error", "e"}};
    const std::int64_t before = std::time(nullptr);
    auto applied = research_job_apply_answer(dir.path, job, answer);
    const std::string row = sql_texts(db(), "SELECT status||'|'||attempts||'|'||error FROM "
                                            "queue WHERE id='" +
                                                job.id + "'")[0];
    if (!c.job_status) {
      EXPECT_FALSE(applied) << c.answer_status;
      EXPECT_EQ(row, "new|3|");
      continue;
    }
    ASSERT_TRUE(applied) << c.answer_status;
    EXPECT_EQ(row, std::string(c.job_status) + "|0|e");
    // An accepted answer moves the next look at the job at least a minute ahead, whatever its new
    // status.
    EXPECT_GE(sql_int(db(), "SELECT retry_at FROM queue WHERE id='" + job.id + "'"), before + 60);
  }
  // The record id must be the job's, byte for byte.
  ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen, "s", 99));
  const ResearchJob job = only_job("s", 99);
  // Upper case names the same UUID, yet the answer is refused, as is one without a record id.
  std::string upper = job.id;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(
      research_job_apply_answer(dir.path, job, {{"status", "stored"}, {"record_id", upper}}));
  EXPECT_FALSE(research_job_apply_answer(dir.path, job, {{"status", "stored"}}));
  EXPECT_EQ(sql_texts(db(), "SELECT status FROM queue WHERE lap=99")[0], "new");
}

TEST_F(ResearchQueue, GuestAdoptionMovesJobsOfTheGenerationOrNothing) {
  ASSERT_TRUE(research_policy_store(dir.path, "guest", state(true, kGen)));
  // A recognisable old time shows later that the new owner takes over the guest's since and does
  // not begin at the current time.
  sql(db(), "UPDATE policy SET since='2026-01-01T00:00:00.000000000Z' WHERE owner='guest'");
  ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen, "s", 1));
  // This job belongs to another generation than the one adopted and has to stay with the guest.
  ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen2, "s", 2));
  ASSERT_TRUE(research_scanned_mark(dir.path, "guest", kGen, "s"));

  // Disabled: nothing moves, the guest's policy is disabled all the same.
  ASSERT_TRUE(research_guest_adopt(dir.path, "42", state(false, kGen)));
  EXPECT_EQ(sql_int(db(), "SELECT count(*) FROM queue WHERE owner='guest'"), 2);
  EXPECT_EQ(sql_int(db(), "SELECT enabled FROM policy WHERE owner='guest'"), 0);

  // The guest's policy is already disabled by the call before, and adoption still goes through:
  // what counts is the state passed in.
  ASSERT_TRUE(research_guest_adopt(dir.path, "42", state(true, kGen)));
  EXPECT_EQ(sql_texts(db(), "SELECT owner||'|'||lap FROM queue ORDER BY rowid"),
            (std::vector<std::string>{"42|1", "guest|2"}));
  EXPECT_EQ(since_of("42"), "2026-01-01T00:00:00.000000000Z"); // the earlier guest's
  // The scanned mark moves along with the jobs, so the session is already known under the new
  // owner.
  auto scanned = research_scanned_sessions(dir.path, "42", kGen);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*scanned, std::set<std::string>{"s"});

  // A guest job on a lap the owner already holds fails the whole adoption.
  ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen, "s", 1));
  // Lap 1 collides with the row that owner 42 got above, while lap 5 alone could move. Since it is
  // all or nothing, lap 5 must stay behind as well.
  ASSERT_TRUE(research_job_enqueue(dir.path, "guest", kGen, "s", 5));
  // Enabled again, so that a policy change left over from the failed adoption would show.
  sql(db(), "UPDATE policy SET enabled=1 WHERE owner='guest'");
  EXPECT_FALSE(research_guest_adopt(dir.path, "42", state(true, kGen)));
  // The three guest rows are lap 2 of kGen2 and the two laps just added. Together with the enabled
  // flag they show that the whole change was undone.
  EXPECT_EQ(sql_int(db(), "SELECT count(*) FROM queue WHERE owner='guest'"), 3);
  EXPECT_EQ(sql_int(db(), "SELECT enabled FROM policy WHERE owner='guest'"), 1);
}

TEST_F(ResearchQueue, ADamagedDatabaseFailsEveryOperationAndStaysAsItWas) {
  // A file of plain letters lacks the SQLite header, so it can be opened as a file but not used as
  // a database.
  const std::string junk(4096, 'x');
  write_text(db(), junk);
  const ApiError unavailable{503, "research_queue_unavailable"};
  EXPECT_EQ(research_policy_store(dir.path, "guest", state(true, kGen)).error(), unavailable);
  EXPECT_EQ(research_policy_active(dir.path, "guest").error(), unavailable);
  EXPECT_EQ(research_queue_counts(dir.path, "guest", kGen).error(), unavailable);
  EXPECT_EQ(research_job_enqueue(dir.path, "guest", kGen, "s", 1).error(), unavailable);
  EXPECT_EQ(research_job_next_due(dir.path, "guest", kGen).error(), unavailable);
  // The bytes must be the same afterwards: a damaged file is reported, never replaced by a new
  // one.
  EXPECT_EQ(read_text(db()), junk);
  // A missing data folder fails too.
  EXPECT_FALSE(research_queue_counts(dir.path / "missing", "guest", kGen));
}

TEST_F(ResearchQueue, CandidatesEligibilityAndCompleteLapsComeFromTheArchive) {
  json::array rows;
  rows.push_back(archive_session("old", "2026-03-01T10:00:00.000000Z", "finished",
                                 json::array{archive_lap(1)}));
  // Of these four laps only 1 and 4 count as complete below. Lap 2 is marked by its second
  // argument, and lap 3 has no samples.
  rows.push_back(archive_session(
      "new", "2026-03-02T10:00:00.000000Z", "running",
      json::array{archive_lap(1), archive_lap(2, true), archive_lap(3, false, 0), archive_lap(4)}));
  auto imported = archive_session("imp", "2026-03-03T10:00:00.000000Z", "finished",
                                  json::array{archive_lap(1)});
  imported["recording_source"] = "import";
  rows.push_back(imported);
  rows.push_back(archive_session("menu", "2026-03-04T10:00:00.000000Z", "menu", json::array{}));
  auto no_start = archive_session("nostart", "", "finished", json::array{});
  // Removes the key altogether, because a session without a start time cannot be placed before or
  // after since.
  no_start.erase("started_at");
  rows.push_back(no_start);
  ASSERT_TRUE(write_archive(dir.path, std::move(rows)));

  // One microsecond after the start of "old", so that session just drops out. The others come
  // newest first, and the one without a start is not listed.
  auto listed = research_candidate_sessions(dir.path, "2026-03-01T10:00:00.000001Z");
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (auto& c : *listed)
    ids.emplace_back(c.at("session_id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"menu", "imp", "new"}));
  // Each candidate carries ten fields; adding one to the listing means changing this number.
  EXPECT_EQ(listed->back().size(), 10u);

  struct Case {
    const char* id;
    const char* since;
    bool eligible;
  };
  // Listing and eligibility are separate steps. The listing goes by time and still holds imports
  // and menu sessions, which the eligibility check then turns away.
  auto all = research_candidate_sessions(dir.path, "2000-01-01T00:00:00Z");
  ASSERT_TRUE(all);
  auto find = [&](std::string_view id) {
    for (auto& c : *all)
      if (c.at("session_id").as_string() == id) return c;
    return json::object{};
  };
  const std::vector<Case> cases = {
      {"old", "2026-03-01T10:00:00Z", true},         // exactly at since
      {"old", "2026-03-01T10:00:00.000001Z", false}, // a microsecond before since
      {"new", "2026-03-01T00:00:00Z", true},
      {"imp", "2026-03-01T00:00:00Z", false},  // not the driver's own live driving
      {"menu", "2026-03-01T00:00:00Z", false}, // not a driving status
  };
  for (const Case& c : cases)
    EXPECT_EQ(research_session_eligible(find(c.id), c.since), c.eligible) << c.id << " " << c.since;
  // Built by hand, as the listing gives no candidate without a start. Even a very early since does
  // not make it eligible.
  json::object no_start_candidate{{"session_id", "x"}, {"status", "finished"}};
  EXPECT_FALSE(research_session_eligible(no_start_candidate, "2000-01-01T00:00:00Z"));

  auto laps = research_session_laps(dir.path, "new");
  ASSERT_TRUE(laps);
  EXPECT_EQ(*laps, (std::vector<std::int64_t>{1, 4}));
  // The archive is only read: a folder without one fails and gets none.
  TempDir empty;
  EXPECT_FALSE(research_session_laps(empty.path, "new"));
  EXPECT_FALSE(fs::exists(empty.path / "player_runs.sqlite3"));
}

} // namespace
} // namespace quill::community
