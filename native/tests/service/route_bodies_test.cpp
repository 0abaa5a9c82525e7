// The blocking route bodies with their later modules' services injected, and the download
// stream through the real listener.
#include "core/temp_file.hpp"
#include "api/segments.hpp"
#include "platform/files.hpp"
#include "service/embedded.hpp"
#include "service/route_bodies.hpp"
#include "../eventually.hpp"
#include "service_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace quill;
using namespace quill::service;
using namespace quill::service::testing;

namespace {

// Only the profile gate: the bodies touch nothing else of the state themselves.
ServiceState bare_state() {
  // Static, so the pair outlives every state built from it and its other half is not destroyed
  // while a test runs.
  static auto channel = shutdown_channel();
  return ServiceState{.data_dir = {},
                      .token = nullptr,
                      .profile_gate = std::make_shared<ProfileGate>(),
                      .archive = nullptr,
                      .live_events = LiveEventSender(),
                      .shutdown = channel.second,
                      .log = {},
                      .telemetry = nullptr,
                      .api_lock_a = nullptr,
                      .api_lock_b = nullptr,
                      .relay_settings = nullptr,
                      .community_client = nullptr,
                      .voice = nullptr,
                      .storage_failed = nullptr,
                      .snapshots = nullptr,
                      .overlay = nullptr,
                      .obs_control = nullptr,
                      .local_profiles = nullptr};
}

// The local API's one session segment decoder, as the product binds it.
std::optional<std::string> test_decode(std::string_view segment) {
  return api::decode_session_id_segment(segment);
}

// Two ids steer the fake lap read: "gone" fails with an ordinary 404, and "odd" with 1000, which
// is no valid HTTP status, to reach the fallback for such values. The call is logged before either
// failure. The log is held by pointer and must outlive the returned services.
RouteBodyServices lap_services(std::vector<std::string>* calls) {
  RouteBodyServices s;
  s.decode_id_segment = test_decode;
  s.lap_telemetry_route =
      [calls](const ServiceState&, const std::string& id,
              std::int64_t lap) -> std::expected<std::shared_ptr<const std::string>, ApiError> {
    calls->push_back(id + "#" + std::to_string(lap));
    if (id == "gone") return std::unexpected(ApiError{404, "session_or_lap_not_found"});
    if (id == "odd") return std::unexpected(ApiError{1000, "odd_status"});
    return std::make_shared<const std::string>(R"({"lap_number":2,"full_telemetry":{"rows":[]}})");
  };
  return s;
}

// A body without a readable "detail" comes back whole in angle brackets, so it matches no expected
// detail and the failed comparison prints what was sent.
std::string detail_of(const HttpResponse& r) {
  auto v = json::parse(r.body);
  auto d = v ? json::get_string(*v, "detail") : std::nullopt;
  return d ? std::string(*d) : std::string("<") + r.body + ">";
}

// Names are compared exactly, including case, and the first match wins.
std::optional<std::string> header(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

// Works as a check for leftover files because a temp file stays visible in its folder until its
// owner removes it.
std::size_t files_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
    ++n;
  return n;
}

// A written "recording" of `size` bytes, open at its first byte, as the export would hand it.
core::TempFile fixture_file(const std::filesystem::path& folder, std::size_t size) {
  auto f = core::TempFile::create(folder).value();
  std::string bytes(size, 'r');
  // The letters repeat every 26 bytes, so the content at an offset can be worked out: offset 26 is
  // 'a' again and offset 27 is 'b'.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + i % 26);
  EXPECT_TRUE(platform::write_all(f.fd(), bytes));
  ::lseek(f.fd(), 0, SEEK_SET);
  // Writing left the file offset at the end. Without the seek back, a reader of this descriptor
  // would find no bytes at all.
  return f;
}

} // namespace

TEST(LapTelemetryBody, ChecksInOrderAndSendsTheTextUnchanged) {
  std::vector<std::string> calls;
  auto services = lap_services(&calls);
  auto state = bare_state();
  // The caller hands in the lap number already parsed, as a value or an error. The error text "x"
  // never reaches the client; the body answers with its own fixed detail.
  const std::expected<std::int64_t, std::string> lap2 = 2;
  const std::expected<std::int64_t, std::string> bad = std::unexpected(std::string("x"));
  struct Case {
    std::string segment;
    std::expected<std::int64_t, std::string> lap;
    std::string body;
    unsigned status;
    std::string detail;
  };
  // An empty body is accepted, but a present one must be a JSON object. A broken escape such as
  // "%zz" gets the same 404 as an unknown session. Status 1000 is turned into 500 while its detail
  // is kept.
  const Case cases[] = {
      {"s1", lap2, "{bad", 422, "invalid_json"},
      {"s1", lap2, "[]", 422, "object_required"},
      {"s1", bad, "", 422, "invalid_lap_number"},
      {"s%zz", lap2, "", 404, "session_or_lap_not_found"},
      {"gone", lap2, "{}", 404, "session_or_lap_not_found"},
      {"odd", lap2, "", 500, "odd_status"},
  };
  for (const auto& c : cases) {
    auto r = lap_telemetry_blocking(services, state, c.segment, c.lap, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.segment << " " << c.body;
    EXPECT_EQ(detail_of(r), c.detail) << c.segment << " " << c.body;
  }
  auto ok = lap_telemetry_blocking(services, state, "my%20run", lap2, {}, R"({"any":1})");
  // Decoded once, as UTF-8: an encoded "/", "%" and a letter outside ASCII reach the lap read.
  (void)lap_telemetry_blocking(services, state, "a%2Fb%25c%C3%A9", lap2, {}, "");
  // The byte 0xFF is not valid UTF-8, so the segment is refused before the lap read and leaves no
  // entry in the call log.
  EXPECT_EQ(detail_of(lap_telemetry_blocking(services, state, "bad%FF", lap2, {}, "")),
            "session_or_lap_not_found");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"lap_number":2,"full_telemetry":{"rows":[]}})");
  EXPECT_EQ(header(ok, "Content-Type"), "application/json");
  // Only four entries: the first four table rows and "bad%FF" were turned away before the lap
  // read.
  EXPECT_EQ(calls, (std::vector<std::string>{"gone#2", "odd#2", "my run#2", "a/b%c\xc3\xa9#2"}));

  // A body that is not an object is refused before the gate is taken: with the gate held
  // exclusively elsewhere the answer still comes at once.
  {
    auto held = state.profile_gate->lock();
    // The async policy forces a separate thread. A deferred task would make wait_for report
    // "deferred" instead of waiting for an answer.
    auto r = std::async(std::launch::async, [&] {
      return lap_telemetry_blocking(services, state, "s1", lap2, {}, "[1]");
    });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(detail_of(r.get()), "object_required");
  }
  // The part not built yet: 501 after the body's own checks.
  RouteBodyServices missing;
  // The decoder is set so that the id passes and the request gets as far as the absent lap read.
  missing.decode_id_segment = test_decode;
  EXPECT_EQ(detail_of(lap_telemetry_blocking(missing, state, "s1", lap2, {}, "")),
            "not_implemented");
  EXPECT_EQ(detail_of(lap_telemetry_blocking(missing, state, "s1", bad, {}, "")),
            "invalid_lap_number");
}

TEST(RouteBodies, ProfileCheckAndPoisonedGate) {
  std::vector<std::string> calls;
  auto services = lap_services(&calls);
  std::vector<RequestHeaders> seen;
  // The hook records the headers it was given and then refuses, so one run shows both that it was
  // asked and that its error becomes the answer.
  services.check_request_profile =
      [&seen](const ServiceState&, const RequestHeaders& h) -> std::expected<void, ApiError> {
    seen.push_back(h);
    return std::unexpected(ApiError{409, "local_profile_changed"});
  };
  auto state = bare_state();
  const RequestHeaders headers{{"X-QuillStep-Profile", "p2"}};
  const std::expected<std::int64_t, std::string> lap1 = 1;
  EXPECT_EQ(detail_of(lap_telemetry_blocking(services, state, "s", lap1, headers, "")),
            "local_profile_changed");
  // No export service is set here, nor an engineer one for the next call. Getting the profile
  // error instead of "not_implemented" shows that the profile is checked before the absent part is
  // noticed.
  EXPECT_EQ(detail_of(record_download_route(services, state, "s", {}, headers)),
            "local_profile_changed");
  auto e = engineer_route(services, state, "GET", {"api", "engineer", "voices"}, headers, "");
  EXPECT_EQ(e.status, 409u);
  // One check for each of the three requests, with the headers passed on unchanged; the empty call
  // log shows that no lap was read.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], headers);
  EXPECT_TRUE(calls.empty());

  // Leaving by an exception while the exclusive guard is alive marks the gate as poisoned, since
  // the state may be half switched. The catch is empty because only that mark matters here.
  try {
    auto g = state.profile_gate->lock();
    throw std::runtime_error("switch failed half-way");
  } catch (const std::exception&) {
  }
  // The refusing profile hook is still installed, so an answer of "state_unavailable" rather than
  // "local_profile_changed" shows that the gate is taken before the profile is checked.
  auto r = lap_telemetry_blocking(services, state, "s", lap1, {}, "");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(detail_of(r), "state_unavailable");
}

TEST(EngineerBody, RoutesByMethodAndSegments) {
  RouteBodyServices services;
  std::vector<std::string> calls;
  services.engineer_voices = [&calls](const ServiceState&) {
    calls.push_back("voices");
    return HttpResponse::json(200, json::object{{"voices", json::array{}}});
  };
  // The speak service receives the body as raw text, which the log entry below compares character
  // for character.
  services.engineer_speak = [&calls](const ServiceState&, const std::string& body) {
    calls.push_back("speak " + body);
    return HttpResponse{200, {{"Content-Type", "audio/wav"}}, "RIFF", nullptr};
  };
  services.engineer_packages = [&calls](const ServiceState&, const std::string& language) {
    calls.push_back("packages " + language);
    return HttpResponse::json(202, json::object{{"accepted", true}});
  };
  auto state = bare_state();
  using Segs = std::vector<std::string>;
  struct Case {
    std::string method;
    Segs segments;
    std::string body;
    unsigned status;
  };
  // Method and segment count must both match exactly: "get" in lower case, an extra segment after
  // "voices" and "packages" without a language all give 404. An empty body is an error for
  // "speak", unlike for the lap telemetry route.
  const Case cases[] = {
      {"GET", {"api", "engineer", "voices"}, "", 200},
      {"POST", {"api", "engineer", "speak"}, R"({"event":"lap"})", 200},
      {"POST", {"api", "engineer", "speak"}, "", 422},
      {"POST", {"api", "engineer", "packages", "de"}, "", 202},
      {"GET", {"api", "engineer", "speak"}, "", 404},
      {"PUT", {"api", "engineer", "voices"}, "", 404},
      {"get", {"api", "engineer", "voices"}, "", 404},
      {"GET", {"api", "engineer", "voices", "x"}, "", 404},
      {"POST", {"api", "engineer", "packages"}, "", 404},
  };
  for (const auto& c : cases) {
    auto r = engineer_route(services, state, c.method, c.segments, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.segments.back();
    if (c.status == 404) {
      EXPECT_EQ(detail_of(r), "Not Found");
    } else if (c.status == 422) {
      EXPECT_EQ(detail_of(r), "invalid_json");
    }
  }
  // Three entries for nine requests: those answered 404 or 422 reach no service.
  EXPECT_EQ(calls, (std::vector<std::string>{"voices", R"(speak {"event":"lap"})", "packages de"}));
  RouteBodyServices none;
  // The body is checked before the absent service, so an empty one still gives "invalid_json". The
  // next call shows that any object rule is missing here: the bare number 1 parses and gets
  // through to 501.
  EXPECT_EQ(detail_of(engineer_route(none, state, "POST", {"api", "engineer", "speak"}, {}, "")),
            "invalid_json");
  EXPECT_EQ(detail_of(engineer_route(none, state, "POST", {"api", "engineer", "speak"}, {}, "1")),
            "not_implemented");
}

TEST(RecordDownloadBody, LapNumberReadingAndTheStreamedAnswer) {
  TempDir dir;
  std::vector<std::string> calls;
  RouteBodyServices services;
  services.decode_id_segment = test_decode;
  // The document travels as shared_ptr<void> from this service to the file writer, so both must
  // agree on the real type. Here it is a std::string holding the id, and the cast in the writer
  // has to name that same type.
  services.session_export_document =
      [&calls](const ServiceState&, const std::string& id,
               std::optional<std::int64_t> lap) -> std::expected<std::shared_ptr<void>, ApiError> {
    calls.push_back(id + "#" + (lap ? std::to_string(*lap) : "all"));
    if (id == "gone") return std::unexpected(ApiError{404, "session_or_lap_not_found"});
    return std::make_shared<std::string>(id);
  };
  services.record_export_temp_file =
      [&dir](const std::string&,
             std::shared_ptr<void> document) -> std::expected<core::TempFile, ApiError> {
    if (*std::static_pointer_cast<std::string>(document) == "unwritable")
      return std::unexpected(ApiError{500, "export_write_failed"});
    // Just over one chunk of 65,536 bytes, so the answer needs a second, shorter chunk of 4,464.
    return fixture_file(dir.path, 70'000);
  };
  auto state = bare_state();
  using Query = std::map<std::string, std::string>;
  // An empty value is refused and not read as an absent parameter, which would mean the whole
  // session.
  EXPECT_EQ(detail_of(record_download_route(services, state, "s", Query{{"lap_number", ""}}, {})),
            "invalid_lap_number");
  EXPECT_EQ(
      detail_of(record_download_route(services, state, "s", Query{{"lap_number", "1.5"}}, {})),
      "invalid_lap_number");
  EXPECT_EQ(detail_of(record_download_route(services, state, "s%zz", {}, {})),
            "session_or_lap_not_found");
  EXPECT_EQ(detail_of(record_download_route(services, state, "gone", {}, {})),
            "session_or_lap_not_found");
  EXPECT_EQ(detail_of(record_download_route(services, state, "unwritable", {}, {})),
            "export_write_failed");
  (void)record_download_route(services, state, "s", Query{{"lap_number", "+3"}}, {});
  (void)record_download_route(services, state, "s", Query{{"lap_number", "-1"}}, {});
  auto r = record_download_route(services, state, "a%20b", Query{{"other", "1"}}, {});
  // The refused numbers and "s%zz" left no entry. "+3" is read as 3, and -1 is passed on, as this
  // layer checks the form of the number but not its range. An unrelated parameter leaves the
  // export at the whole session.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"gone#all", "unwritable#all", "s#3", "s#-1", "a b#all"}));
  ASSERT_EQ(r.status, 200u);
  // The vector comparison fixes the header order too. The length is announced before any chunk is
  // read, so it must equal the size of the file.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "application/octet-stream"},
                           {"Content-Disposition", "attachment; filename=record.quillstep"},
                           {"Cache-Control", "no-store"},
                           {"Content-Length", "70000"}}));
  ASSERT_TRUE(r.stream);
  auto first = r.stream->next_chunk();
  auto second = r.stream->next_chunk();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 65'536u);
  EXPECT_EQ(second->size(), 70'000u - 65'536u);
  EXPECT_EQ((*first)[26], 'a');
  // The end of the stream removes the file at once.
  EXPECT_EQ(r.stream->next_chunk().value(), "");
  // The answer r is still alive, so its file was removed by reaching the end and not by
  // destruction. Zero also covers the two discarded answers for "+3" and "-1", whose files went
  // with them.
  EXPECT_EQ(files_in(dir.path), 0u);

  // Missing parts answer 501 after the body's own checks.
  RouteBodyServices missing;
  missing.decode_id_segment = test_decode;
  // A bad lap number is reported ahead of the absent export service, the same order as on the lap
  // telemetry route.
  EXPECT_EQ(detail_of(record_download_route(missing, state, "s", Query{{"lap_number", "x"}}, {})),
            "invalid_lap_number");
  EXPECT_EQ(detail_of(record_download_route(missing, state, "s", {}, {})), "not_implemented");
}

TEST(RecordDownloadStream, ChunkBoundariesAndDroppedStreams) {
  TempDir dir;
  // A file of exactly one chunk must not produce a second one, one byte more gives a chunk of a
  // single byte, and an empty file goes straight to the end.
  for (auto [size, chunks] : {std::pair<std::size_t, int>{65'536, 1}, {65'537, 2}, {0, 0}}) {
    auto stream = record_download_stream(fixture_file(dir.path, size));
    int n = 0;
    std::size_t total = 0;
    for (;;) {
      auto c = stream->next_chunk();
      ASSERT_TRUE(c);
      // An empty chunk is the end mark, not data, so it is left out of the count.
      if (c->empty()) break;
      ++n;
      total += c->size();
    }
    EXPECT_EQ(n, chunks) << size;
    EXPECT_EQ(total, size);
    EXPECT_EQ(files_in(dir.path), 0u);
  }
  // Dropped before its end (the client went away): the file goes with the stream.
  auto stream = record_download_stream(fixture_file(dir.path, 200'000));
  ASSERT_TRUE(stream->next_chunk());
  // Of 200,000 bytes one chunk has been read and three are to come, so the file has to exist
  // still; only the reset below may remove it.
  EXPECT_EQ(files_in(dir.path), 1u);
  stream.reset();
  EXPECT_EQ(files_in(dir.path), 0u);
}

TEST(RecordDownloadStream, ThroughTheListenerAndAClientThatLeaves) {
  TempDir dir;
  RecordingLog log;
  // Kept apart from the service's data folder, so that counting entries here sees nothing but
  // export files.
  const auto exports = dir.path / "exports";
  std::filesystem::create_directories(exports);
  EmbeddedServiceConfig c;
  c.data_dir = dir.path / "data";
  c.log_sink = log.sink();
  c.modules = service_standin_modules();
  RouteBodyServices services;
  services.decode_id_segment = test_decode;
  services.session_export_document =
      [](const ServiceState&, const std::string&,
         std::optional<std::int64_t>) -> std::expected<std::shared_ptr<void>, ApiError> {
    // The writer below ignores the document, so any non-null pointer will do.
    return std::make_shared<int>(0);
  };
  services.record_export_temp_file =
      [exports](const std::string& id,
                std::shared_ptr<void>) -> std::expected<core::TempFile, ApiError> {
    // The 16 MiB file is far larger than the 70,000 bytes the client will take, so that the server
    // is still in the middle of it when the client leaves.
    return fixture_file(exports, id == "big" ? 16u << 20 : 100'000);
  };
  c.modules.fallback = [services](const ServiceState& state, HttpRequest req) {
    auto path = std::string(req.path());
    // Cuts the id out by position: "/api/runs/small/record" loses its first 10 characters and then
    // everything from the next slash, leaving "small". It relies on that prefix, and substr throws
    // for a path shorter than it.
    auto id = path.substr(std::string("/api/runs/").size());
    id = id.substr(0, id.find('/'));
    return record_download_route(services, state, id, {}, req.headers);
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();

  // The whole file, with its announced length, and the connection kept for a next request.
  auto whole = http_exchange(
      s->port, "GET /api/runs/small/record HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                   s->token +
                   "\r\n\r\nGET /api/runs/small/record HTTP/1.1\r\nHost: a\r\n"
                   "Authorization: Bearer " +
                   s->token + "\r\nConnection: close\r\n\r\n");
  const std::string expected_length = "Content-Length: 100000\r\n";
  auto first = whole.find(expected_length);
  ASSERT_NE(first, std::string::npos) << whole.substr(0, 400);
  // Both answers arrive in one string. Bodies hold only lowercase letters, so the header text
  // cannot occur inside one, and the second hit belongs to the second answer.
  first = whole.find(expected_length, first + 1);
  EXPECT_NE(first, std::string::npos);
  // Skips the four characters of the blank line that ends the headers. The size check then proves
  // that exactly 100,000 bytes follow, with no chunk framing and nothing after them.
  const auto second_body = whole.find("\r\n\r\n", first) + 4;
  EXPECT_EQ(whole.size(), second_body + 100'000) << whole.substr(0, 400);
  EXPECT_EQ(whole.substr(second_body, 26), "abcdefghijklmnopqrstuvwxyz");

  // A client that reads the first chunk and leaves: the stream is dropped and its file removed.
  int fd = connect_loopback(s->port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/runs/big/record HTTP/1.1\r\nHost: a\r\nAuthorization: "
                              "Bearer " +
                              s->token + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // A little more than one chunk, headers included. recv may return less than asked for, hence the
  // loop until the buffer is full or the connection ends.
  std::string got(70'000, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    auto n = ::recv(fd, got.data() + have, got.size() - have, 0);
    if (n <= 0) break;
    have += std::size_t(n);
  }
  EXPECT_EQ(have, got.size());
  ::close(fd);
  // The server learns of the closed connection in its own time, so the removal is polled for
  // instead of checked once.
  EXPECT_TRUE(quill::test::eventually([&] { return files_in(exports) == 0; }));
  ASSERT_TRUE(service_stop(*s));
}
