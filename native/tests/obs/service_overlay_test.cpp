// The overlay of the real service end to end: build/bin/quillstep as the native host, fed by
// build/bin/quillstep-console, its overlay switched on through the local API, read with its key,
// shown by a widget page in headless Chromium, locked out by an unusable settings file and reset.
// Everything runs in a network namespace with only a loopback interface (the overlay's port is
// the fixed 8766 there); service_session.py drives it and reports, this side checks.
#include "core/json.hpp"
#include "obs_test_support.hpp"
#include "../service/service_support.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace fs = std::filesystem;
using boost::json::value;
namespace json = quill::json;

namespace {

using quill::service::testing::run_capture;

bool contains(const value& v, std::string_view key, std::string_view text) {
  auto s = json::get_string(v, key);
  return s && s->find(text) != std::string_view::npos;
}

TEST(ServiceOverlay, ConsoleDatagramsReachTheStateAndTheWidgetPage) {
  const fs::path bin(QUILL_BIN_DIR);
  if (::geteuid() != 0 || !fs::exists("/usr/bin/chromium") || !fs::exists(bin / "quillstep-console"))
    GTEST_SKIP() << "Chromium, quillstep-console or the rights for a network namespace are missing";
  fs::path work = quill::obs::testing::temp_dir("quill-obs-service");
  const std::string script = std::string(QUILL_SOURCE_DIR) + "/native/tests/obs/service_session.py";
  std::string out = run_capture("timeout 300 unshare --net /bin/sh -c 'ip link set lo up && exec "
                            "/usr/bin/python3 " + script + " " + bin.string() + " " +
                            work.string() + "' 2>&1");
  auto parsed = json::parse(out.substr(out.rfind("\n{") == std::string::npos ? 0 : out.rfind("\n{") + 1));
  ASSERT_TRUE(parsed) << out;
  const value& r = *parsed;

  const value& enable = r.at("enable");
  EXPECT_EQ(enable.at("status"), value(200));
  EXPECT_EQ(enable.at("body").at("active"), value(true));
  std::string url(json::get_string(enable.at("body"), "url").value_or(""));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:8766/overlay#key=")) << url;
  EXPECT_EQ(url.size() - url.find("#key=") - 5, 43u);
  EXPECT_EQ(r.at("mode"), value("0o600"));

  EXPECT_EQ(r.at("state_idle").at("body").at("connected"), value(false));
  const value& live = r.at("state_live");
  ASSERT_TRUE(live.is_object()) << "the console's datagrams never reached /state";
  EXPECT_EQ(live.at("connected"), value(true));
  EXPECT_TRUE(live.at("data").at("speed_kph").is_number());
  EXPECT_EQ(json::write_compact(live.at("data").at("tyre_temps_c")), "[81.5,82.0,76.25,77.0]");

  // Wrong keys, a path in another case and HEAD: refused with empty bodies.
  EXPECT_EQ(json::write_compact(r.at("refused")),
            R"([["GET","/state",403,0],["GET","/state",403,0],["GET","/Overlay",404,0],)"
            R"(["HEAD","/overlay",405,0]])");
  const value& rotated = r.at("rotated");
  EXPECT_EQ(rotated.at("status"), value(200));
  EXPECT_EQ(rotated.at("new_key_differs"), value(true));
  EXPECT_EQ(rotated.at("old"), value(403));
  EXPECT_EQ(rotated.at("new"), value(200));

  EXPECT_TRUE(contains(r, "page_live", "data-widget=\"speed\""));
  // The dial shows the speed the console drives, not the placeholder dash.
  std::string page(json::get_string(r, "page_live").value_or(""));
  std::size_t speed = page.find("data-f=\"speed\">");
  ASSERT_NE(speed, std::string::npos) << page;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(page[speed + 15]))) << page.substr(speed, 40);
  EXPECT_TRUE(contains(r, "page_live", "broadcasting")) << json::get_string(r, "page_live").value_or("");
  EXPECT_FALSE(contains(r, "page_live", "Link unavailable"));
  EXPECT_TRUE(contains(r, "page_revoked", "Link unavailable"));
  EXPECT_TRUE(contains(r, "page_demo", "class=\"gauge\""));

  EXPECT_EQ(r.at("control_status").at(0), value(200));
  EXPECT_EQ(r.at("control_status").at(1).at("connected"), value(false));
  EXPECT_EQ(json::write_compact(r.at("control_bare")), R"([404,{"detail":"not_found"}])");
  EXPECT_EQ(r.at("control_unknown").at(0), value(404));

  // The restart over "version": 1.0: read-only until the reset, which keeps the file aside.
  const value& get = r.at("unusable_get");
  EXPECT_EQ(get.at(0), value(200));
  EXPECT_EQ(get.at(1).at("error"), value("obs_config_unreadable"));
  EXPECT_EQ(json::write_compact(r.at("unusable_post")), R"([500,{"detail":"obs_config_unreadable"}])");
  const value& reset = r.at("reset");
  EXPECT_EQ(reset.at(0), value(200));
  EXPECT_EQ(reset.at(1).at("error"), value(nullptr));
  EXPECT_EQ(reset.at(1).at("port"), value(8766));
  EXPECT_EQ(r.at("bad_kept"), value(true)) << json::write_compact(r.at("files"));
  EXPECT_EQ(r.at("mode_after_reset"), value("0o600"));
  fs::remove_all(work);
}

} // namespace
