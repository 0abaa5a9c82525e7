// Saving a recording through the service: the export client against a python3 http.server
// stand-in on 127.0.0.1 for each kind of answer, and against the real service's access check.
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "recording/export_client.hpp"
#include "service/embedded.hpp"
#include "../service/service_support.hpp"
#include "../test_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

using namespace quill;
using namespace quill::recording;
namespace fs = std::filesystem;

namespace {

// A temporary folder and the names in it.
struct Folder : service::testing::TempDir {
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The stand-in server as a child process; it prints its port first.
class Standin {
public:
  Standin() {
    platform::SpawnRequest r;
    r.program = "/usr/bin/python3";
    r.args = {std::string(QUILL_SOURCE_DIR) + "/native/tests/recording/export_standin.py"};
    child_ = platform::spawn_process(r).value();
    platform::UniqueFd out(child_->take_stdout());
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n')
      line.push_back(c);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ~Standin() {
    (void)child_->kill();
    (void)child_->wait();
  }
  std::uint16_t port() const { return port_; }

private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

RecordExportRequest request_for(std::uint16_t port, const std::string& session,
                                const fs::path& destination) {
  RecordExportRequest r;
  r.port = port;
  r.token = "T0ken";
  r.session_id = session;
  r.destination = destination;
  return r;
}

} // namespace

TEST(ExportClient, PathSegmentEscapes) {
  EXPECT_EQ(export_path_segment("plain-id_1.x~"), "plain-id_1.x~");
  EXPECT_EQ(export_path_segment("a b/c%d#e?f\"<>`{}"), "a%20b%2Fc%25d%23e%3Ff%22%3C%3E%60%7B%7D");
  EXPECT_EQ(export_path_segment(std::string("\x01\x7f") + "\xc3\xa9"), "%01%7F%C3%A9");
  EXPECT_EQ(export_path_segment("+&=:@"), "+&=:@");
}

TEST(ExportClient, AnswersOfTheServiceAndWhatTheyLeave) {
  Standin standin;
  ASSERT_GT(standin.port(), 0);
  Folder dir;
  const fs::path dest = dir.path / "saved.quillstep";
  write_file(dest, "old");

  struct Case {
    std::string session;
    std::string error;
  };
  const Case failures[] = {
      {"detail", "session_or_lap_not_found"},
      {"emptydetail", ""},
      {"numdetail", "export_read_failed"},
      {"html500", "export_read_failed"},
      {"redirect", "export_read_failed"},
      {"declared-huge", "record_limit_file:600000000:536870912"},
      {"short", "export_read_failed"},
      {"stream-huge", "record_limit_file:536870913:536870912"},
  };
  for (const auto& c : failures) {
    auto r = export_record_via_service(request_for(standin.port(), c.session, dest),
                                       std::chrono::seconds(60));
    ASSERT_FALSE(r) << c.session;
    EXPECT_EQ(r.error(), c.error) << c.session;
    // The destination is untouched and no temporary file remains.
    EXPECT_EQ(quill::test::file_text(dest), "old") << c.session;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"saved.quillstep"}) << c.session;
  }

  // Lap numbers below 1 are refused before anything is sent (no server listens on port 1).
  for (std::int64_t lap : {0, -3}) {
    auto r = request_for(1, "ok-10", dest);
    r.lap_number = lap;
    EXPECT_EQ(export_record_via_service(r).error(), "invalid_lap_number");
  }
  // Nothing listening: a transport failure.
  EXPECT_EQ(
      export_record_via_service(request_for(1, "ok-10", dest), std::chrono::seconds(5)).error(),
      "export_read_failed");
  // A folder that does not exist, and a destination without a folder.
  EXPECT_EQ(export_record_via_service(
                request_for(standin.port(), "ok-10", dir.path / "missing" / "x.quillstep"))
                .error(),
            "export_write_failed");
  EXPECT_EQ(export_record_via_service(request_for(standin.port(), "ok-10", "x.quillstep")).error(),
            "export_write_failed");

  // Success replaces the destination whole.
  ASSERT_TRUE(export_record_via_service(request_for(standin.port(), "ok-100000", dest)));
  const std::string saved = quill::test::file_text(dest);
  ASSERT_EQ(saved.size(), 100'000u);
  EXPECT_EQ(static_cast<unsigned char>(saved[99'999]), (99'999 * 7) % 256);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"saved.quillstep"});
  ASSERT_TRUE(export_record_via_service(request_for(standin.port(), "ok-0", dest)));
  EXPECT_EQ(quill::test::file_text(dest), "");
}

TEST(ExportClient, TheRequestItSends) {
  Standin standin;
  Folder dir;
  const fs::path dest = dir.path / "echo.json";
  // The session id reaches the service as one segment; the stand-in answers "echo" for any
  // segment that starts a path of its own, so the id is checked in the request line.
  auto r = request_for(standin.port(), "echo", dest);
  r.lap_number = 1;
  r.profile = "p 1";
  ASSERT_TRUE(export_record_via_service(r));
  auto echoed = json::parse(quill::test::file_text(dest)).value();
  EXPECT_EQ(*json::get_string(echoed, "path"), "/api/runs/echo/record?lap_number=1");
  std::map<std::string, std::string> headers;
  for (const auto& h : json::member_or_null(echoed, "headers").as_array())
    headers[std::string(h.as_array()[0].as_string())] = std::string(h.as_array()[1].as_string());
  EXPECT_EQ(headers["Authorization"], "Bearer T0ken");
  EXPECT_EQ(headers["X-QuillStep-Profile"], "p 1");
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(standin.port()));

  r.profile = "";
  r.lap_number.reset();
  ASSERT_TRUE(export_record_via_service(r));
  echoed = json::parse(quill::test::file_text(dest)).value();
  EXPECT_EQ(*json::get_string(echoed, "path"), "/api/runs/echo/record");
  bool empty_profile = false;
  for (const auto& h : json::member_or_null(echoed, "headers").as_array())
    empty_profile = empty_profile || (h.as_array()[0].as_string() == "X-QuillStep-Profile" &&
                                      h.as_array()[1].as_string().empty());
  EXPECT_TRUE(empty_profile);

  // A header value that would break the header block is never sent.
  r.profile = "a\r\nX-Other: 1";
  EXPECT_EQ(export_record_via_service(r).error(), "export_read_failed");
}

TEST(ExportClient, WrongTokenAgainstTheService) {
  Folder dir;
  service::EmbeddedServiceConfig c;
  c.data_dir = dir.path / "data";
  c.log_sink = [](std::string_view, std::string_view) {};
  c.modules = service::service_standin_modules();
  auto s = service::service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  auto r = request_for(s->port, "any session/with slash", dir.path / "out.quillstep");
  r.token = "wrong";
  EXPECT_EQ(export_record_via_service(r).error(), "Unauthorized");
  EXPECT_FALSE(fs::exists(dir.path / "out.quillstep"));
  ASSERT_TRUE(service::service_stop(*s));
}
