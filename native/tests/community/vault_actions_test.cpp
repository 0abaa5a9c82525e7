// The vault's settings, record list and record deletion against the stand-in community service:
// what each action sends, how the answers are judged before they reach the front end, and the
// account checks on the real service.
#include "vault_standin.hpp"

#include "accounts/account_actions.hpp"
#include "community/vault.hpp"

using namespace quill;
using namespace quill::community::testing;

namespace {

const std::string kSettingsPath = "/api/desktop/vault/";
const std::string kRecordsPath = "/api/desktop/vault/records/";

class VaultActionsTest : public CommunityFixture {
protected:
  // The base set-up has to run first, because the data folder is made under its root_.
  void SetUp() override {
    CommunityFixture::SetUp();
    state_.data_folder = root_ / "data";
    fs::create_directories(state_.data_folder);
  }
  // The body must be the text of a JSON object; it is parsed here without a check, so wrong shapes
  // are tried through its members only.
  api::ApiResult act(const std::string& action, const std::string& body = "{}") {
    return accounts::community_account_action(state_, action, json::parse(body)->as_object(), {});
  }
  // Saving the credential is what lets later act() calls through; the returned value gives tests
  // the token to compare or to upload with.
  SignedIn sign_in(const std::string& name) {
    SignedIn s = standin_sign_in(name);
    save_credential(state_.data_folder, s, name);
    return s;
  }
  // The answer with the stand-in answering `body` on `path`.
  api::ApiResult act_with(const std::string& path, const json::value& body,
                          const std::string& action, const std::string& request = "{}") {
    json::object sw;
    sw["body"] = body;
    json::object control;
    control[path] = std::move(sw);
    Standin::get().control(control);
    auto answer = act(action, request);
    Standin::get().control_text("{}");
    return answer;
  }
  service::ArchiveState state_;
};

// A valid answer from which the shape tests each change one thing. The quota of 83886080 bytes is
// 80 MiB (80 x 1024 x 1024).
json::object settings_answer() {
  return json::parse(R"({"enabled":true,"service_enabled":true,"expires_at":"2027-06-13T00:00:00Z",
      "usage":{"bytes":10,"quota_bytes":83886080,"recent":1,"recent_limit":10}})")
      ->as_object();
}

// The id is pasted into the JSON text unescaped, so it must hold no quotes or backslashes; a UUID
// fits.
json::object record_entry(const std::string& id) {
  return json::parse(R"({"id":")" + id +
                     R"(","title":"Run","track_name":"Test Circuit","car_name":"Test Car",
      "created_at":"2026-12-15T03:00:00Z","lap_count":2,"size_bytes":1000})")
      ->as_object();
}

TEST_F(VaultActionsTest, WithoutACredentialEveryVaultActionIsRefusedUnsent) {
  const std::size_t before = Standin::get().log_size();
  for (const char* action : {"vault", "vault-update", "vault-records", "vault-delete"}) {
    auto answer =
        act(action, R"({"enabled":true,"record_id":"0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a10"})");
    ASSERT_FALSE(answer) << action;
    EXPECT_EQ(answer.error(), (core::ApiError{401, "unauthorized"})) << action;
  }
  EXPECT_EQ(Standin::get().log_size(), before);
}

TEST_F(VaultActionsTest, SettingsAreReadAndSwitchedWithACompactBody) {
  const SignedIn s = sign_in("vault-settings");
  auto first = act("vault");
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(json::get_bool(*first, "enabled"), true);
  EXPECT_EQ(json::get_bool(*first, "service_enabled"), true);

  const std::size_t before = Standin::get().log_size();
  // The extra member must not travel: the body logged below holds `enabled` alone.
  auto off = act("vault-update", R"({"enabled":false,"extra":1})");
  ASSERT_TRUE(off) << off.error().code;
  EXPECT_EQ(json::get_bool(*off, "enabled"), false);
  auto sent = Standin::get().log_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("method"), "POST");
  EXPECT_EQ(sent[0].at("target"), json::value(kSettingsPath));
  EXPECT_EQ(sent[0].at("body"), R"({"enabled":false})");
  EXPECT_EQ(sent[0].at("headers").at("authorization"), json::value("Bearer " + s.token));
  // Reading the settings again shows that the switch was stored and not merely echoed.
  EXPECT_EQ(json::get_bool(*act("vault"), "enabled"), false);

  const std::size_t unsent = Standin::get().log_size();
  // Only a real JSON boolean is accepted. A text, a number and a missing member are each refused
  // before anything is sent.
  for (const char* body : {R"({"enabled":"true"})", R"({"enabled":1})", "{}"}) {
    auto refused = act("vault-update", body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error(), (core::ApiError{400, "invalid_request"})) << body;
  }
  EXPECT_EQ(Standin::get().log_size(), unsent);
  ASSERT_TRUE(act("vault-update", R"({"enabled":true})"));
}

TEST_F(VaultActionsTest, SettingsAnswersAreCheckedBeforeTheyArePassedOn) {
  sign_in("vault-settings-shape");
  struct Case {
    const char* name;
    std::function<void(json::object&)> change;
    bool passes;
  };
  // The clean-up date may be missing or null, but if present it must not be a number. The switches
  // must be booleans, and the usage figures must be there, whole and not negative.
  const std::vector<Case> cases = {
      {"as the service sends it", [](json::object&) {}, true},
      {"clean-up date missing", [](json::object& a) { a.erase("expires_at"); }, true},
      {"clean-up date null", [](json::object& a) { a["expires_at"] = nullptr; }, true},
      {"clean-up date a number", [](json::object& a) { a["expires_at"] = 5; }, false},
      {"recent -1", [](json::object& a) { a["usage"].as_object()["recent"] = -1; }, false},
      {"recent 1.5", [](json::object& a) { a["usage"].as_object()["recent"] = 1.5; }, false},
      {"quota missing", [](json::object& a) { a["usage"].as_object().erase("quota_bytes"); },
       false},
      {"usage missing", [](json::object& a) { a.erase("usage"); }, false},
      {"enabled a text", [](json::object& a) { a["enabled"] = "true"; }, false},
      {"service switch missing", [](json::object& a) { a.erase("service_enabled"); }, false},
  };
  for (const Case& c : cases) {
    json::object answer = settings_answer();
    // A member the checks do not know must come through unchanged, as the comparison of the whole
    // answer below requires.
    answer["more"] = "kept";
    c.change(answer);
    // Reading and switching are held to the same checks. The request body matters only to
    // vault-update, which would refuse an empty one before sending.
    for (const char* action : {"vault", "vault-update"}) {
      auto got = act_with(kSettingsPath, answer, action, R"({"enabled":true})");
      if (c.passes) {
        ASSERT_TRUE(got) << c.name << " " << action << ": " << got.error().code;
        EXPECT_EQ(*got, json::value(answer)) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name << " " << action;
        EXPECT_EQ(got.error(), (core::ApiError{502, "invalid_community_response"})) << c.name;
      }
    }
  }
}

TEST_F(VaultActionsTest, AnUploadIsListedAsAJobThenAsARecordAndCanBeDeleted) {
  const SignedIn s = sign_in("vault-records");
  const fs::path file = root_ / "run.quillstep";
  // The length chosen here comes back as size_bytes in the record list.
  write_text(file, std::string(4000, 'v'));
  auto uploaded = community::vault_upload(s.token, file);
  ASSERT_TRUE(uploaded) << uploaded.error().code;
  const std::string id(json::get_string(*uploaded, "job_id").value());

  auto queued = act("vault-records");
  ASSERT_TRUE(queued) << queued.error().code;
  EXPECT_TRUE(queued->at("records").as_array().empty());
  ASSERT_EQ(queued->at("jobs").as_array().size(), 1u);
  EXPECT_EQ(queued->at("jobs").at(0).at("status"), "queued");
  auto complete = act("vault-records");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->at("jobs").at(0).at("status"), "complete");
  ASSERT_EQ(complete->at("records").as_array().size(), 1u);
  EXPECT_EQ(complete->at("records").at(0).at("id"), json::value(id));
  EXPECT_EQ(complete->at("records").at(0).at("size_bytes"), json::value(4000));

  // Any standard form of the id goes out in the lower-case hyphenated one.
  std::string upper = "{" + id + "}";
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t before = Standin::get().log_size();
  auto deleted = act("vault-delete", R"({"record_id":")" + upper + R"("})");
  ASSERT_TRUE(deleted) << deleted.error().code;
  EXPECT_EQ(json::get_string(*deleted, "deleted"), id);
  auto sent = Standin::get().log_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("target"), json::value(kRecordsPath + id + "/delete/"));
  // The id travels in the path only, so the body is an empty object.
  EXPECT_EQ(sent[0].at("body"), "{}");
  EXPECT_TRUE(act("vault-records")->at("records").as_array().empty());

  auto gone = act("vault-delete", R"({"record_id":")" + id + R"("})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (core::ApiError{404, "vault_record_not_found"}));

  const std::size_t unsent = Standin::get().log_size();
  // A malformed, a non-text and a missing id all get the same 422, and nothing is sent.
  for (const char* body : {R"({"record_id":"nope"})", R"({"record_id":5})", "{}"}) {
    auto refused = act("vault-delete", body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error(), (core::ApiError{422, "invalid_record_id"})) << body;
  }
  EXPECT_EQ(Standin::get().log_size(), unsent);

  // An echo in capitals is not the id that was deleted.
  ASSERT_TRUE(community::vault_upload(s.token, file));
  auto listed = act("vault-records");
  // The second listing is the one that matters: the first still shows the new upload as a queued
  // job. One record is expected because the earlier one was deleted.
  listed = act("vault-records");
  ASSERT_EQ(listed->at("records").as_array().size(), 1u);
  const std::string second(listed->at("records").at(0).at("id").as_string());
  // The star stands for the record id in the path, so the answer can be set without naming the id.
  Standin::get().control_text(R"({"/api/desktop/vault/records/*/delete/":{"deleted_upper":true}})");
  auto echoed = act("vault-delete", R"({"record_id":")" + second + R"("})");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error(), (core::ApiError{502, "invalid_community_response"}));
}

TEST_F(VaultActionsTest, RecordListsAreCheckedBeforeTheyArePassedOn) {
  sign_in("vault-records-shape");
  // Builds a valid list of any length, with a fresh UUID for each record, so that a refusal of
  // eleven records is due to the count alone.
  auto list = [](std::size_t records, std::size_t jobs) {
    json::array r, j;
    for (std::size_t i = 0; i < records; ++i)
      r.push_back(record_entry(fresh_uuid()));
    for (std::size_t i = 0; i < jobs; ++i)
      j.push_back(
          json::object{{"id", "job-" + std::to_string(i)}, {"status", "queued"}, {"error", ""}});
    json::object out;
    out["records"] = std::move(r);
    out["jobs"] = std::move(j);
    return out;
  };
  // Changes the single record of an otherwise valid list, so each case breaks one rule.
  auto with_record = [&](std::function<void(json::object&)> change) {
    json::object out = list(1, 0);
    change(out["records"].as_array()[0].as_object());
    return out;
  };
  struct Case {
    const char* name;
    json::object answer;
    bool passes;
  };
  // The limits are tested on both sides: ten records pass and eleven fail, five jobs pass and six
  // fail, and 83886080 bytes pass while one byte more fails.
  const std::vector<Case> cases = {
      {"ten records and five jobs", list(10, 5), true},
      {"eleven records", list(11, 0), false},
      {"six jobs", list(0, 6), false},
      {"size 80 MiB", with_record([](json::object& r) { r["size_bytes"] = 83886080; }), true},
      {"size 80 MiB and a byte", with_record([](json::object& r) { r["size_bytes"] = 83886081; }),
       false},
      {"size 0", with_record([](json::object& r) { r["size_bytes"] = 0; }), false},
      {"id not a UUID", with_record([](json::object& r) { r["id"] = "record-1"; }), false},
      {"lap count negative", with_record([](json::object& r) { r["lap_count"] = -1; }), false},
      {"title missing", with_record([](json::object& r) { r.erase("title"); }), false},
      {"records missing", json::object{{"jobs", json::array{}}}, false},
  };
  for (const Case& c : cases) {
    auto got = act_with(kRecordsPath, c.answer, "vault-records");
    if (c.passes) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().code;
      EXPECT_EQ(*got, json::value(c.answer)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), (core::ApiError{502, "invalid_community_response"})) << c.name;
    }
  }
  // A job without an error carries an empty text; null in its place makes the whole list invalid.
  json::object null_error = list(0, 1);
  null_error["jobs"].as_array()[0].as_object()["error"] = nullptr;
  auto got = act_with(kRecordsPath, null_error, "vault-records");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (core::ApiError{502, "invalid_community_response"}));
}

// On the real service the stored credential must belong to the account of the active profile:
// another account's credential is refused before any member of the body is looked at.
TEST_F(VaultActionsTest, TheRealServiceRefusesACredentialOfAnotherAccount) {
  const fs::path data = root_ / "host";
  fs::create_directories(data);
  Host host(data);
  ASSERT_GT(host.ready().port, 0);
  EXPECT_EQ(detail_of(host.call("GET", "/api/community/vault")), "unauthorized");
  ASSERT_EQ(host.sign_in("vault-host").status, 200);
  auto settings = host.call("GET", "/api/community/vault");
  ASSERT_EQ(settings.status, 200) << settings.text;
  EXPECT_EQ(json::get_bool(settings.body, "enabled"), true);
  auto off = host.call("POST", "/api/community/vault", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(json::get_bool(off.body, "enabled"), false);
  auto records = host.call("GET", "/api/community/vault/records");
  ASSERT_EQ(records.status, 200) << records.text;
  // With the right account signed in, a bad id gets its own 422. The same body further down gets
  // 401 instead.
  auto bad_id = host.call("POST", "/api/community/vault/delete", R"({"record_id":"x"})");
  EXPECT_EQ(bad_id.status, 422);
  EXPECT_EQ(detail_of(bad_id), "invalid_record_id");

  const SignedIn other = standin_sign_in("vault-someone-else");
  // Replaces the stored credential behind the running service's back, while its active profile
  // still belongs to the first account.
  save_credential(data, other, "vault-someone-else");
  const std::size_t before = Standin::get().log_size();
  // The two POST bodies are invalid on purpose. Were they read first, the answers would be about
  // the body, such as the 422 above, so a 401 for each shows that the account check comes before
  // them.
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/community/vault", ""},
           {"POST", "/api/community/vault", R"({"enabled":"true"})"},
           {"GET", "/api/community/vault/records", ""},
           {"POST", "/api/community/vault/delete", R"({"record_id":"x"})"}}) {
    auto refused = host.call(method, path, body);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(detail_of(refused), "profile_reauthentication_required") << path;
  }
  // The mismatch is found locally, so the other account's token is not sent out.
  EXPECT_EQ(Standin::get().log_size(), before);
}

} // namespace
