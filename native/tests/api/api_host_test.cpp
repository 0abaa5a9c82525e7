// The local API of the real executable, end to end: two services on two data folders, the first
// fed by the stand-in console's lap drive on loopback; curl as the client, zipinfo, unzip,
// python3 and sqlite3 as independent readers of what the services write.
#include "../eventually.hpp"
#include "../service/drive_support.hpp"
#include "core/base64.hpp"
#include "recording/record_container.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace quill::test {
namespace {

using service::testing::Child;
using service::testing::Ready;
using service::testing::run_capture;
using service::testing::TempDir;

struct Answer {
  int status = 0;
  json::value body;
  std::string text;
};

// One service of the executable on its own data folder.
struct Service {
  std::filesystem::path data;
  std::filesystem::path scratch;
  Child child;
  Ready ready;

  Service(std::filesystem::path folder, bool receiver) : data(folder / "d"), scratch(folder) {
    std::vector<std::string> args{"--experimental-native-host", "--data-dir", data.string()};
    if (receiver) {
      args.push_back("--receiver-config");
      args.push_back(R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
    } else {
      args.push_back("--no-receiver");
    }
    child = Child::spawn(args);
    EXPECT_TRUE(child.read_out_lines(1)) << child.err_text;
    ready = service::testing::parse_ready(child.out_text.substr(0, child.out_text.find('\n')));
  }
  ~Service() { stop(); }
  void stop() {
    if (child.pid < 0) return;
    child.write_in("shutdown\n");
    EXPECT_EQ(child.wait_exit(), 0) << child.err_text;
    child.pid = -1;
  }

  std::string url(const std::string& target) const {
    return "'http://127.0.0.1:" + std::to_string(ready.port) + target + "'";
  }
  // curl with the token; `extra` holds further curl arguments (a body, an output file).
  Answer call(const std::string& method, const std::string& target,
              const std::string& extra = {}) const {
    const std::string out = run_capture("curl -s --max-time 60 -w '\\n%{http_code}' -X " + method +
                                        " -H 'Authorization: Bearer " + ready.token + "' " + extra +
                                        " " + url(target) + " 2>&1");
    Answer a;
    const std::size_t cut = out.rfind('\n');
    a.text = out.substr(0, cut == std::string::npos ? 0 : cut);
    a.status = std::atoi(out.c_str() + (cut == std::string::npos ? 0 : cut + 1));
    if (auto v = json::parse(a.text)) a.body = std::move(*v);
    return a;
  }
  Answer post_file(const std::string& target, const std::filesystem::path& file) const {
    return call("POST", target, "--data-binary '@" + file.string() + "'");
  }
  std::string sqlite(const std::string& sql) const {
    return run_capture("sqlite3 -batch '" + (data / "player_runs.sqlite3").string() + "' \"" + sql +
                       "\" 2>&1");
  }
  // The names in the data folder that begin with ".record-".
  std::string record_leftovers() const {
    return run_capture("ls -a '" + data.string() + "' | grep '^\\.record-' ; true");
  }
};


void write_bytes(const std::filesystem::path& p, recording::ByteView bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::string error_of(const Answer& a) {
  return std::to_string(a.status) + " " + json::write_compact(a.body);
}

// A recording (record_encode) of two laps that are both partial.
recording::Bytes partial_laps_recording() {
  json::array laps;
  for (int n = 1; n <= 2; ++n)
    laps.push_back(json::object{{"lap_number", n}, {"lap_time_s", 30.0 + n}, {"is_partial", true}});
  json::object session{
      {"session_id", "partial-1"}, {"track_name", "BB Raceway"}, {"laps", std::move(laps)}};
  auto encoded = recording::record_op(
      json::value(json::object{{"op", "record_encode"}, {"session", std::move(session)}}));
  EXPECT_TRUE(encoded) << encoded.error();
  return *core::base64_decode(*json::get_string(*encoded, "content"));
}

bool tools_present() {
  return std::system("command -v curl sqlite3 zipinfo unzip python3 >/dev/null 2>&1") == 0;
}

TEST(ApiHost, DriveExportImportAcrossTwoDataFolders) {
  if (!tools_present()) GTEST_SKIP() << "curl, sqlite3, zipinfo, unzip or python3 is missing";
  TempDir dir_a, dir_b;
  // Leftovers of an earlier crash in the second folder: removed when its archive is loaded,
  // names that only look alike stay.
  std::filesystem::create_directories(dir_b.path / "d" / ".record-import-Ab12Cd");
  std::ofstream(dir_b.path / "d" / ".record-import-Ab12Cd" / "telemetry.sqlite3") << "x";
  std::ofstream(dir_b.path / "d" / ".record-export-Xy34Zw") << "x";
  std::ofstream(dir_b.path / "d" / ".record-exports") << "kept";

  Service a(dir_a.path, true);
  Service b(dir_b.path, false);
  ASSERT_NE(a.ready.port, 0);
  ASSERT_NE(b.ready.port, 0);
  EXPECT_EQ(b.record_leftovers(), ".record-exports\n");

  // Relay settings: no receiver answers 503 before the method; with one, 405.
  EXPECT_EQ(error_of(b.call("PUT", "/api/telemetry/relay")),
            R"(503 {"detail":"receiver_unavailable"})");
  EXPECT_EQ(error_of(a.call("PUT", "/api/telemetry/relay")),
            R"(405 {"detail":"method_not_allowed"})");

  // Two laps of the lap drive at ten times real time.
  const Answer health = a.call("GET", "/health");
  const auto udp = json::get_int(health.body.at("telemetry").at("receiver"), "port");
  ASSERT_TRUE(udp) << health.text;
  EXPECT_EQ(health.body.at("telemetry").at("connected"), false);
  {
    service::testing::DriveSender drive;
    service::testing::hold_for_receiver(drive, a.ready);
    drive.start(service::testing::drive_of(2), static_cast<std::uint16_t>(*udp), 600);
    drive.join();
  }
  {
    const json::value t = a.call("GET", "/health").body.at("telemetry");
    EXPECT_EQ(t.at("connected"), true) << json::write_compact(t);
    EXPECT_EQ(t.at("received_packet_format"), "C") << json::write_compact(t);
  }
  EXPECT_TRUE(eventually([&] {
    return a.call("GET", "/health").body.at("telemetry").at("connected") == json::value(false);
  }));
  ASSERT_TRUE(eventually([&] {
    return a.sqlite("select count(*) from laps where session_id like 'gt7-%'") == "2\n";
  })) << a.sqlite("select session_id, lap_number from laps");
  const std::string id = a.sqlite("select session_id from sessions where session_id like 'gt7-%'");
  ASSERT_TRUE(std::regex_match(id, std::regex("gt7-[0-9]{8}-[0-9]{6}(-[0-9]{6})?\n"))) << id;
  const std::string session_id = id.substr(0, id.size() - 1);

  // Replay and new-run control.
  const Answer fresh = a.call("POST", "/api/runs/new");
  ASSERT_EQ(fresh.status, 200) << fresh.text;
  const std::string new_id(*json::get_string(fresh.body, "session_id"));
  EXPECT_TRUE(std::regex_match(new_id, std::regex("gt7-[0-9]{8}-[0-9]{6}-[0-9]{6}"))) << new_id;
  EXPECT_NE(new_id, session_id);
  EXPECT_EQ(a.call("POST", "/api/recording/replay/start").status, 200);
  EXPECT_EQ(error_of(a.call("POST", "/api/recording/replay/start")),
            R"(409 {"detail":"replay_already_active"})");
  EXPECT_EQ(error_of(a.call("POST", "/api/runs/new")), R"(409 {"detail":"replay_already_active"})");
  EXPECT_EQ(a.call("POST", "/api/recording/replay/stop").status, 200);

  // Recording preferences, read back at once.
  EXPECT_EQ(
      error_of(a.call("POST", "/api/recording/preferences",
                      R"(-H 'Content-Type: application/json' --data '{"excluded":["GR3"]}')")),
      R"(200 {"excluded":["GR3"]})");
  EXPECT_EQ(error_of(a.call("GET", "/api/recording/preferences")), R"(200 {"excluded":["GR3"]})");

  // The export, as a ZIP that independent readers accept.
  const auto file = dir_a.path / "r.quillstep";
  ASSERT_EQ(
      a.call("GET", "/api/runs/" + session_id + "/record", "-o '" + file.string() + "'").status,
      200);
  const std::string listing = run_capture("zipinfo '" + file.string() + "' 2>&1");
  EXPECT_TRUE(std::regex_search(
      listing, std::regex(R"(-rw-r--r--.* stor 80-Jan-01 00:00 objects/[0-9a-f]{64}\n)")))
      << listing;
  EXPECT_TRUE(
      std::regex_search(listing, std::regex(R"(defN 80-Jan-01 00:00 manifest.json\n[0-9]+ files)")))
      << listing;
  EXPECT_NE(run_capture("python3 -m zipfile -t '" + file.string() + "' 2>&1 && echo passed")
                .find("passed"),
            std::string::npos);
  EXPECT_NE(run_capture("unzip -t '" + file.string() + "' 2>&1").find("No errors detected"),
            std::string::npos);
  // One lap only, and one the session does not have.
  const auto one = dir_a.path / "one.quillstep";
  ASSERT_EQ(
      a.call("GET", "/api/runs/" + session_id + "/record?lap_number=2", "-o '" + one.string() + "'")
          .status,
      200);
  EXPECT_EQ(a.call("GET", "/api/runs/" + session_id + "/record?lap_number=9").status, 404);

  // Back into the folder it came from: the run is there already.
  const Answer seen = a.post_file("/api/runs/inspect?filename=r.quillstep", file);
  ASSERT_EQ(seen.status, 200) << seen.text;
  EXPECT_EQ(seen.body.at("existing_session_id"), json::value(session_id));
  EXPECT_EQ(seen.body.at("preview").at("session"), nullptr);
  const Answer again = a.post_file("/api/runs/import?filename=r.quillstep", file);
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body.at("already_exists"), true);
  EXPECT_EQ(again.body.at("run").at("session_id"), json::value(session_id));

  // Into the fresh folder: previewed as new, imported once, then recognised.
  const Answer preview = b.post_file("/api/runs/inspect?filename=R.QUILLSTEP", file);
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body.at("existing_session_id"), nullptr);
  EXPECT_EQ(preview.body.at("preview").at("session").at("session_id"), "external-file-preview");
  EXPECT_EQ(preview.body.at("preview").at("laps_count"), 2);
  const Answer imported = b.post_file("/api/runs/import?filename=r.quillstep", file);
  ASSERT_EQ(imported.status, 200) << imported.text;
  const std::string import_id(*json::get_string(imported.body.at("run"), "session_id"));
  EXPECT_TRUE(std::regex_match(import_id, std::regex("import-[0-9a-f]{32}"))) << import_id;
  EXPECT_FALSE(imported.body.as_object().contains("already_exists"));
  const Answer twice = b.post_file("/api/runs/import?filename=r.quillstep", file);
  ASSERT_EQ(twice.status, 200) << twice.text;
  EXPECT_EQ(twice.body.at("already_exists"), true);
  EXPECT_EQ(twice.body.at("run").at("session_id"), json::value(import_id));
  EXPECT_EQ(
      b.post_file("/api/runs/inspect?filename=r.quillstep", file).body.at("existing_session_id"),
      json::value(import_id));
  EXPECT_EQ(b.sqlite("select lap_number, substr(payload,1,4) from full_laps where session_id = '" +
                     import_id + "' order by 1"),
            "1|QSLS\n2|QSLS\n");
  // A live session and the imported copy of it are exported in one lap order, as driven.
  const auto lap_order = [&](const std::filesystem::path& recording) {
    return run_capture("python3 -c \"import json,sys,zipfile; m=json.loads(zipfile.ZipFile("
                       "sys.argv[1]).read('manifest.json')); print([l['metadata']['lap_number'] "
                       "for l in m['laps']])\" '" +
                       recording.string() + "' 2>&1");
  };
  const auto reexported = dir_b.path / "again.quillstep";
  ASSERT_EQ(
      b.call("GET", "/api/runs/" + import_id + "/record", "-o '" + reexported.string() + "'").status,
      200);
  EXPECT_EQ(lap_order(file), "[1, 2]\n");
  EXPECT_EQ(lap_order(reexported), "[1, 2]\n");
  // The single-lap export of the same run is a run of its own in the other folder.
  const Answer single = b.post_file("/api/runs/inspect?filename=one.quillstep", one);
  ASSERT_EQ(single.status, 200) << single.text;
  EXPECT_EQ(single.body.at("preview").at("laps_count"), 1);

  // Both services answer the same full telemetry for each lap.
  for (int lap : {1, 2}) {
    const auto from_a = dir_a.path / ("a" + std::to_string(lap) + ".json");
    const auto from_b = dir_a.path / ("b" + std::to_string(lap) + ".json");
    const std::string path = "/laps/" + std::to_string(lap) + "/telemetry";
    ASSERT_EQ(
        a.call("GET", "/api/runs/" + session_id + path, "-o '" + from_a.string() + "'").status,
        200);
    ASSERT_EQ(b.call("GET", "/api/runs/" + import_id + path, "-o '" + from_b.string() + "'").status,
              200);
    const std::string same = run_capture(
        "python3 -c \"import json,sys; a=json.load(open(sys.argv[1])); "
        "b=json.load(open(sys.argv[2]));"
        " print(a['resolution'], len(a['full_telemetry']['rows']), a['full_telemetry'] == "
        "b['full_telemetry'])\" '" +
        from_a.string() + "' '" + from_b.string() + "' 2>&1");
    EXPECT_TRUE(std::regex_match(same, std::regex("full [1-9][0-9]* True\n")))
        << lap << ": " << same;
  }

  // Refusals: partial laps only, a file name that is not a recording, a missing name.
  const auto partial = dir_b.path / "partial.quillstep";
  write_bytes(partial, partial_laps_recording());
  const std::string runs_before = b.sqlite("select session_id from sessions order by 1");
  for (const char* route : {"/api/runs/import?filename=partial.quillstep",
                            "/api/runs/inspect?filename=partial.quillstep"})
    EXPECT_EQ(error_of(b.post_file(route, partial)), R"(400 {"detail":"import_no_complete_laps"})")
        << route;
  for (const char* route :
       {"/api/runs/import?filename=r.zip", "/api/runs/import", "/api/runs/inspect?filename=r.zip"})
    EXPECT_EQ(error_of(b.post_file(route, file)), R"(400 {"detail":"unsupported_import_format"})")
        << route;
  EXPECT_EQ(b.sqlite("select session_id from sessions order by 1"), runs_before);

  EXPECT_EQ(a.record_leftovers(), "");
  EXPECT_EQ(b.record_leftovers(), ".record-exports\n");

  // The saved preference survives a restart.
  a.stop();
  Service restarted(dir_a.path, false);
  EXPECT_EQ(error_of(restarted.call("GET", "/api/recording/preferences")),
            R"(200 {"excluded":["GR3"]})");
}

} // namespace
} // namespace quill::test
