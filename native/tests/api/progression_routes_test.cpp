/*
 * Runs the progression route and the category-best route against an in-memory ArchiveState, with
 * the outside services stubbed by lambdas. The progression tests share one pilot-progress.json in
 * a scratch folder: they call the route, change the session index, the file or the credential,
 * then call again and compare both the answer and the stored file. State and cache live as long as
 * the fixture, so the order of the calls within a test matters. The category-best tests need no
 * files; they fill the index with synthetic laps and check which one is picked, or which error
 * comes back.
 */
#include "api/category_best.hpp"
#include "api/progression_routes.hpp"

#include "../progress/progress_test_util.hpp"
#include "platform/data_protection.hpp"

#include <sys/stat.h>

#include <cmath>
#include <numbers>

namespace fs = std::filesystem;
namespace json = quill::json;
using namespace quill;
using quill::test::compact;
using quill::test::J;

namespace {

// Identity of a file on disk, used to tell whether it was written between two moments. A
// replacement by rename shows up as another inode and a write in place as a newer mtime, so a
// rewrite with identical bytes is noticed too, which comparing contents would miss.
struct FileId {
  ino_t ino;
  timespec mtime;
  off_t size;
  bool operator==(const FileId& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           size == o.size;
  }
};
// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so can't be
// used in a function that returns one. If stat fails, the zero-initialised struct is returned and
// the test is already marked as failed.
FileId file_id(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim, st.st_size};
}

// Lap i takes 90 + i seconds and covers 1,000,000 mm, which is 1 km. So session_row("s1", 3) has
// laps of 91, 92 and 93 s and 3 km in all; the distance assertions count on this.
json::object session_row(const std::string& id, int laps) {
  json::array rows;
  for (int i = 1; i <= laps; ++i)
    rows.emplace_back(json::object{{"lap_number", i},
                                   {"lap_time_s", 90.0 + i},
                                   {"is_partial", false},
                                   {"distance_mm", 1'000'000}});
  return json::object{{"session_id", id},        {"started_at", "2026-03-01T10:00:00+00:00"},
                      {"track_name", "Suzuka"},  {"car_name", "Car A"},
                      {"car_category", "gr3"},   {"laps", std::move(rows)}};
}

class ProgressionRouteTest : public quill::test::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The base SetUp has to run before this line, since every path of the fixture hangs off root_.
    state_.data_folder = root_ / "data";
    fs::create_directories(state_.data_folder);
    state_.progress_cache = api::progress_cache_new();
    state_.session_index["s1"] = session_row("s1", 3);
    services_.credential_username = [](const fs::path& file) -> json::value {
      // The credential file's plaintext is the user name here; enough to see the file matter.
      std::ifstream in(file, std::ios::binary);
      std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A missing file leaves the stream failed and the blob empty, so no file and an empty file
      // both mean that there is no user name. A blob that can't be decrypted ends in a null value
      // as well.
      if (blob.empty()) return nullptr;
      auto plain = platform::dpapi_transform(
          std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()),
          platform::DataProtection::Unprotect);
      return plain ? json::value(std::string(plain->begin(), plain->end())) : json::value();
    };
  }
  // Each call passes the same state_, so whatever the route keeps in progress_cache carries over
  // from one call to the next within a test.
  api::ProgressResult route(const std::string& action, const json::object& body = {}) {
    return api::progression_route(state_, services_, action, body);
  }
  fs::path file() const { return state_.data_folder / "pilot-progress.json"; }
  json::value stored() { return J(read_text(file())); }

  service::ArchiveState state_;
  api::ProgressionServices services_;
};

TEST_F(ProgressionRouteTest, ASecondSnapshotAnswersTheSameAndLeavesTheFileAlone) {
  auto first = route("snapshot");
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_FALSE(first->as_object().contains("repeat_events"));
  EXPECT_FALSE(first->as_object().contains("metrics"));
  ASSERT_TRUE(fs::exists(file()));
  FileId before = file_id(file());
  // There is no credential file in this folder yet, so the session is credited to the guest
  // profile.
  EXPECT_EQ(compact(stored().at("owners")), R"({"s1":"guest"})");

  auto second = route("snapshot");
  ASSERT_TRUE(second);
  EXPECT_EQ(compact(*second), compact(*first));
  // Equal answers alone would also come from a recomputation that saves again; the unchanged
  // identity shows that nothing was written.
  EXPECT_TRUE(file_id(file()) == before);

  // A new lap changes the session list: the snapshot is made again and credits the lap.
  state_.session_index["s1"] = session_row("s1", 4);
  auto third = route("snapshot");
  ASSERT_TRUE(third);
  // Four laps of 1 km each give 4.
  EXPECT_EQ(third->at("profile").at("xp_sources").at("distance").to_number<int>(), 4);

  // A lap changed in place moves the session's revision on, as every change of a row does: the
  // list is built again and the snapshot made from it.
  json::object& lap = state_.session_index["s1"].as_object()["laps"].as_array()[3].as_object();
  // Index 3 is the fourth lap. The session now covers 1 + 1 + 1 + 3 = 6 km, while its id and
  // number of laps stay the same.
  lap["distance_mm"] = 3'000'000;
  ++state_.session_revisions["s1"];
  auto fourth = route("snapshot");
  ASSERT_TRUE(fourth);
  EXPECT_NE(compact(*fourth), compact(*third));
  // A new session in the index is seen without any counter.
  state_.session_index["s2"] = session_row("s2", 1);
  auto fifth = route("snapshot");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(compact(stored().at("owners")), R"({"s1":"guest","s2":"guest"})");
}

TEST_F(ProgressionRouteTest, GoalStartRewritesTheFileAndAMissingKindIsTheStoresError) {
  ASSERT_TRUE(route("snapshot"));
  auto goal = route("start_goal", J(R"({"kind":"rhythm_three"})").as_object());
  ASSERT_TRUE(goal) << goal.error().code;
  EXPECT_EQ(goal->at("active_goal").at("kind"), "rhythm_three");
  json::value doc = stored();
  const json::value& active = doc.at("profiles").at("guest").at("active");
  EXPECT_EQ(active.at("kind"), "rhythm_three");
  // 32 hexadecimal digits and 4 hyphens make 36 characters.
  EXPECT_EQ(active.at("id").as_string().size(), 36u); // a fresh UUID

  auto missing = route("start_goal", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (core::ApiError{400, "invalid_goal"}));

  // Choosing the presentation it already has still writes the file.
  FileId before = file_id(file());
  ASSERT_TRUE(route("set_presentation", J(R"({"title":"","frame":"none"})").as_object()));
  FileId after = file_id(file());
  // The stored content may well be the same before and after, so it is the inode or the mtime that
  // reveals the write.
  EXPECT_FALSE(after == before);
}

TEST_F(ProgressionRouteTest, ReplacedProgressFileOrNewCredentialMakesTheSnapshotAgain) {
  ASSERT_TRUE(route("snapshot"));
  // Written behind the route's back after a snapshot was already made. The next call must notice
  // the new file instead of answering from what it kept.
  write_text(file(), R"({"version":2,"profiles":{"guest":{"achievements":{},"goals":{},)"
                     R"("active":null,"acknowledged":{},"publication_count":7}},"owners":{}})");
  auto reloaded = route("snapshot");
  ASSERT_TRUE(reloaded);
  for (const json::value& a : reloaded->at("achievements").as_array())
    if (a.at("id") == "community_five") {
      // The file says 7 publications, yet the progress reads 5.0: it is capped at the
      // achievement's target.
      EXPECT_EQ(compact(a.at("progress")), "5.0");
    }

  std::string name = "Bob";
  // The name is protected the same way the credential_username stub unprotects it, so the stub
  // reads back "Bob".
  auto blob = platform::dpapi_transform(
      std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
      platform::DataProtection::Protect);
  ASSERT_TRUE(blob);
  write_text(state_.data_folder / "community-token.dpapi",
             std::string(blob->begin(), blob->end()));
  ASSERT_TRUE(route("snapshot"));
  json::value doc = stored();
  // The profile key holds the user name in lower case: "Bob" is stored under account:bob. The
  // guest record is taken over by the account, not copied, which is why the guest key is gone
  // afterwards.
  EXPECT_TRUE(doc.at("profiles").as_object().contains("account:bob"));
  EXPECT_FALSE(doc.at("profiles").as_object().contains("guest"));
}

TEST_F(ProgressionRouteTest, SessionsThatDoNotCountNeverEnterAndAStoreErrorKeepsTheFile) {
  state_.session_index["import-1"] = session_row("import-1", 5);
  // Gives the imported session a compact lap entry beforehand, so that the check below can show
  // the snapshot dropping it.
  state_.compact_laps.set("import-1", json::array{});
  ASSERT_TRUE(route("snapshot"));
  EXPECT_EQ(compact(stored().at("owners")), R"({"s1":"guest"})");
  EXPECT_FALSE(state_.compact_laps.find("import-1"));

  // The version is the double 2.0 where the store expects the integer 2, which is enough for it to
  // be refused.
  write_text(file(), R"({"version":2.0,"profiles":{},"owners":{}})");
  auto broken = route("snapshot");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), (core::ApiError{500, "invalid_progress_store"}));
  // A file that can't be read as a store is left byte for byte as it was, so a refused snapshot
  // never replaces the user's data with an empty profile.
  EXPECT_EQ(read_text(file()), R"({"version":2.0,"profiles":{},"owners":{}})");
}

TEST_F(ProgressionRouteTest, PilotProgressPendingWritesNothingUnchanged) {
  ASSERT_TRUE(route("snapshot"));
  // The first call for the account adopts the guest record: that change is saved.
  ASSERT_TRUE(api::pilot_progress_payload(state_, services_, "pending", "Bob", nullptr));
  EXPECT_TRUE(stored().at("profiles").as_object().contains("account:bob"));
  // Taken only after the first call, because that one does save. From here on a pending call has
  // nothing to change and must not write.
  FileId before = file_id(file());
  auto pending = api::pilot_progress_payload(state_, services_, "pending", "Bob", nullptr);
  ASSERT_TRUE(pending) << pending.error().code;
  EXPECT_FALSE(pending->at("achievements").as_array().empty());
  EXPECT_TRUE(file_id(file()) == before);
  // Handing the pending payload back through merge acknowledges those achievements, so the next
  // pending call lists none.
  auto merged = api::pilot_progress_payload(state_, services_, "merge", "Bob", *pending);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->is_null());
  auto after = api::pilot_progress_payload(state_, services_, "pending", "Bob", nullptr);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->at("achievements").as_array().empty());
  // A user name that isn't a string is refused with an error, not converted to text.
  auto bad = api::pilot_progress_payload(state_, services_, "pending", 5, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (core::ApiError{400, "invalid_username"}));
}

// --- category best ---

// A clean lap around a circle with readable channels in every trace point.
json::object circle_lap(int number, double lap_time) {
  json::array trace;
  const int count = 20;
  for (int i = 0; i < count; ++i) {
    // Dividing by count - 1 makes f run from 0 to exactly 1, so the last of the 20 points closes
    // the circle at the full lap time. For a 90 s lap, point 19 has f = 19 / 19 and time_s = 90.
    // The brake is numeric text on purpose: it must count as readable too.
    double f = static_cast<double>(i) / (count - 1);
    double angle = 2.0 * std::numbers::pi * f;
    trace.push_back(json::object{{"x", 100.0 * std::cos(angle)},
                                 {"z", 100.0 * std::sin(angle)},
                                 {"time_s", lap_time * f},
                                 {"speed", 120.0},
                                 {"throttle", 80.0},
                                 {"brake", "0.5"}});
  }
  return json::object{{"lap_number", number},
                      {"lap_time_s", lap_time},
                      {"is_partial", false},
                      {"trace_points", std::move(trace)}};
}

json::object run_row(const std::string& id, std::string track, std::string category,
                     json::array laps) {
  return json::object{{"session_id", id},
                      {"track_name", std::move(track)},
                      {"car_category", std::move(category)},
                      {"laps", std::move(laps)}};
}

// Holds four runs that each differ from "mine" in one respect that matters to the choice:
// spelling, import, or track. Tests that need a smaller field clear the index and build their own.
class CategoryBestTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Laps are held in memory; loading them is then nothing to do.
    services_.run_load_laps = [](service::ArchiveState&, std::string_view)
        -> std::expected<void, std::string> { return {}; };
    // Returns just the id and the track name as stored, so an expected answer stays short and
    // still shows which run was chosen.
    services_.run_get = [](service::ArchiveState& s, const std::string& id)
        -> std::expected<json::value, core::ApiError> {
      return json::object{{"session_id", id}, {"track_name", s.session_index.at(id).at("track_name")}};
    };
    state_.session_index["mine"] =
        run_row("mine", "Suzuka", "gr3", {circle_lap(1, 91.0), circle_lap(2, 90.0)});
    // Track and category differ from "mine" in case and in surrounding spaces, yet the run must
    // still match.
    state_.session_index["fast"] =
        run_row("fast", " suzuka ", "GR3", {circle_lap(1, 89.5), circle_lap(2, 95.0)});
    // Faster than all other Suzuka laps, but its import id keeps it out of the "own" scope.
    state_.session_index["import-x"] = run_row("import-x", "Suzuka", "gr3", {circle_lap(1, 80.0)});
    // The fastest lap in the index at 70 s; it must never win for a Suzuka lap.
    state_.session_index["other-track"] =
        run_row("other-track", "Fuji", "gr3", {circle_lap(1, 70.0)});
  }
  std::expected<json::value, core::ApiError> best(const std::string& id, std::int64_t lap,
                                                   const std::string& scope = "own") {
    return api::category_best_route(state_, services_, id, lap, scope);
  }
  service::ArchiveState state_;
  api::CategoryBestServices services_;
};

TEST_F(CategoryBestTest, SelectsTheFastestComparableLapOfTheCategory) {
  // In the "own" scope the candidates are 91.0 and 90.0 from "mine" and 89.5 and 95.0 from "fast",
  // so lap 1 of "fast" is selected.
  auto r = best("mine", 2);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(compact(*r),
            R"({"status":"selected","run":{"session_id":"fast","track_name":" suzuka "},)"
            R"("lap_number":1})");
  // With every run, the imported one is fastest.
  auto all = best("mine", 2, "all");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("run").at("session_id"), "import-x");
  // The fastest lap itself, and a tie with it, is already the best.
  auto already = best("fast", 1);
  ASSERT_TRUE(already);
  EXPECT_EQ(compact(*already), R"({"status":"already_best"})");
  // Equal at 89.5 s: another lap has to be strictly faster to be selected.
  state_.session_index["tie"] = run_row("tie", "Suzuka", "gr3", {circle_lap(1, 89.5)});
  EXPECT_EQ(compact(*best("fast", 1)), R"({"status":"already_best"})");
}

TEST_F(CategoryBestTest, PitLapsAndUnreadableTracesAreNotComparable) {
  json::object pit = circle_lap(1, 85.0);
  pit["has_pit_stop"] = true;
  state_.session_index.clear();
  state_.session_index["alone"] = run_row("alone", "Suzuka", "gr3", {pit});
  // The only lap on record has a pit stop, so nothing is left to compare. The lap asked about may
  // itself have one: that gives no_match, not an error.
  EXPECT_EQ(compact(*best("alone", 1)), R"({"status":"no_match"})");

  // A lap inside an open pit stop, and one whose brake is null, are left out as well.
  json::object open_stop = run_row("stops", "Suzuka", "gr3", {circle_lap(3, 80.0)});
  // The stop opened on lap 2 and has no end, so lap 3 falls inside it although the lap carries no
  // pit flag of its own.
  open_stop["pit_stops"] = J(R"([{"lap_number":2,"status":"open"}])");
  state_.session_index["stops"] = open_stop;
  json::object null_brake = circle_lap(1, 81.0);
  // One null among the 20 points is enough to rule out the whole lap.
  null_brake["trace_points"].as_array()[4].as_object()["brake"] = nullptr;
  state_.session_index["nulls"] = run_row("nulls", "Suzuka", "gr3", {null_brake});
  state_.session_index["ok"] = run_row("ok", "Suzuka", "gr3", {circle_lap(1, 99.0)});
  auto r = best("alone", 1);
  ASSERT_TRUE(r);
  // The laps of 80, 81 and 85 s are all left out, so the 99 s lap wins even though it is slower
  // than the lap asked about.
  EXPECT_EQ(r->at("run").at("session_id"), "ok");
}

// An interrupted stop is closed: the laps after it count again, while the laps of the stop do not.
TEST_F(CategoryBestTest, AnInterruptedStopLeavesTheLapsAfterItComparable) {
  state_.session_index.clear();
  json::object stopped =
      run_row("stopped", "Suzuka", "gr3", {circle_lap(2, 80.0), circle_lap(3, 81.0)});
  // Lap 2 is the faster of the two at 80 s but belongs to the stop. Lap 3 at 81 s comes after it
  // and beats the 99 s lap.
  stopped["pit_stops"] = J(R"([{"lap_number":2,"status":"interrupted","end_lap_number":null}])");
  state_.session_index["stopped"] = stopped;
  state_.session_index["slow"] = run_row("slow", "Suzuka", "gr3", {circle_lap(1, 99.0)});
  auto r = best("slow", 1);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->at("run").at("session_id"), "stopped");
  EXPECT_EQ(r->at("lap_number"), 3);
}

TEST_F(CategoryBestTest, Refusals) {
  EXPECT_EQ(best("nope", 1).error(), (core::ApiError{404, "session_not_found"}));
  EXPECT_EQ(best("mine", 7).error(), (core::ApiError{404, "lap_not_found"}));
  // An empty category gives nothing to compare by, so the request is refused and not answered with
  // no_match.
  state_.session_index["bare"] = run_row("bare", "Suzuka", "", {circle_lap(1, 90.0)});
  EXPECT_EQ(best("bare", 1).error(), (core::ApiError{400, "category_comparison_metadata_missing"}));
  services_.run_load_laps = [](service::ArchiveState&, std::string_view)
      -> std::expected<void, std::string> { return std::unexpected(std::string("disk gone")); };
  // Lap 1 of "mine" exists and is comparable, so the failure comes from loading alone; the
  // loader's text is passed on as the error code.
  EXPECT_EQ(best("mine", 1).error(), (core::ApiError{500, "disk gone"}));
}

} // namespace
