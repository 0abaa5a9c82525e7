// The research request runner against the HTTPS stand-in on 127.0.0.1: its outcomes, headers,
// paced uploads, cancellation and files that change while they are sent.
#include "community/research_runner.hpp"

#include "core/digest.hpp"
#include "research_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quill::community {
namespace {

using namespace testing;

constexpr const char* kRecord =
    "/api/desktop/research/records/0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a10/";
// Sent along with uploads and expected back unchanged in the generation header.
constexpr const char* kGeneration = "9d3c5a0e-2b7f-4c1a-8e6d-5f4b3a2c1d0e";

class ResearchRunner : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_GT(Standin::get().port, 0);
    Standin::get().control("{}");
    Standin::get().clear_log();
    // A fresh channel each time, so a signal raised earlier cannot cancel the next request. One
    // test calls SetUp again between its rounds for this reason.
    auto [tx, rx] = service::shutdown_channel();
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }
  void TearDown() override {
    Standin::get().control("{}");
    Standin::get().clear_hold();
  }

  // A member's token from the stand-in's sign-in.
  static std::string member_token() {
    // Signs in once per process and keeps the token for later calls. If the sign-in fails, the
    // token stays empty.
    static const std::string token = [] {
      auto answer =
          accounts::community_request("/api/desktop/login/", std::nullopt,
                                      R"({"username":"Runner","password":"pw"})", false, 65'536);
      return answer ? std::string(answer->at("token").as_string()) : std::string();
    }();
    return token;
  }

  ResearchResult run(ResearchRequest request, ResearchRunnerLimits limits = {}) {
    // Fills in the member's token only where the test gave none, so a test can also send a token
    // of its own.
    if (request.token.empty()) request.token = member_token();
    return research_upload_run(*receiver_, request, limits);
  }
  ResearchRequest upload(const fs::path& file) {
    ResearchRequest r;
    r.path = kRecord;
    r.upload_file = file;
    r.generation = kGeneration;
    return r;
  }
  fs::path file_of(std::size_t bytes, char fill = 'a') {
    // The name depends on the size alone, so asking for the same size again writes to the same
    // path.
    const fs::path p = dir_.path / ("upload-" + std::to_string(bytes));
    write_text(p, std::string(bytes, fill));
    return p;
  }

  TempDir dir_;
  std::optional<service::ShutdownSender> sender_;
  std::optional<service::ShutdownReceiver> receiver_;
};

TEST_F(ResearchRunner, RefusedPathsAndRaisedSignalsSendNothing) {
  ResearchRequest r;
  // One byte short of the required prefix, which ends in a slash and has 22 bytes.
  r.path = "/api/desktop/research"; // 21 bytes
  EXPECT_EQ(run(r).error(), (ApiError{502, "invalid_community_response"}));
  // The literal holds a single backslash, which is enough to have the path refused although the
  // prefix fits.
  r.path = "/api/desktop/research/a\\b/";
  EXPECT_EQ(run(r).error(), (ApiError{502, "invalid_community_response"}));
  sender_->send(true);
  r.path = "/api/desktop/research/";
  EXPECT_EQ(run(r).error(), (ApiError{503, "research_cancelled"}));
  // Covers all three calls above: both refusals and the cancellation were decided before anything
  // was sent.
  EXPECT_TRUE(Standin::get().requests("/api/desktop/research").empty());
  // The prefix itself is a path like any other.
  sender_->send(false);
  // The signal is a level and not a one-time event: once lowered, the same receiver serves a new
  // request.
  auto answer = run(r);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(answer->at("enabled"), json::value(false));
}

TEST_F(ResearchRunner, HeadersComeInTheirOrderAndBodiesAreDeclared) {
  ResearchRequest get;
  get.path = "/api/desktop/research/";
  ASSERT_TRUE(run(get));
  ResearchRequest post;
  post.path = "/api/desktop/research/invitation/";
  post.json_body = R"({"decision":"later"})";
  ASSERT_TRUE(run(post));
  const auto lines = Standin::get().requests("/api/desktop/research/");
  ASSERT_EQ(lines.size(), 2u);
  // The order of the names is part of the check, so they are gathered in a list and not looked up
  // one by one.
  std::vector<std::string> names;
  for (const auto& h : lines[0].at("headers").as_object())
    names.emplace_back(h.key());
  EXPECT_EQ(names, (std::vector<std::string>{"host", "authorization", "user-agent", "accept"}));
  EXPECT_EQ(lines[0].at("method"), "GET");
  EXPECT_EQ(lines[0].at("headers").at("user-agent"), "QuillStep Desktop");
  const auto& h = lines[1].at("headers").as_object();
  EXPECT_EQ(lines[1].at("method"), "POST");
  EXPECT_EQ(h.at("content-type"), "application/json");
  // Only file uploads announce a digest; a JSON body goes without.
  EXPECT_FALSE(h.contains("x-quillstep-sha256"));
  EXPECT_EQ(lines[1].at("body"), R"({"decision":"later"})");
}

TEST_F(ResearchRunner, UploadsArePacedInChunksAndMatchTheirHeaders) {
  const fs::path file = dir_.path / "lap.bin";
  std::string bytes;
  // Runs through all 256 byte values, zero bytes and line ends included, so any treatment of the
  // file as text would change the digest.
  for (int i = 0; i < 100'000; ++i)
    bytes.push_back(static_cast<char>(i * 7));
  write_text(file, bytes);
  auto answer = run(upload(file));
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(answer->at("status"), "stored");
  const auto lines = Standin::get().requests(kRecord);
  ASSERT_EQ(lines.size(), 1u);
  const auto& h = lines[0].at("headers").as_object();
  EXPECT_EQ(h.at("content-length"), "100000");
  // The digest computed here is compared with the announced header and with the body that arrived,
  // which shows that both match the file.
  EXPECT_EQ(h.at("x-quillstep-sha256"), json::value(core::sha256_hex(bytes)));
  EXPECT_EQ(lines[0].at("body_sha256"), json::value(core::sha256_hex(bytes)));
  EXPECT_EQ(h.at("x-quillstep-research-generation"), kGeneration);
  std::vector<std::string> names;
  for (const auto& m : h)
    names.emplace_back(m.key());
  EXPECT_EQ(names, (std::vector<std::string>{"host", "authorization", "user-agent", "accept",
                                             "x-quillstep-research-generation", "content-type",
                                             "content-length", "x-quillstep-sha256"}));
  // Pieces that arrive together belong to one chunk: 32,768, 32,768, 32,768 and 1,696 bytes,
  // the pacing keeping them apart.
  std::vector<std::int64_t> chunks;
  // Lies far before the first arrival, so the first piece opens a chunk and back() is not called
  // on an empty list. The gap is measured from the previous piece, not from the start of the
  // chunk.
  double last = -1000;
  for (const auto& piece : lines[0].at("arrivals").as_array()) {
    const auto n = piece.as_array()[0].to_number<std::int64_t>();
    const double at = piece.as_array()[1].to_number<double>();
    if (at - last > 30) chunks.push_back(0);
    chunks.back() += n;
    last = at;
  }
  // Three full chunks make 98,304 bytes and leave 1,696 of the 100,000 for the last.
  EXPECT_EQ(chunks, (std::vector<std::int64_t>{32'768, 32'768, 32'768, 1'696}));
}

TEST_F(ResearchRunner, FileSizesOutsideTheLimitsAndMissingFilesAreNotSent) {
  ResearchRunnerLimits fast;
  // Without a pause the largest file, 512 chunks of 32,768 bytes, goes through quickly.
  fast.pause = std::chrono::nanoseconds(0);
  EXPECT_EQ(run(upload(file_of(0)), fast).error(), (ApiError{413, "import_too_large"}));
  // One byte above the limit of 16,777,216. An empty file gets the same error, so the code stands
  // for both ends of the allowed range.
  EXPECT_EQ(run(upload(file_of(16'777'217)), fast).error(), (ApiError{413, "import_too_large"}));
  EXPECT_EQ(run(upload(dir_.path / "missing"), fast).error(),
            (ApiError{500, "export_read_failed"}));
  // Has to be checked before the largest allowed file is sent, since that one does reach the log.
  EXPECT_TRUE(Standin::get().requests(kRecord).empty());
  auto largest = run(upload(file_of(16'777'216)), fast);
  ASSERT_TRUE(largest) << largest.error().code;
  const auto lines = Standin::get().requests(kRecord);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("body_bytes"), json::value(16'777'216));
}

TEST_F(ResearchRunner, AnswersAreJudgedByRedirectTypeSizeAndStatus) {
  struct Case {
    std::string control; // the switch on the research path
    ApiError error;      // status 0: success
  };
  const std::string p = "/api/desktop/research/";
  // Wraps a hand-made answer in the switch for this path, giving {"<path>":{"raw":<answer>}}.
  auto raw = [&](const std::string& inner) { return R"({")" + p + R"(":{"raw":)" + inner + "}}"; };
  // The media type must be exactly "application/json" up to the semicolon: capitals or a space
  // before it are refused. An error status survives a wrong type, as 418 does, while a 200 turns
  // into 502. Size outranks status, so a 500 with 70,000 bytes also ends as 502. A detail that is
  // not text gives the general code, and a successful answer must be a JSON object.
  const std::vector<Case> cases = {
      {raw(R"({"status":200,"body":"{}","content_type":"application/json; charset=utf-8"})"),
       {0, ""}},
      {raw(R"({"status":200,"body":"{}","content_type":"Application/JSON"})"),
       {502, "invalid_community_response"}},
      {raw(R"({"status":200,"body":"{}","content_type":"application/json ;charset=utf-8"})"),
       {502, "invalid_community_response"}},
      {raw(R"({"status":200,"body":"{}","content_type":null})"),
       {502, "invalid_community_response"}},
      {raw(R"({"status":418,"body":"{}","content_type":"text/plain"})"),
       {418, "invalid_community_response"}},
      {R"({")" + p + R"(":{"mode":"redirect"}})", {502, "research_unavailable"}},
      {R"({")" + p + R"(":{"mode":"oversize","limit":65535}})", {0, ""}},
      {R"({")" + p + R"(":{"mode":"oversize","limit":65536}})",
       {502, "invalid_community_response"}},
      {raw(R"({"status":500,"body_bytes":70000})"), {502, "invalid_community_response"}},
      {raw(R"({"status":404,"body":"{\"detail\":\"record_not_found\"}"})"),
       {404, "record_not_found"}},
      {raw(R"({"status":409,"body":"{\"detail\":7}"})"), {409, "community_request_failed"}},
      {R"({")" + p + R"(":{"mode":"html404"}})", {404, "invalid_community_response"}},
      {raw(R"({"status":200,"body":"[1,2]"})"), {502, "invalid_community_response"}},
      {raw(R"({"status":200,"body":"{\"a\":"})"), {502, "invalid_community_response"}},
      {R"({")" + p + R"(":{"mode":"chunked"}})", {0, ""}},
      {R"({")" + p + R"(":{"mode":"drop"}})", {502, "research_unavailable"}},
  };
  for (const Case& c : cases) {
    Standin::get().control(c.control);
    ResearchRequest r;
    r.path = p;
    auto answer = run(r);
    if (c.error.status == 0) {
      EXPECT_TRUE(answer) << c.control << " " << answer.error().code;
    } else {
      ASSERT_FALSE(answer) << c.control;
      EXPECT_EQ(answer.error(), c.error) << c.control;
    }
  }
  // The whole exchange is bounded, answer included.
  Standin::get().control(R"({")" + p + R"(":{"delay_ms":1500}})");
  ResearchRunnerLimits short_limit;
  // The answer comes after 1,500 milliseconds, so a limit of 400 has to end the wait first.
  short_limit.total = std::chrono::milliseconds(400);
  ResearchRequest r;
  r.path = p;
  EXPECT_EQ(run(r, short_limit).error(), (ApiError{502, "research_unavailable"}));
  // Nothing listens: no answer head.
  ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", "https://127.0.0.1:1", 1);
  // The address is read again for each request. The token was fetched and kept during the cases
  // above, so no sign-in is tried against the dead address.
  EXPECT_EQ(run(r).error(), (ApiError{502, "research_unavailable"}));
  ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", Standin::get().base().c_str(), 1);
  // A token that a header cannot hold is never sent.
  r.token = "abc\r\nX-Evil: 1";
  // The line break would begin a second header. The working address is back in place, so the error
  // comes from the token itself.
  EXPECT_EQ(run(r).error(), (ApiError{502, "research_unavailable"}));
}

TEST_F(ResearchRunner, AShutdownOrALostSenderEndsAnUploadAtOnce) {
  // A sender that is gone counts like a raised signal, so the runner cannot go on without anyone
  // left to stop it.
  for (bool drop_sender : {false, true}) {
    SetUp();
    Standin::get().clear_hold();
    // The head goes out, then the reader waits far longer than the test runs: only the signal
    // can end the upload while it is paused.
    Standin::get().control(R"({"/api/desktop/research/records/":{"hold_body":0}})");
    ResearchRunnerLimits paused;
    paused.pause = std::chrono::minutes(10);
    // More than twelve chunks, so the upload is certain to reach the long pause after the first
    // one.
    const fs::path file = file_of(400'000);
    std::optional<ResearchResult> answer;
    std::thread upload_thread([&] { answer = run(upload(file), paused); });
    const bool held = Standin::get().wait_marker("held");
    if (drop_sender)
      sender_.reset();
    else
      sender_->send(true);
    // Join comes before the assertions: a failed ASSERT leaves the function, and destroying a
    // thread that is still joinable ends the whole process.
    upload_thread.join();
    Standin::get().release_body();
    ASSERT_TRUE(held);
    // The outer optional says that the thread delivered a result, the inner value that this result
    // is an error.
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), (ApiError{503, "research_cancelled"})) << drop_sender;
    // The connection closed with the body unfinished: the stand-in never took the request.
    ASSERT_TRUE(Standin::get().wait_marker("ended"));
    EXPECT_TRUE(Standin::get().requests(kRecord).empty()) << drop_sender;
  }
}

TEST_F(ResearchRunner, AFileThatChangesWhileSentNeverSucceeds) {
  enum class Change { None, Rewrite, Grow, Shrink };
  // The stand-in stops reading after the body's first piece, so the file changes after its
  // digest went into the headers and, the largest file being far more than the connection's
  // buffers hold, long before its end is read. A file left as it was goes through the same hold.
  constexpr std::size_t kBytes = 16'777'216;
  ResearchRunnerLimits fast;
  fast.pause = std::chrono::nanoseconds(0);
  // The unchanged file comes first and proves that the hold alone does not break an upload, so the
  // later failures are due to the change.
  for (Change change : {Change::None, Change::Rewrite, Change::Grow, Change::Shrink}) {
    Standin::get().clear_log();
    Standin::get().clear_hold();
    Standin::get().control(R"({"/api/desktop/research/records/":{"hold_body":1}})");
    // Writes the full content again to the same path, which undoes the change of the round before.
    const fs::path file = file_of(kBytes);
    std::optional<ResearchResult> answer;
    std::thread upload_thread([&] { answer = run(upload(file), fast); });
    // Once the body has begun to arrive the headers are out, so the digest and length are fixed
    // and the change below comes too late for them.
    const bool held = Standin::get().wait_marker("held");
    if (change == Change::Rewrite) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      // Overwrites seven bytes near the end. The length stays the same, so only the content can
      // give this change away.
      f.seekp(kBytes - 16);
      f << "changed";
    } else if (change == Change::Grow) {
      std::ofstream f(file, std::ios::app | std::ios::binary);
      f << "more";
    } else if (change == Change::Shrink) {
      // Leaves 12,777,216 bytes, fewer than the header announced, so the body cannot be completed.
      fs::resize_file(file, kBytes - 4'000'000);
    }
    Standin::get().release_body();
    upload_thread.join();
    ASSERT_TRUE(held) << static_cast<int>(change);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(Standin::get().wait_marker("ended"));
    if (change == Change::None) {
      EXPECT_TRUE(*answer) << answer->error().code;
      EXPECT_EQ(Standin::get().requests(kRecord).size(), 1u);
      continue;
    }
    ASSERT_FALSE(*answer) << static_cast<int>(change);
    // All three changes give the same error as a lost connection; the caller is not told that the
    // file was the cause.
    EXPECT_EQ(answer->error(), (ApiError{502, "research_unavailable"}));
    // The service never saw a complete body.
    EXPECT_TRUE(Standin::get().requests(kRecord).empty()) << static_cast<int>(change);
  }
}

} // namespace
} // namespace quill::community
