// The telemetry worker inside the real executable: an archive that cannot be written for a while,
// the recording preferences from their file and through their route, and, inside this process
// with the product's modules, the status snapshot seen over HTTP while a lap change is held.
#include "drive_support.hpp"

#include "service/worker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace quill;
using namespace quill::service::testing;

namespace {

bool storage_failed(const Ready& r) {
  return json::get_bool(get_json(r, "/health"), "storage_failed") == true;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> temp_leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(".tmp")) found.push_back(e.path().string());
  return found;
}

// A second connection that holds the archive with BEGIN EXCLUSIVE until its standard input ends.
struct ExclusiveHolder {
  FILE* pipe = nullptr;
  explicit ExclusiveHolder(const std::filesystem::path& db, const std::filesystem::path& marker) {
    const std::string script = "import sqlite3, sys\n"
                               "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
                               "c.execute('BEGIN EXCLUSIVE')\n"
                               "open(sys.argv[2], 'w').close()\n"
                               "sys.stdin.read()\n"
                               "c.execute('COMMIT')\n";
    pipe = ::popen(("/usr/bin/python3 -c \"" + script + "\" '" + db.string() + "' '" +
                    marker.string() + "'")
                       .c_str(),
                   "w");
  }
  void release() {
    if (pipe) ::pclose(pipe);
    pipe = nullptr;
  }
  ~ExclusiveHolder() { release(); }
};

// The hand-off write meets the other connection's lock: it fails fast and is retried, so the
// worker keeps draining the receiver and a lap that ends while the archive is held is not lost.
TEST(StorageHost, AnArchiveHeldByAnotherConnectionIsReportedAndCaughtUp) {
  if (std::system("command -v curl sqlite3 python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no curl, sqlite3 or python3";
  Host host;
  Ready r;
  Child c = host.start(r);
  const standin::LapDrive drive = drive_of(4);
  DriveSender sender;
  sender.start(drive, udp_port(r), 600);
  ASSERT_TRUE(eventually([&] { return sqlite(host.db(), "select count(*) from laps") == "1\n"; }));
  EXPECT_FALSE(storage_failed(r));

  const auto marker = host.dir.path / "held";
  ExclusiveHolder holder(host.db(), marker);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_TRUE(c.read_err_until("ERROR Archive flush failed, will retry: ", 30'000)) << c.err_text;
  EXPECT_TRUE(eventually([&] { return storage_failed(r); }));
  // The lock stays until the third lap has ended, so a lap change falls inside the hold.
  EXPECT_TRUE(eventually([&] { return drive.lap_of(sender.sent) >= 4 || sender.finished; }));
  EXPECT_TRUE(storage_failed(r));
  holder.release();

  // Once the archive can be written again the flag clears and every lap of the drive is there.
  sender.join();
  EXPECT_TRUE(eventually([&] {
    return !storage_failed(r) && sqlite(host.db(), "select count(*) from laps") == "4\n";
  })) << c.err_text;
  EXPECT_EQ(sqlite(host.db(), "select group_concat(lap_number) from (select lap_number from laps "
                              "order by lap_number)"),
            "1,2,3,4\n");
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  EXPECT_EQ(sqlite(host.db(), "PRAGMA integrity_check"), "ok\n");
}

TEST(StorageHost, AReadOnlyArchiveUnderAnUnprivilegedServiceIsReportedAndCaughtUp) {
  if (std::system("command -v curl sqlite3 setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no setpriv";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another uid";
  Host host;
  const auto home = host.dir.path / "home";
  std::filesystem::create_directories(host.data());
  std::filesystem::create_directories(home);
  for (const auto& p : {host.dir.path, host.data(), home}) {
    ::chmod(p.c_str(), 0755);
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  // The executable must be reachable for the unprivileged uid.
  if (std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" +
                   std::string(QUILL_BIN_DIR) + "/quillstep'")
                      .c_str()) != 0)
    GTEST_SKIP() << "the build folder is not reachable for an unprivileged uid";
  Child c = Child::spawn({"--experimental-native-host", "--data-dir", host.data().string(),
                          "--receiver-config",
                          R"({"host":"127.0.0.1","port":0,"auto_discover":false})"},
                         {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
                          "XDG_DATA_HOME=" + home.string(), "XDG_STATE_HOME=" + home.string()},
                         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(c.read_out_lines(1)) << c.err_text;
  const Ready r = parse_ready(c.out_text.substr(0, c.out_text.find('\n')));
  DriveSender sender;
  sender.start(drive_of(4), udp_port(r), 600);
  ASSERT_TRUE(eventually([&] { return sqlite(host.db(), "select count(*) from laps") == "1\n"; }))
      << c.err_text;

  // The archive and its folder become read-only for the service.
  auto set_modes = [&](mode_t folder, mode_t file) {
    ::chmod(host.data().c_str(), folder);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string path = host.db().string() + suffix;
      if (std::filesystem::exists(path)) ::chmod(path.c_str(), file);
    }
  };
  set_modes(0555, 0444);
  EXPECT_TRUE(c.read_err_until("ERROR Archive flush failed, will retry: ", 30'000)) << c.err_text;
  EXPECT_TRUE(eventually([&] { return storage_failed(r); }));
  set_modes(0755, 0644);
  sender.join();
  EXPECT_TRUE(eventually([&] {
    return !storage_failed(r) && sqlite(host.db(), "select count(*) from laps") == "4\n";
  })) << c.err_text;
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  EXPECT_EQ(sqlite(host.db(), "PRAGMA integrity_check"), "ok\n");
}

TEST(RecordingPreferencesHost, AnExcludedCategoryStaysOutAndABrokenFileWarnsOnce) {
  if (std::system("command -v curl sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  const json::object gr3{{"car_category_raw", "GR3"}};
  struct Case {
    std::string file;
    bool recorded;
    bool warned;
  };
  const Case cases[] = {
      {R"({"excluded":["GR3"]})", false, false},
      {R"({"excluded":["GR4","OTHER"]})", true, false},
      {"{", true, true},
  };
  for (const auto& k : cases) {
    Host host;
    std::filesystem::create_directories(host.data());
    std::ofstream(host.data() / "recording-preferences.json") << k.file;
    Ready r;
    Child c = host.start(r);
    DriveSender sender;
    // Each hundred datagrams are taken in before the next are sent: at fifteen times the
    // console's rate a busy machine would otherwise lose some in the socket's buffer.
    sender.after_burst = [&](std::uint32_t sent) {
      eventually([&] { return receiver_count(r, "received_packets") >= sent; });
    };
    sender.start(drive_of(2), udp_port(r), 900, gr3);
    sender.join();
    // Every datagram is taken in; the stop then writes what the run keeps (a recorded drive's
    // laps are awaited first: its hand-off is no later than the stop's).
    EXPECT_TRUE(eventually([&] { return receiver_drained(r, sender.sent); }));
    if (k.recorded) {
      EXPECT_TRUE(eventually([&] { return sqlite(host.db(), "select count(*) from laps") == "2\n"; }))
          << k.file;
    }
    c.write_in("shutdown\n");
    EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
    EXPECT_EQ(sqlite(host.db(), "select count(*) from laps"), k.recorded ? "2\n" : "0\n")
        << k.file;
    EXPECT_EQ(sqlite(host.db(), "select count(*) from sessions"), k.recorded ? "1\n" : "0\n")
        << k.file;
    if (k.recorded) {
      EXPECT_EQ(sqlite(host.db(), "select car_category from sessions"), "GR3\n");
    }
    const std::string warning =
        "WARNING Recording preferences unreadable; keeping recordings enabled\n";
    std::size_t count = 0;
    for (auto at = c.err_text.find(warning); at != std::string::npos;
         at = c.err_text.find(warning, at + 1))
      ++count;
    EXPECT_EQ(count, k.warned ? 1u : 0u) << k.file << "\n" << c.err_text;
  }
}

TEST(RecordingPreferencesHost, TheRouteSavesTheSortedSetAndAFailedSaveLeavesNothing) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  TempDir dir;
  const auto data = dir.path / "d";
  Child c = Child::spawn({"--experimental-native-host", "--data-dir", data.string(),
                          "--no-receiver"});
  ASSERT_TRUE(c.read_out_lines(1));
  const Ready r = parse_ready(c.out_text);
  auto post = [&](const std::string& body) {
    return post_text(r, "/api/recording/preferences", body);
  };
  const std::string saved = post(R"({"excluded":["OTHER","GR3","GR3"]})");
  EXPECT_TRUE(saved.ends_with(" 200")) << saved;
  EXPECT_EQ(file_text(data / "recording-preferences.json"), R"({"excluded":["GR3","OTHER"]})");
  EXPECT_EQ(post(R"({"excluded":["gr3"]})"),
            R"({"detail":"invalid_recording_preferences"} 422)");
  EXPECT_EQ(file_text(data / "recording-preferences.json"), R"({"excluded":["GR3","OTHER"]})");
  // A folder in the file's place: the save fails and leaves no temporary file.
  std::filesystem::remove(data / "recording-preferences.json");
  std::filesystem::create_directories(data / "recording-preferences.json" / "inside");
  const std::string failed = post(R"({"excluded":["GR1"]})");
  EXPECT_TRUE(failed.ends_with(" 500")) << failed;
  EXPECT_TRUE(std::filesystem::is_directory(data / "recording-preferences.json" / "inside"));
  EXPECT_TRUE(temp_leftovers(data).empty());
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

// The product's modules inside this process; the worker's lap-change hook asks the listener for
// the status answers while the turn that publishes the snapshot is held.
TEST(SnapshotHost, StatusAnswersCarrySavingLapWhileALapChangeIsHeld) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  TempDir dir;
  struct Seen {
    std::mutex mutex;
    Ready ready;
    std::vector<json::value> answers; // /health, /api/runs, /api/recording/replay
  };
  auto seen = std::make_shared<Seen>();
  service::EmbeddedServiceConfig config;
  config.data_dir = dir.path / "d";
  config.receiver_config = *json::parse(R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
  config.log_sink = [](std::string_view, std::string_view) {};
  config.modules.telemetry_worker = [seen](const service::ServiceState& state,
                                           service::ShutdownSender shutdown) {
    service::WorkerServices services = service::telemetry_worker_services();
    services.hook = [seen](std::string_view point) {
      std::lock_guard lock(seen->mutex);
      if (point != "lap_change" || !seen->answers.empty() || seen->ready.port == 0) return;
      for (const char* target :
           {"/health", "/api/runs?summary=1&include_progress=0", "/api/recording/replay"})
        seen->answers.push_back(get_json(seen->ready, target));
    };
    return service::telemetry_worker_thread(state, std::move(shutdown), services);
  };
  auto svc = service::service_start(std::move(config));
  ASSERT_TRUE(svc) << svc.error();
  {
    std::lock_guard lock(seen->mutex);
    seen->ready = Ready{svc->port, svc->token};
  }
  ASSERT_TRUE(svc->udp_port);
  DriveSender sender;
  sender.start(drive_of(1), *svc->udp_port, 900);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return !seen->answers.empty();
  }));
  {
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->answers.size(), 3u);
    const json::value& health = seen->answers[0];
    EXPECT_EQ(json::member_or_null(health, "saving_lap"), json::value(true))
        << json::write_compact(health);
    EXPECT_EQ(json::member_or_null(health, "storage_failed"), json::value(false));
    EXPECT_TRUE(json::get(health, "telemetry"));
    EXPECT_EQ(json::member_or_null(seen->answers[1], "saving_lap"), json::value(true));
    EXPECT_TRUE(json::get_array(seen->answers[1], "runs"));
    EXPECT_EQ(json::member_or_null(seen->answers[2], "saving_lap"), json::value(true));
  }
  // After the turn the answers are live again.
  // The turn goes on after the hook returns; its end lifts the snapshot.
  json::value after;
  EXPECT_TRUE(eventually([&] {
    after = get_json(Ready{svc->port, svc->token}, "/health");
    return after.is_object() && !json::get(after, "saving_lap");
  })) << json::write_compact(after);
  sender.join();
  EXPECT_TRUE(service::service_stop(*svc));
}

} // namespace
