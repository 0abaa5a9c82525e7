#include "desktop/src/updater.hpp"
#include "core/base64.hpp"
#include "standin.hpp"
#include "test_util.hpp"

#include <sys/stat.h>

namespace quill::desktop {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// A key pair and signatures made by the real minisign tool.
struct Signer {
  TempDir dir;
  std::string pubkey_b64;
  Signer() {
    std::string cmd = "cd '" + dir.path.string() +
                      "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    pubkey_b64 = core::base64_encode(slurp(dir.path / "key.pub"));
  }
  std::string sign(const std::filesystem::path& file) {
    std::string cmd = "minisign -S -s '" + (dir.path / "key.sec").string() + "' -m '" +
                      file.string() + "' -t 'quillstep test' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return core::base64_encode(slurp(file.string() + ".minisig"));
  }
};

TEST(Updater, ConfiguredOnlyWithKeyAndEndpoint) {
  EXPECT_FALSE(updates_configured(UpdaterSettings{}));
  EXPECT_FALSE(updates_configured(UpdaterSettings{{}, "key", {}}));
  EXPECT_FALSE(updates_configured(UpdaterSettings{{"https://h/u"}, "", {}}));
  EXPECT_TRUE(updates_configured(UpdaterSettings{{"https://h/u"}, "key", {}}));
  EXPECT_FALSE(updates_configured(updater_settings_from_build()));
  EXPECT_LT(version_compare("0.6.10", "0.6.11"), 0);
  EXPECT_GT(version_compare("0.10.0", "0.6.10"), 0);
  EXPECT_EQ(version_compare("0.6.10", "0.6.10"), 0);
}

TEST(Updater, MinisignSignatureAndTamperedData) {
  Signer signer;
  TempDir dir;
  spit(dir.path / "pkg", "new executable");
  std::string sig = signer.sign(dir.path / "pkg");
  EXPECT_TRUE(minisign_verify("new executable", sig, signer.pubkey_b64));
  EXPECT_EQ(minisign_verify("new executablE", sig, signer.pubkey_b64).error(), "Invalid signature");
  Signer other;
  EXPECT_EQ(minisign_verify("new executable", sig, other.pubkey_b64).error(), "Unknown key");
}

TEST(Updater, SignedUpdateInstallsAndTamperedOneLeavesTheBinary) {
  Signer signer;
  testing::HttpsStandin host;
  TempDir app;
  const auto exe = app.path / "quillstep";
  spit(exe, "old executable");
  spit(host.dir.path / "pkg", "new executable");
  std::string sig = signer.sign(host.dir.path / "pkg");
  spit(host.dir.path / "tampered-pkg", "evil executable");
  auto record = [&](const std::string& file, const std::string& platform) {
    return std::string(R"({"version":"0.7.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{")") +
           platform + R"(":{"url":")" + host.base("files") + "/" + file + R"(","signature":")" +
           sig + R"("}}})";
  };
  spit(host.dir.path / "good.json", record("pkg", "linux-x86_64"));
  spit(host.dir.path / "tampered.json", record("tampered-pkg", "linux-x86_64"));
  spit(host.dir.path / "noplatform.json", record("pkg", "windows-x86_64"));
  auto settings = [&](const std::string& mode) {
    return UpdaterSettings{{host.base(mode) + "/updates/beta/latest.json"}, signer.pubkey_b64,
                           host.cert.string()};
  };
  auto found = updater_check(settings("good"), "0.6.10");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(json::get_string(*found, "version"), "0.7.0");
  EXPECT_TRUE(updater_check(settings("good"), "0.7.0").value().is_null());
  EXPECT_FALSE(updater_check(settings("noplatform"), "0.6.10"));

  EXPECT_FALSE(updater_install(settings("tampered"), "0.6.10", exe));
  EXPECT_EQ(slurp(exe), "old executable");
  EXPECT_FALSE(updater_install(settings("noplatform"), "0.6.10", exe));
  EXPECT_EQ(slurp(exe), "old executable");
  auto installed = updater_install(settings("good"), "0.6.10", exe);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(slurp(exe), "new executable");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

} // namespace
} // namespace quill::desktop
