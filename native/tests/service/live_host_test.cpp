// The live stream and the blocking route bodies on the real executable: the receiver on
// 127.0.0.1 fed by the stand-in console, WebSocket clients written with Boost.Beast, raw sockets
// for handshakes that clients normalise, curl for the bodies and the export client as the
// desktop's save command calls it.
#include "drive_support.hpp"

#include "recording/export_client.hpp"
#include "recording/record_container.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace quill;
using namespace quill::service::testing;
namespace websocket = boost::beast::websocket;

namespace {

// The token already opens the query string, so anything passed as `query` has to begin with `&`.
std::string live_target(const Ready& r, const std::string& query = {}) {
  return "/ws/live?access_token=" + r.token + query;
}

// Writes `request` and reads the answer's head (up to the blank line), then `body_bytes` more.
std::string raw_head(std::uint16_t port, const std::string& request) {
  // A failed connect gives an empty string, which no expected status line can match, so the
  // caller's check reports it.
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char c;
  // One byte per `recv` keeps the loop from reading past the blank line, so body bytes stay in the
  // socket for the counted loop below. A closed connection or an error also ends it, leaving a
  // partial head.
  while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
    out.push_back(c);
  // What follows the head, when the server sends a body and closes.
  const auto length = std::regex_search(out, std::regex("Content-Length: ([0-9]+)\r\n",
                                                       std::regex::icase));
  if (length) {
    std::smatch m;
    std::regex_search(out, m, std::regex("Content-Length: ([0-9]+)\r\n", std::regex::icase));
    // The number is copied out of the match before the body is appended: `m` holds iterators into
    // `out`, and `push_back` may invalidate them.
    std::size_t n = std::stoul(m[1].str());
    // An answer to HEAD announces a length but carries no body, so waiting for those bytes would
    // block until the server closed the connection.
    if (request.starts_with("HEAD ")) n = 0;
    while (n > 0 && ::recv(fd, &c, 1, 0) == 1) {
      out.push_back(c);
      --n;
    }
  }
  ::close(fd);
  return out;
}

// With the defaults this is a complete handshake, and a test case spoils it by replacing one
// argument. The key is fixed, so the `Sec-WebSocket-Accept` value of a successful answer is a
// constant too.
std::string upgrade_request(const std::string& method, const std::string& target,
                            const std::string& connection = "Upgrade",
                            const std::string& upgrade = "websocket",
                            const std::string& version = "13") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection +
         "\r\nUpgrade: " + upgrade + "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         "Sec-WebSocket-Version: " + version + "\r\n\r\n";
}

// Looks at the names directly inside `folder`, not in its subfolders. The `error_code` overload
// makes a folder that can't be opened count as having no entries instead of throwing.
std::vector<std::string> export_leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".record-export-") || name.starts_with(".tmp")) found.push_back(name);
  }
  return found;
}

// `status` is the code as text, such as "200", `headers` is folded to lower case and `body` holds
// the bytes unchanged.
struct CurlAnswer {
  std::string status;
  std::string headers;
  std::string body;
};

// curl with the token; `args` go before the URL.
CurlAnswer curl(const Ready& r, const std::string& target, const std::string& args = {}) {
  // Head and body go to separate files here, so the only thing curl prints is the status code.
  // `args` enters the command line unquoted and has to bring its own shell quotes, as in `--data
  // '[]'`.
  TempDir tmp;
  const std::string head = (tmp.path / "h").string(), body = (tmp.path / "b").string();
  CurlAnswer a;
  a.status = run_capture("curl -s -o '" + body + "' -D '" + head + "' -w '%{http_code}' " + args +
                         " -H 'Authorization: Bearer " + r.token + "' 'http://127.0.0.1:" +
                         std::to_string(r.port) + target + "'");
  std::ifstream h(head), b(body, std::ios::binary);
  a.headers.assign(std::istreambuf_iterator<char>(h), {});
  // Searches in `headers` must therefore be written in lower case, values included. The cast to
  // `unsigned char` is needed because `tolower` is undefined for negative values.
  for (auto& ch : a.headers) // header names and values compared in lower case
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  a.body.assign(std::istreambuf_iterator<char>(b), {});
  return a;
}

TEST(LiveStreamHost, TrackMessageThenEventsWhileTheConsoleDrivesThenCloseWithoutCode) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Host host;
  Ready ready;
  Child c = host.start(ready);
  const std::uint16_t udp = udp_port(ready);
  ASSERT_NE(udp, 0);

  // A wrong token is refused before the upgrade.
  {
    WsClient wrong;
    EXPECT_FALSE(wrong.open(ready.port, "/ws/live?access_token=" + wrong_token(ready.token)));
    EXPECT_EQ(wrong.response.result_int(), 403u);
    EXPECT_EQ(wrong.response.body(), R"({"detail":"Unauthorized"})");
  }

  // The first client is there from the start and sees the engine recognise the track.
  WsClient first;
  ASSERT_TRUE(first.open(ready.port, live_target(ready)));
  DriveSender drive;
  hold_for_receiver(drive, ready);
  drive.start(drive_of(4), udp, 600);
  auto identified = first.read_until_type("telemetry.track_identified");
  ASSERT_TRUE(identified) << first.error.message();

  // A client that opens now gets the engine's track first, then the live events; one that sends
  // text, binary and pings keeps receiving.
  WsClient late, noisy;
  // These two connect only after `first` has read the identification, so the engine already knows
  // the track and the opening message is predictable.
  ASSERT_TRUE(late.open(ready.port, live_target(ready)));
  ASSERT_TRUE(noisy.open(ready.port, live_target(ready)));
  // A plain `read` rather than `read_until_type`: the track message has to be the very first one,
  // and skipping ahead would hide a wrong order.
  auto opening = late.read();
  ASSERT_TRUE(opening);
  auto message = json::parse(*opening);
  ASSERT_TRUE(message);
  EXPECT_EQ(json::get_string(*message, "type").value_or(""), "telemetry.track_identified");
  std::vector<std::string> keys;
  for (const auto& m : json::member_or_null(*message, "payload").as_object())
    keys.emplace_back(m.key());
  // Comparing whole vectors checks the order of the keys as well, and an added or missing payload
  // field fails too.
  EXPECT_EQ(keys, (std::vector<std::string>{"track_name", "source", "confidence", "signature"}));
  EXPECT_EQ(json::member_or_null(*message, "payload").at("track_name"),
            json::parse(*identified)->at("payload").at("track_name"));
  EXPECT_TRUE(late.read_until_type("telemetry.sample", 10));

  noisy.ws.text(true);
  noisy.ws.write(boost::asio::buffer(std::string("hello")));
  noisy.ws.binary(true);
  // The length is given because the data starts with a NUL byte; built from the pointer alone the
  // string would be empty.
  noisy.ws.write(boost::asio::buffer(std::string("\x00\x01", 2)));
  noisy.ws.ping({});
  int samples = 0;
  // The limit of 3000 messages ends the loop when other events keep arriving without samples; the
  // count below then fails instead of the test running on.
  for (int i = 0; i < 3000 && samples < 10; ++i) {
    auto text = noisy.read();
    ASSERT_TRUE(text) << noisy.error.message();
    samples += text->find(R"("type":"telemetry.sample")") != std::string::npos;
  }
  EXPECT_EQ(samples, 10);

  // The stop: every client gets a Close frame without a status code.
  drive.stop = true;
  // The other tests send the word without the leading space, so a normal exit here also depends on
  // the command being accepted with a blank before it.
  c.write_in(" shutdown\n");
  for (WsClient* client : {&first, &late, &noisy}) {
    // Events sent before the stop may still be waiting, so each client is read until `read` gives
    // nothing. `closed` then tells a received Close frame from a broken connection.
    while (client->read()) {
    }
    EXPECT_TRUE(client->closed) << client->error.message();
    EXPECT_EQ(client->ws.reason().code, websocket::close_code::none);
  }
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

TEST(LiveStreamHost, HandshakesOverRawSocketsAndTheProfileChecks) {
  TempDir dir;
  Child c = Child::spawn(
      {"--experimental-native-host", "--data-dir", (dir.path / "d").string(), "--no-receiver"});
  ASSERT_TRUE(c.read_out_lines(1));
  const Ready r = parse_ready(c.out_text);
  const std::string target = live_target(r);
  struct Case {
    std::string request;
    std::string status;
    std::string body; // "" with Content-Length 0
  };
  // Most rows change one part of a valid upgrade. `a%0Ab` holds an encoded line feed and gets 400,
  // while the well-formed but different `someone-else` gets 409. The last row must succeed:
  // `Connection` may be a list, and `WebSocket` matches whatever its case.
  const Case cases[] = {
      {upgrade_request("GET", target, "Upgrade", "websocket", "8"), "HTTP/1.1 400",
       "`Sec-WebSocket-Version` header did not include '13'"},
      {upgrade_request("HEAD", target), "HTTP/1.1 405", ""},
      {upgrade_request("GET", target, "close"), "HTTP/1.1 400",
       "Connection header did not include 'upgrade'"},
      {upgrade_request("GET", target, "Upgrade", "h2c"), "HTTP/1.1 400",
       "`Upgrade` header did not include 'websocket'"},
      {upgrade_request("GET", target + "&profile_id=a%0Ab"), "HTTP/1.1 400", ""},
      {upgrade_request("GET", target + "&profile_id=someone-else"), "HTTP/1.1 409", ""},
      {upgrade_request("GET", "/ws/live?access_token=wrong"), "HTTP/1.1 403",
       R"({"detail":"Unauthorized"})"},
      {upgrade_request("GET", target, "keep-alive, Upgrade", "WebSocket"), "HTTP/1.1 101", ""},
  };
  for (const auto& k : cases) {
    const std::string answer = raw_head(r.port, k.request);
    EXPECT_TRUE(answer.starts_with(k.status)) << k.request << "\n" << answer;
    if (k.status == "HTTP/1.1 101") {
      EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
                std::string::npos)
          << answer;
      // The request offers no subprotocol and no extension, so the answer may not select one.
      EXPECT_EQ(answer.find("Sec-WebSocket-Protocol"), std::string::npos);
      EXPECT_EQ(answer.find("Sec-WebSocket-Extensions"), std::string::npos);
      continue;
    }
    const auto blank = answer.find("\r\n\r\n");
    EXPECT_EQ(answer.substr(blank + 4), k.body) << k.request;
    if (k.request.starts_with("HEAD")) {
      // The HEAD answer has no body but still announces the size of the text that belongs to the
      // error: 28 bytes for this sentence.
      EXPECT_NE(answer.find("Content-Length: " + std::to_string(std::string_view("Request method must be `GET`").size()) + "\r\n"), std::string::npos) << answer;
    } else if (k.body.empty()) {
      // `raw_head` also returns no body when the length header is absent, so the explicit zero is
      // checked separately.
      EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
    }
  }

  // A stream open at the stop gets a Close frame without a code.
  WsClient named;
  EXPECT_TRUE(named.open(r.port, target));
  c.write_in("shutdown\n");
  // The first read must already end the stream: no event may come before the Close frame on this
  // host, which runs without a receiver.
  EXPECT_FALSE(named.read());
  EXPECT_TRUE(named.closed);
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

TEST(RouteBodiesHost, TelemetryRecordAndEngineerRoutesReachTheirBodies) {
  if (std::system("command -v curl sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Host host;
  Ready r;
  Child c = host.start(r);
  DriveSender drive;
  hold_for_receiver(drive, r);
  drive.start(drive_of(2), udp_port(r), 900);
  drive.join();
  // `join` only says that the sender has finished. The laps reach the database in the service's
  // own time, so the count is polled; the newline is part of the query output.
  ASSERT_TRUE(eventually([&] { return sqlite(host.db(), "select count(*) from laps") == "2\n"; }));
  std::string id = sqlite(host.db(), "select session_id from laps limit 1");
  ASSERT_FALSE(id.empty());
  // Drops the newline that ends the output. The emptiness check has to come first, as `pop_back`
  // on an empty string is undefined.
  id.pop_back();
  std::string escaped; // every character as an escape: decoded once, it is the same id
  for (unsigned char ch : id) {
    // Room for `%`, two hex digits and the terminating NUL, so `a` becomes `%61`. `ch` is unsigned
    // because a negative `char` would print as more than two digits.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    escaped += hex;
  }

  // Lap telemetry: the lap's JSON as the route gives it; the body and segment checks.
  const std::string lap_path = "/api/runs/" + id + "/laps/1/telemetry";
  CurlAnswer lap = curl(r, lap_path);
  EXPECT_EQ(lap.status, "200") << lap.body;
  EXPECT_NE(lap.headers.find("content-type: application/json"), std::string::npos) << lap.headers;
  auto lap_value = json::parse(lap.body);
  ASSERT_TRUE(lap_value && lap_value->is_object()) << lap.body.substr(0, 200);
  // The escaped id and the signed lap number `+1` must lead to exactly the bytes of the plain
  // request.
  EXPECT_EQ(curl(r, "/api/runs/" + escaped + "/laps/+1/telemetry").body, lap.body);
  // `-X GET` is needed beside `--data`, which would otherwise turn the request into a POST. A
  // malformed escape such as `%zz` is answered like an unknown session, with 404, whereas a bad
  // lap number gives 422. An empty `lap_number=` is an error and not the same as leaving it out,
  // which exports the whole session further down.
  const struct {
    std::string target, args, status, body;
  } lap_cases[] = {
      {lap_path, "-X GET --data '[]'", "422", R"({"detail":"object_required"})"},
      {lap_path, "-X GET --data 'x'", "422", R"({"detail":"invalid_json"})"},
      {"/api/runs/" + id + "/laps/x/telemetry", "", "422", R"({"detail":"invalid_lap_number"})"},
      {"/api/runs/" + id + "/laps/9/telemetry", "", "404",
       R"({"detail":"session_or_lap_not_found"})"},
      {"/api/runs/%zz/laps/1/telemetry", "", "404", R"({"detail":"session_or_lap_not_found"})"},
      {"/api/runs/" + id + "/record?lap_number=", "", "422", R"({"detail":"invalid_lap_number"})"},
      {"/api/runs/" + id + "/record?lap_number=x", "", "422",
       R"({"detail":"invalid_lap_number"})"},
      {"/api/runs/%zz/record", "", "404", R"({"detail":"session_or_lap_not_found"})"},
      {"/api/runs/no-such-session/record", "", "404", R"({"detail":"session_not_found"})"},
      {"/api/engineer/speak", "", "404", R"({"detail":"Not Found"})"},
      {"/api/engineer/speak", "-X POST", "422", R"({"detail":"invalid_json"})"},
      {"/api/engineer/voices", "-X PUT", "404", R"({"detail":"Not Found"})"},
  };
  for (const auto& k : lap_cases) {
    CurlAnswer a = curl(r, k.target, k.args);
    EXPECT_EQ(a.status, k.status) << k.target << " " << k.args << "\n" << a.body;
    EXPECT_EQ(a.body, k.body) << k.target << " " << k.args;
  }
  CurlAnswer voices = curl(r, "/api/engineer/voices/");
  EXPECT_EQ(voices.status, "200") << voices.body;
  EXPECT_TRUE(json::parse(voices.body).has_value()) << voices.body;

  // The download: the whole session and one lap, each a recording the reader accepts.
  for (const std::string& query : {std::string(), std::string("?lap_number=%2B1")}) {
    CurlAnswer record = curl(r, "/api/runs/" + escaped + "/record" + query);
    ASSERT_EQ(record.status, "200") << record.body.substr(0, 200);
    EXPECT_NE(record.headers.find("content-type: application/octet-stream"), std::string::npos);
    EXPECT_NE(record.headers.find("content-disposition: attachment; filename=record.quillstep"),
              std::string::npos);
    EXPECT_NE(record.headers.find("cache-control: no-store"), std::string::npos);
    // The closing `\r` pins the end of the number; without it a size of 123 would also match a
    // header saying 1234.
    EXPECT_NE(record.headers.find("content-length: " + std::to_string(record.body.size()) + "\r"),
              std::string::npos)
        << record.headers;
    const std::vector<std::uint8_t> bytes(record.body.begin(), record.body.end());
    auto run = recording::record_read_bytes(bytes, recording::kRecordFileLimit);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(json::member_or_null(*run, "laps").as_array().size(), query.empty() ? 2u : 1u);
  }
  EXPECT_TRUE(export_leftovers(host.data()).empty());

  // A client that leaves after the first chunk: the temporary file goes with the stream.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer, set before `connect` so that it limits the window from the start,
    // keeps the kernel from taking in much of the recording ahead of the reader. That makes it
    // likely that the service is still sending when the socket closes.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(r.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = get_request("/api/runs/" + id + "/record", r.token);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[1024];
    // At least one byte has to arrive, which shows that the answer had begun before the client
    // leaves.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  // Polled, since the service notices the closed connection at some point after `close` returns
  // here.
  EXPECT_TRUE(eventually([&] { return export_leftovers(host.data()).empty(); }));

  // The desktop's save command through the running service.
  recording::RecordExportRequest save;
  save.port = r.port;
  save.token = r.token;
  // `lap_number` stays unset, which asks for the whole session; hence the two laps expected in the
  // saved file.
  save.session_id = id;
  save.destination = host.dir.path / "saved.quillstep";
  ASSERT_TRUE(recording::export_record_via_service(save, std::chrono::seconds(30)));
  {
    std::ifstream in(save.destination, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto run = recording::record_read_bytes(bytes, recording::kRecordFileLimit);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(json::member_or_null(*run, "laps").as_array().size(), 2u);
  }
  recording::RecordExportRequest wrong = save;
  wrong.token = wrong_token(r.token);
  wrong.destination = host.dir.path / "never.quillstep";
  EXPECT_EQ(recording::export_record_via_service(wrong, std::chrono::seconds(30)).error(),
            "Unauthorized");
  // Copying `save` again brings back the valid token, so the next two errors come from the lap
  // number alone. It also sets the destination back to `saved.quillstep`.
  wrong = save;
  wrong.lap_number = 0;
  EXPECT_EQ(recording::export_record_via_service(wrong, std::chrono::seconds(30)).error(),
            "invalid_lap_number");
  // Lap 0 is refused as a number, while 7 is a valid number that the two-lap session doesn't have,
  // so the errors differ.
  wrong.lap_number = 7;
  EXPECT_EQ(recording::export_record_via_service(wrong, std::chrono::seconds(30)).error(),
            "session_or_lap_not_found");
  EXPECT_FALSE(std::filesystem::exists(host.dir.path / "never.quillstep"));
  // Both places are checked: the folder the client saves into and the data folder where the
  // service prepares its exports.
  EXPECT_TRUE(export_leftovers(host.dir.path).empty());
  EXPECT_TRUE(export_leftovers(host.data()).empty());

  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

} // namespace
