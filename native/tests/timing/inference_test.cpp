// Track inference: trace length, the strict and loose matches, votes and acceptance.
#include "timing/inference.hpp"
#include "timing/tracks.hpp"
#include "tracks_laps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quill::timing {
namespace {

using testing::drive_lap;
using testing::signature_record;

// Dereferences without a check, so a malformed literal is undefined behaviour rather than a test
// failure.
json::value parse(std::string_view text) { return *json::parse(text); }

// Points lie evenly along x, so n of them span n - 1 steps.
std::vector<json::value> straight(int n, double step) {
  std::vector<json::value> out;
  for (int i = 0; i < n; ++i) out.push_back(json::object{{"pos_x", i * step}, {"pos_z", 0.0}});
  return out;
}

// A state with no track named and no votes, so that later changes can be put down to
// inference_update.
json::object fresh_runtime() {
  return parse(R"({"inferred_track_name":null,"inferred_track_source":null,)"
               R"("inferred_track_confidence":0.0,"signature_votes":{}})")
      .get_object();
}

TEST(Inference, TraceLength) {
  // Twenty samples is the least that counts: nineteen give 0, twenty give 19 steps of 10.
  EXPECT_EQ(inference_trace_length(straight(19, 10)), 0.0);
  EXPECT_DOUBLE_EQ(inference_trace_length(straight(20, 10)), 190.0);
  auto jump = straight(40, 10);
  // Shifting everything from index 20 on by 141 leaves a single long step, 10 + 141, between
  // samples 19 and 20. It voids the whole trace instead of being skipped.
  for (std::size_t i = 20; i < jump.size(); ++i)
    jump[i].get_object()["pos_x"] = jump[i].at("pos_x").as_double() + 141;  // one 151 m step
  EXPECT_EQ(inference_trace_length(jump), 0.0);
  auto missing = straight(40, 10);
  // One missing coordinate also voids the whole trace.
  missing[5].get_object().erase("pos_z");
  EXPECT_EQ(inference_trace_length(missing), 0.0);
  auto boolean = straight(40, 1);
  // The first two points then both sit at x = 1, leaving 38 steps of 1 m; read as 0 it would give
  // 39.
  boolean[0].get_object()["pos_x"] = true;  // reads as 1
  EXPECT_DOUBLE_EQ(inference_trace_length(boolean), 38.0);
}

TEST(Inference, ScoreCandidate) {
  const json::value record = parse(R"({"length_m":1000,"min_x":0,"max_x":400,"min_z":0,"max_z":200})");
  // The box equals the record's, so only the length difference affects the score.
  auto trace = [](double length) {
    return json::value(json::object{{"length_m", length}, {"min_x", 0.0}, {"max_x", 400.0},
                                    {"min_z", 0.0}, {"max_z", 200.0}});
  };
  // A length 18.5 % off is refused with -1, while 18 % still passes and scores 1 - 1.8 * 0.18 =
  // 0.676.
  EXPECT_EQ(inference_score_candidate(trace(1185), record), -1);
  EXPECT_NEAR(inference_score_candidate(trace(1180), record), 1 - 1.8 * 0.18, 1e-12);
  EXPECT_EQ(inference_score_candidate(trace(1000), record), 1.0);
  EXPECT_EQ(inference_score_candidate(trace(1000), parse(R"({"length_m":"x"})")), -1);
  // Centre 230 m away on one axis only: mean offset 115 m.
  json::value off = trace(1000);
  // Both x edges move together, so the span stays 400 and only the centre offset costs: (230 + 0)
  // / 2 = 115, for a score of about 0.53.
  off.get_object()["min_x"] = 230.0;
  off.get_object()["max_x"] = 630.0;
  EXPECT_NEAR(inference_score_candidate(off, record), 1 - 0.9 * 115 / 220, 1e-12);
  // A trace without extent: its centre is NaN and passes, its spans count as 1 m and fail.
  EXPECT_EQ(inference_score_candidate(parse(R"({"length_m":1000})"), record), -1);
  // Against a record of spans under 1 m the NaN centre comes through as a NaN score.
  EXPECT_TRUE(std::isnan(inference_score_candidate(
      parse(R"({"length_m":1000})"), parse(R"({"length_m":1000,"max_x":0.5,"max_z":0.5})"))));

  // The 0.5 span is raised to 1 before comparing, giving |1 - 4| / 4 = 0.75; the raw span would
  // give 0.875. The second result is the record's span.
  const auto [rel, span] = signature_extent_mismatch(
      parse(R"({"min_x":0,"max_x":0.5})"), parse(R"({"min_x":0,"max_x":4})"), "min_x", "max_x");
  EXPECT_DOUBLE_EQ(rel, 0.75);
  EXPECT_EQ(span, 4.0);
}

TEST(Inference, StrictMatchOfADrivenLap) {
  const auto lap = drive_lap(signature_record("Suzuka Circuit"));
  auto m = inference_match_trace(lap, inference_trace_length(lap), 0.72);
  // The assertion stops the test before an empty match is dereferenced.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Suzuka Circuit");
  EXPECT_EQ(m->confidence, 0.95);
  EXPECT_EQ(m->margin, 0.12);
  // A plausible length does not help without samples, and good samples do not help with an
  // infinite length.
  EXPECT_FALSE(inference_match_trace({}, 5000, 0.72));
  EXPECT_FALSE(inference_match_trace(lap, std::numeric_limits<double>::infinity(), 0.72));
  // The reversed lap of a layout with a twin is the twin.
  const auto back = drive_lap(signature_record("Dragon Trail - Seaside"), true);
  auto twin = inference_match_trace(back, inference_trace_length(back), 0.72);
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->name, "Dragon Trail - Seaside (Reverse)");
}

TEST(Inference, AcceptsAfterStabilityCheckAndCountsVotes) {
  const auto lap = drive_lap(signature_record("Suzuka Circuit"));
  const double length = inference_trace_length(lap);
  // The same state goes into both updates below, so the vote count carries over from 1 to 2.
  json::object runtime = fresh_runtime();
  auto answer = inference_update(runtime, lap, length, json::value(nullptr));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->name, "Suzuka Circuit");
  // The source text depends on the hint: without one the match is credited to the stability check,
  // with an agreeing one to the first full lap.
  EXPECT_EQ(answer->source, "signature_after_stability_check");
  EXPECT_EQ(runtime.at("inferred_track_confidence"), 0.95);
  EXPECT_EQ(json::write_compact(runtime.at("signature_votes")), R"({"Suzuka Circuit":1})");

  // An agreeing hint, written differently.
  answer = inference_update(runtime, lap, length, json::value("suzuka-circuit"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->source, "signature_after_first_full_lap");
  // The vote goes to the record's own spelling, so the differently written hint opens no second
  // entry.
  EXPECT_EQ(json::write_compact(runtime.at("signature_votes")), R"({"Suzuka Circuit":2})");
}

TEST(Inference, DisagreeingHintRefusesButCountsTheVote) {
  const auto lap = drive_lap(signature_record("Suzuka Circuit"));
  json::object runtime = fresh_runtime();
  runtime["inferred_track_confidence"] = 0.0;
  auto answer =
      inference_update(runtime, lap, inference_trace_length(lap), json::value("Fuji International Speedway"));
  EXPECT_FALSE(answer);
  // The vote is stored even though the answer is refused, but the confidence stays untouched.
  EXPECT_EQ(json::write_compact(runtime.at("signature_votes")), R"({"Suzuka Circuit":1})");
  EXPECT_EQ(runtime.at("inferred_track_confidence"), 0.0);
}

TEST(Inference, VoteArithmetic) {
  const auto lap = drive_lap(signature_record("Suzuka Circuit"));
  const double length = inference_trace_length(lap);
  struct Case {
    const char* before;
    const char* after;
  };
  // Only a non-negative whole number is counted up; a fraction, a negative or a text restarts at
  // 1. A whole float stays a float, so 2.0 becomes 3.0.
  const Case cases[] = {{"2", "3"}, {"2.5", "1"}, {"-1", "1"}, {"\"4\"", "1"}, {"2.0", "3.0"}};
  for (const Case& c : cases) {
    json::object runtime = fresh_runtime();
    runtime["signature_votes"] = json::object{{"Other", 9}, {"Suzuka Circuit", parse(c.before)}};
    inference_update(runtime, lap, length, json::value(nullptr));
    // Comparing the written text also checks the number kind, the key order and that the other
    // track's 9 is left alone.
    EXPECT_EQ(json::write_compact(runtime.at("signature_votes")),
              std::string(R"({"Other":9,"Suzuka Circuit":)") + c.after + "}")
        << c.before;
  }
  // A state without a votes member gets one.
  json::object missing;
  inference_update(missing, lap, length, json::value(nullptr));
  EXPECT_EQ(json::write_compact(missing.at("signature_votes")), R"({"Suzuka Circuit":1})");
}

TEST(Inference, Gates) {
  const auto lap = drive_lap(signature_record("Suzuka Circuit"));
  const double length = inference_trace_length(lap);
  json::object runtime = fresh_runtime();
  // One sample below the minimum, with a length that would otherwise do.
  std::vector<json::value> nineteen(lap.begin(), lap.begin() + 19);
  EXPECT_FALSE(inference_update(runtime, nineteen, 6000, json::value(nullptr)));
  EXPECT_FALSE(inference_update(runtime, lap, 500, json::value(nullptr)));
  // Both refusals come before voting, so a rejected trace leaves no mark.
  EXPECT_TRUE(runtime.at("signature_votes").get_object().empty());

  // A track known from another source is never revisited; one from a signature is.
  runtime["inferred_track_name"] = "Suzuka Circuit";
  runtime["inferred_track_source"] = "game_track_id";
  EXPECT_FALSE(inference_update(runtime, lap, length, json::value(nullptr)));
  EXPECT_TRUE(runtime.at("signature_votes").get_object().empty());
  // Only the source changes here; the name, the lap and its length are the same as in the refused
  // call.
  runtime["inferred_track_source"] = "signature_after_stability_check";
  EXPECT_TRUE(inference_update(runtime, lap, length, json::value(nullptr)));
}

}  // namespace
}  // namespace quill::timing
