// Profiles, sign-in and sign-out, account actions and publishing on the real executable, against
// the HTTPS stand-in of the community web service on 127.0.0.1, with curl and a python3 live
// stream client.
#include "../eventually.hpp"
#include "../progress/host_client.hpp"
#include "platform/process.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
namespace json = quill::json;
using quill::test::eventually;
using quill::test::HostProcess;
using quill::test::HttpAnswer;
using quill::test::community::make_temp_dir;
using quill::test::community::read_file;
using quill::test::community::Standin;
using quill::test::community::write_file;

namespace {

// A loopback UDP port nobody holds at the moment, for the receiver.
int free_udp_port() {
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  return ntohs(addr.sin_port);
}

std::vector<std::string> receiver_args(int udp_port) {
  return {"--receiver-config", R"({"host":"127.0.0.1","port":)" + std::to_string(udp_port) +
                                   R"(,"auto_discover":false})"};
}

// Streams `count` datagrams at 60 a second to the receiver (the stand-in console).
void send_datagrams(int udp_port, int count) {
  quill::service::testing::run_capture(std::string(QUILL_BIN_DIR) + "/quillstep-console --send " +
                                       std::to_string(udp_port) + " --count " +
                                       std::to_string(count) + " --rate 60 2>&1");
}

// The python3 live stream client of the service tests, reading until `until_type` or `frames`.
FILE* open_stream(HostProcess& host, const std::string& stop_args) {
  const std::string ws = std::string(QUILL_SOURCE_DIR) + "/native/tests/service/ws_client.py";
  return ::popen(("/usr/bin/python3 " + ws + " 'ws://127.0.0.1:" + std::to_string(host.port()) +
                  "/ws/live?access_token=" + host.token() + "' " + stop_args + " --seconds 120")
                     .c_str(),
                 "r");
}

// The stand-in console sending `count` datagrams at 60 a second, as a child to stop at will.
std::expected<std::unique_ptr<quill::platform::ChildProcess>, std::string>
start_console(int udp_port, int count) {
  quill::platform::SpawnRequest request;
  request.program = std::string(QUILL_BIN_DIR) + "/quillstep-console";
  request.args = {"--send", std::to_string(udp_port), "--count", std::to_string(count), "--rate",
                  "60"};
  return quill::platform::spawn_process(request);
}

// The service reports datagrams received within the last moments.
bool telemetry_connected(HostProcess& host) {
  const json::value health = host.call("GET", "/health").json();
  return json::member_or_null(json::member_or_null(health, "telemetry"), "connected") ==
         json::value(true);
}

// The worker and the background tasks hold the profile gate for moments; a sign-in or sign-out
// that meets one is refused as "profile_busy" without waiting, and is asked again, as the driver
// would.
HttpAnswer account_call(HostProcess& host, const std::string& method, const std::string& target,
                        const std::string& body, const std::vector<std::string>& headers = {}) {
  HttpAnswer answer;
  eventually([&] {
    answer = host.call(method, target, body, headers);
    return answer.body != R"({"detail":"profile_busy"})";
  });
  return answer;
}

class SignInHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"curl", "openssl"})
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << tool << " is missing";
    root_ = make_temp_dir("quill-signin");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    data_ = root_ / "data";
    fs::create_directories(root_ / "scratch");
    ASSERT_GT(Standin::get().port, 0);
    Standin::get().control("{}");
    log_start_ = Standin::get().log().size();
  }
  void TearDown() override {
    Standin::get().control("{}");
    fs::remove_all(root_);
  }
  std::unique_ptr<HostProcess> start(std::vector<std::string> args = {"--no-receiver"},
                                     std::vector<std::string> env = {}) {
    return std::make_unique<HostProcess>(data_, root_ / "scratch", std::move(args), std::move(env));
  }
  // The stand-in's requests since the test began.
  std::vector<json::value> requests() const {
    auto all = Standin::get().log();
    return std::vector<json::value>(all.begin() + std::min(log_start_, all.size()), all.end());
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.emplace_back(r.at("target").as_string());
    return out;
  }
  static std::string header(const std::string& profile_id) {
    return "X-QuillStep-Profile: " + profile_id;
  }
  static json::value profiles_document(const fs::path& data) {
    auto v = json::parse(read_file(data / "local-profiles.json"));
    return v ? *v : json::value(nullptr);
  }
  static std::string active_of(HostProcess& host) {
    auto list = host.call("GET", "/api/local-profiles");
    const json::value answer = list.json();
    const json::value* id = list.status == 200 ? json::get(answer, "active_id") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : std::string();
  }
  fs::path root_, data_;
  std::size_t log_start_ = 0;
};

TEST_F(SignInHostTest, FirstStartMakesTheLegacyGuestAndMigrationTakesTheAccountName) {
  {
    auto host = start();
    ASSERT_TRUE(host->ready()) << host->err_text();
    EXPECT_EQ(host->stop(), 0);
  }
  json::value doc = profiles_document(data_);
  ASSERT_EQ(doc.at("profiles").as_array().size(), 1u) << json::write_compact(doc);
  const json::value& legacy = doc.at("profiles").at(0);
  EXPECT_EQ(legacy.at("name"), "Основной профиль");
  EXPECT_EQ(legacy.at("legacy"), true);
  EXPECT_EQ(legacy.at("ledger_identity"), "guest");
  EXPECT_EQ(doc.at("active"), legacy.at("id"));
  EXPECT_EQ(doc.at("guest_id"), legacy.at("id"));

  // A single-profile folder whose progress names one account.
  const fs::path other = root_ / "old";
  const std::string progress = R"({"version":2,"profiles":{"account:Driver":{}},"owners":{}})";
  fs::create_directories(other);
  write_file(other / "pilot-progress.json", progress);
  data_ = other;
  {
    auto host = start();
    ASSERT_TRUE(host->ready()) << host->err_text();
    EXPECT_EQ(host->stop(), 0);
  }
  doc = profiles_document(other);
  const json::value& driver = doc.at("profiles").at(0);
  EXPECT_EQ(driver.at("name"), "Driver");
  EXPECT_EQ(driver.at("ledger_identity"), "account:driver");
  EXPECT_TRUE(doc.at("guest_id").is_null());
  EXPECT_EQ(read_file(other / "pilot-progress.before-local-profiles.json"), progress);
}

TEST_F(SignInHostTest, SwitchToTheGuestTellsTheStreamAndGuardsTheProfile) {
  const std::string progress = R"({"version":2,"profiles":{"account:Driver":{}},"owners":{}})";
  fs::create_directories(data_);
  write_file(data_ / "pilot-progress.json", progress);
  const int udp_port = free_udp_port();
  auto host = start(receiver_args(udp_port));
  ASSERT_TRUE(host->ready()) << host->err_text();
  const std::string driver = active_of(*host);
  ASSERT_FALSE(driver.empty());

  // While datagrams flow, no switch. The console sends (two minutes at most) until the refusal
  // has been seen, and the first question waits for the service to report the telemetry, so
  // every question meets datagrams in flight. A moment in which the worker holds the profile for
  // a write is refused as "profile_busy" instead; that is asked again.
  auto console = start_console(udp_port, 7200);
  ASSERT_TRUE(console) << console.error();
  ASSERT_TRUE(eventually([&] { return telemetry_connected(*host); }));
  HttpAnswer busy =
      account_call(*host, "POST", "/api/local-profiles/activate", R"({"guest":true})");
  (void)(*console)->kill();
  (void)(*console)->wait();
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(busy.body, R"({"detail":"profile_recording_active"})");
  EXPECT_EQ(active_of(*host), driver);
  EXPECT_FALSE(fs::exists(data_ / "profiles"));

  // A live stream client waits for the profile change.
  FILE* stream = open_stream(*host, "--until-type profiles.changed");
  ASSERT_TRUE(stream);
  char line[65536];
  ASSERT_TRUE(std::fgets(line, sizeof line, stream)); // {"open": true}
  // Four seconds after the last datagram the switch may go.
  HttpAnswer switched;
  eventually([&] {
    switched = account_call(*host, "POST", "/api/local-profiles/activate", R"({"guest":true})");
    return switched.status != 409;
  });
  ASSERT_EQ(switched.status, 200) << switched.body;
  const std::string guest(switched.json().at("active_id").as_string());
  EXPECT_NE(guest, driver);
  std::string seen;
  while (std::fgets(line, sizeof line, stream))
    seen += line;
  ::pclose(stream);
  EXPECT_NE(seen.find(R"(\"type\":\"profiles.changed\",\"profile_id\":\")" + guest),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find(guest), std::string::npos) << seen;
  json::value doc = profiles_document(data_);
  EXPECT_EQ(doc.at("active"), json::value(guest));
  EXPECT_TRUE(fs::is_directory(data_ / "profiles" / guest)) << json::write_compact(doc);
  bool named = false;
  for (const auto& p : doc.at("profiles").as_array())
    named |= p.at("id") == json::value(guest) && p.at("name") == "Гость";
  EXPECT_TRUE(named) << json::write_compact(doc);

  // The old profile's header is refused; the new one passes.
  auto stale = host->call("GET", "/api/runs", {}, {header(driver)});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"detail":"local_profile_changed"})");
  EXPECT_EQ(host->call("GET", "/api/runs", {}, {header(guest)}).status, 200);
  EXPECT_EQ(host->stop(), 0) << host->err_text();
}

TEST_F(SignInHostTest, SignInAccountProgressAndSignOut) {
  auto host = start();
  ASSERT_TRUE(host->ready()) << host->err_text();
  const std::string legacy = active_of(*host);

  auto login =
      account_call(*host, "POST", "/api/community/login", R"({"username":"  driver ","password":"pw"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const json::value answer = login.json();
  ASSERT_EQ(answer.as_object().size(), 3u) << login.body;
  EXPECT_EQ(answer.at("account").at("username"), "driver");
  EXPECT_EQ(answer.at("profile_changed"), true);
  const std::string profile(answer.at("profile_id").as_string());
  EXPECT_NE(profile, legacy);
  auto sent = requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().at("target"), "/api/desktop/login/");
  EXPECT_EQ(sent.back().at("body"), R"({"username":"driver","password":"pw"})");

  // The session is kept encrypted in the new profile's folder.
  const fs::path token_file = data_ / "profiles" / profile / "community-token.dpapi";
  ASSERT_TRUE(fs::exists(token_file));
  const std::string stored = read_file(token_file);

  auto account = host->call("GET", "/api/community/account", {}, {header(profile)});
  ASSERT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(account.json().at("authenticated"), true);
  // The token the account call carried is not in the file.
  std::string token;
  for (const auto& r : requests())
    if (r.at("target") == "/api/desktop/account/")
      token = std::string(r.at("headers").at("authorization").as_string()).substr(7);
  ASSERT_EQ(token.size(), 40u);
  EXPECT_EQ(stored.find(token), std::string::npos);

  auto progress = host->call("POST", "/api/community/progress", "{}", {header(profile)});
  ASSERT_EQ(progress.status, 200) << progress.body;
  const json::value p = progress.json();
  EXPECT_TRUE(p.as_object().contains("ledger")) << progress.body;
  EXPECT_TRUE(p.as_object().contains("pending_more")) << progress.body;

  auto logout = account_call(*host, "POST", "/api/community/logout", "{}", {header(profile)});
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(logout.body, R"({"ok":true,"profile_id":")" + legacy + R"(","profile_changed":true})");
  EXPECT_FALSE(fs::exists(token_file));
  EXPECT_EQ(targets().back(), "/api/desktop/logout/");
  EXPECT_EQ(requests().back().at("headers").at("authorization"), json::value("Bearer " + token));
  // Signed out already: nothing to do, nothing sent.
  const std::size_t count = requests().size();
  EXPECT_EQ(account_call(*host, "POST", "/api/community/logout", "{}").body, R"({"ok":true})");
  EXPECT_EQ(requests().size(), count);
  EXPECT_EQ(host->stop(), 0) << host->err_text();
}

// Each file the sign-in and the sign-out write, made unwritable in turn (a non-empty folder at
// its place): the answer names the failure, the other file is as it was, the active profile
// stays, and a session opened at the web service is ended again.
TEST_F(SignInHostTest, AFailedWriteLeavesBothFilesAndTheActiveProfileAsTheyWere) {
  auto host = start();
  ASSERT_TRUE(host->ready()) << host->err_text();
  const std::string legacy = active_of(*host);
  const fs::path store = data_ / "local-profiles.json";
  const fs::path token_file = data_ / "community-token.dpapi";
  auto block = [](const fs::path& p) {
    fs::create_directories(p / "inside");
    write_file(p / "inside" / "x", "x");
  };
  const std::string bind = R"({"username":"driver","password":"pw","bind_profile":true})";

  // Sign-in, credential write: refused before the store is touched.
  const std::string store_before = read_file(store);
  block(token_file);
  auto refused = account_call(*host, "POST", "/api/community/login", bind);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, R"({"detail":"secure_credential_store_unavailable"})");
  EXPECT_EQ(read_file(store), store_before);
  EXPECT_EQ(targets().back(), "/api/desktop/logout/");
  fs::remove_all(token_file);

  // A good sign-in onto the active (guest) profile: no switch.
  auto bound = account_call(*host, "POST", "/api/community/login", bind);
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(bound.json().at("profile_changed"), false);
  EXPECT_EQ(bound.json().at("profile_id"), json::value(legacy));
  const std::string credential = read_file(token_file);
  ASSERT_FALSE(credential.empty());
  const std::string store_signed_in = read_file(store);

  // Sign-in again (the active profile holds the account), store write: the credential gets its
  // earlier bytes back.
  fs::rename(store, root_ / "store.json");
  block(store);
  auto again =
      account_call(*host, "POST", "/api/community/login", R"({"username":"driver","password":"pw"})");
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(read_file(token_file), credential);
  EXPECT_EQ(targets().back(), "/api/desktop/logout/");
  EXPECT_EQ(active_of(*host), legacy);

  // Sign-out, store write: the credential is put back, no call is made.
  std::size_t sent = requests().size();
  auto out = account_call(*host, "POST", "/api/community/logout", "{}");
  EXPECT_EQ(out.status, 500) << out.body;
  EXPECT_EQ(read_file(token_file), credential);
  EXPECT_EQ(requests().size(), sent);
  EXPECT_EQ(active_of(*host), legacy);
  fs::remove_all(store);
  fs::rename(root_ / "store.json", store);
  EXPECT_EQ(read_file(store), store_signed_in);

  // Sign-out, credential read: refused, nothing changed.
  fs::rename(token_file, root_ / "token.bin");
  block(token_file);
  auto unreadable = account_call(*host, "POST", "/api/community/logout", "{}");
  EXPECT_EQ(unreadable.status, 503) << unreadable.body;
  EXPECT_EQ(read_file(store), store_signed_in);
  EXPECT_EQ(requests().size(), sent);
  EXPECT_EQ(active_of(*host), legacy);
  fs::remove_all(token_file);
  fs::rename(root_ / "token.bin", token_file);

  // With both files writable again the sign-out goes through.
  auto done = account_call(*host, "POST", "/api/community/logout", "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(fs::exists(token_file));
  EXPECT_EQ(targets().back(), "/api/desktop/logout/");
  EXPECT_EQ(host->stop(), 0) << host->err_text();
}

TEST_F(SignInHostTest, WebServiceFailuresMapAndASlowAnswerStallsNothingElse) {
  struct Case {
    const char* control;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {R"({"/api/desktop/login/":{"mode":"rate_limited"}})", 403, R"({"detail":"rate_limited"})"},
      {R"({"/api/desktop/login/":{"mode":"html404"}})", 409,
       R"({"detail":"website_update_required"})"},
      {R"({"/api/desktop/login/":{"token_length":31}})", 502,
       R"({"detail":"invalid_community_response"})"},
  };
  const int udp_port = free_udp_port();
  auto host = start(receiver_args(udp_port));
  ASSERT_TRUE(host->ready()) << host->err_text();
  const std::string body = R"({"username":"driver","password":"pw"})";
  for (const Case& c : cases) {
    Standin::get().control(c.control);
    auto answer = account_call(*host, "POST", "/api/community/login", body);
    EXPECT_EQ(answer.status, c.status) << c.control << " " << answer.body;
    EXPECT_EQ(answer.body, c.body) << c.control;
  }
  EXPECT_FALSE(fs::exists(data_ / "community-token.dpapi"));

  // A sign-in whose answer has not come holds the community client only: live events flow, run
  // reads and the health answer are served meanwhile. The stand-in holds the sign-in until all
  // of that has been seen.
  for (const char* marker : {"held", "release", "ended"})
    fs::remove(Standin::get().dir / marker);
  Standin::get().control(R"({"/api/desktop/login/":{"hold_body":0}})");
  HttpAnswer slow;
  std::atomic<bool> answered{false};
  std::thread login([&] {
    slow = account_call(*host, "POST", "/api/community/login", body);
    answered = true;
  });
  const bool held = eventually([&] { return fs::exists(Standin::get().dir / "held"); });
  FILE* stream = open_stream(*host, "--frames 20");
  std::thread sender([&] { send_datagrams(udp_port, 240); });
  int served = 0;
  for (int i = 0; i < 5; ++i) {
    served += host->call("GET", "/api/runs").status == 200;
    served += host->call("GET", "/health").status == 200;
  }
  // A profile switch would have to wait for the sign-in: it is refused at once instead.
  auto busy = host->call("POST", "/api/local-profiles/activate", R"({"guest":true})");
  std::string seen;
  char line[65536];
  while (stream && std::fgets(line, sizeof line, stream))
    seen += line;
  if (stream) ::pclose(stream);
  const bool still_signing_in = !answered;
  // The sign-in then moves to the account's own profile, which waits for the telemetry to have
  // gone quiet (four seconds after the last datagram); the web service answers once it has.
  sender.join();
  const bool quiet = eventually([&] { return !telemetry_connected(*host); });
  write_file(Standin::get().dir / "release", "");
  login.join();
  EXPECT_TRUE(quiet);
  ASSERT_TRUE(held);
  ASSERT_TRUE(stream);
  EXPECT_EQ(served, 10);
  EXPECT_NE(seen.find(R"({"close": 1000})"), std::string::npos) << seen;
  EXPECT_NE(seen.find("telemetry."), std::string::npos) << seen;
  EXPECT_TRUE(still_signing_in);
  EXPECT_EQ(busy.body, R"({"detail":"profile_busy"})");
  EXPECT_EQ(slow.status, 200) << slow.body;
  EXPECT_EQ(host->stop(), 0);

  // A certificate authority that did not sign the stand-in's certificate (a fresh folder: the
  // sign-in above made its own profile active).
  data_ = root_ / "foreign";
  const std::string own_ca = std::getenv("QUILLSTEP_COMMUNITY_CA_FILE");
  ::setenv("QUILLSTEP_COMMUNITY_CA_FILE", (Standin::get().dir / "other-ca.pem").c_str(), 1);
  auto foreign = start();
  ::setenv("QUILLSTEP_COMMUNITY_CA_FILE", own_ca.c_str(), 1);
  ASSERT_TRUE(foreign->ready()) << foreign->err_text();
  Standin::get().control("{}");
  const std::size_t before = requests().size();
  auto refused = account_call(*foreign, "POST", "/api/community/login", body);
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(requests().size(), before); // the handshake failed: no request reached the service
  EXPECT_EQ(foreign->stop(), 0);
}

// An account call the web service is slow to answer holds the community client; the run list
// with progression is answered meanwhile, while that call is provably still in flight (the
// stand-in has logged its request and the call has not returned).
TEST_F(SignInHostTest, TheRunListNeverWaitsForACommunityCall) {
  auto host = start();
  ASSERT_TRUE(host->ready()) << host->err_text();
  auto login =
      account_call(*host, "POST", "/api/community/login", R"({"username":"driver","password":"pw"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string profile(login.json().at("profile_id").as_string());
  // The first list writes the new profile's progress document under the community client.
  auto first = host->call("GET", "/api/runs?summary=true", {}, {header(profile)});
  ASSERT_EQ(first.status, 200) << first.body;

  Standin::get().control(R"({"/api/desktop/account/":{"delay_ms":15000}})");
  const std::size_t before = requests().size();
  std::atomic<bool> answered{false};
  HttpAnswer account;
  std::thread slow([&] {
    account = host->call("GET", "/api/community/account", {}, {header(profile)});
    answered = true;
  });
  auto arrived = [&] {
    auto sent = requests();
    for (std::size_t i = before; i < sent.size(); ++i)
      if (sent[i].at("target") == "/api/desktop/account/") return true;
    return false;
  };
  for (int i = 0; i < 600 && !arrived(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(arrived());
  auto list = host->call("GET", "/api/runs?summary=true", {}, {header(profile)});
  const bool still_in_flight = !answered;
  slow.join();
  EXPECT_TRUE(still_in_flight);
  EXPECT_EQ(list.status, 200) << list.body;
  const json::value v = list.json();
  EXPECT_TRUE(json::get_array(v, "runs")) << list.body;
  EXPECT_TRUE(json::get_object(v, "progression")) << list.body;
  EXPECT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(host->stop(), 0) << host->err_text();
}

TEST_F(SignInHostTest, PublishNeedsConsentAndASignInAndLosesARevokedOne) {
  auto host = start();
  ASSERT_TRUE(host->ready()) << host->err_text();
  auto login = account_call(*host, "POST", "/api/community/login",
                          R"({"username":"driver","password":"pw","bind_profile":true})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string document = R"({"session":{"id":"s1"},"laps":[1,2,3]})";
  const std::string target = "/api/community/publish?title=Two%20words&description=";
  auto no_consent = host->call("POST", target, document);
  EXPECT_EQ(no_consent.status, 400);
  EXPECT_EQ(no_consent.body, R"({"detail":"publication_consent_required"})");
  const std::vector<std::string> consent = {"X-QuillStep-Public-Consent: true"};
  auto published = host->call("POST", target, document, consent);
  ASSERT_EQ(published.status, 200) << published.body;
  const json::value seen = requests().back();
  EXPECT_EQ(seen.at("target"),
            "/api/desktop/publish/?title=Two+words&description=&filename=session.json&"
            "visibility=public");
  EXPECT_EQ(seen.at("body"), json::value(document));

  Standin::get().control(R"({"/api/desktop/publish/":{"mode":"unauthorized"}})");
  auto revoked = host->call("POST", target, document, consent);
  EXPECT_EQ(revoked.status, 401) << revoked.body;
  EXPECT_FALSE(fs::exists(data_ / "community-token.dpapi"));
  EXPECT_EQ(host->stop(), 0);
}

} // namespace
