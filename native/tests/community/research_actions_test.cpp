// The community research actions against the HTTPS stand-in: guest credentials, the claim, the
// local policy and counts, and the body rules.
#include "community/research_actions.hpp"

#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "community/research_queue.hpp"
#include "research_support.hpp"

#include <gtest/gtest.h>

namespace quill::community {
namespace {

using namespace testing;

class ResearchActions : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    ASSERT_GT(Standin::get().port, 0);
    Standin::get().control("{}");
    Standin::get().clear_log();
    state.data_folder = dir.path / "data";
    fs::create_directories(state.data_folder);
  }
  // Runs after a failed ASSERT too, so an altered answer does not leak into the next test.
  void TearDown() override { Standin::get().control("{}"); }

  // The body has to be a valid JSON object, because the parse result is used unchecked.
  api::ApiResult act(const std::string& action, const std::string& body = "{}") {
    return community_research_action(state, action, json::parse(body)->as_object());
  }
  // Tests use the presence of this file as the sign that a guest exists.
  fs::path guest_file() const { return state.data_folder / "research-guest.dpapi"; }
  fs::path queue() const { return state.data_folder / "research-queue.sqlite3"; }
  // Signs a member in at the stand-in and stores the account credential.
  std::uint64_t sign_in(const std::string& name, bool with_member = true) {
    auto answer = accounts::community_request("/api/desktop/login/", std::nullopt,
                                              R"({"username":")" + name + R"(","password":"pw"})",
                                              false, 65'536);
    EXPECT_TRUE(answer);
    const std::uint64_t member = answer->at("account").at("member_id").to_number<std::uint64_t>();
    // With with_member false the stored credential lacks the member id, although the service's
    // number is still returned to the caller.
    EXPECT_TRUE(accounts::credential_save(
        state.data_folder / "community-token.dpapi", answer->at("token").as_string(), name,
        with_member ? std::optional<std::uint64_t>(member) : std::nullopt));
    return member;
  }

  TempDir dir;
  service::ArchiveState state;
};

// Signs in first, so a token is there to be sent and its absence from the request means something.
TEST_F(ResearchActions, AvailabilitySendsNoTokenAndChecksItsAnswer) {
  sign_in("Avail");
  auto answer = act("research-availability");
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(json::write_compact(*answer), R"({"service_enabled":true})");
  auto lines = Standin::get().requests("/api/desktop/research/availability/");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].at("headers").as_object().contains("authorization"));
  // The text "yes" is no boolean, so the answer is rejected instead of being read as enabled.
  Standin::get().control(R"({"/api/desktop/research/availability/":{"service_enabled":"yes"}})");
  EXPECT_EQ(act("research-availability").error(), (ApiError{502, "invalid_community_response"}));
}

// The text "true" does not count as enrolling. That body gets the same default state as a plain
// query, and neither a guest nor a queue file is left behind.
TEST_F(ResearchActions, WithoutCredentialsOnlyAnEnrolmentMakesTheGuest) {
  for (const auto& [action, body] : std::vector<std::pair<std::string, std::string>>{
           {"research", "{}"},
           {"research-erase", "{}"},
           {"research-update", R"({"enabled":false})"},
           {"research-update", R"({"enabled":"true"})"}}) {
    auto answer = act(action, body);
    ASSERT_TRUE(answer) << action << " " << answer.error().code;
    EXPECT_EQ(json::write_compact(*answer),
              R"({"enabled":false,"service_enabled":true,"invitation":"new"})");
  }
  EXPECT_FALSE(fs::exists(guest_file()));
  EXPECT_FALSE(fs::exists(queue()));

  auto enrolled = act("research-update", R"({"enabled":true})");
  ASSERT_TRUE(enrolled) << enrolled.error().code;
  EXPECT_EQ(enrolled->at("enabled"), json::value(true));
  EXPECT_EQ(json::write_compact(enrolled->at("local_queue")),
            R"({"pending":0,"done":0,"failed":0})");
  auto guest = accounts::credential_load(guest_file());
  ASSERT_TRUE(guest);
  const std::string token(guest->at("token").as_string());
  // 67 characters is the length of "qs_" followed by 64 more, the shape also used for the refused
  // guest further down.
  EXPECT_EQ(token.size(), 67u);
  EXPECT_TRUE(token.starts_with(kResearchGuestTokenPrefix));
  EXPECT_EQ(guest->at("username"), "guest");
  EXPECT_TRUE(guest->at("member_id").is_null());
  auto lines = Standin::get().requests("/api/desktop/research/guest/");
  ASSERT_EQ(lines.size(), 1u);
  // The one enrolment request already carries the token that ends up in the file, so the token
  // exists before the service answers.
  EXPECT_EQ(lines[0].at("headers").at("authorization"), json::value("Bearer " + token));
  EXPECT_EQ(lines[0].at("body"), R"({"enabled":true,"consent_version":1})");
  EXPECT_EQ(sql_texts(queue(), "SELECT owner||'|'||enabled FROM policy"),
            std::vector<std::string>{"guest|1"});

  // Leaving again goes to the plain path.
  Standin::get().clear_log();
  // Before the enrolment this same body created nothing. Now a guest credential exists, so the
  // change is sent to the service.
  ASSERT_TRUE(act("research-update", R"({"enabled":false})"));
  EXPECT_EQ(Standin::get().requests("/api/desktop/research/").size(), 1u);
  EXPECT_EQ(Standin::get().requests("/api/desktop/research/")[0].at("target"),
            "/api/desktop/research/");
}

TEST_F(ResearchActions, BodyRulesComeAfterTheGuestIsMade) {
  // The bad decision is refused with 400, yet the guest file is there afterwards: the credential
  // is made before the body is checked. The calls below then use that guest.
  EXPECT_EQ(act("research-invitation", R"({"decision":"maybe"})").error(),
            (ApiError{400, "invalid_request"}));
  EXPECT_TRUE(fs::exists(guest_file()));
  // The decision the service gets is the one the driver gave (the sanitizer build also catches
  // a decision read after the text holding it is gone).
  for (const std::string decision : {"shown", "later", "never"}) {
    Standin::get().clear_log();
    ASSERT_TRUE(act("research-invitation", R"({"decision":")" + decision + R"("})"));
    const auto sent = Standin::get().requests("/api/desktop/research/invitation/");
    ASSERT_EQ(sent.size(), 1u) << decision;
    EXPECT_EQ(sent[0].at("body"), json::value(R"({"decision":")" + decision + R"("})"));
  }
  struct Case {
    std::string body;
    bool ok;
  };
  // The rows bracket the range of "until" for "later": 0 and 253402300799999 pass, while -1 and
  // 253402300800000 fail, as do a fraction and a missing value. For "never" it does not matter, so
  // -5 passes. "shown" is refused here although the plain invitation action accepts it.
  const std::vector<Case> cases = {
      {R"({"decision":"never","until":-5})", true},
      {R"({"decision":"later","until":253402300799999})", true},
      {R"({"decision":"later","until":0})", true},
      {R"({"decision":"later","until":253402300800000})", false},
      {R"({"decision":"later","until":-1})", false},
      {R"({"decision":"later","until":1.5})", false},
      {R"({"decision":"later"})", false},
      {R"({"decision":"shown"})", false},
  };
  for (const Case& c : cases) {
    Standin::get().clear_log();
    auto answer = act("research-invitation-import", c.body);
    EXPECT_EQ(bool(answer), c.ok) << c.body;
    const auto sent = Standin::get().requests("/api/desktop/research/invitation/import/");
    // A refused body must leave no request behind, so the check has to happen before sending.
    EXPECT_EQ(sent.size(), c.ok ? 1u : 0u) << c.body;
  }
  Standin::get().clear_log();
  ASSERT_TRUE(act("research-invitation-import", R"({"decision":"later","until":12})"));
  EXPECT_EQ(Standin::get().requests("/api/desktop/research/invitation/import/")[0].at("body"),
            R"({"decision":"later","until":12})");
  // With an account the import is the guest's alone, and nothing is sent.
  sign_in("Importer");
  Standin::get().clear_log();
  EXPECT_EQ(act("research-invitation-import", R"({"decision":"never"})").error(),
            (ApiError{409, "research_guest_only"}));
  // The guest file still exists beside the account, so an empty log also shows that the refusal
  // comes before any claim.
  EXPECT_TRUE(Standin::get().log().empty());
}

TEST_F(ResearchActions, TheFirstActionWithAnAccountClaimsTheGuest) {
  ASSERT_TRUE(act("research-update", R"({"enabled":true})"));
  // The enrolment stored this generation, and the job is queued under it, so it belongs to the
  // guest's current policy.
  const auto generation = sql_texts(queue(), "SELECT generation FROM policy")[0];
  ASSERT_TRUE(research_job_enqueue(state.data_folder, "guest", generation, "s", 1));
  const std::uint64_t member = sign_in("Claimer");

  // A failed claim fails the action and keeps the guest.
  Standin::get().control(R"({"/api/desktop/research/claim/":{"mode":"error500"}})");
  // A server error during the claim reaches the caller as 502, and the state request that would
  // follow is not attempted as if the claim had worked.
  EXPECT_EQ(act("research").error(), (ApiError{502, "server_error"}));
  EXPECT_TRUE(fs::exists(guest_file()));

  Standin::get().control("{}");
  Standin::get().clear_log();
  // The retry succeeds with the guest kept from the failed attempt. The pending job survives the
  // change of owner: the count stays 1 and the row now carries the member id.
  auto answer = act("research");
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_FALSE(fs::exists(guest_file()));
  EXPECT_EQ(answer->at("enabled"), json::value(true));
  EXPECT_EQ(json::write_compact(answer->at("local_queue")), R"({"pending":1,"done":0,"failed":0})");
  EXPECT_EQ(sql_texts(queue(), "SELECT owner FROM queue"),
            std::vector<std::string>{std::to_string(member)});
  // The guest's policy row is kept but disabled, not deleted.
  EXPECT_EQ(sql_int(queue(), "SELECT enabled FROM policy WHERE owner='guest'"), 0);
  const auto lines = Standin::get().log();
  // The order matters: the claim goes first, so the state fetched next already reflects the
  // guest's enrolment.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("target"), "/api/desktop/research/claim/");
  EXPECT_EQ(lines[1].at("target"), "/api/desktop/research/");
}

TEST_F(ResearchActions, RefusedGuestsAndUnusableAnswers) {
  // The service no longer knows the guest: "research" falls back to the not-enrolled state and
  // stores the guest's policy as disabled; other actions answer the 401.
  ASSERT_TRUE(
      accounts::credential_save(guest_file(), "qs_" + std::string(64, 'f'), "guest", std::nullopt));
  auto answer = act("research");
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(json::write_compact(*answer),
            R"({"enabled":false,"service_enabled":true,"invitation":"new",)"
            R"("local_queue":{"pending":0,"done":0,"failed":0}})");
  // The adjacent bars show that the generation is stored as empty text, with 0 for disabled.
  EXPECT_EQ(sql_texts(queue(), "SELECT owner||'|'||generation||'|'||enabled FROM policy"),
            std::vector<std::string>{"guest||0"});
  EXPECT_EQ(act("research-update", R"({"enabled":false})").error(),
            (ApiError{401, "invalid_token"}));
  // A refused token does not remove the guest credential, neither on the fallback nor on the 401.
  EXPECT_TRUE(fs::exists(guest_file()));

  // An enabled state whose generation is no UUID cannot be stored.
  ASSERT_TRUE(accounts::credential_delete(guest_file()));
  Standin::get().control(R"({"/api/desktop/research/":{"generation":"not-a-uuid"}})");
  EXPECT_EQ(act("research-update", R"({"enabled":true})").error(),
            (ApiError{503, "research_queue_unavailable"}));
}

TEST_F(ResearchActions, AnAccountWithoutMemberIdIsUnauthorized) {
  sign_in("NoMember", false);
  // One body serves all four actions by carrying both "enabled" and "decision", so a missing field
  // cannot be the cause of the refusal.
  for (const char* action :
       {"research", "research-update", "research-erase", "research-invitation"})
    EXPECT_EQ(act(action, R"({"enabled":true,"decision":"later"})").error(),
              (ApiError{401, "unauthorized"}))
        << action;
  // The account's presence alone decides this: the guest-only refusal comes even though the body
  // is empty and the member id is missing.
  EXPECT_EQ(act("research-invitation-import").error(), (ApiError{409, "research_guest_only"}));
  // Availability needs no credential, so the incomplete account does not stand in its way.
  EXPECT_TRUE(act("research-availability"));
}

} // namespace
} // namespace quill::community
