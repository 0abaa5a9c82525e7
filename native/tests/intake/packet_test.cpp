#include "intake/packet.hpp"

#include "core/base64.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>
#include <nettle/salsa20.h>
#include <sodium.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using namespace quill;
using intake::packet_op;
using Bytes = std::vector<std::uint8_t>;

// kA and kB differ in a single bit (0xAF against 0xEF in the low byte), so the tests compare the
// whole constant found.
constexpr std::uint32_t kA = 0xDEADBEAF, kB = 0xDEADBEEF, kTilde = 0x55FABB4F;

// An error reply fails the test here and then yields null, so a caller that expects null still
// tells "nothing deciphered" from "request refused".
json::value op(std::string_view name, const Bytes& payload,
               const json::value* preferred = nullptr) {
  json::object r;
  r["op"] = name;
  r["payload"] = core::base64_encode(payload);
  if (preferred) r["preferred_xor_key"] = *preferred;
  auto a = packet_op(r);
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return a ? *a : json::value();
}

Bytes decode_payload(const json::value& reply) {
  auto b = core::base64_decode(reply.at("payload").as_string());
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b)
    x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes plaintext(std::string_view variant, json::object fields = {}) {
  auto p = standin::console_plaintext(fields, variant);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return *p;
}

// Nettle's own Salsa20, keyed independently with the game key as one literal.
Bytes nettle_encipher(Bytes data, std::uint32_t seed, std::uint32_t constant) {
  // The literal has 32 characters, exactly the 256-bit key; its closing zero byte is not read.
  static const char kKey[] = "Simulator Interface Packet GT7 v";
  salsa20_ctx ctx;
  salsa20_256_set_key(&ctx, reinterpret_cast<const std::uint8_t*>(kKey));
  std::uint8_t nonce[8];
  // The nonce is seed ^ constant and then the seed, both little-endian. With seed 0xA1B2C3D4 and
  // constant 0xDEADBEEF the first word is 0x7F1F7D3B, so the bytes are 3B 7D 1F 7F D4 C3 B2 A1.
  const std::uint32_t first = seed ^ constant;
  for (int i = 0; i < 4; ++i) {
    nonce[i] = static_cast<std::uint8_t>(first >> (8 * i));
    nonce[4 + i] = static_cast<std::uint8_t>(seed >> (8 * i));
  }
  salsa20_set_nonce(&ctx, nonce);
  // Salsa20 XORs a keystream onto the data, so the same call enciphers and deciphers, and zero
  // bytes as input give the bare keystream.
  salsa20_crypt(&ctx, data.size(), data.data(), data.data());
  return data;
}

TEST(PacketCipher, MatchesNettleForEveryVariantAndDeciphersBack) {
  for (std::string_view v : {"A", "B", "~", "C"}) {
    json::object f;
    f["position_x"] = 12.5;
    f["packet_id"] = 77;
    Bytes plain = plaintext(v, f);
    const std::uint32_t seed = 0xA1B2C3D4;
    auto ours = standin::console_encipher(plain, v, seed);
    ASSERT_TRUE(ours);
    const auto variant = *intake::packet_variant(v);
    Bytes theirs = nettle_encipher(plain, seed, variant.nonce_constant);
    // The seed goes in after the cipher has run, because the receiving side must read it in clear
    // at 64..67 before it can build the nonce.
    intake::write_u32_le(theirs, 64, seed);
    EXPECT_EQ(*ours, theirs) << v;

    auto back = intake::packet_decrypt(*ours, std::nullopt);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->xor_key, variant.nonce_constant);
    // Bytes 64..67 come back as deciphered seed bytes, everything else as the plaintext.
    Bytes expected = plain;
    // Deciphering also runs over the clear seed: byte 64 arrives as 0xD4 and comes back as ks[64]
    // ^ 0xD4, not as the plaintext byte.
    Bytes ks = nettle_encipher(Bytes(plain.size(), 0), seed, variant.nonce_constant);
    for (int i = 64; i < 68; ++i)
      expected[i] = static_cast<std::uint8_t>(ks[i] ^ (seed >> (8 * (i - 64))));
    EXPECT_EQ(back->plaintext, expected) << v;
  }
}

TEST(PacketCipher, BothLibrariesMatchThePublishedSalsa20Vector) {
  // ECRYPT Salsa20/20, 256-bit key set 1, vector 0: key 0x80 then zeros, zero IV, bytes 0..15.
  const std::uint8_t want[16] = {0xE3, 0xBE, 0x8F, 0xDD, 0x8B, 0xEC, 0xA2, 0xE3,
                                 0xEA, 0x8E, 0xF9, 0x47, 0x5B, 0x29, 0xA6, 0xE7};
  std::uint8_t key[32] = {0x80};
  std::uint8_t iv[8] = {};
  salsa20_ctx ctx;
  salsa20_256_set_key(&ctx, key);
  salsa20_set_nonce(&ctx, iv);
  std::uint8_t from_nettle[16] = {};
  // Nettle enciphers 16 zero bytes, while libsodium below writes its keystream directly; both must
  // give the same bytes.
  salsa20_crypt(&ctx, 16, from_nettle, from_nettle);
  std::uint8_t from_sodium[16] = {};
  crypto_stream_salsa20(from_sodium, 16, iv, key);
  EXPECT_EQ(std::memcmp(from_nettle, want, 16), 0);
  EXPECT_EQ(std::memcmp(from_sodium, want, 16), 0);
}

TEST(PacketDecrypt, TrialOrderAndPreferredConstant) {
  Bytes plain = plaintext("C");
  auto cipher = *standin::console_encipher(plain, "C", 99);
  // Without a preference B is found after A; with B preferred, it is found first.
  EXPECT_EQ(op("decrypt", cipher).at("xor_key"), json::value(std::uint64_t{kB}));
  // B as an unsigned or a signed integer is a usable preference. The others are negative,
  // fractional, one past 32 bits (4294967296), of another type, zero or simply wrong, and must
  // neither raise an error nor stop the search from reaching B.
  for (const json::value& pref :
       {json::value(std::uint64_t{kB}), json::value(std::int64_t{kB}), json::value(-1),
        json::value(2.5), json::value(7.0), json::value(std::int64_t{4294967296}),
        json::value(nullptr), json::value("x"), json::value(0)}) {
    const json::value r = op("decrypt", cipher, &pref);
    ASSERT_TRUE(r.is_object()) << json::write_compact(pref);
    EXPECT_EQ(r.at("xor_key").as_uint64(), kB);
    EXPECT_EQ(json::write_compact(r).find("\"payload\""), 1u); // payload first, then xor_key
  }
  auto tilde = *standin::console_encipher(plaintext("~"), "~", 5);
  EXPECT_EQ(op("decrypt", tilde).at("xor_key").as_uint64(), kTilde);
  auto a = *standin::console_encipher(plaintext("A"), "A", 5);
  EXPECT_EQ(op("decrypt", a).at("xor_key").as_uint64(), kA);
  // An arbitrary preferred constant that really was used is honoured.
  Bytes custom = plain;
  // Enciphered by hand with seed 42 and a constant outside the usual trials: it is found only when
  // preferred, and without the preference the reply is null.
  intake::packet_keystream_xor(custom, 42, 0x01020304);
  intake::write_u32_le(custom, 64, 42);
  const json::value pref(0x01020304);
  EXPECT_EQ(op("decrypt", custom, &pref).at("xor_key").as_uint64(), 0x01020304u);
  EXPECT_TRUE(op("decrypt", custom).is_null());
}

TEST(PacketDecrypt, ShortClearAndUndecipherableInputs) {
  // The seed fills bytes 64..67, so 68 bytes is the shortest input that holds a whole one; 67
  // gives null.
  EXPECT_TRUE(op("decrypt", random_bytes(67, 1)).is_null());
  EXPECT_TRUE(op("decrypt", Bytes{}).is_null());
  // 68 bytes are tried like any other length.
  Bytes plain68 = plaintext("A");
  plain68.resize(68);
  Bytes c68 = plain68;
  intake::packet_keystream_xor(c68, 7, kTilde);
  intake::write_u32_le(c68, 64, 7);
  EXPECT_EQ(op("decrypt", c68).at("xor_key").as_uint64(), kTilde);
  // A clear datagram comes back unchanged with constant 0.
  Bytes clear = plaintext("B");
  json::value r = op("decrypt", clear);
  EXPECT_EQ(r.at("xor_key"), json::value(0));
  EXPECT_EQ(decode_payload(r), clear);
  // Random, all-zero and longer-than-any-variant inputs: null, never an error.
  for (std::size_t n : {68u, 296u, 368u, 369u, 8192u}) {
    EXPECT_TRUE(op("decrypt", random_bytes(n, static_cast<unsigned>(n))).is_null()) << n;
    EXPECT_TRUE(op("decrypt", Bytes(n, 0)).is_null()) << n;
  }
  // A longer datagram enciphered as one stream is deciphered whole.
  Bytes big = plaintext("C");
  big.resize(500, 0x5A);
  Bytes cbig = big;
  intake::packet_keystream_xor(cbig, 3, kB);
  intake::write_u32_le(cbig, 64, 3);
  Bytes back = decode_payload(op("decrypt", cbig));
  ASSERT_EQ(back.size(), 500u);
  // The comparison starts at 68 because the seed has overwritten bytes 64..67; the tail past 368
  // must come back as 0x5A.
  EXPECT_TRUE(std::equal(back.begin() + 68, back.end(), big.begin() + 68));
}

TEST(PacketOp, RequestErrors) {
  // The order of the checks shows here: a missing payload is reported before an unknown op, and
  // operation names are case-sensitive. An empty payload is valid base64 of no bytes, so
  // packet_fields then fails on the size.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"decrypt"})", "Missing payload"},
      {R"({"op":"nothing"})", "Missing payload"},
      {R"({"op":"packet_fields","payload":5})", "Missing payload"},
      {R"({"op":"decrypt","payload":"A"})", "Invalid input length: 1"},
      {R"({"op":"decrypt","payload":"QQ="})", "Invalid padding"},
      {R"({"op":"Decrypt","payload":""})", "Unknown packet operation"},
      {R"({"op":7,"payload":""})", "Unknown packet operation"},
      {R"({"payload":""})", "Unknown packet operation"},
      {R"({"op":"packet_fields","payload":""})", "Unsupported packet size"},
  };
  for (const auto& [req, err] : cases) {
    auto r = packet_op(*json::parse(req));
    ASSERT_FALSE(r) << req;
    EXPECT_EQ(r.error(), err) << req;
  }
  EXPECT_TRUE(packet_op(*json::parse(R"({"op":"decrypt","payload":""})"))->is_null());
}

TEST(PacketFields, VariantMembersAndSizes) {
  // The lengths sit just beside accepted ones, such as 295 and 297 around 296, so neither rounding
  // down nor a minimum length would pass.
  for (std::size_t n : {0u, 295u, 297u, 300u, 367u, 369u}) {
    auto r = intake::packet_fields_to_json(Bytes(n, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unsupported packet size");
  }
  // `absent` is a key that must not appear at that length; the longest variant has none to name,
  // hence the empty string.
  struct Case {
    std::size_t n;
    const char* last;
    const char* absent;
    std::size_t members;
  };
  for (const Case c : {Case{296, "suggested_gear", "wheel_rotation_rad", 67},
                       Case{316, "surge_raw", "throttle_filtered_raw", 71},
                       Case{344, "energy_recovery_raw", "surface_code_fl", 78},
                       Case{368, "car_category_raw", "", 87}}) {
    auto r = intake::packet_fields_to_json(random_bytes(c.n, 3)); // magic is not checked
    ASSERT_TRUE(r) << c.n;
    const auto& o = r->as_object();
    EXPECT_EQ(o.size(), c.members) << c.n;
    // Member order is part of the result: position_x comes first at each length, and the last key
    // shows where the variant ends.
    EXPECT_EQ((o.end() - 1)->key(), c.last);
    EXPECT_FALSE(o.contains(c.absent));
    EXPECT_EQ(o.begin()->key(), "position_x");
  }
}

TEST(PacketFields, ValuesAtTheirOffsets) {
  Bytes p(368, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { intake::write_u32_le(p, at, v); };
  auto putf = [&](std::size_t at, float f) { put32(at, std::bit_cast<std::uint32_t>(f)); };
  putf(4, 1.5f);
  putf(56, 0.25f);
  // JSON has no form for NaN or infinity, so both floats must be read as null.
  put32(60, 0x7FC00000); // NaN rpm
  put32(72, 0x7F800000); // +infinity fuel capacity
  // The same 32 bits are read as unsigned here, 4294967295, but as signed for best_lap_ms at 120,
  // which gives -1.
  put32(112, 4294967295u);
  p[116] = 0xFF, p[117] = 0xFF; // current_lap -1
  // Little-endian 0x9C40 is 40000, above the signed 16-bit limit of 32767, so this field must be
  // read unsigned, unlike current_lap.
  p[138] = 0x40, p[139] = 0x9C; // rpm_alert_max 40000
  // One byte holds two gears: the low four bits give gear 3, the high four suggested_gear 5.
  p[144] = 0x53;
  p[145] = 255;
  put32(120, static_cast<std::uint32_t>(-1));
  put32(292, 0xFFFFFFF0); // car_id read signed
  p[316] = 9, p[317] = 10;
  p[344] = 1, p[347] = 4;
  put32(348, 83000);
  p[364] = 0x47, p[365] = 0x52, p[366] = 0x33, p[367] = 0;
  auto o = intake::packet_fields_to_json(p)->as_object();
  EXPECT_EQ(o.at("position_x"), json::value(1.5));
  EXPECT_EQ(o.at("body_height_m"), json::value(0.25));
  EXPECT_TRUE(o.at("rpm").is_null());
  EXPECT_TRUE(o.at("fuel_capacity").is_null());
  EXPECT_EQ(o.at("packet_id"), json::value(std::uint64_t{4294967295u}));
  EXPECT_EQ(o.at("current_lap"), json::value(-1));
  EXPECT_EQ(o.at("rpm_alert_max"), json::value(40000));
  EXPECT_EQ(o.at("gear"), json::value(3));
  EXPECT_EQ(o.at("suggested_gear"), json::value(5));
  EXPECT_EQ(o.at("throttle_raw"), json::value(255));
  EXPECT_EQ(o.at("best_lap_ms"), json::value(-1));
  EXPECT_EQ(o.at("car_id"), json::value(-16));
  EXPECT_EQ(o.at("throttle_filtered_raw"), json::value(9));
  EXPECT_EQ(o.at("brake_filtered_raw"), json::value(10));
  EXPECT_EQ(o.at("surface_code_fl"), json::value(1));
  EXPECT_EQ(o.at("surface_code_rr"), json::value(4));
  EXPECT_EQ(o.at("live_lap_ms"), json::value(83000));
  EXPECT_EQ(o.at("car_category_raw"), json::value("GR3"));

  // The text ends at the first zero byte or after four characters. A control byte (0x1F) or a
  // non-ASCII one (0x80) before that end makes it null, but after the end it is ignored, so 47 00
  // 80 00 gives "G".
  const std::pair<std::array<std::uint8_t, 4>, json::value> categories[] = {
      {{0x47, 0x52, 0x33, 0x00}, json::value("GR3")},
      {{0x00, 0x52, 0x33, 0x00}, json::value("")},
      {{0x41, 0x42, 0x43, 0x44}, json::value("ABCD")},
      {{0x47, 0x1F, 0x00, 0x00}, json::value(nullptr)},
      {{0x80, 0x00, 0x00, 0x00}, json::value(nullptr)},
      {{0x47, 0x00, 0x80, 0x00}, json::value("G")},
  };
  for (const auto& [bytes, want] : categories) {
    std::copy(bytes.begin(), bytes.end(), p.begin() + 364);
    EXPECT_EQ(intake::packet_fields_to_json(p)->as_object().at("car_category_raw"), want);
  }
}

} // namespace
