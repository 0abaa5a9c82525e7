// Package installation against the HTTPS stand-in on 127.0.0.1 (its own CA, made here with
// openssl), archive checks, and the runtime clean-up.
#include "platform/process.hpp"
#include "voice/install.hpp"

#include "voice_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

using namespace quill;
using namespace quill::voice;
namespace fs = std::filesystem;

namespace {

struct Archive {
  std::string filename, sha256;
  std::int64_t size = 0, unpacked = 0;
};

// The certificates and the HTTPS server are made once for the suite and held in static members,
// while dir and engine_entries are new for each test. Tests therefore share the served folder but
// never an installation.
class VoiceInstall : public ::testing::Test {
protected:
  // The steps build on each other: the CA must exist before it can sign the server's certificate,
  // the server needs that certificate to start, and its port is known only once it runs.
  static void SetUpTestSuite() {
    pki = new test::TempDir();
    const fs::path d = pki->path;
    auto ssl = [&](std::vector<std::string> args) {
      auto r = test::run_program("/usr/bin/openssl", args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=Voice Test CA", "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string()});
    ssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         (d / "server.key").string(), "-out", (d / "server.csr").string()});
    test::spit(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
         "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
         (d / "ext.cnf").string(), "-out", (d / "server.pem").string()});
    fs::create_directories(d / "www");
    platform::SpawnRequest req{"/usr/bin/python3",
                               {(test::source_dir() / "tools" / "voice_https_standin.py").string(),
                                (d / "www").string(), (d / "server.pem").string(),
                                (d / "server.key").string()},
                               {}};
    auto child = platform::spawn_process(req);
    ASSERT_TRUE(child) << child.error();
    // Ownership passes to the static raw pointer, and TearDownTestSuite deletes it.
    server = child->release();
    // Kept open for as long as the suite runs. TearDownTestSuite closes it before it waits, so the
    // server sees the end of its input first.
    server_in = server->take_stdin();
    int out = server->take_stdout();
    std::string line;
    char c;
    // Waits for the server's first output line, which holds its port. End of file also ends the
    // loop, and the empty port then fails the assertion below.
    while (::read(out, &c, 1) == 1 && c != '\n')
      line.push_back(c);
    ::close(out);
    port = line;
    ASSERT_FALSE(port.empty());
    ::setenv("QUILLSTEP_VOICE_CA_FILE", (d / "ca.pem").c_str(), 1);
  }
  // Closing the server's input has to come before wait(), and the process object may be deleted
  // only after that. The folder with the keys and served files goes last.
  static void TearDownTestSuite() {
    ::close(server_in);
    (void)server->wait();
    delete server;
    delete pki;
  }

  // A component archive written into the stand-in's folder from entry specs.
  Archive archive(const json::array& entries) {
    // The archive is written under a provisional name because its final name contains its own
    // digest, which is known only when the file is complete.
    fs::path tmp = dir.path / "new.zip";
    auto r = test::run_program("/usr/bin/python3",
                               {(test::source_dir() / "native/tests/voice/make_zip.py").string(),
                                tmp.string(), json::write_compact(entries)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Archive a;
    a.sha256 = test::file_sha256(tmp);
    a.size = static_cast<std::int64_t>(fs::file_size(tmp));
    for (const auto& e : entries) {
      // The data is written repeat times, so its length counts that often: ten characters repeated
      // 1000 times add 10000 bytes. An entry with "random" adds that many bytes instead.
      std::int64_t repeat = e.as_object().contains("repeat") ? e.at("repeat").as_int64() : 1;
      if (auto d = json::get_string(e, "data"))
        a.unpacked += static_cast<std::int64_t>(d->size()) * repeat;
      a.unpacked += json::get_int(e, "random").value_or(0);
    }
    // The name carries the first 16 hex digits of the digest, so archives with different contents
    // don't collide in the folder that the tests share.
    a.filename = "quillstep-voice-windows-x64-" + a.sha256.substr(0, 16) + ".zip";
    // Moving by rename needs both temporary folders on the same file system.
    fs::rename(tmp, pki->path / "www" / a.filename);
    return a;
  }

  static json::object entry(const Archive& a, const std::string& mode = "files") {
    return {{"filename", a.filename},
            {"url", "https://127.0.0.1:" + port + "/" + mode + "/" + a.filename},
            {"sha256", a.sha256},
            {"size", a.size},
            {"unpacked_size", a.unpacked}};
  }

  // Four components: core carries the worker; each engine adds one file of its own.
  json::value manifest(const json::object& core, bool native_models = true) {
    json::object comps;
    comps["core"] = core;
    // Built on the first call and reused after that, so several manifests within one test describe
    // the same engine archives.
    if (engine_entries.empty())
      for (const char* engine : {"silero", "kokoro", "piper"})
        engine_entries[engine] = entry(archive(json::array{
            json::object{{"name", std::string("engines/") + engine + ".txt"}, {"data", engine}}}));
    for (const auto& e : engine_entries)
      comps[e.key()] = e.value();
    json::object m;
    m["protocol"] = 2;
    m["native_models"] = native_models;
    m["runtime"] = "test";
    m["components"] = comps;
    // Each engine's list starts with core, so installing a second engine needs only one component
    // more.
    m["engines"] = json::object{{"silero", json::array{"core", "silero"}},
                                {"kokoro", json::array{"core", "kokoro"}},
                                {"piper", json::array{"core", "piper"}}};
    // Taken from the built-in manifest, so the tests use its own assignment of languages to
    // engines.
    m["languages"] = voice_manifest_value()->at("languages");
    return m;
  }

  // The modes hold the file type as well as the permissions: 0100755 is a regular executable file,
  // 040755 a folder. Unpacked this comes to 10 bytes of script plus 10000 of data, 10010 in all.
  Archive core_archive() {
    return archive(json::array{
        json::object{{"name", "quillstep-voice"}, {"data", "#!/bin/sh\n"}, {"mode", 0100755}},
        json::object{{"name", "lib/"}, {"data", ""}, {"mode", 040755}},
        json::object{{"name", "lib/data.bin"}, {"data", "0123456789"}, {"repeat", 1000}}});
  }

  // States made within one test share the same "voices" folder, so a later state finds what an
  // earlier one installed.
  std::unique_ptr<VoiceState> make_state(json::value m) {
    auto s = voice_manifest_validate(dir.path / "voices", std::move(m));
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  fs::path runtime_root(const VoiceState& s) { return *voice_runtime_root(s); }

  // Names in the runtime root that an unfinished step would leave behind.
  std::vector<std::string> leftovers(const VoiceState& s) {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code a missing runtime root gives an empty list and no exception, which suits
    // the tests in which nothing got installed.
    for (const auto& e : fs::directory_iterator(runtime_root(s), ec)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".tmp") || n.starts_with(".install-") || n.starts_with(".view-"))
        found.push_back(n);
    }
    return found;
  }

  test::TempDir dir;
  json::object engine_entries;
  static inline test::TempDir* pki = nullptr;
  static inline platform::ChildProcess* server = nullptr;
  static inline int server_in = -1;
  static inline std::string port;
};

} // namespace

TEST_F(VoiceInstall, DownloadsUnpacksAndLinksTheEngineView) {
  Archive core = core_archive();
  // Ten redirects are still followed; DownloadFaultsKeepNothing shows that eleven are refused.
  auto state = make_state(manifest(entry(core, "redirect/10")));
  auto r = voice_install_package(*state, "en");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(voice_runtime_installed(*state, "en"));
  // French is ready as well because it needs the same components as English. Russian needs another
  // engine and is still missing.
  EXPECT_TRUE(voice_runtime_installed(*state, "fr"));
  EXPECT_FALSE(voice_runtime_installed(*state, "ru"));
  auto id = voice_runtime_hash(*state, "en");
  fs::path view = *voice_runtime_folder(*state, id->hash);
  // The marker file holds the full runtime hash as plain text. The clean-up compares the same
  // marker with the folder's name.
  EXPECT_EQ(test::slurp(view / "installed.json"), id->hash);
  // The permissions come from the archive entry's mode, and without the execute bits the worker
  // couldn't be started.
  EXPECT_EQ(fs::status(view / "quillstep-voice").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::file_size(view / "lib/data.bin"), 10000u);
  EXPECT_TRUE(fs::exists(view / "engines/kokoro.txt"));
  EXPECT_TRUE(leftovers(*state).empty());
  // Once the contents are installed, the downloaded archive is no longer kept in the runtime root.
  EXPECT_FALSE(fs::exists(runtime_root(*state) / (core.sha256.substr(0, 16) + ".zip")));
  // ru shares core: only its own engine component is fetched (core's address now fails).
  json::value m2 = state->manifest;
  m2.as_object()["components"].as_object()["core"] = entry(core, "404");
  auto state2 = make_state(m2);
  ASSERT_TRUE(voice_install_package(*state2, "ru"));
  EXPECT_TRUE(voice_runtime_installed(*state2, "ru"));
  // English is complete already, so installing it again succeeds although core's address answers
  // 404.
  ASSERT_TRUE(voice_install_package(*state2, "en"));
}

TEST_F(VoiceInstall, DownloadFaultsKeepNothing) {
  Archive core = core_archive();
  struct Case {
    std::string mode;
    const char* error;
  } cases[] = {
      {"404", "Voice download unavailable"},
      {"503", "Voice download unavailable"},
      {"redirect/11", "Voice download unavailable"},
      {"extra", "Voice package exceeds expected size"},
      {"short", "Voice package checksum mismatch"},
      {"digest", "Voice package checksum mismatch"},
  };
  // The cases share one "voices" folder. Each must therefore leave nothing behind, or a later case
  // would begin with parts of an earlier download.
  for (const auto& c : cases) {
    json::object e = entry(core, c.mode == "digest" ? "files" : c.mode);
    if (c.mode == "digest") {
      // The right length under another digest (and the file name that digest implies).
      std::string other(64, 'a');
      e["sha256"] = other;
      e["filename"] = "quillstep-voice-windows-x64-" + other.substr(0, 16) + ".zip";
      // The same bytes are also served under the name made from the false digest. The length is
      // right and the file can be fetched, so only the digest comparison is left to refuse it.
      e["url"] = "https://127.0.0.1:" + port + "/files/" + core.filename + "/" +
                 std::string(e["filename"].as_string());
      fs::copy_file(pki->path / "www" / core.filename,
                    pki->path / "www" / std::string(e["filename"].as_string()),
                    fs::copy_options::overwrite_existing);
    }
    auto state = make_state(manifest(e));
    auto r = voice_install_package(*state, "en");
    ASSERT_FALSE(r) << c.mode;
    // The exact message shows which check stopped the download: too many bytes are noticed by
    // size, while a short file is caught by its checksum.
    EXPECT_EQ(r.error(), c.error) << c.mode;
    EXPECT_TRUE(leftovers(*state).empty()) << c.mode;
    EXPECT_FALSE(voice_runtime_installed(*state, "en")) << c.mode;
  }
}

TEST_F(VoiceInstall, UnsafeArchivesAreRefused) {
  auto file = [](const std::string& name) { return json::object{{"name", name}, {"data", "x"}}; };
  // Mode 0120777 marks the entry as a symbolic link, and its data is the link's target.
  json::object link{{"name", "lib/link"}, {"data", "/etc/passwd"}, {"mode", 0120777}};
  // Covers a parent step, an absolute path, "." and empty parts, a drive prefix, a backslash, and
  // a trailing dot or space, which Windows drops from names. The last two sets collide: names that
  // differ only in case, and a folder and a file of one name.
  std::vector<json::array> unsafe = {
      {file("../escape")},
      {file("/abs")},
      {file("a/./b")},
      {file("a//b")},
      {file("c:x")},
      {file("a\\b")},
      {file("name.")},
      {file("name ")},
      {link},
      {file("Bin/a.dll"), file("bin/A.DLL")},
      {json::object{{"name", "dir/"}, {"data", ""}, {"mode", 040755}}, file("dir")},
  };
  for (const auto& entries : unsafe) {
    json::array all = entries;
    // Adds the worker file that a valid package contains, so the refusal can only be due to the
    // entry under test.
    all.push_back(file("quillstep-voice"));
    auto state = make_state(manifest(entry(archive(all))));
    auto r = voice_install_package(*state, "en");
    EXPECT_EQ(test::err(r), "Unsafe voice archive path") << json::write_compact(entries);
    EXPECT_TRUE(leftovers(*state).empty());
  }
  // A small archive that unpacks far beyond its declared contents stops before writing them.
  Archive bomb =
      archive(json::array{json::object{{"name", "quillstep-voice"}, {"data", "x"}},
                          json::object{{"name", "zeros"}, {"data", "0"}, {"repeat", 2000000}}});
  json::object e = entry(bomb);
  // The real contents are 2000001 bytes, and only 1000 are declared. Size and digest of the
  // archive itself stay right, so the download passes and the unpacking has to notice.
  e["unpacked_size"] = 1000;
  auto state = make_state(manifest(e));
  EXPECT_EQ(test::err(voice_install_package(*state, "en")), "Unexpected voice contents");
  // Contents short of the declared size: unpacked, refused, and the archive kept for next time.
  Archive small = core_archive();
  json::object s = entry(small);
  // One byte more than the archive holds, 10011 instead of 10010, so everything unpacks and only
  // the final total is wrong.
  s["unpacked_size"] = small.unpacked + 1;
  auto state2 = make_state(manifest(s));
  EXPECT_EQ(test::err(voice_install_package(*state2, "en")), "Voice runtime contents incomplete");
  // The archive matched its size and digest, so it stays under its short digest name and need not
  // be fetched again.
  EXPECT_TRUE(fs::exists(runtime_root(*state2) / (small.sha256.substr(0, 16) + ".zip")));
  EXPECT_TRUE(leftovers(*state2).empty());
}

TEST_F(VoiceInstall, BundledCopyIsCheckedAndStopEndsADownload) {
  // Random contents give this archive a name of its own: the bundled folder is shared with tests
  // that run at the same time.
  Archive core = archive(json::array{json::object{{"name", "quillstep-voice"}, {"data", "x"}},
                                     json::object{{"name", "seed"}, {"random", 64}}});
  fs::path bundled = test::bin_dir() / "VoiceComponents" / core.filename;
  // The bundled file has the expected length but other contents, so a check of the size alone
  // would accept it.
  test::spit(bundled, std::string(static_cast<std::size_t>(core.size), 'z'));
  auto state = make_state(manifest(entry(core)));
  auto r = voice_install_package(*state, "en");
  // Removed before the result is checked, because the folder is shared and a failing expectation
  // must not leave the file there.
  fs::remove(bundled);
  // The manifest's address would have served a correct archive. The error shows that a wrong
  // bundled copy ends the installation and isn't replaced by a download.
  EXPECT_EQ(test::err(r), "Bundled voice package checksum mismatch");

  // Random data hardly compresses, so the archive stays about 1 MiB long and the slow download is
  // still running when the stop comes.
  Archive big = archive(json::array{json::object{{"name", "quillstep-voice"}, {"data", "x"}},
                                    json::object{{"name", "noise"}, {"random", 1 << 20}}});
  auto slow = make_state(manifest(entry(big, "slow")));
  // The installation blocks this thread, so the flag has to be set from a second one, half a
  // second into the download.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    slow->stop = true;
  });
  auto cancelled = voice_install_package(*slow, "en");
  // The thread refers to the local state and must be joined before that goes; destroying a
  // joinable std::thread would end the program.
  stopper.join();
  EXPECT_EQ(test::err(cancelled), "Voice preparation cancelled");
  EXPECT_TRUE(leftovers(*slow).empty());
}

TEST_F(VoiceInstall, FailedReinstallKeepsTheOldCopy) {
  Archive core = core_archive();
  auto state = make_state(manifest(entry(core)));
  ASSERT_TRUE(voice_install_package(*state, "en"));
  auto id = voice_runtime_hash(*state, "en");
  // Marks the installed copy as no longer valid. Otherwise the second installation would find it
  // complete and never reach the download that is meant to fail.
  state->invalidated.lock()->insert(id->hash);
  // Only core's address changes; its digest and sizes stay the same, so the new manifest still
  // describes the same contents.
  state->manifest.as_object()["components"].as_object()["core"] = entry(core, "short");
  EXPECT_EQ(test::err(voice_install_package(*state, "en")), "Voice package checksum mismatch");
  fs::path view = *voice_runtime_folder(*state, id->hash);
  // The old view must still be in place with its marker, so a failed replacement doesn't take away
  // a working runtime.
  EXPECT_EQ(test::slurp(view / "installed.json"), id->hash);
  EXPECT_TRUE(leftovers(*state).empty());
}

TEST_F(VoiceInstall, ModelAssetsComeFromTheBundledFolder) {
  // With native_models off, a language also needs its model files beside the runtime, and these
  // are checked one by one below.
  auto state = make_state(manifest(entry(core_archive()), false));
  ASSERT_TRUE(voice_install_package(*state, "de"));
  for (const auto& a : voice_language_assets(*state, "de"))
    EXPECT_TRUE(voice_asset_verified(
        *state, dir.path / "voices" / std::string(a.at("name").as_string()), a));
  // The installation leaves its progress record; the preparation thread would close it.
  state->packages.lock()->clear();
  json::value status = voice_status(*state);
  EXPECT_EQ(status.at("packages").at("de").at("status"), "ready");
  EXPECT_EQ(status.at("packages").at("en").at("status"), "missing");
  // A model file whose size matches but whose content differs no longer verifies.
  auto first = voice_language_assets(*state, "de").at(0);
  fs::path model = dir.path / "voices" / std::string(first.at("name").as_string());
  std::string content = test::slurp(model);
  // Changes the first byte to one that surely differs and keeps the length, so the size gives no
  // hint.
  content[0] = content[0] == 'x' ? 'y' : 'x';
  // The pause gives the rewritten file a later modification time than the one just verified.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  test::spit(model, content);
  EXPECT_FALSE(voice_asset_verified(*state, model, first));
  // One altered model file is enough to turn the whole language from ready back to missing.
  EXPECT_EQ(voice_status(*state).at("packages").at("de").at("status"), "missing");
}

// The package records the preparation leaves behind are what the status shows while nothing is
// installed: a failure, and a download under way with its phase.
TEST_F(VoiceInstall, StatusShowsStoredFailedAndDownloadingRecords) {
  auto state = make_state(manifest(entry(core_archive()), false));
  {
    // The lock is held only inside this block, so it is free again before voice_status looks at
    // the records.
    auto packages = state->packages.lock();
    packages->insert_or_assign(voice_package_key("en"),
                               json::object{{"status", "error"}, {"progress", 0}});
    packages->insert_or_assign(
        voice_package_key("ru"),
        json::object{{"status", "downloading"}, {"phase", "runtime"}, {"progress", 40}});
  }
  const json::value status = voice_status(*state);
  // The answers are openings of the JSON text without the closing brace, so further fields may
  // follow. The stored error has no phase and is shown with "models", just like German, which has
  // no record at all.
  struct Case {
    const char* language;
    const char* answer;
  } cases[] = {
      {"en", R"({"status":"error","progress":0,"phase":"models")"},
      {"ru", R"({"status":"downloading","progress":40,"phase":"runtime")"},
      {"de", R"({"status":"missing","progress":0,"phase":"models")"},
  };
  for (const auto& c : cases) {
    const std::string text = json::write_compact(status.at("packages").at(c.language));
    EXPECT_TRUE(text.starts_with(c.answer)) << text;
  }
}

TEST_F(VoiceInstall, CleanupRemovesOnlyProvenObsoleteFolders) {
  // Speech workers of other tests may run meanwhile; this run sees none.
  auto no_worker = [] { return false; };
  auto state = make_state(manifest(entry(core_archive()), false));
  ASSERT_TRUE(voice_install_package(*state, "en"));
  fs::path root = runtime_root(*state);
  // Puts a file into a subfolder so that removal has to work recursively. Without a marker no
  // installed.json is written.
  auto folder = [&](const std::string& name, std::optional<std::string> marker) {
    fs::create_directories(root / name / "sub");
    test::spit(root / name / "sub" / "file", "x");
    if (marker) test::spit(root / name / "installed.json", *marker);
  };
  std::string old = std::string(16, 'a'), other = std::string(16, 'b');
  // The one ordinary folder that qualifies: its name is 16 lower-case hex digits, and its 64-digit
  // marker begins with them.
  folder(old, old + std::string(48, '0'));
  folder(other, std::string(64, 'c'));      // marker of another hash
  folder("cccccccccccccccc", std::nullopt); // no marker
  // The marker agrees with the name, but upper-case digits don't count as a runtime hash, so the
  // folder stays.
  folder("DDDDDDDDDDDDDDDD", "DDDDDDDDDDDDDDDD" + std::string(48, '0'));
  // Here too the marker has 64 characters and begins with the name, but the name is one digit
  // short of 16.
  folder("eeeeeeeeeeeeeee", "eeeeeeeeeeeeeee" + std::string(49, '0'));
  // A folder already renamed for removal by a run that didn't finish. It has to go as well,
  // provided its marker fits the digits after the prefix.
  folder(".obsolete-ffffffffffffffff", "ffffffffffffffff" + std::string(48, '0'));
  // A running worker defers everything.
  ASSERT_TRUE(voice_runtime_cleanup(*state, [] { return true; }));
  EXPECT_TRUE(fs::exists(root / old));
  ASSERT_TRUE(voice_runtime_cleanup(*state, no_worker));
  EXPECT_FALSE(fs::exists(root / old));
  // Also rules out that the folder was merely renamed to its .obsolete- name and left there.
  EXPECT_FALSE(fs::exists(root / (".obsolete-" + old)));
  EXPECT_FALSE(fs::exists(root / ".obsolete-ffffffffffffffff"));
  for (const char* kept :
       {"bbbbbbbbbbbbbbbb", "cccccccccccccccc", "DDDDDDDDDDDDDDDD", "eeeeeeeeeeeeeee"})
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  // The runtime in use has a name and marker of the same form as the obsolete one, so it must be
  // spared because the current manifest still needs it.
  EXPECT_TRUE(voice_runtime_installed(*state, "en"));

  // A candidate holding a link is left untouched and the run is deferred with a warning.
  folder(old, old + std::string(48, '0'));
  // The link points out of the runtime root; a removal that followed it would reach files that
  // don't belong to the installation.
  fs::create_symlink("/etc", root / old / "sub" / "escape");
  auto deferred = voice_runtime_cleanup(*state, no_worker);
  // The ordinary file beside the link is still there, so the folder is refused as a whole and not
  // half emptied.
  EXPECT_TRUE(fs::exists(root / old / "sub" / "file"));
  // rfind with position 0 tests only the start of the message, because the path that follows
  // changes with each temporary folder.
  EXPECT_EQ(test::err(deferred).rfind("Linked/reparse paths cannot be migrated: ", 0), 0u)
      << test::err(deferred);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}
