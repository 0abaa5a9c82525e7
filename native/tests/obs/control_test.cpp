/*
 * Exercises the OBS remote control from the socket session up to the HTTP-like routes, with
 * `Standin` playing the OBS side and logging what it receives. The first tests open sessions
 * directly and check how faults, timeouts and nested scenes are reported. The fixture then drives
 * a control state kept in a temporary folder: `load` reads the saved file, `post` goes through the
 * route, and `act` calls an action directly with an overlay description. A successful connect must
 * come before create, apply or refresh, and the state's lock is shared by the requests. The last
 * test covers the URL and identifier parsing that create and apply depend on.
 */
#include "obs/control.hpp"

#include "core/json.hpp"
#include "obs/inspect.hpp"
#include "obs/session.hpp"
#include "obs/widgets.hpp"
#include "obs_test_support.hpp"
#include "../test_files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;
using namespace quill::obs;
using namespace quill::obs::testing;
using boost::json::object;
using boost::json::value;
namespace json = quill::json;

namespace {

// Dereferences the result unchecked, so the text given must be valid JSON.
value parse(const std::string& s) { return *json::parse(s); }

// Folds success and failure into one string, so tables can hold "ok" beside the error codes.
std::string code_of(const std::expected<value, quill::core::ApiError>& r) {
  return r ? std::string("ok") : r.error().code;
}

// Salt and challenge enter at different hashing rounds, so the fixed answer also catches swapped
// arguments.
TEST(ObsAuth, MatchesThePublishedScheme) {
  // Computed independently: base64(sha256(base64(sha256("pw" + salt)) + challenge)).
  EXPECT_EQ(obs_auth_string("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                            "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsSession, EachFaultAnswersItsCode) {
  struct Case {
    std::vector<std::string> faults;
    const char* connect_code;  // "ok" when the session opens
    // Empty when the connect is expected to fail, because the loop then skips the request.
    const char* request_code;  // of GetSceneList
  };
  // The faults fall into groups: a bad greeting fails the connect, an early ping or event is
  // tolerated, and the rest leave the connect alone and spoil the first request. Close code 4009
  // is told apart from other closes, and statuses 600 and 601 have codes of their own while 604
  // gives the general one.
  const Case cases[] = {
      {{}, "ok", "ok"},
      {{"hello_rpc0"}, "obs_protocol", ""},
      {{"hello_no_rpc"}, "obs_protocol", ""},
      {{"hello_auth_null"}, "obs_protocol", ""},
      {{"ping_first"}, "ok", "ok"},
      {{"event_first"}, "ok", "ok"},
      {{"wrong_request_id"}, "ok", "obs_protocol"},
      {{"binary"}, "ok", "obs_connection_lost"},
      {{"oversize"}, "ok", "obs_connection_lost"},
      {{"not_json"}, "ok", "obs_protocol"},
      {{"close_4009"}, "ok", "obs_auth_failed"},
      {{"close_other"}, "ok", "obs_connection_lost"},
      {{"fail_GetSceneList_600"}, "ok", "obs_source_missing"},
      {{"fail_GetSceneList_601"}, "ok", "obs_name_conflict"},
      {{"fail_GetSceneList_604"}, "ok", "obs_request_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.empty() ? "none" : c.faults[0]);
    Standin obs(c.faults);
    auto s = obs_connect(obs.port(), "");
    EXPECT_EQ(s ? std::string("ok") : s.error().code, c.connect_code);
    if (!s) continue;
    EXPECT_EQ(code_of(obs_request(**s, "GetSceneList", object{})), c.request_code);
    obs_close(**s);
  }
}

TEST(ObsSession, PasswordsTimeoutsAndSilence) {
  Standin guarded({}, "hunter2");
  EXPECT_EQ(obs_connect(guarded.port(), "wrong").error().code, "obs_auth_failed");
  auto ok = obs_connect(guarded.port(), "hunter2");
  ASSERT_TRUE(ok);
  // A successful answer without responseData is null.
  auto set = obs_request(**ok, "SetInputSettings",
                         object{{"inputName", "Camera"}, {"inputSettings", object{}}});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->is_null());
  // A deadline of now has already passed when the request starts, so the timeout is tested without
  // waiting.
  obs_session_set_deadline(**ok, std::chrono::steady_clock::now());
  EXPECT_EQ(code_of(obs_request(**ok, "GetSceneList", object{})), "obs_timeout");
  obs_close(**ok);

  // Without authentication the Identify carries only the version and the subscriptions.
  Standin open({});
  auto s = obs_connect(open.port(), "ignored");
  ASSERT_TRUE(s);
  obs_close(**s);
  // The first logged message is compared as a whole, which proves that no authentication field is
  // sent even though a password was passed.
  EXPECT_EQ(json::write_compact(open.log().at(0)), R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}})");

  EXPECT_EQ(obs_connect(free_port(), "").error().code, "obs_connect_failed");

  // A silent OBS, and one that does not answer a request, end a read after 3 s.
  auto silent = std::async(std::launch::async, [] {
    Standin quiet({"silence"});
    return obs_connect(quiet.port(), "").error().code;
  });
  Standin slow({"slow"});
  auto sl = obs_connect(slow.port(), "");
  ASSERT_TRUE(sl);
  // Running into the read limit counts as a lost connection; `obs_timeout` above came from the
  // session's deadline.
  EXPECT_EQ(code_of(obs_request(**sl, "GetSceneList", object{})), "obs_connection_lost");
  obs_close(**sl);
  EXPECT_EQ(silent.get(), "obs_connection_lost");
}

TEST(ObsInspect, SnapshotListsOverlaySourcesThroughGroups) {
  // The last argument sets how deep the groups nest. At 8 the innermost source, in "Group 8", is
  // still listed; at 9, below, the walk is refused instead of returning a partial list.
  Standin obs({}, std::nullopt, 8);
  auto s = obs_connect(obs.port(), "");
  ASSERT_TRUE(s);
  // "Gone" is not among the scenes, and the snapshot answers for "Main" instead of failing.
  auto snap = obs_scene_snapshot(**s, std::string_view("Gone"));
  ASSERT_TRUE(snap) << snap.error().code;
  EXPECT_EQ(json::write_compact(*snap),
            R"({"collection":"Racing","scenes":["Main","Pit wall"],"scene":"Main","sources":[)"
            R"({"name":"Speed old","id":1,"container":"Main","widget":"speed"},)"
            R"({"name":"Deep fuel","id":14,"container":"Group 8","widget":"fuel"}]})");
  auto pit = obs_scene_snapshot(**s, std::string_view("Pit wall"));
  ASSERT_TRUE(pit);
  EXPECT_EQ(json::write_compact(pit->at("sources")), "[]");
  obs_close(**s);

  Standin deep({}, std::nullopt, 9);
  auto d = obs_connect(deep.port(), "");
  ASSERT_TRUE(d);
  EXPECT_EQ(code_of(obs_scene_snapshot(**d, std::nullopt)), "obs_scene_too_complex");
  obs_close(**d);
}

// Gives each test its own folder for the control file and for the user configuration, so runs
// neither see each other's saved passwords nor touch the real ones. `state_` stays empty until a
// test loads it, which lets a test write the control file first.
class ControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = temp_dir("quill-control");
    config_ = dir_ / "config";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  // The configuration folder lies inside `dir_`, so one removal clears both.
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the state with one read from disk. Calling it a second time acts as a service
  // restart: only what was written to the files survives.
  ObsControlHandle load() { return state_ = obs_control_load(dir_); }
  RouteAnswer post(const std::string& action, const std::string& body) {
    return obs_control_route(*state_, nullptr, "POST", "/api/obs/control/" + action, body);
  }
  // Skips the route and its body parsing and passes `overlay_`, which create needs; without an
  // overlay it answers `obs_overlay_disabled`.
  std::expected<value, quill::core::ApiError> act(const std::string& action, const value& body) {
    return obs_control_action(*state_, action, body, overlay_);
  }
  // Returns the compact text, so comparisons also fix the key order and would show an extra field.
  std::string status() {
    return json::write_compact(obs_control_route(*state_, nullptr, "GET", "/api/obs/control", "").body);
  }
  std::string connect_body(std::uint16_t port, bool remember = false) {
    return "{\"port\":" + std::to_string(port) + ",\"password\":\"hunter2\",\"remember\":" +
           (remember ? "true" : "false") + "}";
  }
  value widget_body(const std::string& url, const std::string& id = "") {
    object b{{"url", url}, {"width", 360}, {"height", 200}, {"collection", "Racing"}, {"scene", "Main"}};
    if (!id.empty()) b["creation_id"] = id;
    return b;
  }

  fs::path dir_, config_;
  ObsControlHandle state_;
  // Must equal the key inside the URL of `overlay_`: create compares a widget URL's key and port
  // with that URL, so changing one of them alone makes the good URLs fail.
  std::string key_ = std::string(43, 'K');
  value overlay_ = object{{"enabled", true}, {"active", true}, {"port", 8766}, {"error", nullptr},
                          {"url", "http://127.0.0.1:8766/overlay#key=" + std::string(43, 'K')}};
};

TEST_F(ControlTest, LoadingRulesAndTheirStatus) {
  load();
  EXPECT_EQ(status(), R"({"port":4455,"saved_password":false,"connected":false,"can_remember":true,"config_error":false})");
  struct Case {
    const char* text;
    bool config_error;
    int port;
  };
  // An unusable version or port marks the whole file as bad and falls back to port 4455; 4456.0
  // and 1.0 fail because they are written with a fraction. A secret that cannot be read only loses
  // the password: port 4456 is kept and no error is set.
  for (Case c : {Case{R"({"version":2,"port":4455})", true, 4455},
                 Case{R"({"version":1,"port":80})", true, 4455},
                 Case{R"({"version":1,"port":4456.0})", true, 4455},
                 Case{R"({"version":1.0,"port":4456})", true, 4455},
                 Case{"not json", true, 4455},
                 Case{R"({"version":1,"port":4456,"secret":"%%%"})", false, 4456},
                 Case{R"({"version":1,"port":4456,"secret":"AAAA"})", false, 4456},
                 Case{R"({"version":1,"port":4456,"secret":7})", false, 4456}}) {
    // The temporary stream is destroyed at the end of this statement, which flushes the text
    // before the next line reads the file.
    std::ofstream(dir_ / "obs-control.json") << c.text;
    auto f = obs_control_read(dir_ / "obs-control.json");
    EXPECT_EQ(f.config_error, c.config_error) << c.text;
    EXPECT_EQ(f.port, c.port) << c.text;
    EXPECT_FALSE(f.saved_password);
  }
  // Refresh right after start is refused even with a saved password.
  EXPECT_EQ(post("refresh", "{}").status, 409u);
}

TEST_F(ControlTest, RequestChecksComeBeforeAnyContact) {
  load();
  struct Case {
    const char* action;
    const char* body;
    unsigned status;
    const char* detail;
  };
  // Kept in a named string because the table below stores only its `c_str()` pointer, which must
  // stay valid through the loop.
  std::string long_pw = "{\"port\":4455,\"password\":\"" + std::string(1025, 'p') + "\"}";
  // The first two cases show the order of checks: a body that is not an object is refused before
  // the action name is looked up, and names are case-sensitive. Asking for a saved password when
  // there is none is an authentication failure, while giving neither a password nor `use_saved` is
  // an invalid request.
  for (Case c : {Case{"Connect", "{}", 404, "not_found"}, Case{"Connect", "[]", 409, "obs_invalid_request"},
                 Case{"connect", R"({"port":1023,"password":""})", 409, "obs_invalid_request"},
                 Case{"connect", R"({"port":65536,"password":""})", 409, "obs_invalid_request"},
                 Case{"connect", R"({"port":4455.5,"password":""})", 409, "obs_invalid_request"},
                 Case{"connect", R"({"port":"4455","password":""})", 409, "obs_invalid_request"},
                 Case{"connect", R"({"port":4455})", 409, "obs_invalid_request"},
                 Case{"connect", long_pw.c_str(), 409, "obs_invalid_request"},
                 Case{"connect", R"({"port":4455,"use_saved":true})", 409, "obs_auth_failed"},
                 Case{"create", "{}", 409, "obs_not_connected"},
                 Case{"", "{}", 404, "not_found"}}) {
    auto r = post(c.action, c.body);
    EXPECT_EQ(r.status, c.status) << c.action << c.body;
    EXPECT_EQ(json::write_compact(r.body), std::string("{\"detail\":\"") + c.detail + "\"}") << c.body;
  }
  // On the bare path only the status can be read, so a POST names no action. An empty body is
  // answered 422, apart from the 409 for JSON with wrong contents.
  EXPECT_EQ(obs_control_route(*state_, nullptr, "POST", "/api/obs/control", "{}").status, 404u);
  EXPECT_EQ(obs_control_route(*state_, nullptr, "POST", "/api/obs/control/connect", "").status, 422u);
  EXPECT_EQ(obs_control_route(*state_, nullptr, "GET", "/api/obs/control/connect", "").status, 405u);
  EXPECT_EQ(obs_control_route(*state_, nullptr, "DELETE", "/api/obs/control", "").status, 405u);
  // The prefix comes off once: a path that repeats it names no action, and a connection stays as
  // it was.
  {
    // The inner block releases the lock before the routes below run; while it is held they would
    // answer `obs_control_busy`.
    auto f = state_->fields.lock();
    f->connected = true;
    f->session_password = "hunter2";
  }
  // Stripping the prefix repeatedly would turn the first path into a real disconnect. The trailing
  // slash in the last one is not trimmed either.
  for (const char* path : {"/api/obs/control//api/obs/control/disconnect",
                           "/api/obs/control/api/obs/control/forget", "/api/obs/control/disconnect/"}) {
    auto r = obs_control_route(*state_, nullptr, "POST", path, "{}");
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(json::write_compact(r.body), R"({"detail":"not_found"})") << path;
  }
  EXPECT_EQ(status(), R"({"port":4455,"saved_password":false,"connected":true,"can_remember":true,"config_error":false})");
  EXPECT_EQ(post("disconnect", "{}").status, 200u);
  EXPECT_EQ(status(), R"({"port":4455,"saved_password":false,"connected":false,"can_remember":true,"config_error":false})");
}

TEST_F(ControlTest, ConnectRemembersProtectedAndForgets) {
  Standin obs({}, "hunter2");
  load();
  auto r = post("connect", connect_body(obs.port(), true));
  ASSERT_EQ(r.status, 200u) << json::write_compact(r.body);
  EXPECT_EQ(r.body.at("connected"), value(true));
  EXPECT_EQ(r.body.at("saved_password"), value(true));
  EXPECT_EQ(json::write_compact(r.body.at("snapshot").at("scenes")), R"(["Main","Pit wall"])");
  std::string saved = quill::test::file_text(dir_ / "obs-control.json");
  // The file may hold the password only in protected form, so its plain text must not appear
  // anywhere.
  EXPECT_EQ(saved.find("hunter2"), std::string::npos);
  auto file = parse(saved);
  EXPECT_EQ(file.at("port"), value(obs.port()));
  EXPECT_TRUE(file.at("secret").is_string());
  struct stat st{};
  ::stat((dir_ / "obs-control.json").c_str(), &st);
  // The mask keeps the permission bits alone; 0600 lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh service run reads the password back; use_saved connects with it.
  load();
  EXPECT_EQ(parse(status()).at("saved_password"), value(true));
  // A saved password belongs to the port it was saved with. The answer is `obs_auth_failed` and
  // not `obs_connect_failed`, so the mismatch is found before any connection is tried.
  EXPECT_EQ(post("connect", "{\"port\":" + std::to_string(obs.port() + 1) + ",\"use_saved\":true}").body.at("detail"),
            value("obs_auth_failed"));
  EXPECT_EQ(post("connect", "{\"port\":" + std::to_string(obs.port()) + ",\"use_saved\":true}").status, 200u);

  // Without remember, the saved secret is dropped.
  ASSERT_EQ(post("connect", connect_body(obs.port())).status, 200u);
  EXPECT_FALSE(parse(quill::test::file_text(dir_ / "obs-control.json")).as_object().contains("secret"));
  EXPECT_EQ(parse(status()).at("saved_password"), value(false));

  EXPECT_EQ(post("connect", "{\"port\":" + std::to_string(obs.port()) + ",\"password\":\"bad\"}").body.at("detail"),
            value("obs_auth_failed"));
  EXPECT_EQ(parse(status()).at("connected"), value(true));  // a failed connect changes nothing
  auto dis = post("disconnect", "{}");
  EXPECT_EQ(dis.body.at("connected"), value(false));
  // Disconnecting ends the session state, so refresh has nothing to reconnect with and is refused.
  EXPECT_EQ(post("refresh", "{}").body.at("detail"), value("obs_not_connected"));
}

TEST_F(ControlTest, CorruptFileRefusesConnectUntilForget) {
  Standin obs({}, "hunter2");
  // Must be written before `load`, which is when the file is read and the state learns that it is
  // unusable.
  std::ofstream(dir_ / "obs-control.json") << R"({"version":2,"port":4455})";
  load();
  EXPECT_EQ(post("connect", connect_body(obs.port())).body.at("detail"), value("obs_config_corrupt"));
  // The refused connect must not overwrite the bad file; only forget, below, replaces it with a
  // minimal valid one.
  EXPECT_EQ(quill::test::file_text(dir_ / "obs-control.json"), R"({"version":2,"port":4455})");
  auto f = post("forget", "{}");
  EXPECT_EQ(json::write_compact(f.body),
            R"({"port":4455,"saved_password":false,"connected":false,"can_remember":true,"config_error":false})");
  EXPECT_EQ(quill::test::file_text(dir_ / "obs-control.json"), R"({"version":1,"port":4455})");
  EXPECT_EQ(post("connect", connect_body(obs.port())).status, 200u);
}

TEST_F(ControlTest, CreateNamesMarksAndFindsItsSourceAgain) {
  Standin obs({}, "hunter2");
  load();
  ASSERT_EQ(post("connect", connect_body(obs.port())).status, 200u);
  std::string url = "http://127.0.0.1:8766/overlay#widget=speed&key=" + key_;
  // Upper case on purpose: the name and the URL sent to OBS must carry the normalised lower-case
  // form.
  const std::string id = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  auto made = act("create", widget_body(url, id));
  ASSERT_TRUE(made) << made.error().code;
  EXPECT_EQ(made->at("created"), value(true));
  // The name ends in the first eight digits of the creation id. The escapes are the UTF-8 bytes of
  // a middle dot, and the space after each one ends the hex escape.
  EXPECT_EQ(made->at("source").at("name"), value("QuillStep \xC2\xB7 Speed \xC2\xB7 6f9619ff"));
  EXPECT_EQ(made->at("source").at("container"), value("Main"));
  EXPECT_EQ(obs.count("CreateInput"), 1);
  for (auto& m : obs.log()) {
    if (json::get_string(m.at("d"), "requestType") != std::optional<std::string_view>("CreateInput")) continue;
    // The instance is appended to the URL fragment, which is how a later create recognises its own
    // source. A new source is also given a fixed frame rate.
    EXPECT_EQ(json::write_compact(m.at("d").at("requestData").at("inputSettings")),
              "{\"url\":\"" + url + "&instance=6f9619ff-8b86-4011-b42d-00c04fc964ff\",\"width\":360,"
              "\"height\":200,\"fps\":30,\"fps_custom\":true}");
  }
  // The same creation id, in another spelling, finds the source made before.
  auto again = act("create", widget_body(url, "6f9619ff8b864011b42d00c04fc964ff"));
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->at("created"), value(false));
  EXPECT_EQ(obs.count("CreateInput"), 1);
  // Another id with the same first eight characters clashes.
  EXPECT_EQ(code_of(act("create", widget_body(url, "6f9619ff-0000-4011-b42d-00c04fc964ff"))), "obs_name_conflict");

  // Apply keeps the instance and sends no frame rate.
  std::string fuel = "http://127.0.0.1:8766/overlay#widget=speed&style=compact&key=" + key_;
  value apply = widget_body(fuel);
  // Apply finds its target by the id, container and name that create returned.
  apply.as_object()["id"] = made->at("source").at("id");
  apply.as_object()["container"] = "Main";
  apply.as_object()["name"] = made->at("source").at("name");
  auto applied = act("apply", apply);
  ASSERT_TRUE(applied) << applied.error().code;
  EXPECT_EQ(applied->at("created"), value(false));
  // Overwritten on each match, so after the loop it holds the newest settings request.
  value last_set;
  for (auto& m : obs.log())
    if (json::get_string(m.at("d"), "requestType") == std::optional<std::string_view>("SetInputSettings"))
      last_set = m.at("d").at("requestData");
  // With `overlay` true OBS merges these settings into the existing ones, so the frame rate left
  // out here keeps its value.
  EXPECT_EQ(json::write_compact(last_set),
            "{\"inputName\":\"QuillStep \xC2\xB7 Speed \xC2\xB7 6f9619ff\",\"inputSettings\":{\"url\":\"" + fuel +
                "&instance=6f9619ff-8b86-4011-b42d-00c04fc964ff\",\"width\":360,\"height\":200},\"overlay\":true}");
  // The source found is a speed widget, so a fuel URL does not match it; apply does not turn one
  // widget into another.
  apply.as_object()["url"] = "http://127.0.0.1:8766/overlay#widget=fuel&key=" + key_;
  EXPECT_EQ(code_of(act("apply", apply)), "obs_source_missing");
}

TEST_F(ControlTest, CreateChecksTheWidgetUrlAndSizesBeforeChangingAnything) {
  Standin obs({}, "hunter2");
  load();
  ASSERT_EQ(post("connect", connect_body(obs.port())).status, 200u);
  const std::string id = "0b4cfd62-7a38-4b0e-9d1e-5a9a2f3f1c11";
  std::string good = "http://127.0.0.1:8766/overlay#widget=speed&key=" + key_;
  struct Case {
    std::string url;
    value width;
    const char* code;
  };
  // The URL must agree with the running overlay in host, port and key, and must not switch demo
  // on. Widths 0 and 8193 are refused while 8192 passes, and the number must be a plain integer:
  // 1920.0 and "360" fail.
  const Case cases[] = {
      {"http://127.0.0.1:8766/overlay#widget=speed&key=" + std::string(43, 'O'), 360, "obs_invalid_request"},
      {"http://127.0.0.1:8766/overlay#widget=speed", 360, "obs_invalid_request"},
      {"http://127.0.0.1:8767/overlay#widget=speed&key=" + key_, 360, "obs_invalid_request"},
      {good + "&demo=1", 360, "obs_invalid_request"},
      {"http://localhost:8766/overlay#widget=speed&key=" + key_, 360, "obs_invalid_request"},
      {good, 0, "obs_invalid_request"},
      {good, 8193, "obs_invalid_request"},
      {good, 1920.0, "obs_invalid_request"},
      {good, "360", "obs_invalid_request"},
      {good + "&demo=0", 8192, "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Ten cases use the digits 0 to 9 and so get distinct ids of the right length. They share the
    // first eight characters and would clash by name, but only the last case gets as far as
    // creating a source.
    value body = widget_body(c.url, "0b4cfd62-7a38-4b0e-9d1e-5a9a2f3f1c1" + std::to_string(n++ % 10));
    body.as_object()["width"] = c.width;
    EXPECT_EQ(code_of(act("create", body)), c.code) << c.url << " " << json::write_compact(c.width);
  }
  // One creation for ten cases proves that the nine refusals came before anything was sent to
  // create a source.
  EXPECT_EQ(obs.count("CreateInput"), 1);
  EXPECT_EQ(code_of(obs_control_action(*state_, "create", widget_body(good, id), nullptr)), "obs_overlay_disabled");
  value off = overlay_;
  // Being enabled is not enough; the overlay must also be active.
  off.as_object()["active"] = false;
  EXPECT_EQ(code_of(obs_control_action(*state_, "create", widget_body(good, id), off)), "obs_overlay_disabled");
  value other = widget_body(good, id);
  // This id would clash by name with the source made above, so the answer also shows that the
  // collection is compared first.
  other.as_object()["collection"] = "Elsewhere";
  EXPECT_EQ(code_of(act("create", other)), "obs_collection_changed");
  EXPECT_EQ(code_of(act("create", widget_body(good, "not-a-uuid"))), "obs_invalid_request");
  value no_scene = widget_body(good, id);
  no_scene.as_object()["scene"] = "";
  EXPECT_EQ(code_of(act("create", no_scene)), "obs_invalid_request");
}

TEST_F(ControlTest, FailuresOfTheConnectionKindClearConnected) {
  std::vector<std::string> lines;
  // The callback refers to the local `lines`, so the state must not log after the test body ends.
  state_ = obs_control_load(dir_, [&](std::string_view level, std::string_view message) {
    lines.push_back(std::string(level) + " " + std::string(message));
  });
  {
    Standin obs({"fail_CreateInput_604"}, "hunter2");
    ASSERT_EQ(post("connect", connect_body(obs.port())).status, 200u);
    std::string good = "http://127.0.0.1:8766/overlay#widget=speed&key=" + key_;
    EXPECT_EQ(code_of(act("create", widget_body(good, "0b4cfd62-7a38-4b0e-9d1e-5a9a2f3f1c11"))),
              "obs_request_failed");
    // OBS answered, even if with a refusal, so the connection still counts as open.
    EXPECT_EQ(parse(status()).at("connected"), value(true));
    // Comparing the whole vector also proves that the successful connect logged nothing.
    EXPECT_EQ(lines, std::vector<std::string>{"WARNING OBS request CreateInput failed with code 604: bad kind"});
  }
  Standin gone({});
  gone.stop();
  // The port of a stopped stand-in: nothing listens there any more.
  state_->fields.lock()->port = gone.port();
  EXPECT_EQ(post("refresh", "{}").body.at("detail"), value("obs_connect_failed"));
  // Taken only after the refresh has returned, since holding it earlier would make that request
  // busy.
  auto f = state_->fields.lock();
  EXPECT_FALSE(f->connected);
  // The password is kept although `connected` is cleared, so a later refresh can try again without
  // asking for it.
  EXPECT_TRUE(f->session_password.has_value());
}

TEST_F(ControlTest, ParallelCreatesGetOneBusyAnswer) {
  Standin obs({"event_first"}, "hunter2");
  load();
  ASSERT_EQ(post("connect", connect_body(obs.port())).status, 200u);
  std::string good = "http://127.0.0.1:8766/overlay#widget=speed&key=" + key_;
  // One request holds the state for the whole of its OBS session; another meanwhile is refused.
  auto held = state_->fields.try_lock();
  ASSERT_TRUE(held);
  auto second = std::async(std::launch::async, [&] {
    return code_of(act("create", widget_body(good, "0b4cfd62-7a38-4b0e-9d1e-5a9a2f3f1c12")));
  });
  // The lock is released only further down, so a create that waited for it would hang here; it has
  // to refuse at once.
  EXPECT_EQ(second.get(), "obs_control_busy");
  EXPECT_EQ(obs_control_route(*state_, nullptr, "GET", "/api/obs/control", "").body.at("detail"),
            value("obs_control_busy"));
  held.reset();
  // Each thread writes its own slot and the slots are read only after both joins, so they need no
  // lock.
  std::string codes[2];
  std::thread a([&] { codes[0] = code_of(act("create", widget_body(good, "0b4cfd62-7a38-4b0e-9d1e-5a9a2f3f1c13"))); });
  std::thread b([&] { codes[1] = code_of(act("create", widget_body(good, "0b4cfd62-7a38-4b0e-9d1e-5a9a2f3f1c14"))); });
  a.join();
  b.join();
  int busy = (codes[0] == "obs_control_busy") + (codes[1] == "obs_control_busy");
  EXPECT_LE(busy, 1);
  // Which thread wins is open. The loser may be busy or, if it runs afterwards, get a name
  // conflict, because both ids begin with 0b4cfd62; only one success is certain.
  EXPECT_TRUE(codes[0] == "ok" || codes[1] == "ok");
}

TEST(ObsUrl, WhatwgStepsThatWidgetUrlsMeet) {
  struct Case {
    const char* input;
    const char* serialised;  // "" when parsing fails
    const char* widget;      // "" when not an overlay widget URL
  };
  const Case cases[] = {
      {"http://127.0.0.1:8766/overlay#widget=speed", "http://127.0.0.1:8766/overlay#widget=speed", "speed"},
      {"HTTP://127.0.0.1/overlay#widget=fuel", "http://127.0.0.1/overlay#widget=fuel", "fuel"},
      {"http://127.1:8766/overlay#widget=fuel", "http://127.0.0.1:8766/overlay#widget=fuel", "fuel"},
      {"http://0x7f.0.0.1/overlay#widget=fuel", "http://127.0.0.1/overlay#widget=fuel", "fuel"},
      {"http://2130706433/overlay#widget=fuel", "http://127.0.0.1/overlay#widget=fuel", "fuel"},
      {"http://0177.0.0.1/overlay#widget=fuel", "http://127.0.0.1/overlay#widget=fuel", "fuel"},
      {"http://127.0.0.1:80/overlay#widget=tyres", "http://127.0.0.1/overlay#widget=tyres", "tyres"},
      {"http://127.0.0.1/a/../overlay#widget=delta", "http://127.0.0.1/overlay#widget=delta", "delta"},
      {"http://127.0.0.1/./overlay#widget=delta", "http://127.0.0.1/overlay#widget=delta", "delta"},
      {"http://127.0.0.1/x/%2e%2E/overlay#widget=delta", "http://127.0.0.1/overlay#widget=delta", "delta"},
      {"http://127.0.0.1\\overlay#widget=delta", "http://127.0.0.1/overlay#widget=delta", "delta"},
      {"  http://127.0.0.1/overlay#widget=speed\n", "http://127.0.0.1/overlay#widget=speed", "speed"},
      {"http://127.0.0.1/overlay#widget=speed&x=a b<\"`>", "http://127.0.0.1/overlay#widget=speed&x=a%20b%3C%22%60%3E", "speed"},
      {"http://127.0.0.1/overlay#widget=speed&widget=pedals_split", "http://127.0.0.1/overlay#widget=speed&widget=pedals_split", "pedals_split"},
      {"http://127.0.0.1/overlay#wid%67et=speed", "http://127.0.0.1/overlay#wid%67et=speed", "speed"},
      {"http://127.0.0.1/overlay#widget=Speed", "http://127.0.0.1/overlay#widget=Speed", ""},
      {"http://127.0.0.1/overlay?widget=speed", "http://127.0.0.1/overlay?widget=speed", ""},
      {"http://127.0.0.1/overlay?#widget=speed", "http://127.0.0.1/overlay?#widget=speed", ""},
      {"http://localhost/overlay#widget=speed", "http://localhost/overlay#widget=speed", ""},
      {"https://127.0.0.1/overlay#widget=speed", "https://127.0.0.1/overlay#widget=speed", ""},
      {"http://u:p@127.0.0.1/overlay#widget=speed", "http://u:p@127.0.0.1/overlay#widget=speed", ""},
      {"http://127.0.0.1/overlay/#widget=speed", "http://127.0.0.1/overlay/#widget=speed", ""},
      {"http://127.0.0.1/overlay", "http://127.0.0.1/overlay", ""},
      {"http://127.0.0.1:65536/overlay#widget=speed", "", ""},
      {"http://256.256.256.256/overlay#widget=speed", "", ""},
      {"http://[::1]:8766/overlay#widget=speed", "http://[::1]:8766/overlay#widget=speed", ""},
      {"file:///overlay#widget=speed", "", ""},
      {"127.0.0.1/overlay#widget=speed", "", ""},
      {"http:///overlay", "http://overlay/", ""},
  };
  // Both parsers see the same raw input, so a row can be a valid URL and still not an overlay one.
  // In the `wid%67et` row the serialised text keeps the escape, while the widget lookup decodes
  // it.
  for (const Case& c : cases) {
    auto url = web_url_parse(c.input);
    EXPECT_EQ(url ? url->serialize() : std::string(), c.serialised) << c.input;
    auto overlay = obs_parse_overlay_url(c.input);
    EXPECT_EQ(overlay ? overlay->widget : std::string(), c.widget) << c.input;
  }
  // A later value replaces an earlier one, plus becomes a space, %21 becomes an exclamation mark,
  // and a name without an equals sign still counts as present.
  auto pairs = form_pairs("a=1&b=x+y%21&a=2&&c");
  EXPECT_EQ(pairs["a"], "2");
  EXPECT_EQ(pairs["b"], "x y!");
  EXPECT_EQ(pairs.count("c"), 1u);
  // Braces, a `urn:uuid:` prefix and upper case are accepted and reduced to one lower-case
  // hyphenated form, so spellings of one id compare equal as text.
  EXPECT_EQ(obs_instance_or_none("{6F9619FF-8B86-4011-B42D-00C04FC964FF}"),
            std::optional<std::string>("6f9619ff-8b86-4011-b42d-00c04fc964ff"));
  EXPECT_EQ(obs_instance_or_none("urn:uuid:6f9619ff-8b86-4011-b42d-00c04fc964ff"),
            std::optional<std::string>("6f9619ff-8b86-4011-b42d-00c04fc964ff"));
  // One hex digit short, 31 instead of 32.
  EXPECT_FALSE(obs_instance_or_none("6f9619ff-8b86-4011-b42d-00c04fc964f"));
  // Has the usual 36 characters, but a missing hyphen is made up by an extra digit, so checking
  // the length alone would let it through.
  EXPECT_FALSE(obs_instance_or_none("6f9619ff8b86-4011-b42d-00c04fc964ffa"));
}

} // namespace
