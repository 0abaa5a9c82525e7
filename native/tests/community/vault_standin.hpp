// Shared pieces of the vault, record-sync and catalog tests: the HTTPS stand-in of the community
// service on 127.0.0.1 (its CA and certificate made by openssl for the test program), sign-ins
// at it, archives with generated full telemetry, and the real service executable on a data
// folder of its own, reached with curl.
#pragma once

#include "../engine/recording_lap_fixture.hpp"
#include "../service/service_support.hpp"
#include "vault_standin_process.hpp"

#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "api/import_services.hpp"
#include "archive/archive.hpp"
#include "archive/archive_write.hpp"
#include "core/json.hpp"
#include "engine/recording.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quill::community::testing {

namespace fs = std::filesystem;
using service::testing::Child;
using service::testing::Ready;
using service::testing::run_capture;

// A new random UUID (the stand-in keeps its records for the whole test program).
inline std::string fresh_uuid() {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += kHex[std::rand() % 16];
  }
  out[14] = '4';
  return out;
}

// Whether the archive services can load a lap's full telemetry: the duplicate search of an import
// and the lap-telemetry route need it, and it is bound by the lap-telemetry module.
inline bool lap_telemetry_service_bound() {
  return static_cast<bool>(api::api_archive_services().run_load_lap_telemetry);
}

struct SignedIn {
  std::string token;
  std::uint64_t member_id = 0;
};

// A sign-in at the stand-in; the same user name gives the same member id.
inline SignedIn standin_sign_in(const std::string& username) {
  const std::string body = R"({"username":")" + username + R"(","password":"pw"})";
  auto answer = accounts::community_request_checked("/api/desktop/login/", std::nullopt, body);
  SignedIn out;
  if (!answer) return out;
  out.token = std::string(answer->at("token").as_string());
  out.member_id = answer->at("account").at("member_id").to_number<std::uint64_t>();
  return out;
}

// Stores the sign-in as the folder's credential file.
inline void save_credential(const fs::path& folder, const SignedIn& s,
                            const std::string& username) {
  ASSERT_TRUE(accounts::credential_save(folder / accounts::kCommunityTokenFile, s.token, username,
                                        s.member_id));
}

// A lap's full telemetry of `samples` generated samples.
inline json::object generated_telemetry(std::size_t samples, std::size_t offset = 0) {
  json::array rows;
  for (std::size_t i = 0; i < samples; ++i)
    rows.push_back(test::generated_lap_sample(offset + i));
  return engine::recording_table_from_samples(rows);
}

// A session row with `laps` complete laps of `samples` samples each, the telemetry included.
inline json::object generated_session(const std::string& id, int laps, std::size_t samples) {
  json::object row;
  row["session_id"] = id;
  row["display_name"] = "Run " + id;
  row["track_name"] = "Test Circuit";
  row["car_id"] = 3401;
  row["car_name"] = "Test Car";
  row["started_at"] = "2026-12-15T03:00:00.000000Z";
  row["updated_at"] = "2026-12-15T03:10:00.000000Z";
  row["status"] = "finished";
  row["recording_source"] = "live";
  json::array list;
  for (int n = 1; n <= laps; ++n) {
    json::object lap;
    lap["lap_number"] = n;
    lap["lap_time_s"] = 80.0 + n * 0.25;
    lap["is_partial"] = false;
    lap["telemetry_complete"] = true;
    lap["trajectory_continuous"] = true;
    lap["has_pit_stop"] = false;
    lap["sectors"] = json::array{26.0, 27.0, 27.0 + n * 0.25};
    lap["full_sample_count"] = samples;
    lap["full_telemetry"] = generated_telemetry(samples, static_cast<std::size_t>(n) * samples);
    list.push_back(std::move(lap));
  }
  row["laps"] = std::move(list);
  return row;
}

// Writes the sessions into the folder's run archive the way the service stores them.
inline void seed_archive(const fs::path& folder, const json::array& rows) {
  fs::create_directories(folder);
  const fs::path db = folder / "player_runs.sqlite3";
  ASSERT_TRUE(archive::archive_upgrade_to_v9(db));
  json::object document;
  document["rows"] = rows;
  document["staged_full"] = nullptr;
  auto request = archive::archive_build_write_request(document, {}, true);
  ASSERT_TRUE(request) << request.error();
  auto written = archive::archive_write_session(db, *request);
  ASSERT_TRUE(written) << written.error();
}

inline std::string sqlite(const fs::path& db, const std::string& sql) {
  return run_capture("sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1");
}

struct HttpAnswer {
  int status = 0;
  json::value body;
  std::string text;
};

// The real service on `data` (no receiver), signed in at the stand-in through its own route.
class Host {
public:
  explicit Host(fs::path data) : data_(std::move(data)) {
    child_ =
        Child::spawn({"--experimental-native-host", "--data-dir", data_.string(), "--no-receiver"});
    if (child_.read_out_lines(1))
      ready_ = service::testing::parse_ready(child_.out_text.substr(0, child_.out_text.find('\n')));
  }
  ~Host() {
    child_.write_in("shutdown\n");
    child_.wait_exit();
  }
  const Ready& ready() const { return ready_; }
  HttpAnswer call(const std::string& method, const std::string& target,
                  const std::string& body = {}) const {
    std::string command =
        "curl -s -m 60 -X " + method + " -H 'Authorization: Bearer " + ready_.token +
        "' -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(ready_.port) + target + "'";
    if (!body.empty())
      command += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
    std::string out = run_capture(command);
    HttpAnswer answer;
    auto cut = out.rfind('\n');
    if (cut == std::string::npos) return answer;
    answer.status = std::atoi(out.c_str() + cut + 1);
    answer.text = out.substr(0, cut);
    if (auto v = json::parse(answer.text)) answer.body = *v;
    return answer;
  }
  HttpAnswer sign_in(const std::string& username) const {
    return call("POST", "/api/community/login",
                R"({"username":")" + username + R"(","password":"pw","bind_profile":true})");
  }

private:
  fs::path data_;
  Child child_;
  Ready ready_;
};

inline std::string detail_of(const HttpAnswer& a) {
  auto d = json::get_string(a.body, "detail");
  return d ? std::string(*d) : std::string();
}

// The common fixture: a temporary folder, a key folder for the credential files, a quiet stand-in.
class CommunityFixture : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = make_temp_dir("quill-vault");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    Standin& s = Standin::get();
    ASSERT_GT(s.port, 0);
    s.control_text("{}");
  }
  void TearDown() override {
    Standin::get().control_text("{}");
    fs::remove_all(root_);
  }
  fs::path root_;
};

} // namespace quill::community::testing
