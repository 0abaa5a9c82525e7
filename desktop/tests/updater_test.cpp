/*
 * Checks update settings, version order and signature verification directly, then takes a release
 * through the check, download, install and close commands. Signer makes keys and signatures,
 * HttpsStandin offers the records and packages put in its folder, and a DesktopContext is pointed
 * at a throwaway executable. A check answers a rid that the later commands need, and a download
 * has to succeed before an install with that rid can. Answers and events are also compared with
 * the shapes in the command list.
 */
#include "desktop/src/commands.hpp"
#include "desktop/src/updater.hpp"
#include "core/base64.hpp"
#include "shape.hpp"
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
  // The -W option makes a key without a password, so neither this command nor sign stops at a
  // prompt. Each Signer has its own key pair.
  Signer() {
    std::string cmd = "cd '" + dir.path.string() +
                      "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The whole key file is encoded, its comment line included, not just the key text.
    pubkey_b64 = core::base64_encode(slurp(dir.path / "key.pub"));
  }
  // minisign writes the signature beside the file as file.minisig, so the file's folder must be
  // writable. The answer is that whole signature file in base64.
  std::string sign(const std::filesystem::path& file) {
    std::string cmd = "minisign -S -s '" + (dir.path / "key.sec").string() + "' -m '" +
                      file.string() + "' -t 'quillstep test' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return core::base64_encode(slurp(file.string() + ".minisig"));
  }
};

TEST(Updater, ConfiguredOnlyWithKeyAndEndpoint) {
  EXPECT_FALSE(updates_configured(UpdaterSettings{}));
  // A key without an endpoint, then an endpoint without a key: either one missing leaves updates
  // off.
  EXPECT_FALSE(updates_configured(UpdaterSettings{{}, "key", {}}));
  EXPECT_FALSE(updates_configured(UpdaterSettings{{"https://h/u"}, "", {}}));
  EXPECT_TRUE(updates_configured(UpdaterSettings{{"https://h/u"}, "key", {}}));
  EXPECT_FALSE(updates_configured(updater_settings_from_build()));
  EXPECT_LT(version_compare("0.6.10", "0.6.11"), 0);
  // Parts compare as numbers: 10 is above 6 here, although as text "0.10.0" would sort before
  // "0.6.10".
  EXPECT_GT(version_compare("0.10.0", "0.6.10"), 0);
  EXPECT_EQ(version_compare("0.6.10", "0.6.10"), 0);
}

TEST(Updater, MinisignSignatureAndTamperedData) {
  Signer signer;
  TempDir dir;
  spit(dir.path / "pkg", "new executable");
  std::string sig = signer.sign(dir.path / "pkg");
  EXPECT_TRUE(minisign_verify("new executable", sig, signer.pubkey_b64));
  // One changed letter, with the right key, gives "Invalid signature".
  EXPECT_EQ(minisign_verify("new executablE", sig, signer.pubkey_b64).error(), "Invalid signature");
  // A second key pair did not make this signature, which is reported as "Unknown key" and not as a
  // bad signature.
  Signer other;
  EXPECT_EQ(minisign_verify("new executable", sig, other.pubkey_b64).error(), "Unknown key");
}

// The update panel's steps through the desktop commands: the check hands out a release number
// with the notes and the record, the download sends its events on the page's channel and keeps
// only a package whose signature verifies, and the installation swaps the executable.
TEST(Updater, PanelStepsThroughTheCommands) {
  Signer signer;
  testing::HttpsStandin host;
  TempDir app;
  const auto exe = app.path / "quillstep";
  spit(exe, "old executable");
  // 700 KiB is 716800 bytes, the total that the download events must add up to.
  const std::string package(700 * 1024, 'n');
  spit(host.dir.path / "pkg", package);
  std::string sig = signer.sign(host.dir.path / "pkg");
  // Same length as the real package but other bytes, so the size gives nothing away and the
  // signature has to catch it.
  spit(host.dir.path / "tampered-pkg", std::string(700 * 1024, 'e'));
  // The signature is that of pkg whichever file is named, which is what makes the tampered record
  // wrong.
  auto record = [&](const std::string& file, const std::string& platform) {
    return std::string(R"({"version":"0.7.0","notes":"Faster laps","pub_date":"2026-12-01T00:00:00Z",)") +
           R"("update_kind":"hotfix","platforms":{")" + platform + R"(":{"url":")" +
           host.base("files") + "/" + file + R"(","signature":")" + sig + R"("}}})";
  };
  spit(host.dir.path / "good.json", record("pkg", "linux-x86_64"));
  spit(host.dir.path / "tampered.json", record("tampered-pkg", "linux-x86_64"));
  spit(host.dir.path / "noplatform.json", record("pkg", "windows-x86_64"));
  // Its version is not newer, so the check answers null and the empty platform list raises no
  // error.
  spit(host.dir.path / "current.json", R"({"version":"0.6.10","platforms":{}})");

  SupervisorDeps deps;
  deps.now = [] { return std::chrono::nanoseconds(0); };
  DesktopContext ctx(std::move(deps));
  // Sends the installation to the temporary file; the running test program is left alone.
  ctx.executable_path = [&]() -> std::expected<std::filesystem::path, std::string> { return exe; };
  std::vector<std::filesystem::path> restarts;
  ctx.restart_after_update = [&](const std::filesystem::path& p) { restarts.push_back(p); };
  // Switches the endpoint between the records above by its first path part: "good" asks for
  // /good/updates/beta/latest.json. The server's own certificate is given as the trust store.
  auto use = [&](const std::string& mode) {
    ctx.updater = UpdaterSettings{{host.base(mode) + "/updates/beta/latest.json"},
                                  signer.pubkey_b64, host.cert.string()};
  };
  std::vector<std::pair<std::uint64_t, json::value>> events;
  // Keeps the channel number beside each event, so the test can tell that events went to the
  // channel the page named.
  ChannelSend send = [&](std::uint64_t channel, json::value e) {
    events.emplace_back(channel, std::move(e));
  };
  // The parse result is used unchecked, so args must be valid JSON.
  auto run = [&](std::string_view name, const std::string& args) {
    return run_command(ctx, name, *json::parse(args), "main", send);
  };
  const json::value file = *json::parse(slurp(QUILL_SOURCE_DIR "/desktop/src/command_list.json"));
  const json::value& list = file.at("commands");
  // Looks up a command's listed shape; part is "answer" by default, or "events" for what is sent
  // on the channel.
  auto shape = [&](std::string_view name, const json::value& v, std::string_view part = "answer") {
    return testing::shape_faults(list.at(name).at(part), v);
  };
  // No faults. Comparing with an empty list makes a failed expectation print the faults
  // themselves.
  const std::vector<std::string> fits;

  use("current");
  EXPECT_TRUE(run("plugin:updater|check", R"({"timeout":15000})").value().is_null());
  use("noplatform");
  EXPECT_EQ(run("plugin:updater|check", "{}").error(), "Release has no package for linux-x86_64");
  // A timeout that is not a number is refused, not ignored.
  EXPECT_FALSE(run("plugin:updater|check", R"({"timeout":"soon"})"));

  // A refused signature: the events ran, nothing was kept, the executable is as it was.
  use("tampered");
  auto bad = run("plugin:updater|check", R"({"timeout":15000})").value();
  const std::string bad_rid = std::to_string(*json::get_int(bad, "rid"));
  EXPECT_EQ(run("plugin:updater|download", R"({"rid":)" + bad_rid + R"(,"onEvent":{"__channel":3}})")
                .error(),
            "Invalid signature");
  // Events were sent although the download failed: the signature is judged after data has begun to
  // arrive.
  EXPECT_FALSE(events.empty());
  // The rid still exists but has no package kept under it, hence this error and not "Update
  // resource not found".
  EXPECT_EQ(run("plugin:updater|install", R"({"rid":)" + bad_rid + "}").error(),
            "Update not downloaded");
  EXPECT_EQ(slurp(exe), "old executable");
  EXPECT_TRUE(restarts.empty());

  use("good");
  auto found = run("plugin:updater|check", R"({"timeout":15000})");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(shape("plugin:updater|check", *found), fits) << json::write_compact(*found);
  EXPECT_EQ(json::get_string(*found, "version"), "0.7.0");
  EXPECT_EQ(json::get_string(*found, "body"), "Faster laps");
  EXPECT_EQ(json::get_string(found->at("rawJson"), "update_kind"), "hotfix");
  const std::string rid = std::to_string(*json::get_int(*found, "rid"));
  // A new check gets its own rid, so the earlier refused release is not overwritten.
  EXPECT_NE(rid, bad_rid);

  // The channel argument is required and must be a channel.
  EXPECT_FALSE(run("plugin:updater|download", R"({"rid":)" + rid + "}"));
  EXPECT_FALSE(run("plugin:updater|download", R"({"rid":)" + rid + R"(,"onEvent":5})"));
  EXPECT_EQ(run("plugin:updater|download", R"({"rid":999,"onEvent":{"__channel":1}})").error(),
            "Update resource not found");

  // Drops the events of the tampered download, which would upset the order and the sum below.
  events.clear();
  auto downloaded = run("plugin:updater|download", R"({"rid":)" + rid + R"(,"onEvent":{"__channel":9}})");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(shape("plugin:updater|download", *downloaded), fits);
  // At least one each of Started, Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, 9u);
    EXPECT_EQ(shape("plugin:updater|download", events[i].second, "events"), fits);
    const auto name = json::get_string(events[i].second, "event").value_or("");
    // The position decides the expected name: with four events, 0 is Started, 1 and 2 are
    // Progress, and 3 is Finished.
    const std::string_view want = i == 0 ? "Started" : i + 1 == events.size() ? "Finished" : "Progress";
    EXPECT_EQ(name, want) << i;
    if (name == "Progress") sum += *json::get_int(events[i].second.at("data"), "chunkLength");
  }
  EXPECT_EQ(json::get_int(events.front().second.at("data"), "contentLength"),
            static_cast<std::int64_t>(package.size()));
  // The chunk lengths are sizes of single pieces, not running totals, so their sum is the package
  // size.
  EXPECT_EQ(sum, package.size());
  // Downloading alone changes nothing yet: the backend stop comes between.
  EXPECT_EQ(slurp(exe), "old executable");

  auto installed = run("plugin:updater|install", R"({"rid":)" + rid + "}");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(shape("plugin:updater|install", *installed), fits);
  EXPECT_EQ(slurp(exe), package);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // spit creates files without the execute bit, so the installation must have set it.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // One restart, with the path of the replaced executable. The callback just records it, so the
  // test goes on.
  EXPECT_EQ(restarts, std::vector<std::filesystem::path>{exe});
  // An installed release is gone; a released one too.
  EXPECT_EQ(run("plugin:updater|install", R"({"rid":)" + rid + "}").error(), "Update not downloaded");
  EXPECT_TRUE(run("plugin:updater|close", R"({"rid":)" + bad_rid + "}"));
  // After close the rid itself is unknown, unlike the refused download above, whose rid was still
  // valid.
  EXPECT_EQ(run("plugin:updater|download", R"({"rid":)" + bad_rid + R"(,"onEvent":{"__channel":3}})")
                .error(),
            "Update resource not found");
}

} // namespace
} // namespace quill::desktop
