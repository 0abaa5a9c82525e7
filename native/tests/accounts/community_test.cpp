// The profile store, the credential writers and the community client against the HTTPS stand-in
// on 127.0.0.1 (its CA and certificate made by openssl for each test run).
#include "accounts/account_linking.hpp"
#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/local_profiles.hpp"

#include "standin.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace accounts = quill::accounts;
namespace json = quill::json;

namespace {

using quill::test::community::make_temp_dir;
using quill::test::community::read_file;
using quill::test::community::Standin;
using quill::test::community::write_file;

class CommunityTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = make_temp_dir("quill-comm");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    Standin& s = Standin::get();
    ASSERT_GT(s.port, 0);
    s.control("{}");
  }
  void TearDown() override {
    Standin::get().control("{}");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// ---- profile store ----

TEST_F(CommunityTest, FirstOpenOfAnEmptyFolderMakesTheLegacyGuestProfile) {
  auto store = accounts::local_profiles_open(root_);
  ASSERT_TRUE(store) << store.error();
  const json::object& doc = store->document;
  ASSERT_EQ(doc.at("profiles").as_array().size(), 1u);
  const json::object& p = doc.at("profiles").as_array()[0].as_object();
  EXPECT_EQ(p.at("name"), "Основной профиль");
  EXPECT_EQ(p.at("legacy"), true);
  EXPECT_EQ(p.at("ledger_identity"), "guest");
  EXPECT_TRUE(p.at("legacy_username").is_null());
  EXPECT_EQ(doc.at("active"), p.at("id"));
  EXPECT_EQ(doc.at("guest_id"), p.at("id"));
  // The copy belongs to the migration of an existing progress file. This folder had none, so there
  // is nothing to preserve.
  EXPECT_FALSE(fs::exists(root_ / "pilot-progress.before-local-profiles.json"));
  // The file holds the same document, guest_id last; opening again changes nothing.
  auto again = accounts::local_profiles_open(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->document, doc);
  EXPECT_EQ(json::write_compact(doc), read_file(root_ / "local-profiles.json"));
  // The legacy profile keeps its data directly in the root folder; a later profile gets
  // profiles/<id> below it, as the logout test checks.
  auto dir = accounts::local_profile_data_dir(*store, std::string(p.at("id").as_string()));
  EXPECT_EQ(*dir, root_);
}

// The progress file names the guest and exactly one account, and the account wins.
// "account:Driver" gives the display name "Driver" with its case kept, but the ledger identity
// "account:driver" in lower case. As the profile now stands for an account, guest_id is null.
TEST_F(CommunityTest, MigrationTakesTheOneAccountNameAndKeepsTheProgressCopy) {
  const std::string progress =
      R"({"version":2,"profiles":{"guest":{},"account:Driver":{}},"owners":{}})";
  write_file(root_ / "pilot-progress.json", progress);
  auto store = accounts::local_profiles_open(root_);
  ASSERT_TRUE(store) << store.error();
  const json::object& p = store->document.at("profiles").as_array()[0].as_object();
  EXPECT_EQ(p.at("name"), "Driver");
  EXPECT_EQ(p.at("ledger_identity"), "account:driver");
  EXPECT_EQ(p.at("legacy_username"), "Driver");
  EXPECT_TRUE(store->document.at("guest_id").is_null());
  // The copy is compared byte for byte, so it has to be the original text and not the document
  // parsed and written again.
  EXPECT_EQ(read_file(root_ / "pilot-progress.before-local-profiles.json"), progress);
}

TEST_F(CommunityTest, MigratedUserNamesAreMadeIntoValidProfileNames) {
  // A stored credential whose user name would break the store at every start.
  const std::string raw = "\t Bad\x01Name " + std::string(70, 'x');
  // The token has 40 characters because a shorter one, such as the 31 tried in the writers test,
  // is refused and there would be no credential to migrate.
  ASSERT_TRUE(accounts::credential_save(root_ / "community-token.dpapi", std::string(40, 't'),
                                        raw, std::nullopt));
  auto store = accounts::local_profiles_open(root_);
  ASSERT_TRUE(store) << store.error();
  const json::object& p = store->document.at("profiles").as_array()[0].as_object();
  // The original user name is stored untouched; only the display name is cleaned.
  EXPECT_EQ(p.at("legacy_username"), json::value(raw));
  const std::string name(p.at("name").as_string());
  EXPECT_EQ(name.substr(0, 7), "BadName");
  // The outer whitespace and the control character go, which leaves "BadName", a space and 70
  // times x, 78 characters in all, and the result is cut to 60. The text is ASCII, so the byte
  // count is also the character count.
  EXPECT_EQ(quill::json::value(name.size()), quill::json::value(60u));
  // Nothing is left of this name after cleaning, so the fallback given by the caller is used.
  EXPECT_EQ(accounts::local_profile_name_from_username(" \x02 ", "Основной профиль"),
            "Основной профиль");
}

TEST_F(CommunityTest, BrokenStoreDocumentsAreRefusedAndLeftAlone) {
  const std::string id = "0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a10";
  // Builds a one-profile document in which a single part can be wrong at a time. The name and the
  // account are pasted in as raw JSON, so callers bring their own quotes; the version is raw as
  // well, which lets "1.0" differ from "1".
  auto doc = [&](const std::string& version, const std::string& pid, const std::string& name,
                 const std::string& account) {
    return "{\"version\":" + version + ",\"active\":\"" + pid + "\",\"profiles\":[{\"id\":\"" +
           pid + "\",\"name\":" + name +
           ",\"legacy\":true,\"ledger_identity\":\"guest\",\"legacy_username\":null,"
           "\"account\":" + account + "}],\"guest_id\":null}";
  };
  // In order: another version, a version that is not written as an integer, an id in upper case, a
  // tab inside the name, a name of 61 characters, member ids of zero and below, a byte order mark
  // before the document and text after it.
  const std::vector<std::string> bad = {
      doc("2", id, "\"A\"", "null"),
      doc("1.0", id, "\"A\"", "null"),
      doc("1", "0B5E7C3E-8F1D-4C52-9A47-2F0E6F1D2A10", "\"A\"", "null"),
      doc("1", id, "\"a\\tb\"", "null"),
      doc("1", id, "\"" + std::string(61, 'n') + "\"", "null"),
      doc("1", id, "\"A\"", R"({"member_id":0,"username":"x"})"),
      doc("1", id, "\"A\"", R"({"member_id":-5,"username":"x"})"),
      "\xEF\xBB\xBF" + doc("1", id, "\"A\"", "null"),
      doc("1", id, "\"A\"", "null") + "x",
  };
  for (const std::string& text : bad) {
    write_file(root_ / "local-profiles.json", text);
    auto store = accounts::local_profiles_open(root_);
    ASSERT_FALSE(store) << text;
    EXPECT_EQ(store.error(), "invalid_local_profiles") << text;
    // Opening an empty folder creates a store, so this makes sure that a refused document is not
    // replaced by a fresh one and the user's data stays recoverable.
    EXPECT_EQ(read_file(root_ / "local-profiles.json"), text);
  }
  // Spaces around 60 characters are accepted and kept.
  const std::string good = doc("1", id, "\"  " + std::string(60, 'n') + "  \"", "null");
  // The name is 64 characters long here, so the limit of 60 applies to the text without its outer
  // spaces.
  write_file(root_ / "local-profiles.json", good);
  EXPECT_TRUE(accounts::local_profiles_open(root_));
}

// Linking and logout return a changed candidate and leave the store they were given as it is. Only
// local_profiles_save makes a candidate current, so the order of the saves below decides which
// state each later call starts from.
TEST_F(CommunityTest, GuestLogoutAndLinkingCandidates) {
  auto store = accounts::local_profiles_open(root_);
  ASSERT_TRUE(store);
  const std::string legacy = accounts::local_profiles_active_id(*store);
  json::value account = json::parse(R"({"member_id":42,"username":"Straße"})").value();
  // Binding the fresh guest puts the account on it and it stops being the guest.
  auto linked = accounts::local_profiles_link_login(*store, account, true, std::nullopt);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(accounts::local_profiles_active_id(*linked), legacy);
  EXPECT_TRUE(linked->document.at("guest_id").is_null());
  // The logout below works on *store, so without this save it would still see the unbound guest.
  ASSERT_TRUE(accounts::local_profiles_save(*store, *linked));
  // After a logout a new "Гость" is active and the account profile must sign in again.
  auto out = accounts::local_profiles_after_logout(*store);
  ASSERT_TRUE(out);
  const std::string guest = accounts::local_profiles_active_id(*out);
  EXPECT_NE(guest, legacy);
  auto g = accounts::local_profile_find(*out, guest);
  EXPECT_EQ((*g)->at("name"), "Гость");
  // A guest made after a logout gets an identity built from its own id. The plain "guest" identity
  // belongs to the first legacy profile, so the progress of the two is kept apart.
  EXPECT_EQ((*g)->at("ledger_identity"), json::value("local:" + guest));
  EXPECT_EQ((*accounts::local_profile_find(*out, legacy))->at("requires_login"), true);
  EXPECT_EQ(*accounts::local_profile_data_dir(*out, guest), root_ / "profiles" / guest);

  // One login attempt against the saved store, in which the new guest is active and the legacy
  // profile holds member 42. With claim_guest set, the id of that guest is passed as the claim.
  struct Case {
    const char* account;
    bool bind;
    bool claim_guest;
    std::string result; // the error, or "" for success
  };
  ASSERT_TRUE(accounts::local_profiles_save(*store, *out));
  // A member id must be a positive integer and the user name must not be empty. Claiming the guest
  // without binding asks for confirmation. Binding member 42 to the guest fails because the legacy
  // profile already holds it, while a plain login of the same member succeeds. "STRASSE" against
  // the stored "Straße" shows that another spelling of the name does not make it another account.
  const std::vector<Case> cases = {
      {R"({"member_id":0,"username":"x"})", false, false, "invalid_community_response"},
      {R"({"member_id":12.5,"username":"x"})", false, false, "invalid_community_response"},
      {R"({"member_id":"7","username":"x"})", false, false, "invalid_community_response"},
      {R"({"member_id":7,"username":""})", false, false, "invalid_community_response"},
      {R"({"member_id":7,"username":"x"})", false, true, "profile_link_confirmation_required"},
      {R"({"member_id":42,"username":"STRASSE"})", true, false, "account_has_local_profile"},
      {R"({"member_id":42,"username":"STRASSE"})", false, false, ""},
      {R"({"member_id":7,"username":"New"})", false, false, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> claim;
    if (c.claim_guest) claim = guest;
    // The candidate is dropped and never saved, so each case starts from the same store.
    auto r = accounts::local_profiles_link_login(*store, json::parse(c.account).value(), c.bind,
                                                 claim);
    if (c.result.empty()) {
      ASSERT_TRUE(r) << c.account << " " << r.error();
    } else {
      ASSERT_FALSE(r) << c.account;
      EXPECT_EQ(r.error(), c.result) << c.account;
    }
  }
  // The holder of member 42 becomes active; an unknown account gets a new profile.
  auto holder = accounts::local_profiles_link_login(
      *store, json::parse(R"({"member_id":42,"username":"STRASSE"})").value(), false,
      std::nullopt);
  EXPECT_EQ(accounts::local_profiles_active_id(*holder), legacy);
  // This starts from *store again and not from the candidate above, so the two logins do not
  // influence each other.
  auto fresh = accounts::local_profiles_link_login(
      *store, json::parse(R"({"member_id":7,"username":"New"})").value(), false, std::nullopt);
  const std::string made = accounts::local_profiles_active_id(*fresh);
  EXPECT_EQ((*accounts::local_profile_find(*fresh, made))->at("ledger_identity"),
            json::value("local:" + made));
}

// ---- credentials ----

TEST_F(CommunityTest, CredentialWritersSaveRestoreAndRefuse) {
  const fs::path path = root_ / "p" / "community-token.dpapi";
  // A token of 31 characters is too short, and the refusal must come before a file is made.
  EXPECT_FALSE(accounts::credential_save(path, std::string(31, 't'), "u", 1));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(accounts::credential_save(path, std::string(128, 't'), "u", std::nullopt));
  // Saving without a member id stores an explicit null, which the loader accepts.
  auto loaded = accounts::credential_load(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->at("member_id").is_null());
  // The token is a long run of t, so finding "tttt" in the file would mean it had been stored as
  // plain text.
  EXPECT_EQ(read_file(path).find("tttt"), std::string::npos);
  // The whole permission set is compared, so an extra bit for the group or for others fails the
  // test as well.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The outer result tells whether reading worked and the inner optional whether there was a file.
  // A caller needs both to undo a later write.
  auto raw = accounts::credential_read_raw(path);
  ASSERT_TRUE(raw && *raw);
  ASSERT_TRUE(accounts::credential_save(path, std::string(40, 'n'), "v", 5));
  // Restoring puts back the saved bytes exactly, replacing the newer credential that was written
  // in between.
  ASSERT_TRUE(accounts::credential_restore_raw(path, *raw));
  EXPECT_EQ(read_file(path), **raw);
  // An empty optional stands for "there was no file", so restoring it removes the present one.
  ASSERT_TRUE(accounts::credential_restore_raw(path, std::nullopt));
  EXPECT_FALSE(fs::exists(path));
  // Deleting a credential that is already gone counts as success.
  EXPECT_TRUE(accounts::credential_delete(path));
  auto missing = accounts::credential_read_raw(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Restoring into a folder that is gone fails and makes no folder.
  fs::remove_all(root_ / "p");
  auto failed = accounts::credential_restore_raw(path, *raw);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 503);
  EXPECT_FALSE(fs::exists(root_ / "p"));
  EXPECT_FALSE(accounts::token_text_in_range(std::nullopt));
  // The 128 letters take 256 bytes in UTF-8 and are still in range, so the length must not be
  // judged as if each letter were one byte.
  std::string multibyte;
  for (int i = 0; i < 128; ++i) multibyte += "ж";
  EXPECT_TRUE(accounts::token_text_in_range(multibyte));
}

// ---- community client against the stand-in ----

TEST_F(CommunityTest, AnswersMapToErrorsAsTheServiceMeansThem) {
  Standin& s = Standin::get();
  // One scripted answer, the call that meets it (community_request_checked or the plain
  // community_request) and the error expected from it.
  struct Case {
    std::string control;
    bool checked;
    std::uint16_t status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"({"/api/desktop/account/":{"mode":"rate_limited"}})", false, 403, "rate_limited"},
      {R"({"/api/desktop/account/":{"mode":"redirect"}})", false, 502, "community_unavailable"},
      {R"({"/api/desktop/account/":{"mode":"oversize","limit":65536}})", false, 502,
       "invalid_community_response"},
      {R"({"/api/desktop/account/":{"mode":"html404"}})", true, 409, "website_update_required"},
      {R"({"/api/desktop/account/":{"mode":"error500"}})", true, 502, "server_error"},
      {R"({"/api/desktop/account/":{"mode":"error500"}})", false, 500, "server_error"},
      {R"({"/api/desktop/account/":{"mode":"wrong_type"}})", false, 502,
       "invalid_community_response"},
      {R"({})", false, 401, "invalid_token"},
  };
  for (const Case& c : cases) {
    s.control(c.control);
    auto answer = c.checked
                      ? accounts::community_request_checked("/api/desktop/account/", "tok", {})
                      : accounts::community_request("/api/desktop/account/", "tok", {}, false,
                                                    65536);
    ASSERT_FALSE(answer) << c.control;
    EXPECT_EQ(answer.error().status, c.status) << c.control;
    EXPECT_EQ(answer.error().code, c.code) << c.control;
  }
  // Exactly the limit is accepted; a redirect is never followed.
  s.control(R"({"/api/desktop/account/":{"mode":"oversize","limit":65535}})");
  EXPECT_TRUE(accounts::community_request("/api/desktop/account/", "tok", {}, false, 65536));
  // The log lists the requests that arrived, so a followed redirect would show up as a second
  // request for the new target.
  for (const json::value& line : s.log())
    EXPECT_NE(line.at("target"), "/elsewhere");
}

TEST_F(CommunityTest, RequestsThatCannotBeSentSafelyFailUnsent) {
  Standin& s = Standin::get();
  // The log also holds requests of earlier tests, so the count is compared with this starting
  // value and not with zero.
  const std::size_t before = s.log().size();
  struct Case {
    std::string path;
    std::string token;
    std::string code;
  };
  // A path outside the expected form counts as an invalid response. A token with a line break
  // would end its header line early and could add a header of its own, so it is refused before a
  // connection is used.
  const std::vector<Case> cases = {
      {"/api", "t", "invalid_community_response"},
      {"api/desktop/account/", "t", "invalid_community_response"},
      {"/api/desk\\top/", "t", "invalid_community_response"},
      {"/api/desktop/account/", "t\r\nX-Injected: 1", "community_unavailable"},
      {"/api/desktop/account/", "t\n", "community_unavailable"},
  };
  for (const Case& c : cases) {
    auto answer = accounts::community_request(c.path, c.token, {}, false, 65536);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error(), (quill::core::ApiError{502, c.code})) << c.path;
  }
  // Without a configured service nothing is sent either.
  ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", "", 1);
  // The address is put back right after the call and before the assertions, because a failing
  // ASSERT leaves the test at once and later tests would then run without a service.
  auto none = accounts::community_request("/api/desktop/account/", "t", {}, false, 65536);
  ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", s.base().c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (quill::core::ApiError{502, "community_unavailable"}));
  // One check at the end covers the refused paths, the refused tokens and the call without a
  // configured service.
  EXPECT_EQ(s.log().size(), before);
}

TEST_F(CommunityTest, AForeignCertificateAuthorityIsRefused) {
  Standin& s = Standin::get();
  ::setenv("QUILLSTEP_COMMUNITY_CA_FILE", (s.dir / "other-ca.pem").c_str(), 1);
  auto answer = accounts::community_request("/api/desktop/account/", "t", {}, false, 65536);
  ::setenv("QUILLSTEP_COMMUNITY_CA_FILE", (s.dir / "ca.pem").c_str(), 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (quill::core::ApiError{502, "community_unavailable"}));
}

TEST_F(CommunityTest, SignInHeadersAndBodyReachTheService) {
  Standin& s = Standin::get();
  auto answer = accounts::community_request_checked(
      "/api/desktop/login/", std::nullopt, std::string_view(R"({"username":"driver","password":"pw"})"));
  ASSERT_TRUE(answer) << answer.error().code;
  // The newest log entry is the request just made, as the calls run one after the other.
  auto line = s.log().back();
  EXPECT_EQ(line.at("method"), "POST");
  EXPECT_EQ(line.at("body"), R"({"username":"driver","password":"pw"})");
  const json::object& h = line.at("headers").as_object();
  EXPECT_EQ(h.at("accept"), "application/json");
  EXPECT_EQ(h.at("user-agent"), "QuillStep Desktop");
  EXPECT_EQ(h.at("content-type"), "application/json");
  // No token was given for the login, so the header must be missing altogether and not merely
  // empty.
  EXPECT_FALSE(h.contains("authorization"));
  EXPECT_FALSE(h.contains("x-quillstep-public-consent"));
  const std::string token(answer->at("token").as_string());
  // The same token now goes into a request without a body, which is sent as GET; the login above
  // had a body and went out as POST.
  ASSERT_TRUE(accounts::community_request("/api/desktop/account/", token, {}, false, 65536));
  EXPECT_EQ(s.log().back().at("headers").at("authorization"), json::value("Bearer " + token));
  EXPECT_EQ(s.log().back().at("method"), "GET");
}

} // namespace
