#include "recording/record_identity.hpp"

#include "../sessions/sessions_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace quill;
using quill::test::J;

namespace {

// A full-telemetry table of `rows` rows.
json::object telemetry(std::size_t rows) {
  json::object t;
  t["version"] = 1;
  t["columns"] = json::array{"time_s", "speed", "gear"};
  json::array list;
  for (std::size_t i = 0; i < rows; ++i)
    list.emplace_back(json::array{static_cast<double>(i) / 60.0, 100.5 + static_cast<double>(i % 7),
                                  static_cast<std::int64_t>(i % 5)});
  t["rows"] = std::move(list);
  t["nominal_hz"] = 60;
  return t;
}

json::value lap_with(json::object full) {
  json::value lap =
      J(R"({"lap_number":4,"lap_time_s":91.25,"sample_count":5400,"is_partial":false,)"
        R"("sectors":[30.0,31.0,30.25],"metric_sources":{"vmax_kph":"a","fuel":"b"},)"
        R"("channels":["x","y"],"trace_points":[{"x":1,"z":2,"speed":3}]})");
  lap.as_object()["full_telemetry"] = std::move(full);
  return lap;
}

// A copy with the members of every object, at every depth, in the order `arrange` gives their
// keys (which it receives in insertion order).
json::value reordered(const json::value& v, void (*arrange)(std::vector<std::string>&)) {
  if (const json::array* a = v.if_array()) {
    json::array out;
    for (const auto& e : *a)
      out.push_back(reordered(e, arrange));
    return out;
  }
  const json::object* o = v.if_object();
  if (!o) return v;
  std::vector<std::string> keys;
  for (const auto& m : *o)
    keys.emplace_back(m.key());
  arrange(keys);
  json::object out;
  for (const auto& k : keys)
    out[k] = reordered(o->at(k), arrange);
  return out;
}

json::value reversed(const json::value& v) {
  return reordered(v, [](std::vector<std::string>& keys) { std::ranges::reverse(keys); });
}
// The digest text made the plain way: a copy with every object's members sorted, written whole.
json::value sorted_copy(const json::value& v) {
  return reordered(v, [](std::vector<std::string>& keys) { std::ranges::sort(keys); });
}

} // namespace

TEST(RecordLapDigest, SameDrivingSameDigest) {
  const json::value lap = lap_with(telemetry(1200));
  const auto digest = recording::record_lap_digest(lap);

  EXPECT_EQ(recording::record_lap_digest(reversed(lap)), digest);

  json::value marked = lap;
  marked.as_object()["is_reference"] = true;
  marked.as_object()["delta_to_best_s"] = 1.75;
  EXPECT_EQ(recording::record_lap_digest(marked), digest);

  json::value counted = lap;
  counted.as_object()["full_sample_count"] = 1200;
  EXPECT_EQ(recording::record_lap_digest(counted), digest);
  counted.as_object()["full_sample_count"] = 7; // replaced by the row count
  EXPECT_EQ(recording::record_lap_digest(counted), digest);
}

TEST(RecordLapDigest, OtherDrivingOtherDigest) {
  const json::value lap = lap_with(telemetry(1200));
  const auto digest = recording::record_lap_digest(lap);

  json::value cell = lap;
  cell.at("full_telemetry").at("rows").at(600).as_array()[1] = 100.50000000000001;
  EXPECT_NE(recording::record_lap_digest(cell), digest);

  json::value fewer = lap_with(telemetry(1199));
  EXPECT_NE(recording::record_lap_digest(fewer), digest);

  json::value source = lap;
  source.at("metric_sources").as_object()["fuel"] = "c";
  EXPECT_NE(recording::record_lap_digest(source), digest);

  // Without an array of rows the count stays as the lap gives it.
  json::value bare = J(R"({"lap_number":4,"lap_time_s":91.25,"full_sample_count":5})");
  json::value other = J(R"({"lap_number":4,"lap_time_s":91.25,"full_sample_count":6})");
  EXPECT_NE(recording::record_lap_digest(bare), recording::record_lap_digest(other));
  bare.as_object()["full_telemetry"] = J(R"({"rows":"none"})");
  other.as_object()["full_telemetry"] = J(R"({"rows":"none"})");
  EXPECT_NE(recording::record_lap_digest(bare), recording::record_lap_digest(other));
}

TEST(RecordLapDigest, ALapTheSanitiserDropsIsDigestedAsItStands) {
  // Lap number 0 is dropped by the sanitiser; the digest text is then the lap itself, sorted,
  // without the two reference members, in the compact writer's escapes and number forms.
  const json::value lap = J(R"({"lap_number":0,"lap_time_s":90,"is_reference":true,)"
                            R"("delta_to_best_s":0.5,"b":"q\"\\\u0001\n\u007f\u00e9/",)"
                            R"("a":1.0,"c":1e-7,"e":1e16,"d":[{"z":1,"y":[{"k":2,"j":3}]}],)"
                            R"("full_telemetry":{"rows":[[1],[2]],"columns":["t"]}})");
  const std::string expected =
      "{\"a\":1.0,\"b\":\"q\\\"\\\\\\u0001\\n\x7f\xc3\xa9/\",\"c\":1e-7,"
      "\"d\":[{\"y\":[{\"j\":3,\"k\":2}],\"z\":1}],\"e\":1e+16,\"full_sample_count\":2,"
      "\"full_telemetry\":{\"columns\":[\"t\"],\"rows\":[[1],[2]]},\"lap_number\":0,"
      "\"lap_time_s\":90}";
  EXPECT_EQ(recording::record_lap_digest(lap), core::sha256_digest(expected));

  const json::value timeless = J(R"({"lap_number":3,"lap_time_s":0})");
  EXPECT_EQ(recording::record_lap_digest(timeless),
            core::sha256_digest(R"({"lap_number":3,"lap_time_s":0})"));
}

TEST(RecordLapDigest, HashedAsWrittenEqualsTheWholeSortedText) {
  // Large arrays, objects inside arrays inside objects, keys beyond ASCII; dropped by the
  // sanitiser (no time), so the lap is digested as it stands.
  json::value lap =
      J(R"({"lap_number":1,"z\u00e9":{"b":[{"y":1,"x":[{"q":null,"p":"\u0000"}]}],"a":2},)"
        R"("\u00e9a":1,"ea":2,"Z":-0.0})");
  json::array big;
  for (int i = 0; i < 5000; ++i)
    big.emplace_back(i % 3 ? json::value(i * 0.5)
                           : json::value(json::object{{"k", i}, {"j", "t"}}));
  lap.as_object()["big"] = big;
  json::array plain;
  for (int i = 0; i < 5000; ++i)
    plain.emplace_back(json::array{i, "r", 1e300});
  lap.as_object()["full_telemetry"] = json::object{{"rows", plain}, {"columns", json::array{"a"}}};
  json::value expected = sorted_copy(lap);
  expected.as_object()["full_sample_count"] = 5000u;
  EXPECT_EQ(recording::record_lap_digest(lap),
            core::sha256_digest(json::write_compact(sorted_copy(expected))));
}

TEST(RecordLapDigest, AKeptLapIsDigestedInItsSanitisedForm) {
  // The sanitiser rebuilds the lap with its fixed members: a whole-number time and its double
  // give one lap, and members it does not keep do not count.
  const json::value a = J(R"({"lap_number":2,"lap_time_s":80,"unknown":1})");
  const json::value b = J(R"({"lap_number":2,"lap_time_s":80.0})");
  EXPECT_EQ(recording::record_lap_digest(a), recording::record_lap_digest(b));
  EXPECT_NE(recording::record_lap_digest(a),
            recording::record_lap_digest(J(R"({"lap_number":2,"lap_time_s":80.001})")));
}

TEST(RecordSessionIdentity, FourMembersInOrder) {
  struct Case {
    const char* session;
    const char* identity;
  };
  const Case cases[] = {
      {R"({"car_id":0,"track_name":"T","car_name":"C","recording_source":"replay","x":1})",
       R"({"track_name":"T","car_name":"C","car_id":null,"recording_source":"replay"})"},
      {R"({"car_id":""})",
       R"({"track_name":null,"car_name":null,"car_id":null,"recording_source":"live"})"},
      {R"({"car_id":17,"recording_source":"Replay"})",
       R"({"track_name":null,"car_name":null,"car_id":17,"recording_source":"live"})"},
      {R"({"car_id":[],"recording_source":null})",
       R"({"track_name":null,"car_name":null,"car_id":null,"recording_source":"live"})"},
      {R"({"car_id":"x7","track_name":5})",
       R"({"track_name":5,"car_name":null,"car_id":"x7","recording_source":"live"})"},
      {R"([1,2])",
       R"({"track_name":null,"car_name":null,"car_id":null,"recording_source":"live"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::write_compact(recording::record_session_identity(J(c.session))), c.identity)
        << c.session;
}
