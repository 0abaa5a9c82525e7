// The track operations, through the handler and through the quillstep-op tool.
#include "timing/tracks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace quill::timing {
namespace {

// The parse result is dereferenced unchecked, so the text passed in must be well-formed JSON.
json::value parse(std::string_view text) { return *json::parse(text); }

// Folds success and failure into one string, so a table of cases can hold both kinds of answer.
// The "error: " prefix keeps a failure apart from compact JSON.
std::string run(std::string_view request) {
  auto r = track_dispatch(parse(request));
  return r ? json::write_compact(*r) : "error: " + r.error();
}

// Runs quillstep-op on the given request lines and answers its output lines.
std::vector<std::string> quillstep_op(const std::vector<std::string>& requests) {
  // The process ID in the name keeps test processes that run at the same time from overwriting
  // each other's requests.
  const auto input = std::filesystem::temp_directory_path() /
                     ("tracks_ops_" + std::to_string(::getpid()) + ".jsonl");
  {
    // The enclosing block closes the stream, and so flushes it, before the tool is started on the
    // file.
    std::ofstream out(input);
    for (const auto& r : requests) out << r << '\n';
  }
  const std::string command = std::string(QUILL_BIN_DIR) + "/quillstep-op < " + input.string();
  std::vector<std::string> lines;
  // pclose is the deleter, so the pipe is closed on each return. A failed popen gives null, for
  // which unique_ptr never calls the deleter.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return lines;
  std::string line;
  std::array<char, 65536> buf{};
  // fgets returns at most 65535 characters at a time, so a longer answer arrives in pieces that
  // are joined until the newline shows up.
  while (std::fgets(buf.data(), buf.size(), pipe.get())) {
    line += buf.data();
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  std::filesystem::remove(input);
  return lines;
}

TEST(TracksOps, ThroughQuillstepOp) {
  // The second request needs the R"x( delimiter because its name ends in )" and that would close a
  // plain raw string early.
  const std::vector<std::string> answers = quillstep_op({
      R"({"op":"track_name","id":95})",
      R"x({"op":"track_reference","name":"BB Raceway (Reverse)"})x",
      R"({"op":"track_reference","name":"BB Raceway"})",
      R"({"op":"track_sectors"})",
      R"({"op":"track_sectors","name":"Suzuka Circuit"})",
      R"({"op":"track_whole","path":[[0,0],[0,1],[0,2],[0,3],[0,4],[0,5],[0,6],[0,240]],"length_m":5000})",
      R"({"op":"track_whole","path":[[0,0],[0,1],[0,2],[0,3],[0,4],[0,5],[0,6],[0,65]],"length_m":1000})",
      R"({"op":"track_whole","path":[[0,0],[0,1],[0,2],[0,3],[0,4],[0,5],[0,6],[0,65]],"length_m":"long"})",
  });
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0], R"("Nurburgring Nordschleife")");
  const json::value twin = parse(answers[1]);
  const json::value forward = parse(answers[2]);
  EXPECT_EQ(json::get_string(twin, "official_name"), "BB Raceway (Reverse)");
  // The reverse twin runs through the points backwards, so it starts where the forward layout
  // ends.
  EXPECT_EQ(json::get_array(twin, "points")->front(), json::get_array(forward, "points")->back());
  EXPECT_EQ(answers[3], R"([[0.3333333333333333,0.6666666666666666],"estimated_thirds"])");
  EXPECT_EQ(answers[4], answers[3]);
  // Here the path ends 240 from its start on a 5000 m lap (4.8 %). The next one ends only 65 away,
  // but on 1000 m (6.5 %), and fails: the permitted gap depends on the length.
  EXPECT_EQ(answers[5], "true");
  EXPECT_EQ(answers[6], "false");
  EXPECT_EQ(answers[7], "false");
}

TEST(TracksOps, Handler) {
  struct Case {
    const char* request;
    const char* answer;
  };
  // Null means a known operation found nothing; an operation name must match exactly, so a
  // trailing space or a capital gives an error. Blank and non-text hints are passed over and the
  // chosen one is trimmed. Coordinates may be text: "5" on a line from 0 to 10 gives 0.5.
  const Case cases[] = {
      {R"({"op":"track_hint"})", "null"},
      {R"({"op":"track_hint","extras":{"track_name":"   ","course":"  Suzuka Circuit  "}})",
       R"("Suzuka Circuit")"},
      {R"({"op":"track_hint","extras":{"track":5,"venue":"Fuji"}})", R"("Fuji")"},
      {R"({"op":"track_hint","extras":"Suzuka"})", "null"},
      {R"({"op":"track_name","id":95,"user_mapping":{"95":"Custom"}})", R"("Custom")"},
      {R"({"op":"track_name","id":"95"})", "null"},
      {R"({"op":"track_reference","row":null,"name":"Suzuka Circuit"})", "null"},
      {R"({"op":"track_reference","name":5})", "null"},
      {R"({"op":"track_project","x":1,"z":1,"reference":{"points":[[0,0],[1,0]],"cumulative":[0,1],"total":0}})",
       "null"},
      {R"({"op":"track_project","x":"5","z":0,"reference":{"points":[[0,0],[10,0]],"cumulative":[0,10],"total":10}})",
       "0.5"},
      {R"({"op":"track_matches","signature":{"length_m":10000},"row":{"length_m":10400}})", "true"},
      {R"({"op":"track_matches"})", "false"},
      {R"({"op":"track_match"})", "null"},
      {R"({"op":"track_direction","path":[],"reference_path":[]})", "0.0"},
      {R"({"op":"track_hint "})", "error: Unknown track operation"},
      {R"({"op":"Track_hint"})", "error: Unknown track operation"},
      {R"({"op":7})", "error: Unknown track operation"},
      {R"({})", "error: Unknown track operation"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.request), c.answer) << c.request;
}

}  // namespace
}  // namespace quill::timing
