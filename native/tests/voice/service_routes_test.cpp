// The engineer routes of the real service end to end: a copy of build/bin/quillstep without the
// bundled components downloads them from the HTTPS stand-in, prepares the voices, and speaks WAV
// through the speech worker process. The run happens in network and mount namespaces of its own
// (loopback only; /etc/hosts there sends the manifest's hosts to 127.0.0.1); service_session.py
// drives it and reports, this side checks.
#include "core/json.hpp"
#include "voice/speech.hpp"

#include "voice_test_support.hpp"
#include "../service/service_support.hpp"

#include <gtest/gtest.h>


namespace fs = std::filesystem;
using quill::json::value;
namespace json = quill::json;
using namespace quill::voice;

namespace {

using quill::service::testing::run_capture;

TEST(EngineerRoutes, RealServiceDownloadsPreparesAndSpeaks) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/sox") || !fs::exists("/usr/bin/openssl"))
    GTEST_SKIP() << "sox, openssl or the rights for network and mount namespaces are missing";
  test::TempDir work;
  test::spit(work.path / "hosts",
             "127.0.0.1 localhost downloads.quillstep.invalid models.quillstep.invalid\n");
  const std::string script = (test::source_dir() / "native/tests/voice/service_session.py").string();
  std::string out = run_capture(
      "timeout 300 unshare --net --mount /bin/sh -c 'ip link set lo up && mount --bind " +
      (work.path / "hosts").string() + " /etc/hosts && exec /usr/bin/python3 " + script + " " +
      test::bin_dir().string() + " " + test::source_dir().string() + " " +
      (work.path / "run").string() + "' 2>&1");
  std::size_t last = out.rfind("\n{");
  auto parsed = json::parse(out.substr(last == std::string::npos ? 0 : last + 1));
  ASSERT_TRUE(parsed) << out;
  const value& r = *parsed;

  EXPECT_EQ(r.at("voices_status"), value(200));
  EXPECT_EQ(r.at("voice_count"), value(14));
  EXPECT_EQ(r.at("before").at("en"), value("missing"));
  EXPECT_EQ(json::write_compact(r.at("prepare")), R"([202,{"accepted":true}])");
  EXPECT_EQ(json::write_compact(r.at("en_seen")).find("error"), std::string::npos)
      << json::write_compact(r.at("en_seen")) << json::get_string(r, "stderr_1").value_or("");
  EXPECT_EQ(r.at("en_seen").as_array().back(), value("ready"));
  // One runtime serves the five languages of its engine; the others stay missing.
  for (const char* language : {"en", "es", "fr", "it", "pt"})
    EXPECT_EQ(json::write_compact(r.at("after").at(language)), R"(["ready",100,0])") << language;
  for (const char* language : {"ru", "uk", "de"})
    EXPECT_EQ(r.at("after").at(language).at(0), value("missing")) << language;

  const value& speak = r.at("speak");
  EXPECT_EQ(speak.at("status"), value(200)) << json::write_compact(speak);
  EXPECT_EQ(speak.at("type"), value("audio/wav"));
  EXPECT_EQ(speak.at("sox"), value("wav"));
  EXPECT_EQ(speak.at("text"),
            value(engineer_text_header("Lap five. Lap time. one minute, twenty three point four "
                                       "five seconds. zero point five one two seconds faster "
                                       "than last lap.")));
  int spoken = 0, busy = 0;
  for (const auto& a : r.at("parallel").as_array()) {
    if (a.at(0) == value(200)) ++spoken;
    if (a.at(0) == value(409)) {
      ++busy;
      EXPECT_EQ(a.at(1), value(R"({"detail":"Voice engine busy"})"));
    }
  }
  EXPECT_GE(spoken, 1) << json::write_compact(r.at("parallel"));
  EXPECT_GE(busy, 1) << json::write_compact(r.at("parallel"));

  EXPECT_EQ(json::write_compact(r.at("non_riff")),
            R"([503,{"detail":"Local voice synthesis unavailable"}])");
  EXPECT_EQ(json::write_compact(r.at("after_non_riff")),
            R"([409,{"detail":"Voice runtime not installed"}])");
  EXPECT_NE(r.at("invalidated_status"), value("ready"));
  EXPECT_EQ(r.at("repair_prepare"), value(202));
  EXPECT_EQ(r.at("repair_seen").as_array().back(), value("ready"));
  int repairs = 0;
  for (const auto& name : r.at("repair_folders").as_array())
    repairs += name.as_string().starts_with(".repair-");
  EXPECT_GE(repairs, 1) << json::write_compact(r.at("repair_folders"));
  EXPECT_EQ(json::write_compact(r.at("speak_after_repair")), R"([200,"wav"])");
}

} // namespace
