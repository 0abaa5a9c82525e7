// Research on the real executable in service mode against the HTTPS stand-in: enrolment as a
// research guest through the local API, passes of the research tick (one at every start), the
// claim after a sign-in, a shutdown in the middle of an upload and the back-off after a 500.
#include "core/time_text.hpp"
#include "research_support.hpp"

#include "../service/service_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace quill::community {
namespace {

using namespace testing;
namespace st = service::testing;

// The answer to one local API call. The status stays 0 when no usable status line came back, so a
// failed exchange fails a status check. A body that is not JSON turns into a default value instead
// of an error.
struct Reply {
  int status = 0;
  std::string body;
  json::value json() const { return json::parse(body).value_or(json::value()); }
};

class ResearchBinary : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_GT(Standin::get().port, 0);
    Standin::get().control("{}");
    Standin::get().clear_log();
    data = dir.path / "data";
    // Configuration and state go below the temporary folder too, so the child shares nothing with
    // the account that runs the tests.
    env = {"XDG_CONFIG_HOME=" + (dir.path / "config").string(),
           "XDG_STATE_HOME=" + (dir.path / "state").string()};
  }
  void TearDown() override {
    if (host) stop();
    Standin::get().control("{}");
  }

  void start() {
    host.emplace(st::Child::spawn(
        {"--experimental-native-host", "--data-dir", data.string(), "--no-receiver"}, env));
    // The first output line announces readiness. The port and token parsed from it are what call()
    // uses, so no call may come before start(), and each new start replaces both.
    ASSERT_TRUE(host->read_out_lines(1)) << host->err_text;
    ready = st::parse_ready(host->out_text);
    ASSERT_GT(ready.port, 0);
  }
  // Asks for an orderly exit on standard input and hands back the exit code. Clearing host keeps
  // TearDown from stopping the same child twice and lets start() run again.
  int stop() {
    host->write_in("shutdown\n");
    const int code = host->wait_exit();
    host.reset();
    return code;
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ready.token +
                          "\r\nConnection: close\r\n";
    if (!body.empty())
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n";
    request += "\r\n" + body;
    const std::string raw = st::http_exchange(ready.port, request);
    Reply r;
    // In "HTTP/1.1 200 OK" the status begins at offset 9 and takes three characters, so anything
    // up to 12 bytes long is treated as no answer.
    if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
    const auto split = raw.find("\r\n\r\n");
    if (split != std::string::npos) r.body = raw.substr(split + 4);
    return r;
  }
  fs::path queue() const { return data / "research-queue.sqlite3"; }
  // Reads the file through the sqlite3 command line tool, one string per row with columns joined
  // by "|", as in "guest|1". The query stands inside double quotes for the shell, so its own text
  // literals need single quotes.
  std::vector<std::string> sqlite3(const std::string& query) {
    std::vector<std::string> rows;
    std::istringstream in(st::run_capture("sqlite3 '" + queue().string() + "' \"" + query + "\""));
    for (std::string line; std::getline(in, line);)
      rows.push_back(line);
    return rows;
  }
  // Enrols the research guest through the local API and writes finished sessions that started
  // after the enrolment (the service is stopped meanwhile).
  void enrol_and_record(std::size_t sessions, std::size_t samples) {
    start();
    const Reply enrolled = call("POST", "/api/community/research", R"({"enabled":true})");
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;
    ASSERT_EQ(stop(), 0);
    json::array rows;
    for (std::size_t i = 0; i < sessions; ++i) {
      // Start times lie at least ten minutes ahead, well past the moment of enrolment that the
      // policy keeps as its lower bound.
      const auto at = std::chrono::system_clock::now() + std::chrono::minutes(10 + i);
      rows.push_back(archive_session("s" + std::to_string(i), core::rfc3339_micros_text(at),
                                     "finished", json::array{archive_lap(1, false, samples)}));
    }
    ASSERT_TRUE(write_archive(data, std::move(rows)));
  }

  TempDir dir;
  fs::path data;
  std::vector<std::string> env;
  std::optional<st::Child> host;
  st::Ready ready;
};

// Follows one guest from enrolment to the claim. Both laps are uploaded under the guest's name
// first, so the claim at the end has finished jobs to move.
TEST_F(ResearchBinary, AGuestEnrolsUploadsALapPerPassAndIsClaimedAfterSignIn) {
  start();
  const Reply enrolled = call("POST", "/api/community/research", R"({"enabled":true})");
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  EXPECT_EQ(json::write_compact(enrolled.json().at("local_queue")),
            R"({"pending":0,"done":0,"failed":0})");
  EXPECT_TRUE(fs::exists(data / "research-guest.dpapi"));
  EXPECT_EQ(Standin::get().requests("/api/desktop/research/guest/").size(), 1u);
  // Before any sign-in the policy belongs to the owner "guest".
  EXPECT_EQ(sqlite3("SELECT owner, enabled FROM policy"), std::vector<std::string>{"guest|1"});
  ASSERT_EQ(stop(), 0);

  json::array rows;
  for (int i = 0; i < 2; ++i) {
    // "older" starts in 10 minutes and "newer" in 11. The older one is written first, so the
    // upload order checked below cannot come from the order in the archive.
    const auto at = std::chrono::system_clock::now() + std::chrono::minutes(10 + i);
    rows.push_back(archive_session(i == 0 ? "older" : "newer", core::rfc3339_micros_text(at),
                                   "finished", json::array{archive_lap(1, false, 3600)}));
  }
  ASSERT_TRUE(write_archive(data, std::move(rows)));

  // Every start runs a pass at once: the newer session first, then the older one.
  for (const char* session : {"newer", "older"}) {
    Standin::get().clear_log();
    start();
    // The job must be seen as done before the service is stopped, because a shutdown cuts off an
    // upload that is still running.
    ASSERT_TRUE(quill::test::eventually([&] {
      return sqlite3("SELECT status FROM queue WHERE session='" + std::string(session) + "'") ==
             std::vector<std::string>{"done"};
    })) << session;
    ASSERT_EQ(stop(), 0);
    const auto uploads = Standin::get().requests("/api/desktop/research/records/");
    ASSERT_EQ(uploads.size(), 2u) << session; // the status query, then the upload
    const json::value& post = uploads[1];
    EXPECT_EQ(post.at("method"), "POST");
    EXPECT_EQ(post.at("headers").at("content-length"),
              json::value(std::to_string(post.at("body_bytes").to_number<std::int64_t>())));
    EXPECT_EQ(post.at("headers").at("x-quillstep-sha256"), post.at("body_sha256"));
    // Chunks of at most 32,768 bytes, one per pause.
    std::vector<std::pair<std::int64_t, double>> chunks;
    for (const auto& piece : post.at("arrivals").as_array()) {
      const auto n = piece.as_array()[0].to_number<std::int64_t>();
      const double at = piece.as_array()[1].to_number<double>();
      // A piece joins the current chunk if it comes within 30 of that chunk's first piece.
      // Arrivals at 0, 5 and 60 make two chunks, the first holding the bytes of two pieces.
      if (chunks.empty() || at - chunks.back().second > 30)
        chunks.emplace_back(n, at);
      else
        chunks.back().first += n;
    }
    ASSERT_GE(chunks.size(), 2u) << session;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].first, 32'768);
      if (i > 0) {
        EXPECT_GE(chunks[i].second - chunks[i - 1].second, 50.0);
      }
    }
  }
  // Each start added one scanned row, so the row order repeats the order of the passes.
  EXPECT_EQ(sqlite3("SELECT session FROM scanned ORDER BY rowid"),
            (std::vector<std::string>{"newer", "older"}));

  // After a sign-in the next research action claims the guest.
  start();
  // A research pass that runs right after the start holds the profile for its moment; a sign-in
  // meanwhile is refused at once with profile_busy, so it is asked again.
  Reply login;
  // The loop ends on any answer other than 409 with profile_busy. The last answer stays in login,
  // so a wait that runs out still fails at the status check that follows.
  quill::test::eventually([&] {
    login = call("POST", "/api/community/login",
                 R"({"username":"Binary","password":"pw","bind_profile":true})");
    return login.status != 409 || login.body.find("profile_busy") == std::string::npos;
  });
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string member =
      std::to_string(login.json().at("account").at("member_id").to_number<std::uint64_t>());
  // This request is the research action that triggers the claim. Both finished jobs are then
  // counted for the member, and the guest's file is gone.
  const Reply research = call("GET", "/api/community/research");
  ASSERT_EQ(research.status, 200) << research.body;
  EXPECT_EQ(json::write_compact(research.json().at("local_queue")),
            R"({"pending":0,"done":2,"failed":0})");
  EXPECT_FALSE(fs::exists(data / "research-guest.dpapi"));
  // DISTINCT leaves a single row only if no job stayed with the guest.
  EXPECT_EQ(sqlite3("SELECT DISTINCT owner FROM queue"), std::vector<std::string>{member});
  EXPECT_EQ(stop(), 0);
}

// Compares two ways an upload can end without success: a shutdown costs the job nothing, while a
// server error counts as an attempt and sets a delay.
TEST_F(ResearchBinary, AShutdownMidUploadEndsAtOnceAndAServerErrorBacksOff) {
  enrol_and_record(1, 3600);
  // The service holds the upload's answer back; "shutdown" must not wait for it.
  Standin::get().control(
      R"({"/api/desktop/research/records/":{"delay_ms":10000,"post_only":true}})");
  start();
  // Waiting for a logged POST places the shutdown inside the upload and not in the status query
  // before it.
  ASSERT_TRUE(quill::test::eventually([&] {
    for (const auto& line : Standin::get().requests("/api/desktop/research/records/"))
      if (line.at("method") == "POST") return true;
    return false;
  }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  // The answer is held back for 10 seconds, so an exit within 8 cannot have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
  // The interrupted job keeps zero attempts and no delay, so the next start may take it at once.
  EXPECT_EQ(sqlite3("SELECT status, attempts, retry_at FROM queue"),
            std::vector<std::string>{"new|0|0"});
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().starts_with(".record-export")) << e.path();

  Standin::get().control(R"({"/api/desktop/research/records/":{"mode":"error500"}})");
  for (std::int64_t delay : {120, 240}) {
    const std::int64_t before = std::time(nullptr);
    start();
    ASSERT_TRUE(quill::test::eventually([&] {
      // The expected count follows from the delay: 120 / 120 is the first attempt, 240 / 120 the
      // second.
      return sqlite3("SELECT attempts FROM queue") ==
             std::vector<std::string>{std::to_string(delay / 120)};
    }));
    ASSERT_EQ(stop(), 0);
    const std::int64_t at = std::stoll(sqlite3("SELECT retry_at FROM queue")[0]);
    // The service computes retry_at somewhere between the two clock readings, so the delay is
    // checked as a range and not as one exact second.
    EXPECT_GE(at, before + delay);
    EXPECT_LE(at, std::time(nullptr) + delay);
    EXPECT_EQ(sqlite3("SELECT status, error FROM queue"),
              std::vector<std::string>{"new|server_error"});
    // Makes the job due again without the real wait. The attempts stay, which is why the second
    // round expects 240 seconds.
    sqlite3("UPDATE queue SET retry_at=0");
  }
}

} // namespace
} // namespace quill::community
