#include "api/control.hpp"
#include "api/export.hpp"
#include "api/persist.hpp"
#include "api_test_services.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace quill::test {
namespace {

struct ExportFixture : ::testing::Test {
  ScratchDir dir;
  TestArchive archive;
  api::ArchiveServices services = archive.services();
  TestService service{dir.path};
  void SetUp() override {
    auto a = service.state.archive->lock();
    store_session(
        *a, services,
        live_session("gt7-1", json::array{complete_lap(2, 91.0, 100), complete_lap(1, 92.0, 100)}));
  }
};

TEST_F(ExportFixture, WritesAVersion3RecordingIntoAPrivateTemporaryFile) {
  auto doc = api::session_export_document(service.state, services, "gt7-1", std::nullopt);
  ASSERT_TRUE(doc) << doc.error().code;
  EXPECT_EQ(doc->run.at("catalog_author"), nullptr);
  auto file = api::record_export_temp_file("gt7-1", std::move(*doc));
  ASSERT_TRUE(file) << file.error().code;
  EXPECT_EQ(file->path().filename().string().rfind(".record-export-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), 0);
  auto bytes = read_file(file->path());
  auto run = recording::record_read_bytes(bytes, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->at("laps").as_array().size(), 2u);
  auto [listing, status] = shell("zipinfo -1 '" + file->path().string() + "'");
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("manifest.json"), std::string::npos);
  const auto path = file->path();
  { auto drop = std::move(*file); }
  EXPECT_FALSE(std::filesystem::exists(path));

  auto one = api::session_export_document(service.state, services, "gt7-1", 2);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->run.at("laps").as_array().size(), 1u);
}

TEST_F(ExportFixture, RefusalsAndFailuresLeaveNoFile) {
  auto missing = api::session_export_document(service.state, services, "gt7-1", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ApiError{404, "session_or_lap_not_found"}));
  auto doc = api::session_export_document(service.state, services, "gt7-1", std::nullopt);
  ASSERT_TRUE(doc);
  // A lap whose telemetry the archive does not hold makes the writer fail.
  doc->run["laps"].as_array()[0].as_object()["full_sample_count"] = 5000;
  doc->run["laps"].as_array()[0].as_object()["lap_number"] = 9;
  auto file = api::record_export_temp_file("gt7-1", std::move(*doc));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().status, 400);
  EXPECT_TRUE(record_leftovers(dir.path).empty());
}

TEST_F(ExportFixture, AuthorComesFromTheLinkedProfileForOwnDriving) {
  services.session_counts_for_progression = [](const json::value& row) {
    return !json::get_string(row, "imported_at");
  };
  // The product's lookup over a store document, reached through the archive's profile link.
  services.local_profile_find = api::api_archive_services().local_profile_find;
  {
    auto a = service.state.archive->lock();
    a->active_profile_id = "p1";
    a->profile_store = service.state.local_profiles;
  }
  auto author_with = [&](json::value profile) {
    profile.as_object()["id"] = "p1";
    *service.state.local_profiles->lock() =
        json::object{{"active", "p1"},
                     {"profiles", json::array{json::object{{"id", "p0"}}, std::move(profile)}}};
    auto doc = api::session_export_document(service.state, services, "gt7-1", std::nullopt);
    return doc ? doc->run.at("catalog_author") : json::value(doc.error().code);
  };
  EXPECT_EQ(author_with(json::object{{"account", json::object{{"username", " Pilot "}}}}), "Pilot");
  EXPECT_EQ(author_with(json::object{{"legacy_username", "Old"}}), "Old");
  EXPECT_EQ(author_with(json::object{{"legacy_username", std::string(151, 'a')}}), nullptr);
  EXPECT_EQ(author_with(json::object{{"legacy_username", "\tName"}}), nullptr);
  // A link to a profile the store does not hold is the store's error.
  service.state.archive->lock()->active_profile_id = "p9";
  EXPECT_EQ(author_with(json::object{{"legacy_username", "Old"}}), "profile_not_found");
}

TEST_F(ExportFixture, LapsGoLowestLapNumberFirst) {
  // The archive holds them highest first, as every lap list of the API does.
  auto doc = api::session_export_document(service.state, services, "gt7-1", std::nullopt);
  ASSERT_TRUE(doc) << doc.error().code;
  const json::array& laps = doc->run.at("laps").as_array();
  ASSERT_EQ(laps.size(), 2u);
  EXPECT_EQ(laps[0].at("lap_number"), 1);
  EXPECT_EQ(laps[1].at("lap_number"), 2);
  auto file = api::record_export_temp_file("gt7-1", std::move(*doc));
  ASSERT_TRUE(file) << file.error().code;
  auto run =
      recording::record_read_bytes(read_file(file->path()), recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->at("laps").as_array()[0].at("lap_number"), 1);
}

// A session the worker has not finished saving: a lap the file holds already but whose
// telemetry the state still carries (the drive went on past the hand-off), a stored lap whose
// flags changed since, and a new lap only the state holds. Its export is the export of the same
// session once saved, byte for byte, and writes nothing into the archive.
TEST_F(ExportFixture, UnsavedLapsExportAsOnceSavedWithoutWritingThem) {
  recording::Bytes unsaved_bytes;
  {
    auto a = service.state.archive->lock();
    // The product's save, so that the write cache knows what the file holds.
    a->pending_sessions.insert("gt7-1");
    ASSERT_TRUE(services.run_load_laps(*a, "gt7-1"));
    ASSERT_TRUE(api::service_persist_live_session(*a));
    json::array& laps = a->session_index["gt7-1"].as_object()["laps"].as_array();
    ASSERT_EQ(laps.size(), 2u);
    for (json::value& lap : laps)
      if (lap.at("lap_number") == 2)
        lap.as_object()["full_telemetry"] = telemetry(100, 2); // as stored
      else
        lap.as_object()["is_reference"] = true;
    laps.push_back(complete_lap(3, 90.5, 100));
    a->pending_sessions.insert("gt7-1");
  }
  const auto stored_laps = [&] {
    auto laps = service::archive_call(archive_file(*service.state.archive->lock()), "load_laps",
                                      {{"session_id", "gt7-1"}});
    return laps ? laps->as_array().size() : 0u;
  };
  {
    auto doc = api::session_export_document(service.state, services, "gt7-1", std::nullopt);
    ASSERT_TRUE(doc) << doc.error().code;
    auto file = api::record_export_temp_file("gt7-1", std::move(*doc));
    ASSERT_TRUE(file) << file.error().code;
    unsaved_bytes = read_file(file->path());
  }
  EXPECT_EQ(stored_laps(), 2u);
  EXPECT_TRUE(service.state.archive->lock()->pending_sessions.contains("gt7-1"));

  ASSERT_TRUE(api::service_persist_live_session(*service.state.archive->lock()));
  EXPECT_EQ(stored_laps(), 3u);
  auto doc = api::session_export_document(service.state, services, "gt7-1", std::nullopt);
  ASSERT_TRUE(doc) << doc.error().code;
  auto file = api::record_export_temp_file("gt7-1", std::move(*doc));
  ASSERT_TRUE(file) << file.error().code;
  const recording::Bytes saved_bytes = read_file(file->path());
  EXPECT_TRUE(saved_bytes == unsaved_bytes);
  auto run = recording::record_read_bytes(saved_bytes, recording::kRecordMaxContainerBytes);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->at("laps").as_array().size(), 3u);
}

// A data folder on a tmpfs of its own (root only), so that a test can fill it.
struct SmallDisk {
  std::filesystem::path path;
  bool mounted = false;
  SmallDisk(const std::filesystem::path& at, const std::string& options) : path(at) {
    std::filesystem::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // Writes a file until the disk refuses more bytes.
  void fill_blocks() const {
    const int fd = ::open((path / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 16, 'x');
    std::size_t size = chunk.size();
    while (size > 0) {
      if (::write(fd, chunk.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }
  // Creates empty files until no file can be created.
  void fill_inodes() const {
    for (int i = 0; i < 100'000; ++i) {
      const int fd = ::open((path / ("n" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) return;
      ::close(fd);
    }
  }
};

// An export on a disk that fills up: the recording that cannot be written is the writer's 400, a
// file that cannot be created 500 "export_write_failed"; nothing is left behind either way.
TEST(ExportOnAFullDisk, AnswersTheWritersFailure) {
  struct Case {
    const char* name;
    const char* options;
    bool inodes;
    ApiError expected;
  };
  const Case cases[] = {
      {"no space", "size=4m", false, {400, "export_write_failed"}},
      {"no inode", "size=16m,nr_inodes=40", true, {500, "export_write_failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    SmallDisk disk(dir.path / "d", c.options);
    if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
    TestArchive archive;
    api::ArchiveServices services = archive.services();
    TestService service{disk.path};
    {
      auto a = service.state.archive->lock();
      store_session(*a, services,
                    live_session("gt7-1", json::array{complete_lap(2, 91.0, 3000, 1),
                                                      complete_lap(1, 92.0, 3000, 2)}));
    }
    // The document first: its read transaction keeps the archive readable (a new connection to
    // a WAL archive must size its shared-memory file, which a full disk refuses).
    auto doc = api::session_export_document(service.state, services, "gt7-1", std::nullopt);
    ASSERT_TRUE(doc) << doc.error().code;
    if (c.inodes)
      disk.fill_inodes();
    else
      disk.fill_blocks();
    auto file = api::record_export_temp_file("gt7-1", std::move(*doc));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.expected);
    EXPECT_TRUE(record_leftovers(disk.path).empty());
  }
}

TEST(NewLiveSessionId, FormatAndRedraw) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = api::new_live_session_id(
        [&](const std::string& candidate) { return seen.contains(candidate); });
    ASSERT_EQ(id.size(), std::string("gt7-20260315-142501-048213").size()) << id;
    EXPECT_EQ(id.rfind("gt7-", 0), 0u);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

struct ControlFixture : ::testing::Test {
  ScratchDir dir;
  TestArchive archive;
  api::ControlServices services;
  TestService service{dir.path};
  std::set<std::string> saved;
  void SetUp() override {
    services.archive = archive.services();
    services.prefs_save =
        [this](const std::filesystem::path&,
               const std::set<std::string>& s) -> std::expected<void, std::string> {
      saved = s;
      return {};
    };
  }
  api::ApiResult call(std::string_view route, std::string method, std::string body = "") {
    api::ApiRequest r;
    r.method = std::move(method);
    r.body = std::move(body);
    return api::inline_control_route(service.state, services, route, r);
  }
  std::string code(const api::ApiResult& r) { return r ? "ok" : r.error().code; }
};

TEST_F(ControlFixture, RoutesAndTheirRefusals) {
  EXPECT_EQ(code(call("relay", "PUT")), "receiver_unavailable");
  EXPECT_EQ(code(call("obs", "GET")), "obs_unavailable");
  EXPECT_EQ(code(call("replay_start", "POST", "[1]")), "object_required");
  EXPECT_EQ(code(call("replay_start", "POST", "{")), "invalid_json");
  EXPECT_EQ(code(call("recording_preferences", "DELETE")), "method_not_allowed");
  EXPECT_EQ(code(call("recording_preferences", "POST", "x")), "invalid_recording_preferences");

  auto prefs = call("recording_preferences", "POST", R"({"excluded":["GR3"]})");
  ASSERT_TRUE(prefs) << prefs.error().code;
  EXPECT_EQ(json::write_compact(*prefs), R"({"excluded":["GR3"]})");
  EXPECT_EQ(saved, std::set<std::string>{"GR3"});
  {
    auto t = service.state.telemetry->lock();
    EXPECT_EQ(t->engine.excluded_categories, std::set<std::string>{"GR3"});
    EXPECT_TRUE(t->recording_preferences_set);
  }

  auto first = call("runs_new", "POST");
  auto second = call("runs_new", "POST");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->at("session_id"), second->at("session_id"));
  auto started = call("replay_start", "POST");
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_EQ(call("replay_start", "POST").error(), (ApiError{409, "replay_already_active"}));
  EXPECT_EQ(call("runs_new", "POST").error(), (ApiError{409, "replay_already_active"}));
  EXPECT_TRUE(call("replay_status", "GET"));
  auto health = call("health", "GET", "x");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->at("storage_failed"), false);
}

TEST_F(ControlFixture, ReplayStartNamesEachSessionReplayAnd32HexDigits) {
  // Started one after another (each stopped before the next), with every kind of body the route
  // takes: each session gets an id of its own, the same in the answer and in the engine.
  std::set<std::string> seen;
  for (const char* body : {"", "{}", R"({"display_name":"Run","driver_name":"Me"})"}) {
    auto started = call("replay_start", "POST", body);
    ASSERT_TRUE(started) << body << ": " << started.error().code;
    const std::string id(started->at("session_id").as_string());
    ASSERT_EQ(id.size(), 7u + 32u) << id;
    EXPECT_EQ(id.substr(0, 7), "replay-") << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;
    EXPECT_EQ(id[7 + 12], '4') << "a version 4 UUID's digits: " << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    {
      auto t = service.state.telemetry->lock();
      EXPECT_EQ(t->engine.replay.at("session_id"), json::value(id));
      EXPECT_EQ(t->engine.runtime.at("session_id"), json::value(id));
    }
    auto stopped = call("replay_stop", "POST");
    ASSERT_TRUE(stopped) << stopped.error().code;
    EXPECT_EQ(stopped->at("session_id"), json::value(id));
  }
}

TEST_F(ControlFixture, PoisonedArchiveComesBeforeTheMethodTest) {
  try {
    auto a = service.state.archive->lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("recording_preferences", "DELETE").error(), (ApiError{500, "state_unavailable"}));
}

} // namespace
} // namespace quill::test
