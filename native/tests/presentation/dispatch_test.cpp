/*
 * Sends JSON requests through three entrances: presentation_dispatch called directly,
 * core_dispatch_op, and the quillstep-op program run as a child process. A request names its
 * operation in op and brings its inputs as members such as state, sample and row. A successful
 * reply holds the state as it came, followed by the result.
 */
#include "core/dispatch.hpp"
#include "presentation/presentation.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace quill;
using presentation::test::compact;
using presentation::test::parse;

// Names must match exactly: another case, a trailing blank, a number, null, a missing op and a
// request that is an array all end in the same error text.
TEST(PresentationDispatch, UnknownNamesAreRefused) {
  for (const char* request :
       {R"({"op":"Sample_payload"})", R"({"op":"car_metrics "})", R"({"op":"CAR_METRICS"})",
        R"({"op":7})", R"({"op":null})", R"({})", R"({"op":"timing_begin"})", "[1]"}) {
    auto r = presentation::presentation_dispatch(parse(request));
    ASSERT_FALSE(r) << request;
    EXPECT_EQ(r.error(), "Unknown presentation operation") << request;
  }
}

TEST(PresentationDispatch, EveryOperationEchoesTheStateUnchanged) {
  // This text is already compact, so it can be compared directly with the reply. Having b before
  // a, and 2.0 rather than 2, shows that member order and number form survive the round trip.
  const std::string state = R"({"race_state":"running","nested":{"b":1,"a":[2.0]}})";
  for (const char* op :
       {"lap_payload", "car_metrics", "fuel_metrics", "sample_payload", "motion_payload",
        "course_metrics", "engine_metrics", "chassis_metrics", "signature_payload"}) {
    auto r = core::core_dispatch_op(
        parse(std::string(R"({"state":)") + state + R"(,"op":")" + op + "\"}"));
    ASSERT_TRUE(r) << op << ": " << r.error();
    const auto& reply = r->as_object();
    ASSERT_EQ(reply.size(), 2u) << op;
    EXPECT_EQ(reply.begin()->key(), "state") << op;
    EXPECT_EQ(compact(reply.at("state")), state) << op;
    EXPECT_TRUE(reply.contains("result")) << op;
  }
}

TEST(PresentationDispatch, RequestMembersReachTheirBuilders) {
  struct Case {
    const char* request;
    const char* result;
  };
  // A missing request member acts as null: car_metrics alone gives three nulls, and
  // signature_payload without a reference gives a result that is present but null.
  const Case cases[] = {
      {R"({"op":"car_metrics"})", R"({"name":null,"id":null,"category":null})"},
      {R"({"op":"car_metrics","sample":{"extras":{"car_id":100}},"row":{"car_id":100,)"
       R"("car_name":"Stored"}})",
       R"({"name":"Stored","id":100,"category":null})"},
      {R"({"op":"course_metrics","sample":{"extras":{"race_position":2,"race_total":8}}})",
       R"({"position":2,"total_cars":8})"},
      {R"({"op":"engine_metrics","sample":{"extras":{"boost":1}}})",
       R"({"turbo_bar":1.0,"oil_pressure_bar":null})"},
      {R"({"op":"fuel_metrics","state":{"fuel_history_l":[1]},"sample":{"extras":{"fuel":3}}})",
       R"({"level_l":3.0,"capacity_l":null,"percent":null,"valid_laps":1,"per_lap_last_l":null,)"
       R"("per_lap_last_pct":null,"per_lap_avg_l":null,"per_lap_avg_pct":null,)"
       R"("per_lap_ema_l":null,"per_lap_ema_pct":null,"per_lap_est_l":null,)"
       R"("per_lap_est_pct":null,"last_lap_valid":null,"last_lap_refuel":null})"},
      {R"({"op":"signature_payload","reference":{"points":[[1,2]]}})",
       R"({"path":[[1.0,2.0]],"min_x":1.0,"max_x":1.0,"min_z":2.0,"max_z":2.0})"},
      {R"({"op":"signature_payload"})", "null"},
  };
  for (const auto& c : cases) {
    auto r = core::core_dispatch_op(parse(c.request));
    ASSERT_TRUE(r) << c.request << ": " << r.error();
    EXPECT_EQ(compact(r->as_object().at("result")), c.result) << c.request;
  }
  auto motion = core::core_dispatch_op(
      parse(R"({"op":"motion_payload","progress":0.5,"delta":{"d":1},"prediction":{"p":2}})"));
  ASSERT_TRUE(motion);
  // The members d and p come from delta and prediction and land at the top level of the result,
  // not in objects of their own. m refers into motion, which must outlive it.
  const auto& m = motion->as_object().at("result").as_object();
  EXPECT_EQ(compact(m.at("progress_ratio")), "0.5");
  EXPECT_EQ(compact(m.at("d")), "1");
  EXPECT_EQ(compact(m.at("p")), "2");
  auto sample = core::core_dispatch_op(parse(
      R"({"op":"sample_payload","track":"T","progress":0.1,"pit":{"count":0},"row":{"car_name":"R"}})"));
  ASSERT_TRUE(sample);
  // The request members track, progress and pit come out under longer names, and the row supplies
  // the car's name because the request has no sample.
  const auto& s = sample->as_object().at("result").as_object();
  EXPECT_EQ(compact(s.at("track_name")), "\"T\"");
  EXPECT_EQ(compact(s.at("progress_ratio")), "0.1");
  EXPECT_EQ(compact(s.at("pit_stop")), R"({"count":0})");
  EXPECT_EQ(compact(s.at("car")), R"({"name":"R","id":null,"category":null})");
}

// The operations through the command-line tool, one request a line.
TEST(PresentationDispatch, ThroughQuillstepOp) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("quill-presentation-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path input = dir / "requests.jsonl";
  {
    // The inner block closes the stream, so the requests are flushed to the file before the child
    // process reads it.
    std::ofstream out(input);
    out << R"({"op":"car_metrics"})" << '\n'
        << R"({"op":"sample_payload"})" << '\n'
        << R"({"op":"sample_payload","sample":{"extras":{"gearbox_rpm":7000}}})" << '\n'
        << R"({"op":"Sample_payload"})" << '\n';
  }
  std::string command = std::string(QUILL_BIN_DIR) + "/quillstep-op < " + input.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
    output.append(buf, n);
  // pclose waits for the child, so the directory can be removed afterwards. Status 0 is expected
  // although the last request is refused: a bad request yields an error line, not a failed run.
  EXPECT_EQ(::pclose(pipe), 0);
  fs::remove_all(dir);

  std::vector<std::string> lines;
  // Only text ended by a line feed becomes an entry, so an unterminated last reply would show as a
  // wrong count below.
  for (std::size_t pos = 0, nl; (nl = output.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(output.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 4u) << output;
  EXPECT_EQ(lines[0], R"({"state":null,"result":{"name":null,"id":null,"category":null}})");

  auto all_null = parse(lines[1]);
  std::string members;
  for (const auto& m : all_null.as_object().at("result").as_object())
    members += std::string(m.key()) + " ";
  EXPECT_EQ(members,
            "steering_available packet_format wheel_rotation_rad analysis_channels race dynamics "
            "indicators track_name current_lap_time_s progress_ratio gforce pit_stop tyres fuel "
            "course car engine_aux session_id lap_number lap_distance_m speed_kph rpm throttle "
            "brake gear steering pos_x pos_z ");

  // The closing brace in the searched text shows that gearbox_rpm ends its object, and 7000.0 that
  // the integer became a floating-point value.
  EXPECT_NE(lines[2].find(R"("gearbox_rpm":7000.0})"), std::string::npos) << lines[2];
  // The core dispatcher routes only exact presentation names here; a mis-cased one never reaches
  // the presentation handler and ends in the archive handler's answer.
  EXPECT_EQ(lines[3], R"({"error":"Unknown operation"})");
}
