/*
 * Checks how the profile_summary operation validates and trims a summary before giving it back.
 * The tests put a record text into an otherwise valid summary with summary_with, send it through
 * rewards_dispatch with check, and compare the result or the error. Accepted summaries lose
 * undeclared members and may have their session ids hashed; refused ones give the single error
 * invalid_profile_summary, whichever rule was broken.
 */
#include "progress/rewards.hpp"

#include "core/digest.hpp"
#include "progress_test_util.hpp"

namespace json = quill::json;
using quill::progress::rewards_dispatch;
using quill::test::compact;
using quill::test::J;

namespace {

// The wrapper is valid apart from the members "extra" and "x", which are there to be dropped, so a
// refusal can be traced to the record passed in.
json::value summary_with(std::string_view record) {
  return J(std::string(R"({"lap_count":12,"session_count":2,"track_count":1,"extra":1,"records":[)") +
           std::string(record) + R"(],"achievements":[{"id":"first_lap","progress":1.0,"x":2}]})");
}

// The flag is a json::value and not a bool, so that a test can also send a value of the wrong
// kind.
json::Result check(const json::value& summary, json::value anonymize = false) {
  return rewards_dispatch(
      json::object{{"op", "profile_summary"}, {"value", summary}, {"anonymize", anonymize}});
}

constexpr const char* kRecord =
    R"({"track_name":"Suzuka","session_id":"s1","best_lap_s":90.5,"car_id":null,"junk":[1],
        "history":[{"time_s":91.0,"session_id":"s1","deep":true}],
        "sessions":[{"session_id":"s1","best_lap_s":90.5,"spread_s":0,"lap_count":3,"car_name":"A"}]})";

// "extra", "junk", "deep" and "x" disappear while the other members keep their order. The session
// entry gains null for the four members it lacks, but the record does not: its absent car_name
// stays absent.
TEST(ProfileSummaryCheck, KeepsDeclaredMembersInOrderAndCompletesSessions) {
  auto r = check(summary_with(kRecord));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(compact(*r),
            R"({"lap_count":12,"session_count":2,"track_count":1,"records":[{"track_name":"Suzuka",)"
            R"("session_id":"s1","best_lap_s":90.5,"car_id":null,"history":[{"time_s":91.0,)"
            R"("session_id":"s1"}],"sessions":[{"session_id":"s1","best_lap_s":90.5,"spread_s":0,)"
            R"("lap_count":3,"car_name":"A","comparison_key":null,"sectors":null,"date":null,)"
            R"("tyres_known":null}]}],"achievements":[{"id":"first_lap","progress":1.0}]})");
}

TEST(ProfileSummaryCheck, AnonymizeOnlyForTrueAndTheSameIdGivesTheSameDigest) {
  // This is the JSON string "true", not the boolean, so the ids must stay readable.
  auto plain = check(summary_with(kRecord), "true");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at("records").at(0).at("session_id"), "s1");
  auto hidden = check(summary_with(kRecord), true);
  ASSERT_TRUE(hidden);
  const json::value& record = hidden->at("records").at(0);
  // One digest is expected in three places, so the record, its history and its sessions can still
  // be matched by id after hashing.
  std::string digest = quill::core::sha256_hex(std::string_view("s1"));
  EXPECT_EQ(record.at("session_id"), digest.c_str());
  EXPECT_EQ(record.at("history").at(0).at("session_id"), digest.c_str());
  EXPECT_EQ(record.at("sessions").at(0).at("session_id"), digest.c_str());
}

TEST(ProfileSummaryCheck, RefusesWhatBreaksAKindOrARule) {
  std::string long_name(201 * 2, '\0');
  long_name.clear();
  for (int i = 0; i < 201; ++i)
    long_name += "\xc3\xa9";
  // The repeated character takes two bytes in UTF-8, so dropping two bytes removes exactly one
  // character: 201 characters in 402 bytes become 200 in 400, and the text stays valid.
  std::string ok_name = long_name.substr(2);
  // Each record breaks one thing, such as a zero best lap, an empty session id, null where
  // sessions needs a list, or four sectors.
  const std::string cases_bad[] = {
      R"({"track_name":"S","session_id":"s","best_lap_s":0})",
      R"({"track_name":"S","session_id":"","best_lap_s":1})",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"sessions":null})",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"car_id":-1})",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"car_id":10000001})",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"car_name":")" + long_name + "\"}",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"history":[{"time_s":0}]})",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"sessions":[{"session_id":"x"}]})",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"sessions":[{"session_id":"x",)"
      R"("best_lap_s":1,"spread_s":1,"lap_count":1,"sectors":[1,2,3,4]}]})",
  };
  for (const auto& record : cases_bad) {
    auto r = check(summary_with(record));
    ASSERT_FALSE(r) << record;
    EXPECT_EQ(r.error(), "invalid_profile_summary");
  }
  // These sit just inside the limits: car_id 10000000 passes where 10000001 is refused, and a
  // fraction is allowed. A session entry may have an empty id and a zero best lap, though the
  // record around it may not.
  const std::string cases_good[] = {
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"car_id":10000000})",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"car_id":0.5})",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"car_name":")" + ok_name + "\"}",
      R"({"track_name":"S","session_id":"s","best_lap_s":1,"sessions":[{"session_id":"",)"
      R"("best_lap_s":0,"spread_s":1,"lap_count":1,"sectors":[1.2,30.5,28.0]}]})",
  };
  for (const auto& record : cases_good)
    EXPECT_TRUE(check(summary_with(record))) << record;

  // Faults outside the records: a wrong outer kind, no achievements list, a count written as 12.0,
  // null records, an unknown achievement id and an achievement without progress.
  for (const char* summary :
       {"null", "[]", R"({"lap_count":1,"session_count":1,"track_count":1,"records":[]})",
        R"({"lap_count":12.0,"session_count":1,"track_count":1,"records":[],"achievements":[]})",
        R"({"lap_count":1,"session_count":1,"track_count":1,"records":null,"achievements":[]})",
        R"({"lap_count":1,"session_count":1,"track_count":1,"records":[],
            "achievements":[{"id":"nope","progress":1}]})",
        R"({"lap_count":1,"session_count":1,"track_count":1,"records":[],
            "achievements":[{"id":"first_lap"}]})"}) {
    auto r = check(J(summary));
    ASSERT_FALSE(r) << summary;
    EXPECT_EQ(r.error(), "invalid_profile_summary");
  }
  // The history limit from both sides: 61 entries are refused, and taking one away makes the same
  // record pass with 60.
  json::array history(61, J(R"({"time_s":1})"));
  json::object record = J(R"({"track_name":"S","session_id":"s","best_lap_s":1})").as_object();
  record["history"] = history;
  EXPECT_FALSE(check(summary_with(compact(record))));
  record["history"].as_array().pop_back();
  EXPECT_TRUE(check(summary_with(compact(record))));
}

} // namespace
