// The built-in manifest and catalogue, the manifest checks, and the voice operations.
#include "core/dispatch.hpp"
#include "voice/install.hpp"
#include "voice/voice.hpp"

#include "voice_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace quill;
using namespace quill::voice;

namespace {

// Exercises the voice manifest at three levels: the built-in value as it stands, edited copies
// that validation must accept or refuse, and the operations and status report built on it. Edits
// are made to a copy returned by value, so a change in one case cannot reach the shared built-in
// value or the next case. Errors are compared as exact text, which makes the wording part of what
// is tested. The built-in checks also need the component archives and the quillstep program in the
// test binary folder.
json::value builtin() { return *voice_manifest_value(); }

// Folds the result into one string, "ok" for a pass and the error text otherwise, so a single
// table column can hold both outcomes.
std::string validate_error(const json::value& m) {
  auto r = voice_manifest_validate("/tmp/quill-voice-none/voices", m);
  return r ? std::string("ok") : r.error();
}

} // namespace

TEST(VoiceManifest, BuiltInShapeAndValidity) {
  const json::value* m = voice_manifest_value();
  ASSERT_NE(m, nullptr);
  // A second call must give the same address: the manifest is one shared object, not a value
  // rebuilt per call.
  EXPECT_EQ(m, voice_manifest_value());
  EXPECT_EQ(json::get_int(*m, "protocol"), 2);
  EXPECT_EQ(json::get_bool(*m, "native_models"), true);
  const auto& comps = m->at("components").as_object();
  std::vector<std::string> names;
  for (const auto& c : comps)
    names.emplace_back(c.key());
  // Vectors compare in order, so this fixes the key order as well as the set of names. The first
  // key, core, is what the failure cases below edit.
  EXPECT_EQ(names, (std::vector<std::string>{"core", "torch", "silero", "phonemes", "kokoro",
                                             "onnx", "piper"}));
  for (const auto& c : comps) {
    auto sha = std::string(c.value().at("sha256").as_string());
    // The file name carries the first 16 characters of the digest, so an archive with new content
    // also gets a new name.
    EXPECT_EQ(c.value().at("filename").as_string(),
              "quillstep-voice-windows-x64-" + sha.substr(0, 16) + ".zip");
    // The offline copy beside the executables is the archive the manifest names.
    auto copy =
        test::bin_dir() / "VoiceComponents" / std::string(c.value().at("filename").as_string());
    EXPECT_EQ(test::file_sha256(copy), sha) << copy;
  }
  EXPECT_EQ(validate_error(*m), "ok");
  const auto& voices = voice_catalogue().at("voices").as_array();
  EXPECT_EQ(voices.size(), 14u);
  EXPECT_EQ(voice_catalogue().at("assets").as_object().size(), 8u);
}

TEST(VoiceManifest, HostPrintsManifestAndInfoReportsCompleteBackend) {
  auto run = test::run_program(test::bin_dir() / "quillstep", {"--voice-manifest"});
  EXPECT_EQ(run.exit_code, 0);
  // The comparison is byte for byte, including key order and the single newline at the end.
  EXPECT_EQ(run.out, json::write_compact(builtin()) + "\n");
  json::object info_req;
  info_req["op"] = "info";
  auto info = core::core_dispatch_op(info_req);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("backend_complete"), true);
  EXPECT_EQ(info->at("speech_inference"), "native-speech-worker");
}

// Each case makes one edit to a fresh copy and names the one message it must give. An edit can
// break several rules at once, so the expected text also fixes which check runs first: an eighth
// component that no engine uses must fail on the count, not as unreferenced.
TEST(VoiceManifest, ValidationFailures) {
  using Edit = std::function<void(json::object&)>;
  // Returns a reference into the manifest passed in, so assigning through it changes that copy in
  // place.
  auto first_component = [](json::object& m) -> json::object& {
    return m["components"].as_object().begin()->value().as_object();
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* error;
  };
  std::vector<Case> cases = {
      {"languages reordered",
       [](json::object& m) {
         json::object l;
         // Puts the same pairs back in a different key order. The expected "ok" shows that the
         // order of languages does not matter, while the cases after it show that an added or
         // changed pair does.
         for (const char* k : {"de", "pt", "it", "fr", "es", "en", "uk", "ru"})
           l[k] = m["languages"].at(k);
         m["languages"] = l;
       },
       "ok"},
      {"ninth language", [](json::object& m) { m["languages"].as_object()["pl"] = "silero"; },
       "Unsupported voice manifest"},
      {"de on kokoro", [](json::object& m) { m["languages"].as_object()["de"] = "kokoro"; },
       "Unsupported voice manifest"},
      {"protocol float", [](json::object& m) { m["protocol"] = 2.0; },
       "Unsupported voice manifest"},
      {"protocol 3", [](json::object& m) { m["protocol"] = 3; }, "Unsupported voice manifest"},
      {"no components", [](json::object& m) { m.erase("components"); }, "Missing components"},
      {"eight components",
       [](json::object& m) { m["components"].as_object()["extra"] = m["components"].at("core"); },
       "Invalid component count"},
      {"upper-case name",
       [](json::object& m) {
         auto& c = m["components"].as_object();
         c["Core"] = c.at("core");
         // Taking torch out keeps the count at seven. With eight entries the count check would
         // answer first and the name check would not be reached.
         c.erase("torch");
       },
       "Invalid component name"},
      {"digit in name",
       [](json::object& m) {
         auto& c = m["components"].as_object();
         c["core2"] = c.at("core");
         // As above, the count stays at seven so that the digit in the name is what gets refused.
         c.erase("torch");
       },
       "Invalid component name"},
      {"upper-case sha",
       [&](json::object& m) {
         auto& e = first_component(m);
         std::string s(e["sha256"].as_string());
         for (char& ch : s)
           ch = static_cast<char>(std::toupper(ch));
         e["sha256"] = s;
       },
       "Invalid voice identity"},
      {"http",
       [&](json::object& m) {
         auto& e = first_component(m);
         std::string u(e["url"].as_string());
         // Dropping the five characters of "https" leaves "://" and the rest, so the result is the
         // same address under plain http.
         e["url"] = "http" + u.substr(5);
       },
       "Invalid voice download"},
      {"query",
       [&](json::object& m) {
         auto& e = first_component(m);
         e["url"] = std::string(e["url"].as_string()) + "?x=1";
       },
       "Invalid voice download"},
      {"fragment",
       [&](json::object& m) {
         auto& e = first_component(m);
         e["url"] = std::string(e["url"].as_string()) + "#x";
       },
       "Invalid voice download"},
      {"user name",
       [&](json::object& m) {
         auto& e = first_component(m);
         e["url"] = "https://me@" + std::string(e["url"].as_string()).substr(8);
       },
       "Invalid voice download"},
      {"size 0", [&](json::object& m) { first_component(m)["size"] = 0; },
       "Invalid voice download"},
      {"size 1.5", [&](json::object& m) { first_component(m)["size"] = 1.5; },
       "Invalid voice download"},
      {"no url", [&](json::object& m) { first_component(m).erase("url"); }, "Missing voice URL"},
      {"bad filename", [&](json::object& m) { first_component(m)["filename"] = "x.zip"; },
       "Invalid component filename"},
      {"engine repeats",
       [](json::object& m) {
         // Core exists, so the repeat is the fault found here. The silero component also loses its
         // user, which shows that dependencies are checked before unreferenced components.
         m["engines"].as_object()["silero"] = json::array{"core", "core"};
       },
       "Invalid dependency"},
      {"engine names unknown",
       [](json::object& m) { m["engines"].as_object()["silero"] = json::array{"nothing"}; },
       "Invalid dependency"},
      {"empty engine", [](json::object& m) { m["engines"].as_object()["silero"] = json::array{}; },
       "Empty dependencies"},
      {"engine not array", [](json::object& m) { m["engines"].as_object()["silero"] = "core"; },
       "Invalid dependencies"},
      {"missing engine", [](json::object& m) { m["engines"].as_object().erase("piper"); },
       "Invalid engines"},
      {"unreferenced",
       [](json::object& m) {
         // Torch is still a known name, so the dependency list itself passes. Silero is then a
         // component that no engine names, which is the last rule tested.
         m["engines"].as_object()["silero"] = json::array{"core", "torch"};
       },
       "Unreferenced components"},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps the edits from adding up.
    json::value m = builtin();
    c.edit(m.as_object());
    EXPECT_EQ(validate_error(m), c.error) << c.name;
  }
  // A protocol-1 manifest is one archive and needs no file name.
  json::value one = builtin().at("components").at("core");
  // The core entry already has its own address, digest and size, so it can serve as the whole
  // manifest once the protocol is set at its top level.
  one.as_object().erase("filename");
  one.as_object()["protocol"] = 1;
  EXPECT_EQ(validate_error(one), "ok");
}

TEST(VoiceOperations, Answers) {
  auto op = [](const std::string& text) { return core::core_dispatch_op(*json::parse(text)); };
  test::TempDir dir;
  // The quotes are included so that the path can be joined straight into the JSON text of the
  // requests below.
  const std::string voices = "\"" + (dir.path / "voices").string() + "\"";
  auto r = op(R"({"op":"voice_manifest"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, builtin());
  EXPECT_EQ(op(R"({"op":"voice_catalog"})").error(), "Missing voice directory");
  EXPECT_EQ(op(R"({"op":"voice_catalog","directory":5})").error(), "Missing voice directory");
  // A manifest that is not an object does not fail the call, and the packages are still listed. An
  // object with a wrong protocol, tried below, is refused instead.
  auto catalog = op(R"({"op":"voice_catalog","manifest":[1],"directory":)" + voices + "}");
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->at("packages").at("ru").at("status"), "missing");
  // Asking for the catalogue must not create the voice folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "voices"));
  json::value p3 = builtin();
  p3.as_object()["protocol"] = 3;
  EXPECT_EQ(op(R"({"op":"voice_catalog","manifest":)" + json::write_compact(p3) +
               R"(,"directory":)" + voices + "}")
                .error(),
            "Unsupported voice manifest");
  EXPECT_EQ(op(R"({"op":"voice_identity","directory":)" + voices + "}").error(),
            "Missing language");
  EXPECT_EQ(op(R"({"op":"voice_identity","language":"xx","directory":)" + voices + "}").error(),
            "Unsupported voice language");
  auto id = op(R"({"op":"voice_identity","language":"ru","directory":)" + voices + "}");
  ASSERT_TRUE(id) << id.error();
  // Held in a named value because comps refers into it; a reference into the temporary from
  // builtin() would dangle after the statement.
  const json::value manifest = builtin();
  const auto& comps = manifest.at("components");
  // The whole component entries come back, in the order of the engine's dependency list.
  EXPECT_EQ(id->at("components"),
            (json::array{comps.at("core"), comps.at("torch"), comps.at("silero")}));
  // The identity is the digest of the canonical text of [2, engine, component digests].
  std::string basis = "[2, \"silero\", [\"" +
                      std::string(comps.at("core").at("sha256").as_string()) + "\", \"" +
                      std::string(comps.at("torch").at("sha256").as_string()) + "\", \"" +
                      std::string(comps.at("silero").at("sha256").as_string()) + "\"]]";
  // The digest covers exact bytes, so the space after each comma in the basis counts. Compact JSON
  // of the same array would give another identity.
  EXPECT_EQ(id->at("identity").as_string(), test::sha256_text(basis));
  EXPECT_EQ(op(R"({"op":"voice_validate"})").error(), "Speech object required");
}

// With nothing installed, a package's byte count is the full size of its engine's components. Core
// and torch are therefore counted in both ru and en, and adding packages together would count
// shared components twice.
TEST(VoiceStatus, FreshFolderCountsEveryByte) {
  test::TempDir dir;
  auto state = voice_manifest_validate(dir.path / "voices", builtin());
  ASSERT_TRUE(state);
  // The first dereference opens the result, the second follows the pointer it holds.
  json::value status = voice_status(**state);
  std::vector<std::string> order;
  for (const auto& p : status.at("packages").as_object())
    order.emplace_back(p.key());
  EXPECT_EQ(order, (std::vector<std::string>{"ru", "en", "uk", "de", "es", "fr", "it", "pt"}));
  auto sum = [&](std::initializer_list<const char*> names) {
    std::int64_t s = 0;
    for (const char* n : names)
      s += builtin().at("components").at(n).at("size").as_int64();
    return s;
  };
  const auto& p = status.at("packages");
  EXPECT_EQ(p.at("ru").at("bytes").to_number<std::int64_t>(), sum({"core", "torch", "silero"}));
  EXPECT_EQ(p.at("en").at("bytes").to_number<std::int64_t>(),
            sum({"core", "torch", "phonemes", "kokoro"}));
  EXPECT_EQ(p.at("de").at("bytes").to_number<std::int64_t>(),
            sum({"core", "phonemes", "onnx", "piper"}));
  EXPECT_EQ(p.at("ru").at("phase"), "models");
  EXPECT_EQ(p.at("uk").at("license"), "MIT");
  EXPECT_EQ(p.at("de").at("license"), "GPL-3.0-or-later / CC0");
  EXPECT_EQ(p.at("en").at("license"), "Apache-2.0");
  EXPECT_EQ(status.at("voices"), voice_catalogue().at("voices"));
}
