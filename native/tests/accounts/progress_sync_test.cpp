// The progress synchronisation of the real executable against the community stand-in: the
// rewards of the driver's own sessions go up, the service's answer acknowledges them, and the
// next synchronisation has nothing left to send. The stand-in answers only the endpoints of the
// service's one list.
#include "../progress/host_client.hpp"
#include "accounts/community_client.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace json = quill::json;
using quill::test::HostProcess;
using quill::test::HttpAnswer;
using quill::test::community::make_temp_dir;
using quill::test::community::Standin;

namespace {

// A lap of the driver's own: a 1.2 km straight at 144 km/h in 40 trace points.
json::object straight_lap(int number) {
  json::array trace;
  for (int i = 0; i < 40; ++i)
    trace.push_back(
        json::object{{"x", 30.0 * i}, {"z", 0.0}, {"time_s", 0.75 * i}, {"speed", 144.0}});
  return json::object{{"lap_number", number}, {"lap_time_s", 30.0 + number},
                      {"is_partial", false},  {"telemetry_complete", true},
                      {"sample_count", 1800}, {"sectors", json::array{10.0, 10.0, 10.0 + number}},
                      {"trace_points", trace}};
}

json::object own_session(const std::string& id, int laps) {
  json::array list;
  for (int n = 1; n <= laps; ++n)
    list.push_back(straight_lap(n));
  return json::object{{"session_id", id},
                      {"track_name", "Test Straight"},
                      {"car_id", 3400},
                      {"started_at", "2026-03-01T10:00:00"},
                      {"updated_at", "2026-03-01T10:10:00"},
                      {"status", "completed"},
                      {"laps_completed", laps},
                      {"recording_source", "live"},
                      {"laps", std::move(list)}};
}

class ProgressSyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"curl", "openssl"})
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << tool << " is missing";
    root_ = make_temp_dir("quill-progress-sync");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    fs::create_directories(root_ / "scratch");
    ASSERT_GT(Standin::get().port, 0);
    Standin::get().control("{}");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The bodies of the progress pushes the stand-in got since `from` log lines.
  static std::vector<json::value> pushes(std::size_t from) {
    std::vector<json::value> out;
    const auto log = Standin::get().log();
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].at("target") == "/api/desktop/progress/")
        if (auto body = json::parse(std::string(log[i].at("body").as_string())))
          out.push_back(*body);
    return out;
  }

  // The four reward lists of a push, each entry count.
  static std::vector<std::size_t> counts(const json::value& push) {
    std::vector<std::size_t> out;
    for (const char* key : {"achievements", "goals", "lap_credits", "distance_credits"}) {
      const json::array* list = json::get_array(push, key);
      out.push_back(list ? list->size() : 0);
    }
    return out;
  }

  fs::path root_;
};

// Two sessions of the driver's own, signed in on the profile that holds them: the first
// synchronisation sends their rewards and settles ("pending_more" false); the second sends empty
// lists and settles too.
TEST_F(ProgressSyncTest, ASyncSettlesAndTheNextOneSendsNothingNew) {
  const fs::path data = root_ / "data";
  json::array rows;
  rows.push_back(own_session("gt7-20260301-100000", 3));
  rows.push_back(own_session("gt7-20260302-100000", 2));
  ASSERT_EQ(quill::test::save_archive_rows(data, std::move(rows), root_ / "scratch"), "");
  HostProcess host(data, root_ / "scratch");
  ASSERT_TRUE(host.ready()) << host.err_text();
  HttpAnswer login;
  // The background tasks hold the profile gate for moments; the driver would ask again.
  for (int i = 0; i < 100; ++i) {
    login = host.call("POST", "/api/community/login",
                      R"({"username":"syncer","password":"pw","bind_profile":true})");
    if (login.body != R"({"detail":"profile_busy"})") break;
  }
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_EQ(login.json().at("profile_changed"), false) << login.body;

  const std::size_t start = Standin::get().log().size();
  const HttpAnswer first = host.call("POST", "/api/community/progress", "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json().at("pending_more"), false) << first.body;
  auto sent = pushes(start);
  ASSERT_EQ(sent.size(), 1u);
  // The five laps' distance credits (one per session) went up, with the unlocked achievements.
  const std::vector<std::size_t> first_counts = counts(sent[0]);
  EXPECT_EQ(first_counts[3], 2u) << json::write_compact(sent[0]);
  EXPECT_GT(first_counts[0], 0u) << json::write_compact(sent[0]);

  const HttpAnswer second = host.call("POST", "/api/community/progress", "{}");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json().at("pending_more"), false) << second.body;
  sent = pushes(start);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(counts(sent[1]), (std::vector<std::size_t>{0, 0, 0, 0}))
      << json::write_compact(sent[1]);
  EXPECT_EQ(host.stop(), 0) << host.err_text();
}

// The stand-in offers what the service's list names and nothing more: a path beside the list is
// the service's "no such endpoint", which the client takes for a website it must catch up with.
TEST_F(ProgressSyncTest, TheStandinAnswersOnlyTheListedEndpoints) {
  struct Case {
    const char* path;
    std::optional<std::string> body;
    int status;
  };
  const Case cases[] = {
      {"/api/desktop/publications/", std::nullopt, 409}, // never an endpoint of the service
      {"/api/desktop/progress/", std::nullopt, 409},     // listed for POST only
      {"/api/desktop/account/", std::string("{}"), 409}, // listed for GET only
      {"/api/desktop/account", std::nullopt, 409},       // the listed path ends in a slash
      {"/api/desktop/account/", std::nullopt, 401},      // listed: the stand-in's own answer
  };
  for (const Case& c : cases) {
    auto answer = quill::accounts::community_request_checked(
        c.path, "not-a-token", c.body ? std::optional<std::string_view>(*c.body) : std::nullopt);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().status, c.status) << c.path << " " << answer.error().code;
  }
}

} // namespace
