// Installing a voice runtime whose main component is a 300 MB archive: downloaded from the HTTPS
// stand-in on 127.0.0.1, and copied from VoiceComponents beside this program; against the
// baseline of `sha256sum` and `unzip -q` on the same archive. Each run installs into a fresh data
// directory (fetch, digest, unpack, engine view, commit).
#include "platform/process.hpp"
#include "voice/install.hpp"

#include "voice/voice_test_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

using namespace quill;
using namespace quill::voice;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kModelBytes = 300LL * 1024 * 1024;

// The constructor makes the certificates, starts the server, then builds the archives and
// manifests; that order matters because the archive URLs contain the port the server reports. root
// is declared first, so it is destroyed last, after the destructor has waited for the server.
struct Setup {
  test::TempDir root;
  fs::path www, archive_path;
  std::string port, filename;
  json::value manifest_download, manifest_bundled;
  std::shared_ptr<platform::ChildProcess> server;
  int server_in = -1;

  // The name is made from the first 16 characters of the digest, so it is known only once the zip
  // is written; the caller then has to rename the file to match the URL.
  static json::object entry(const fs::path& zip, const std::string& url_base,
                            std::int64_t unpacked) {
    std::string sha = test::file_sha256(zip);
    std::string name = "quillstep-voice-windows-x64-" + sha.substr(0, 16) + ".zip";
    return {{"filename", name},
            {"url", url_base + name},
            {"sha256", sha},
            {"size", static_cast<std::int64_t>(fs::file_size(zip))},
            {"unpacked_size", unpacked}};
  }

  // The entries go to the script as JSON inside single quotes on a shell command line, so their
  // text must not contain a single quote.
  fs::path make_zip(const std::string& name, const json::array& entries) {
    fs::path out = www / name;
    std::string cmd = "python3 '" +
                      (test::source_dir() / "native/tests/voice/make_zip.py").string() + "' '" +
                      out.string() + "' '" + json::write_compact(entries) + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return out;
  }

  Setup() {
    const fs::path d = root.path;
    www = d / "www";
    fs::create_directories(www);
    // Makes a short-lived CA and a server certificate signed by it. The subjectAltName entry is
    // needed because clients check an IP address against that field. The steps are joined with &&,
    // so a failed one aborts the setup.
    std::string ssl =
        "cd '" + d.string() +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Bench CA' -keyout "
        "ca.key -out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj "
        "'/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null && echo "
        "subjectAltName=IP:127.0.0.1 > ext.cnf && openssl x509 -req -in server.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem 2>/dev/null";
    if (std::system(ssl.c_str()) != 0) std::abort();
    auto child = platform::spawn_process(
        {"/usr/bin/python3",
         {(test::source_dir() / "tools/voice_https_standin.py").string(), www.string(),
          (d / "server.pem").string(), (d / "server.key").string()},
         {}});
    if (!child) std::abort();
    server = std::move(*child);
    server_in = server->take_stdin();
    int out = server->take_stdout();
    char c;
    // The first line the server prints is its port. The read blocks until the newline arrives or
    // the output closes.
    while (::read(out, &c, 1) == 1 && c != '\n')
      port.push_back(c);
    ::close(out);
    ::setenv("QUILLSTEP_VOICE_CA_FILE", (d / "ca.pem").c_str(), 1);

    archive_path = make_zip(
        "core.zip",
        json::array{
            json::object{{"name", "quillstep-voice"}, {"data", "#!/bin/sh\n"}, {"mode", 0100755}},
            json::object{{"name", "model.bin"}, {"random", kModelBytes}}});
    const std::string base = "https://127.0.0.1:" + port + "/files/";
    // The extra 10 bytes are the small script's text: nine characters and a newline.
    json::object core = entry(archive_path, base, kModelBytes + 10);
    filename = std::string(core["filename"].as_string());
    fs::rename(archive_path, www / filename);
    archive_path = www / filename;
    json::object comps{{"core", core}};
    for (const char* e : {"silero", "kokoro", "piper"}) {
      fs::path z =
          make_zip(std::string(e) + ".zip",
                   json::array{json::object{{"name", std::string(e) + ".txt"}, {"data", e}}});
      // The one file in each small archive holds the engine's name, so its unpacked size is the
      // name's length: 6 for silero, 5 for piper.
      json::object en = entry(z, base, static_cast<std::int64_t>(std::string(e).size()));
      fs::rename(z, www / std::string(en["filename"].as_string()));
      comps[e] = en;
    }
    json::object m{{"protocol", 2},
                   {"native_models", true},
                   {"runtime", "bench"},
                   {"components", comps},
                   {"engines", json::object{{"silero", json::array{"core", "silero"}},
                                            {"kokoro", json::array{"core", "kokoro"}},
                                            {"piper", json::array{"core", "piper"}}}},
                   {"languages", voice_manifest_value()->at("languages")}};
    // The two manifests are equal; what differs between the install benchmarks is whether the core
    // archive lies in VoiceComponents.
    manifest_download = m;
    manifest_bundled = m;
  }
  ~Setup() {
    ::close(server_in);
    (void)server->wait();
    // Clears away a bundled copy that a run may have left; this form of remove reports errors
    // through ec and so does not throw from the destructor.
    std::error_code ec;
    fs::remove(test::bin_dir() / "VoiceComponents" / filename, ec);
  }
};

Setup& setup() {
  // Built on the first call and shared by the benchmarks, so the certificates and archives are
  // made once.
  static Setup s;
  return s;
}

void install_once(benchmark::State& state, const json::value& manifest) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory for each pass makes the install start from nothing; creating it and checking
    // the manifest stay out of the timing.
    auto data = std::make_unique<test::TempDir>();
    auto voice = voice_manifest_validate(data->path / "voices", manifest);
    if (!voice) std::abort();
    state.ResumeTiming();
    auto r = voice_install_package(**voice, "en");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    state.PauseTiming();
    // The directory is given up with the clock stopped, since cleaning up is not part of an
    // install.
    data.reset();
    state.ResumeTiming();
  }
  // Throughput counts the model's 314,572,800 bytes, as the baseline does, so the figures compare
  // directly.
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

void BM_InstallFromStandin(benchmark::State& state) {
  install_once(state, setup().manifest_download);
}

void BM_InstallFromVoiceComponents(benchmark::State& state) {
  fs::path bundled = test::bin_dir() / "VoiceComponents" / setup().filename;
  // The copy is made before the timed loop and removed after it, so that a later download run does
  // not find it.
  fs::copy_file(setup().archive_path, bundled, fs::copy_options::overwrite_existing);
  install_once(state, setup().manifest_bundled);
  fs::remove(bundled);
}

void BM_BaselineSha256sumUnzip(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir out;
    state.ResumeTiming();
    // Reads the archive twice, digest first and then unpack; with && a failure of either shows in
    // the exit status.
    std::string cmd = "sha256sum '" + setup().archive_path.string() +
                      "' > /dev/null && unzip -q '" + setup().archive_path.string() + "' -d '" +
                      out.path.string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum or unzip failed");
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

// Wall time is used because the baseline's work is done in child processes, whose CPU time would
// not show in this one's.
BENCHMARK(BM_BaselineSha256sumUnzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InstallFromStandin)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InstallFromVoiceComponents)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
