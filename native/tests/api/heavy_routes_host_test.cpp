// The live path beside the archive's heavy routes: the service with the product's modules in
// this process, its receiver on 127.0.0.1 fed by the stand-in console's lap drive, real SQLite.
// Three imports go through the real dispatcher and an export through the route's operations;
// the first import is held at its duplicate search, which it does outside the archive lock (the
// other two wait for their turn there), and the export at its laps, until every lap of the drive
// is filed.
#include "../service/drive_support.hpp"
#include "api/export.hpp"
#include "api/frame.hpp"
#include "api/import.hpp"
#include "api_test_services.hpp"
#include "archive/archive.hpp"
#include "archive/archive_write.hpp"
#include "recording/record_container.hpp"
#include "service/embedded.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

namespace quill::test {
namespace {

using service::testing::eventually;

// Holds whoever arrives until it is opened (at most two minutes, so nothing hangs for ever).
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    opened_cv.wait_for(lock, std::chrono::minutes(2), [&] { return opened; });
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mutex);
    return waiting;
  }
};

// A stored session of three complete laps with full telemetry, and its recording file.
std::string seed_archive_and_recording(const std::filesystem::path& data) {
  TestArchive archive;
  const api::ArchiveServices services = archive.services();
  TestService service{data};
  std::filesystem::create_directories(data);
  auto a = service.state.archive->lock();
  store_session(*a, services,
                live_session("seed", json::array{complete_lap(3, 90.0, 2000, 1),
                                                 complete_lap(2, 91.0, 2000, 2),
                                                 complete_lap(1, 92.0, 2000, 3)}));
  { auto release = std::move(a); }
  auto doc = api::session_export_document(service.state, services, "seed", std::nullopt);
  if (!doc) return {};
  auto file = api::record_export_temp_file("seed", std::move(*doc));
  if (!file) return {};
  const auto bytes = read_file(file->path());
  return std::string(bytes.begin(), bytes.end());
}

TEST(HeavyRoutesHost, LapsAreFiledWholeWhileImportsAndAnExportAreUnderWay) {
  if (std::system("command -v curl sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  ScratchDir dir;
  const auto data = dir.path / "d";
  const std::string recording = seed_archive_and_recording(data);
  ASSERT_FALSE(recording.empty());
  const auto file = dir.path / "seed.quillstep";
  std::ofstream(file, std::ios::binary) << recording;

  // The product's services, with the import's duplicate search and the export's lap read held.
  auto import_gate = std::make_shared<Gate>();
  auto export_gate = std::make_shared<Gate>();
  api::ArchiveServices import_services = api::api_archive_services();
  import_services.run_load_laps = [gate = import_gate, load = import_services.run_load_laps](
                                      ArchiveState& a, const std::string& id) {
    gate->wait();
    return load(a, id);
  };
  api::ArchiveServices export_services = api::api_archive_services();
  export_services.run_get =
      [gate = export_gate, get = export_services.run_get](ArchiveState& a, const std::string& id) {
        gate->wait();
        return get(a, id);
      };
  service::EmbeddedServiceConfig config;
  config.data_dir = data;
  config.receiver_config = *json::parse(R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
  config.log_sink = [](std::string_view, std::string_view) {};
  // Both import entries on the held services: the one the dispatcher calls for the import route,
  // and the router's, which runs with the archive lock held.
  auto handlers = std::make_shared<api::ApiHandlers>(api::api_handlers());
  handlers->run_import_unlocked =
      [import_services](service::ArchiveStateLock& lock, const std::string& body,
                        const std::string& filename, const std::optional<api::CatalogItem>& item) {
        return api::run_import_unlocked(lock, import_services, body, filename, item);
      };
  handlers->run_import_route = [import_services](ArchiveState& a, const std::string& body,
                                                 const std::string& filename,
                                                 const std::optional<api::CatalogItem>& item) {
    return api::run_import_route(a, import_services, body, filename, item);
  };
  config.modules.fallback = [handlers](const ServiceState& state, service::HttpRequest request) {
    return api::api_fallback_handler(*handlers, state, std::move(request));
  };
  auto svc = service::service_start(std::move(config));
  ASSERT_TRUE(svc) << svc.error();
  ASSERT_TRUE(svc->udp_port);
  const service::testing::Ready ready{svc->port, svc->token};

  // The four requests on threads of their own; whatever happens, the gates open and the threads
  // are joined before the service goes and before what they write to.
  std::vector<std::string> import_answers(3);
  std::optional<std::expected<api::ExportFile, ApiError>> exported;
  struct Requests {
    std::shared_ptr<Gate> a, b;
    std::vector<std::thread> threads;
    void finish() {
      a->open();
      b->open();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    ~Requests() { finish(); }
  } requests{import_gate, export_gate, {}};
  for (std::string& answer : import_answers)
    requests.threads.emplace_back([&] {
      answer =
          service::testing::run_capture("curl -s -w ' %{http_code}' -H 'Authorization: Bearer " +
                                        ready.token + "' --data-binary @'" + file.string() +
                                        "' 'http://127.0.0.1:" + std::to_string(ready.port) +
                                        "/api/runs/import?filename=seed.quillstep'");
    });
  requests.threads.emplace_back([&] {
    TestService held{dir.path / "unused"};
    held.state.archive = svc->archive_state;
    auto doc = api::session_export_document(held.state, export_services, "seed", std::nullopt);
    if (!doc) {
      exported.emplace(std::unexpected(doc.error()));
      return;
    }
    exported.emplace(api::record_export_temp_file("seed", std::move(*doc)));
  });
  // Imports take turns at their search: one is held there, the others wait for their turn.
  ASSERT_TRUE(
      eventually([&] { return import_gate->arrived() == 1 && export_gate->arrived() == 1; }));

  // Three laps at ten times real time, the sender waiting for the receiver after every hundred.
  const standin::LapDrive drive = service::testing::drive_of(3);
  service::testing::DriveSender sender;
  service::testing::hold_for_receiver(sender, ready);
  sender.start(drive, *svc->udp_port, 600);
  const auto db = data / "player_runs.sqlite3";
  const auto laps_filed = [&] {
    return service::testing::sqlite(db, "select count(*) from laps where session_id like 'gt7-%'");
  };
  // Every lap reaches the archive while the four requests are still held.
  EXPECT_TRUE(eventually([&] { return laps_filed() == "3\n"; })) << laps_filed();
  EXPECT_EQ(import_gate->arrived(), 1);
  EXPECT_EQ(export_gate->arrived(), 1);
  sender.join();
  EXPECT_EQ(service::testing::receiver_count(ready, "queue_dropped_packets"), 0);
  EXPECT_EQ(service::testing::receiver_count(ready, "received_packets"),
            static_cast<std::int64_t>(drive.frames()));

  requests.finish();
  for (const std::string& answer : import_answers) {
    EXPECT_TRUE(answer.ends_with(" 200")) << answer;
    EXPECT_NE(answer.find("\"already_exists\":true"), std::string::npos) << answer;
  }
  ASSERT_TRUE(exported && *exported) << (exported ? exported->error().code : "no answer");
  auto run = recording::record_read_bytes(read_file((*exported)->path()),
                                          recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->at("laps").as_array().size(), 3u);

  // Each lap holds every sample the drive sent for it.
  const std::string live =
      service::testing::sqlite(db, "select session_id from sessions where session_id like 'gt7-%'");
  ASSERT_FALSE(live.empty());
  const std::string id = live.substr(0, live.find('\n'));
  for (int lap = 1; lap <= 3; ++lap) {
    const json::value telemetry = service::testing::get_json(
        ready, "/api/runs/" + id + "/laps/" + std::to_string(lap) + "/telemetry");
    const json::array* rows =
        json::get_array(json::member_or_null(telemetry, "full_telemetry"), "rows");
    ASSERT_TRUE(rows) << lap;
    const auto due = static_cast<std::size_t>(std::llround(drive.lap_time_s(lap) * 60.0));
    EXPECT_NEAR(double(rows->size()), double(due), 1.0) << "lap " << lap;
  }
  exported.reset();
  EXPECT_TRUE(service::service_stop(*svc));
}

} // namespace
} // namespace quill::test
