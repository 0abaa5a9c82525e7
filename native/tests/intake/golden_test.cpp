// Fixture datagrams of every variant decode to their committed samples, member order included;
// and the operations answer the same through the quillstep-op process.
#include "intake/decoder.hpp"

#include "core/base64.hpp"
#include "core/json.hpp"
#include "../test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using namespace quill;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QUILL_TEST_FIXTURES) / "intake";
constexpr const char* kStamp = "2026-12-13T23:37:00.123456+00:00";

std::string fixture_payload(std::string_view name) {
  std::string t = quill::test::file_text(kFixtures / (std::string(name) + ".b64"));
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
    t.pop_back();
  return t;
}

json::value decode_request(std::string_view name, const json::value& state) {
  json::object r;
  r["op"] = "decode";
  r["payload"] = fixture_payload(name);
  r["state"] = state;
  r["session_id"] = "golden";
  r["timestamp"] = kStamp;
  return r;
}

// The expected files hold the pretty text as written, compared as text: that checks member order
// and the integer / floating-point forms, and needs no JSON reader (whose digits could differ).
// QUILL_UPDATE_GOLDEN=1 rewrites them from the current output.
void expect_golden(std::string_view name, const json::value& sample) {
  const fs::path file = kFixtures / (std::string(name) + ".sample.json");
  const std::string actual = json::write_pretty(sample) + "\n";
  if (std::getenv("QUILL_UPDATE_GOLDEN")) std::ofstream(file, std::ios::binary) << actual;
  EXPECT_EQ(actual, quill::test::file_text(file)) << name;
}

TEST(Golden, EveryVariantDecodesToItsCommittedSample) {
  json::value state_after_c;
  for (std::string_view name : {"gt7_A", "gt7_B", "gt7_tilde", "gt7_C"}) {
    auto reply = intake::decoder_op(decode_request(name, json::object()));
    ASSERT_TRUE(reply) << reply.error();
    expect_golden(name, reply->at("sample"));
    if (name == "gt7_C") state_after_c = reply->at("state");
  }
  auto next = intake::decoder_op(decode_request("gt7_C_next", state_after_c));
  ASSERT_TRUE(next);
  expect_golden("gt7_C_next", next->at("sample"));
  EXPECT_TRUE(next->at("sample").at("extras").as_object().contains("lateral_g"));
}

// Runs quillstep-op over the request lines and answers its output lines.
std::vector<std::string> run_op(const std::vector<std::string>& lines) {
  const fs::path dir = fs::temp_directory_path() / ("intake_op_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream in(dir / "in");
    for (const auto& l : lines)
      in << l << '\n';
  }
  const std::string cmd = std::string(QUILL_BIN_DIR) + "/quillstep-op < " + (dir / "in").string() +
                          " > " + (dir / "out").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> out;
  std::ifstream o(dir / "out");
  for (std::string l; std::getline(o, l);)
    out.push_back(l);
  fs::remove_all(dir);
  return out;
}

TEST(Golden, OperationsThroughTheOpProcess) {
  std::mt19937 rng(368);
  std::vector<std::uint8_t> noise(368);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(rng());
  const std::string random_b64 = core::base64_encode(noise);
  const std::string c = fixture_payload("gt7_C");
  const auto out = run_op({
      R"({"op":"decrypt","payload":")" + c + R"("})",
      json::write_compact(decode_request("gt7_C", json::object())),
      R"({"op":"decrypt","payload":")" + random_b64 + R"("})",
      R"({"op":"decode","payload":")" + random_b64 + R"(","state":{}})",
      R"({"op":"packet_fields","payload":"AAAA"})",
      R"({"op":"decode","payload":"A"})",
  });
  ASSERT_EQ(out.size(), 6u);
  // Deciphered with constant B, found on the second try of the trial order.
  auto decrypted = json::parse(out[0]);
  ASSERT_TRUE(decrypted && decrypted->is_object()) << out[0];
  EXPECT_EQ(decrypted->at("xor_key"), json::value(0xDEADBEEFu));
  auto plain = core::base64_decode(decrypted->at("payload").as_string());
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 368u);
  EXPECT_EQ((*plain)[0], 0x30);
  EXPECT_EQ((*plain)[3], 0x47);
  // The same reply as the handler gives in this process, so the golden sample.
  EXPECT_EQ(out[1],
            json::write_compact(*intake::decoder_op(decode_request("gt7_C", json::object()))));
  // Random bytes of the "C" length are not a telemetry datagram: no plaintext, no sample.
  EXPECT_EQ(out[2], "null");
  EXPECT_EQ(out[3], R"({"state":{},"sample":null})");
  EXPECT_EQ(out[4], R"({"error":"Unsupported packet size"})");
  EXPECT_EQ(out[5], R"({"error":"Invalid input length: 1"})");
}

} // namespace
