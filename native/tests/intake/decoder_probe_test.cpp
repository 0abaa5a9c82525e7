#include "intake/decoder.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {

using namespace quill;
using Bytes = std::vector<std::uint8_t>;

// A header of `base + 4` bytes, then eleven floats in the given byte order, padded to `length`.
Bytes floats(std::vector<float> values, std::size_t length = 48, std::size_t base = 0,
             bool big = false) {
  Bytes d(length, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
    if (big) bits = std::byteswap(bits);
    for (int b = 0; b < 4; ++b)
      d[base + 4 + 4 * i + static_cast<std::size_t>(b)] =
          static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return d;
}

const std::vector<float> kGood = {120, 6000, 0.5f, 0, 3, 10, 1, 2, 3, 500, 2};

// kGood eight bytes further in, after two floats that no range accepts: the default layout reads
// it with a score of 3.75, the layout on base 8 with 14.75.
Bytes shifted_by_eight() {
  Bytes d = floats(kGood, 56, 8);
  const auto junk = std::bit_cast<std::uint32_t>(1e9f);
  for (std::size_t at : {4u, 8u})
    for (int b = 0; b < 4; ++b)
      d[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(junk >> (8 * b));
  return d;
}

// kGood big-endian on base 0, each value's low 16 bits set to 0x80FF so that a little-endian
// reading of any field is a NaN or an infinity.
Bytes big_endian_only() {
  std::vector<float> v;
  for (float f : kGood)
    v.push_back(std::bit_cast<float>((std::bit_cast<std::uint32_t>(f) & 0xFFFF0000u) | 0x80FFu));
  return floats(v, 60, 0, true);
}

std::optional<json::object> probe(const Bytes& d, json::object& state,
                                  const json::value* candidates = nullptr) {
  auto r =
      intake::decoder_decode_datagram(d, "sid", json::value(nullptr), state, nullptr, candidates);
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

TEST(LayoutProbe, DefaultLayoutDecodesAFortyEightByteDatagram) {
  json::object state;
  auto s = probe(floats(kGood), state);
  ASSERT_TRUE(s);
  EXPECT_EQ(
      json::write_compact(*s),
      R"({"speed_kph":120.0,"rpm":6000.0,"throttle":50.0,"brake":0.0,"gear":3.0,)"
      R"("steering":10.0,"pos_x":1.0,"pos_y":2.0,"pos_z":3.0,"lap_distance_m":500.0,)"
      R"("lap_number":2,"timestamp":null,"session_id":"sid","extras":{"source":"binary-gt7"}})");
  EXPECT_EQ(state.at("layout"), json::value(intake::layout_default(0, false)));
  EXPECT_EQ(json::write_compact(state.at("layout")),
            R"({"min_length":48,"byte_order":"<","packet_size_hint":48,"speed_kph_offset":4,)"
            R"("rpm_offset":8,"throttle_offset":12,"brake_offset":16,"gear_offset":20,)"
            R"("steering_offset":24,"pos_x_offset":28,"pos_y_offset":32,"pos_z_offset":36,)"
            R"("lap_distance_m_offset":40,"lap_number_offset":44})");
  EXPECT_FALSE(state.contains("layout_cache"));
  EXPECT_EQ(state.at("lap_number"), json::value(2));
  EXPECT_EQ(state.at("last_lap_distance"), json::value(500.0));
  EXPECT_EQ(state.at("previous_sample"), json::value(*s));
}

TEST(LayoutProbe, BadDefaultFallsBackToTheBestCandidateAndCachesIt) {
  json::object state;
  auto s = probe(shifted_by_eight(), state);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at("speed_kph"), json::value(120.0));
  EXPECT_EQ(json::write_compact(state.at("failed_layouts")), R"({"56:4":true})");
  EXPECT_EQ(state.at("layout_cache").at("56"), json::value(intake::layout_default(8, false)));
  EXPECT_EQ(state.at("layout"), json::value(intake::layout_default(8, false)));
  // The next datagram of that length uses the stored layout directly.
  Bytes next = shifted_by_eight();
  next[12] = 0, next[13] = 0, next[14] = 0xF2, next[15] = 0x42; // 121.0
  EXPECT_EQ(probe(next, state)->at("speed_kph"), json::value(121.0));
  EXPECT_EQ(state.at("layout_cache").as_object().size(), 1u);
}

TEST(LayoutProbe, BestCandidateSharingTheFailedKeyIsRefusedForGood) {
  // The little-endian default fails under key 60:4, and the best candidate, big-endian on the
  // same base, shares that key.
  json::object state;
  auto d = big_endian_only();
  EXPECT_FALSE(probe(d, state));
  EXPECT_EQ(json::write_compact(state.at("failed_layouts")), R"({"60:4":true})");
  EXPECT_EQ(state.at("layout_cache").at("60"), json::value(intake::layout_default(0, true)));
  EXPECT_FALSE(probe(d, state));
  EXPECT_FALSE(state.contains("previous_sample"));
}

TEST(LayoutProbe, ShortAndUnreadableDatagramsChangeNothing) {
  json::object state;
  state["lap_number"] = 0;
  state["lap_progress"] = 0.0;
  const json::object fresh = state;
  EXPECT_FALSE(probe(Bytes(40, 0), state));
  EXPECT_FALSE(probe(Bytes{}, state));
  EXPECT_EQ(state, fresh);
  // Every byte string of another length gives a sample or none, never an error.
  for (std::size_t n : {47u, 48u, 100u, 297u, 369u, 1000u, 8192u}) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i)
      d[i] = static_cast<std::uint8_t>(i * 131 + n);
    json::object st;
    EXPECT_TRUE(intake::decoder_decode_datagram(d, "", json::value(), st, nullptr, nullptr)) << n;
    Bytes ff(n, 0xFF); // all NaN floats
    EXPECT_FALSE(probe(ff, st)) << n;
  }
}

TEST(LayoutProbe, FieldConversions) {
  const std::pair<float, double> throttle[] = {
      {1.0f, 100.0}, {1.5f, 1.5},  {200.0f, 200.0 / 255 * 100}, {300.0f, 100.0}, {-0.2f, 0.0},
      {NAN, 0.0},    {0.25f, 25.0}};
  for (const auto& [raw, want] : throttle) {
    auto v = kGood;
    v[2] = raw;
    v[3] = raw;
    auto f = intake::layout_decode_fields(floats(v), intake::layout_default(0, false));
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->at("throttle").as_double(), want) << raw;
    EXPECT_DOUBLE_EQ(f->at("brake").as_double(), want) << raw;
  }
  const std::pair<float, double> gears[] = {{2.5f, 2.0}, {3.5f, 4.0}, {-0.5f, -0.0}, {7.4f, 7.0}};
  for (const auto& [raw, want] : gears) {
    auto v = kGood;
    v[4] = raw;
    EXPECT_EQ(intake::layout_decode_fields(floats(v), intake::layout_default(0, false))->at("gear"),
              json::value(want));
  }
  auto v = kGood;
  v[4] = INFINITY;
  EXPECT_FALSE(intake::layout_decode_fields(floats(v), intake::layout_default(0, false)));
  EXPECT_EQ(intake::layout_score(floats(v), intake::layout_default(0, false)), -INFINITY);
  // An offset past the end, negative or fractional fails the decoding.
  for (const char* bad : {"45", "-4", "4.0", "\"4\""}) {
    json::object l = intake::layout_default(0, false);
    l["rpm_offset"] = *json::parse(bad);
    EXPECT_FALSE(intake::layout_decode_fields(floats(kGood), l)) << bad;
  }
}

TEST(LayoutProbe, ScoresAndCandidates) {
  EXPECT_DOUBLE_EQ(intake::layout_score(floats(kGood), intake::layout_default(0, false)), 14.75);
  // All nine unscaled values far outside twice their ranges: -11.75 + 3.0 + 0.5.
  std::vector<float> wild(11, 1e9f);
  EXPECT_DOUBLE_EQ(intake::layout_score(floats(wild), intake::layout_default(0, false)), -7.75);
  wild[10] = -1e9f;
  EXPECT_DOUBLE_EQ(intake::layout_score(floats(wild), intake::layout_default(0, false)), -8.25);
  const auto& c = intake::layout_candidates();
  ASSERT_EQ(c.size(), 14u);
  EXPECT_EQ(c[0], json::value(intake::layout_default(0, false)));
  EXPECT_EQ(c[6], json::value(intake::layout_default(24, false)));
  EXPECT_EQ(c[7], json::value(intake::layout_default(0, true)));
  // A caller's candidate list replaces the built-in one; an empty list finds nothing.
  json::object state;
  const json::value none = json::array();
  EXPECT_FALSE(probe(shifted_by_eight(), state, &none));
  json::object state2;
  json::array mine;
  mine.emplace_back(5); // not a layout: scores minus infinity
  mine.emplace_back(intake::layout_default(8, false));
  const json::value given(mine);
  EXPECT_TRUE(probe(shifted_by_eight(), state2, &given));
}

TEST(LayoutProbe, LapNumberCounting) {
  json::object state;
  auto at = [&](float distance, float lap) {
    auto v = kGood;
    v[9] = distance;
    v[10] = lap;
    return probe(floats(v), state);
  };
  EXPECT_EQ(at(4980, 0)->at("lap_number"), json::value(1)); // fresh state: lap 1
  EXPECT_EQ(at(10, 0)->at("lap_number"), json::value(2));   // distance dropped 4,970 m
  EXPECT_FALSE(at(-30, 0));                                 // implausible; a 40 m drop keeps lap 2
  auto far = at(50, 0);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->at("lap_number"), json::value(2));
  // A 40 m drop keeps the lap, and continuity then refuses the sample; the lap number state
  // still advanced as written.
  EXPECT_FALSE(at(10, 0));
  EXPECT_EQ(state.at("lap_number"), json::value(2));
  EXPECT_EQ(at(3e30f, 7) ? 1 : 0, 0); // implausible distance, but no undefined conversion
  EXPECT_EQ(at(1e30f, 1e30f) ? 1 : 0, 0);
  EXPECT_EQ(state.at("lap_number"), json::value(std::numeric_limits<std::int64_t>::max()));
}

TEST(SampleChecks, Plausibility) {
  auto sample = [](std::string_view patch) {
    auto s = json::parse(R"({"lap_distance_m":10,"speed_kph":100,"rpm":5000,"throttle":50,
        "brake":0,"gear":3,"pos_x":1,"pos_y":2,"pos_z":3})")
                 ->as_object();
    const json::value changes = *json::parse(patch);
    for (const auto& [k, v] : changes.as_object())
      s[k] = v;
    return s;
  };
  const std::tuple<const char*, bool, bool> cases[] = {
      {"{}", true, true},
      {R"({"speed_kph":500})", true, true},
      {R"({"speed_kph":500.1})", false, false},
      {R"({"speed_kph":"100"})", false, false},
      {R"({"gear":-1})", true, true},
      {R"({"gear":16})", true, true},
      {R"({"gear":17})", false, false},
      {R"({"lap_distance_m":20000})", true, true},
      {R"({"lap_distance_m":20000.5})", false, true},
      {R"({"lap_distance_m":-0.0})", true, true},
      {R"({"lap_distance_m":-1})", false, false},
      {R"({"rpm":20000.5})", false, false},
      {R"({"throttle":100.5})", false, false},
      {R"({"pos_y":null})", false, false},
      {R"({"pos_z":true})", false, false},
  };
  for (const auto& [patch, limited, lifted] : cases) {
    EXPECT_EQ(intake::decoder_sample_plausible(sample(patch), false), limited) << patch;
    EXPECT_EQ(intake::decoder_sample_plausible(sample(patch), true), lifted) << patch;
  }
  json::object missing = sample("{}");
  missing.erase("pos_x");
  EXPECT_FALSE(intake::decoder_sample_plausible(missing, true));
}

TEST(SampleChecks, Continuity) {
  const json::value prev = *json::parse(
      R"({"pos_x":0,"pos_y":0,"pos_z":0,"speed_kph":100,"lap_number":3,"lap_distance_m":1000})");
  auto check = [&](std::string_view text, bool marking = false) {
    auto s = json::parse(text)->as_object();
    return intake::decoder_position_continuity(s, &prev, marking);
  };
  EXPECT_FALSE(check(
      R"({"pos_x":200,"pos_y":0,"pos_z":0,"speed_kph":100,"lap_number":3,"lap_distance_m":1100})"));
  EXPECT_FALSE(check(
      R"({"pos_x":1,"pos_y":0,"pos_z":0,"speed_kph":140,"lap_number":3,"lap_distance_m":1001})"));
  EXPECT_TRUE(check(
      R"({"pos_x":1,"pos_y":0,"pos_z":0,"speed_kph":100,"lap_number":3,"lap_distance_m":996})"));
  EXPECT_FALSE(check(
      R"({"pos_x":1,"pos_y":0,"pos_z":0,"speed_kph":100,"lap_number":3,"lap_distance_m":994})"));
  EXPECT_TRUE(check(
      R"({"pos_x":1,"pos_y":0,"pos_z":0,"speed_kph":100,"lap_number":2,"lap_distance_m":5})"));
  EXPECT_FALSE(check(
      R"({"pos_x":1,"pos_y":0,"pos_z":0,"speed_kph":100,"lap_number":1,"lap_distance_m":5})"));
  // 3.0 and 3 are different JSON values: the lap-number rule applies, not the distance rule.
  EXPECT_TRUE(check(
      R"({"pos_x":1,"pos_y":0,"pos_z":0,"speed_kph":100,"lap_number":3.0,"lap_distance_m":5})"));
  // Missing values never reject by distance or speed.
  EXPECT_TRUE(check(R"({"lap_number":3,"lap_distance_m":1000})"));
  EXPECT_FALSE(check(R"({"lap_number":3})"));

  // Marking mode: 150 m exactly stays unmarked, 150.5 m is marked, both answer true.
  json::object at150 = json::parse(R"({"pos_x":150,"pos_y":0,"pos_z":0})")->as_object();
  EXPECT_TRUE(intake::decoder_position_continuity(at150, &prev, true));
  EXPECT_FALSE(at150.contains("extras"));
  json::object beyond =
      json::parse(R"({"pos_x":150.5,"pos_y":0,"pos_z":0,"extras":{"a":1}})")->as_object();
  EXPECT_TRUE(intake::decoder_position_continuity(beyond, &prev, true));
  EXPECT_EQ(json::write_compact(beyond.at("extras")), R"({"a":1,"position_discontinuity":true})");
  json::object no_extras = json::parse(R"({"pos_x":150.5,"pos_y":0,"pos_z":0})")->as_object();
  intake::decoder_position_continuity(no_extras, &prev, true);
  EXPECT_EQ(json::write_compact(no_extras.at("extras")), R"({"position_discontinuity":true})");
  // No previous sample: true in both modes, nothing changed.
  json::object alone = beyond;
  const json::value null_prev;
  EXPECT_TRUE(intake::decoder_position_continuity(alone, nullptr, false));
  EXPECT_TRUE(intake::decoder_position_continuity(alone, &null_prev, true));
  EXPECT_EQ(alone, beyond);
}

TEST(DecodeOp, RequestHandling) {
  auto call = [](std::string_view text) { return intake::decoder_op(*json::parse(text)); };
  EXPECT_EQ(call(R"({"op":"decode"})").error(), "Missing payload");
  EXPECT_EQ(call(R"({"op":"decode","payload":null})").error(), "Missing payload");
  EXPECT_EQ(call(R"({"op":"decode","payload":"@@@@"})").error(), "Invalid symbol 64, offset 0.");
  // A state that is not an object starts fresh; a short datagram changes nothing.
  auto r = call(R"({"op":"decode","payload":"AAAA","state":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write_compact(*r),
            R"({"state":{"lap_number":0,"lap_progress":0.0},"sample":null})");
  // The caller's state comes back updated, the time stamp and session id go into the sample.
  const std::string payload = core::base64_encode(floats(kGood));
  auto ok = call(R"({"op":"decode","payload":")" + payload +
                 R"(","state":{"keep":true},"session_id":"x","timestamp":12.5})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("state").at("keep"), json::value(true));
  EXPECT_EQ(ok->at("sample").at("timestamp"), json::value(12.5));
  EXPECT_EQ(ok->at("sample").at("session_id"), json::value("x"));
  // A layout given in the request is used when the state holds none.
  const std::string shifted = core::base64_encode(floats(kGood, 52, 4));
  auto with_layout = call(R"({"op":"decode","payload":")" + shifted + R"(","layout":)" +
                          json::write_compact(intake::layout_default(4, false)) + "}");
  EXPECT_FALSE(with_layout->at("state").as_object().contains("failed_layouts"));
  EXPECT_EQ(with_layout->at("sample").at("speed_kph"), json::value(120.0));
}

} // namespace
