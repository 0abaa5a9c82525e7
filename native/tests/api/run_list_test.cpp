// The run list and the loading of a run's laps, on a real archive.
#include "archive_state_fixture.hpp"

#include "api/run_list.hpp"

#include <fstream>

using namespace quill;
namespace fs = std::filesystem;
using test::complete_lap;

namespace {

using RunList = test::ArchiveStateDir;

std::string ids(const json::value& list) {
  std::string out;
  for (const json::value& entry : list.as_array())
    out += std::string(json::get_string(entry, "session_id").value_or("?")) + " ";
  return out;
}

TEST_F(RunList, NewestFirstTiesKeepIndexOrderAndLapsLoadOnDemand) {
  seed(R"([{"session_id":"old","started_at":"2026-01-01T10:00:00+00:00","laps_completed":1,
            "laps":[)" + complete_lap(1, 80.0) + R"(]},
           {"session_id":"tie1","started_at":"2026-01-05T10:00:00+00:00","laps_completed":1,
            "laps":[)" + complete_lap(1, 81.0) + R"(]},
           {"session_id":"none","laps_completed":1,"laps":[)" + complete_lap(1, 82.0) + R"(]},
           {"session_id":"tie2","started_at":"2026-01-05T10:00:00+00:00","laps_completed":1,
            "laps":[)" + complete_lap(3, 83.0) + "," + complete_lap(1, 84.0) + "," +
       complete_lap(2, 85.0) + R"(]},
           {"session_id":"pits","started_at":"2026-01-09T10:00:00+00:00","laps_completed":0,
            "pit_stops":[{"status":"completed"}],"laps":[]},
           {"session_id":"idle","started_at":"2026-01-10T10:00:00+00:00","laps_completed":0,
            "laps":[]}])");
  service::ArchiveState state = load();

  auto summary = api::runs_list_payload(state, true);
  ASSERT_TRUE(summary);
  EXPECT_EQ(ids(*summary), "pits tie1 tie2 old none ");
  // The summary list reads no laps.
  EXPECT_FALSE(json::get_array(state.session_index.at("tie2"), "laps"));

  auto full = api::runs_list_payload(state, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(ids(*full), "pits tie1 tie2 old none ");
  const json::value& tie2 = full->as_array()[2];
  EXPECT_EQ(tie2.at("laps").as_array().size(), 3u);
  EXPECT_EQ(tie2.at("laps").at(0).at("lap_number"), json::value(3)); // highest first
  EXPECT_EQ(full->as_array()[0].at("laps"), json::value(json::array()));
  // The loaded laps stay in the session index.
  EXPECT_TRUE(state.session_index.at("tie2").at("laps").is_array());
}

TEST_F(RunList, LoadingLapsOnceAndItsFailure) {
  seed(R"([{"session_id":"s","laps_completed":1,"laps":[)" + complete_lap(1, 80.0) + "]}]");
  service::ArchiveState state = load();
  ASSERT_TRUE(api::run_load_laps(state, "missing"));
  ASSERT_TRUE(api::run_load_laps(state, "s"));
  EXPECT_EQ(state.session_index.at("s").at("laps").as_array().size(), 1u);
  // Loaded laps are not read again, even once the archive is gone.
  fs::remove(db());
  EXPECT_TRUE(api::run_load_laps(state, "s"));
  state.session_index.at("s").as_object().erase("laps");
  std::ofstream(db()) << "garbage";
  auto failed = api::runs_list_payload(state, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_FALSE(failed.error().code.empty());
}

} // namespace
