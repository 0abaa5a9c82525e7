#include "api/lap_telemetry.hpp"
#include "api_test_services.hpp"
#include "sessions/values.hpp"

#include <gtest/gtest.h>

namespace quill::test {
namespace {

using service::LapTelemetryCache;
using service::LapTelemetryKey;

std::shared_ptr<const std::string> text(std::size_t n) {
  return std::make_shared<const std::string>(n, 'x');
}

TEST(LapTelemetryCache, SizeLimitIsInclusive) {
  LapTelemetryCache cache;
  cache.insert({"a", 0, 1}, text(33'554'432));
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.total_size, 33'554'432u);
  // One more byte is served but never stored, and leaves what is stored alone.
  cache.insert({"b", 0, 1}, text(33'554'433));
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_FALSE(cache.find({"b", 0, 1}));
  // A text that fits only once the older one goes evicts it.
  cache.insert({"c", 0, 1}, text(1));
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.total_size, 1u);
}

TEST(LapTelemetryCache, SeventeenthEntryEvictsTheLeastRecentlyUsed) {
  LapTelemetryCache cache;
  for (std::int64_t lap = 1; lap <= 16; ++lap) cache.insert({"s", 0, lap}, text(10));
  ASSERT_TRUE(cache.find({"s", 0, 1})); // lap 1 becomes the most recently used
  cache.insert({"s", 0, 17}, text(10));
  EXPECT_EQ(cache.entries.size(), 16u);
  EXPECT_TRUE(cache.find({"s", 0, 1}));
  EXPECT_FALSE(cache.find({"s", 0, 2}));
  EXPECT_EQ(cache.total_size, 160u);
  // The same key replaces its entry; a new revision is another entry.
  cache.insert({"s", 0, 17}, text(3));
  EXPECT_EQ(cache.total_size, 153u);
  EXPECT_FALSE(cache.find({"s", 1, 17}));
  cache.clear();
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(cache.total_size, 0u);
  EXPECT_EQ(cache.size_limit, service::kLapTelemetryCacheBytes);
}

struct LapTelemetryRoute : ::testing::Test {
  ScratchDir dir;
  TestArchive archive;
  api::ArchiveServices services = archive.services();
  TestService service{dir.path};
  void SetUp() override {
    auto a = service.state.archive->lock();
    store_session(*a, services,
                  live_session("gt7-1", json::array{complete_lap(2, 91.0, 120),
                                                    complete_lap(1, 92.0, 120)}));
  }
};

TEST_F(LapTelemetryRoute, RepeatedReadIsServedFromTheCacheAndAnEditRecomputes) {
  auto first = api::lap_telemetry_route(service.state, services, "gt7-1", 2);
  ASSERT_TRUE(first) << first.error().code;
  auto answer = json::parse(**first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("full_telemetry").at("rows").as_array().size(), 120u);
  const int after_first = *archive.archive_ops;
  EXPECT_GT(after_first, 0);

  auto again = api::lap_telemetry_route(service.state, services, "gt7-1", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, **first);
  EXPECT_EQ(*archive.archive_ops, after_first); // no archive operation on a hit

  // A rename moves the session's revision on: the answer is computed again.
  {
    auto a = service.state.archive->lock();
    a->session_index["gt7-1"].as_object()["display_name"] = "Renamed";
    a->pending_sessions.insert("gt7-1");
    ASSERT_TRUE(services.persist(*a, std::nullopt));
  }
  auto renamed = api::lap_telemetry_route(service.state, services, "gt7-1", 2);
  ASSERT_TRUE(renamed);
  EXPECT_GT(*archive.archive_ops, after_first);
  EXPECT_EQ(service.state.lap_telemetry_cache->lock()->entries.size(), 2u);
}

TEST_F(LapTelemetryRoute, MissingRunsAndLapsAreNotCached) {
  auto none = api::lap_telemetry_route(service.state, services, "nope", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (ApiError{404, "session_or_lap_not_found"}));
  auto lap = api::lap_telemetry_route(service.state, services, "gt7-1", 9);
  ASSERT_FALSE(lap);
  EXPECT_EQ(lap.error(), (ApiError{404, "session_or_lap_not_found"}));
  EXPECT_TRUE(service.state.lap_telemetry_cache->lock()->entries.empty());
}

TEST_F(LapTelemetryRoute, AnArchiveThatKeepsChangingIsReadUnderTheLockAtLast) {
  int calls = 0;
  services.still_current = [&](const ArchiveState&, const ArchiveState&,
                               const std::optional<std::string>&) {
    ++calls;
    return false;
  };
  auto answer = api::lap_telemetry_route(service.state, services, "gt7-1", 1);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(service.state.lap_telemetry_cache->lock()->entries.size(), 1u);
}

// The product's lap read on a freshly loaded state (no lap cache): the archive's full lap, the
// trace points when there is none, and lap numbers that must be integers.
TEST_F(LapTelemetryRoute, TheLapReadAnswersFullOrPreview) {
  auto a = service.state.archive->lock();
  json::object preview_only = complete_lap(3, 93.0, 0); // the archive holds no full lap
  store_session(*a, services, live_session("gt7-2", json::array{complete_lap(1, 92.0, 50),
                                                                std::move(preview_only)}));
  // A lap cache holding a lap number written as a double (the sanitiser never makes one).
  a->session_index["gt7-3"] =
      json::object{{"session_id", "gt7-3"},
                   {"laps", json::array{json::object{{"lap_number", 4.0}, {"lap_time_s", 94.0}}}}};
  auto full = api::run_load_lap_telemetry(*a, "gt7-2", 1);
  ASSERT_TRUE(full) << full.error().code;
  EXPECT_EQ(full->at("resolution"), "full");
  EXPECT_EQ(full->at("trace_points"), json::array());
  EXPECT_EQ(full->at("full_telemetry").at("rows").as_array().size(), 50u);
  std::vector<std::string> keys;
  for (const auto& m : full->as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"resolution", "trace_points", "full_telemetry"}));
  // What was read for the answer stays out of the state's lap cache.
  for (const json::value& lap : a->session_index.at("gt7-2").at("laps").as_array())
    EXPECT_FALSE(sessions::json_truthy(json::get(lap, "full_telemetry")));

  auto preview = api::run_load_lap_telemetry(*a, "gt7-2", 3);
  ASSERT_TRUE(preview) << preview.error().code;
  EXPECT_EQ(preview->at("resolution"), "preview");
  EXPECT_EQ(preview->at("full_telemetry"), nullptr);
  EXPECT_EQ(preview->at("trace_points").as_array().size(), 20u);

  for (auto [id, lap] : {std::pair<std::string, std::int64_t>{"gt7-3", 4}, {"gt7-2", 9},
                         {"nope", 1}}) {
    auto missing = api::run_load_lap_telemetry(*a, id, lap);
    ASSERT_FALSE(missing) << id << " " << lap;
    EXPECT_EQ(missing.error(), (ApiError{404, "session_or_lap_not_found"}));
  }
}

} // namespace
} // namespace quill::test
