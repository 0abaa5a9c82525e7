#include "api/archive_copy.hpp"
#include "api_support.hpp"
#include "sessions/runs.hpp"
#include "service/projections.hpp"

#include <gtest/gtest.h>

namespace quill::api {
namespace {

using namespace testing;

json::value full_lap(std::int64_t n) {
  json::value l = lap(n, 80.0 + double(n));
  l.as_object()["full_telemetry"] = json::object{{"t", json::array{1, 2}}};
  return l;
}

ArchiveState loaded_state() {
  ArchiveState s;
  s.archive_revision = 5;
  s.session_revisions["a"] = 2;
  s.session_index["a"] = row("a", "2024-01-01T00:00:00", json::array{full_lap(1)});
  s.session_index["b"] = row("b", "2024-01-02T00:00:00", nullptr);
  s.compact_laps.set("a", json::array{1});
  s.pending_sessions.insert("a");
  s.live_session_dirty = true;
  return s;
}

TEST(ArchiveCopy, CopiesNeverCarryFullTelemetryOrDirtyMarks) {
  ArchiveState s = loaded_state();
  ArchiveState plain = archive_state_snapshot(s, nullptr, std::nullopt);
  EXPECT_EQ(plain.session_index.size(), 2u);
  EXPECT_FALSE(plain.session_index.at("a").at("laps").at(0).as_object().contains("full_telemetry"));
  EXPECT_TRUE(plain.session_index.at("b").at("laps").is_null());
  EXPECT_TRUE(plain.pending_sessions.empty());
  EXPECT_FALSE(plain.live_session_dirty);
  EXPECT_TRUE(plain.compact_laps.entries().empty());
  EXPECT_EQ(plain.archive_revision, 5u);

  CompactLapBuilder compact = [](const json::array& laps) {
    return json::array{static_cast<std::int64_t>(laps.size())};
  };
  ArchiveState progression = archive_state_snapshot(s, &compact, std::string_view("a"));
  EXPECT_EQ(progression.session_index.size(), 1u);
  EXPECT_EQ(progression.session_index.at("a").at("laps"), (json::array{1}));
  EXPECT_EQ(progression.compact_laps.entries().size(), 1u);

  // The owner travels with every copy: the same-account check and the ledger identity need it.
  s.profile_store = std::make_shared<core::PoisonLock<json::value>>();
  s.profile_store_dir = "/profiles";
  ArchiveState owned = archive_state_snapshot(s, nullptr, std::nullopt);
  EXPECT_EQ(owned.profile_store, s.profile_store);
  EXPECT_EQ(owned.profile_store_dir, s.profile_store_dir);

  ArchiveState none = archive_state_snapshot(s, nullptr, std::string_view("missing"));
  EXPECT_TRUE(none.session_index.empty());
  ++s.archive_revision;
  EXPECT_FALSE(archive_snapshot_still_current(s, none, std::string_view("missing")));
}

TEST(ArchiveCopy, StillCurrentByCounterOrByTheOneRun) {
  ArchiveState s = loaded_state();
  ArchiveState one = archive_state_snapshot(s, nullptr, std::string_view("a"));
  ArchiveState all = archive_state_snapshot(s, nullptr, std::nullopt);
  EXPECT_TRUE(archive_snapshot_still_current(s, all, std::nullopt));
  // Another session changed: the list is stale, the one run is not.
  ++s.archive_revision;
  s.session_revisions["b"] = 1;
  EXPECT_FALSE(archive_snapshot_still_current(s, all, std::nullopt));
  EXPECT_TRUE(archive_snapshot_still_current(s, one, std::string_view("a")));
  // The run's own revision or row moved.
  s.session_revisions["a"] = 3;
  EXPECT_FALSE(archive_snapshot_still_current(s, one, std::string_view("a")));
  s.session_revisions["a"] = 2;
  s.session_index.at("a").as_object()["display_name"] = "Renamed";
  EXPECT_FALSE(archive_snapshot_still_current(s, one, std::string_view("a")));
}

// The rows compared in place read as run_without_laps compares them: members in any order, the
// laps left out, numbers by value, a row that is no object as an empty one.
TEST(ArchiveCopy, RowsWithoutLapsCompareAsTheirCopiesDo) {
  const struct {
    const char* a;
    const char* b;
  } cases[] = {
      {R"({"x":1,"laps":[1]})", R"({"x":1})"},
      {R"({"x":1,"y":"s"})", R"({"y":"s","laps":null,"x":1})"},
      {R"({"x":1})", R"({"x":1.0})"},
      {R"({"x":1})", R"({"x":2})"},
      {R"({"x":1})", R"({"x":1,"y":null})"},
      {R"({"laps":[]})", R"(7)"},
      {R"({"x":{"a":[1,2]}})", R"({"x":{"a":[1,2]},"laps":[3]})"},
      {R"({"x":{"a":[1,2]}})", R"({"x":{"a":[2,1]}})"},
  };
  for (const auto& c : cases) {
    const json::value a = *json::parse(c.a), b = *json::parse(c.b);
    const bool copies_equal = sessions::run_without_laps(a) == sessions::run_without_laps(b);
    EXPECT_EQ(same_row_without_laps(a, b), copies_equal) << c.a << " " << c.b;
    EXPECT_EQ(same_row_without_laps(b, a), copies_equal) << c.b << " " << c.a;
  }
}

// Laps brought up to date from an earlier copy read exactly as a fresh copy of the state's laps
// (full telemetry left out), while the large members that still read the same move over from the
// earlier copy instead of being copied: a changed small member, a changed trace, a lap the copy
// lacks, a lap it has in another place, a lap that is no object.
TEST(ArchiveCopy, LapsTakenOverReadAsAFreshCopyAndShareWhatDidNotChange) {
  const auto lap_with = [](std::int64_t n, double delta, double trace) {
    json::object l = full_lap(n).as_object();
    l["trace_points"] = json::array{json::array{trace, 1.0}, json::array{2.0, 3.0}};
    l["channels"] = json::array{"speed", "rpm"};
    l["delta_to_best_s"] = delta;
    l["metric_sources"] = json::object{{"speed", "live"}};
    l["tail"] = n;
    return json::value(std::move(l));
  };
  json::array state_laps{lap_with(3, 0.5, 0.0), lap_with(1, 0.0, 9.0), lap_with(2, 1.5, 0.0),
                         lap_with(4, 0.0, 0.0), json::value("not a lap")};
  json::array stale{lap_with(1, 0.7, 0.0), lap_with(2, 1.5, 0.0), lap_with(3, 0.0, 0.0),
                    json::value(nullptr)};
  for (json::value& l : stale)
    if (l.is_object()) l.as_object().erase("full_telemetry");
  const json::array fresh = service::laps_without_full_telemetry(state_laps);
  const json::array taken = laps_taken_over(state_laps, stale);
  EXPECT_EQ(json::write_compact(taken), json::write_compact(fresh));
  // What moved over is left empty (or null) in the earlier copy. Lap 1's trace changed, so its
  // trace was copied; its channels moved over. Laps 2 and 3 gave up all their large members.
  const auto given_up = [](const json::value& v) {
    return v.is_null() || (v.is_array() && v.get_array().empty()) ||
           (v.is_object() && v.get_object().empty());
  };
  EXPECT_FALSE(given_up(stale[0].at("trace_points")));
  EXPECT_TRUE(given_up(stale[0].at("channels")));
  for (std::size_t i : {1u, 2u})
    for (const char* key : {"trace_points", "channels", "metric_sources"})
      EXPECT_TRUE(given_up(stale[i].at(key))) << i << " " << key;
  EXPECT_EQ(stale[2].at("delta_to_best_s"), json::value(0.0)); // small members are copied
}

TEST(ArchiveCopy, MergeTakesOverOnlyLapsTheStateHasNotLoaded) {
  ArchiveState s = loaded_state();
  ArchiveState copy = archive_state_snapshot(s, nullptr, std::nullopt);
  // The copy loaded both runs' laps; the state had only "a".
  copy.session_index.at("b").as_object()["laps"] = json::array{full_lap(4)};
  copy.session_index.at("a").as_object()["laps"] = json::array{full_lap(9)};
  copy.inspection_cache[core::Sha256{}] = {5, std::string("b")};
  archive_state_merge(s, copy, false);
  EXPECT_EQ(s.session_index.at("b").at("laps").at(0).at("lap_number"), json::value(4));
  EXPECT_TRUE(s.session_index.at("b").at("laps").at(0).as_object().contains("full_telemetry"));
  EXPECT_EQ(s.session_index.at("a").at("laps").at(0).at("lap_number"), json::value(1));
  EXPECT_EQ(s.inspection_cache.size(), 1u);
  // Nothing else moves: dirty marks, counters.
  EXPECT_EQ(s.pending_sessions, std::set<std::string>{"a"});
  EXPECT_TRUE(s.live_session_dirty);
  EXPECT_EQ(s.archive_revision, 5u);

  // A row changed meanwhile, or skip-laps: the laps stay out; the inspections only while the
  // counter is unchanged.
  ArchiveState t = loaded_state();
  ArchiveState stale = archive_state_snapshot(t, nullptr, std::nullopt);
  stale.session_index.at("b").as_object()["laps"] = json::array{full_lap(4)};
  stale.inspection_cache[core::Sha256{}] = {5, std::nullopt};
  t.session_index.at("b").as_object()["display_name"] = "Other";
  ++t.archive_revision;
  archive_state_merge(t, stale, false);
  EXPECT_TRUE(t.session_index.at("b").at("laps").is_null());
  EXPECT_TRUE(t.inspection_cache.empty());
  ArchiveState u = loaded_state();
  ArchiveState skip = archive_state_snapshot(u, nullptr, std::nullopt);
  skip.session_index.at("b").as_object()["laps"] = json::array{full_lap(4)};
  skip.compact_laps.set("b", json::array{7});
  archive_state_merge(u, skip, true);
  EXPECT_TRUE(u.session_index.at("b").at("laps").is_null());
  EXPECT_EQ(u.compact_laps.find("b"), json::value(json::array{7}));
}

// A progression copy shares the compact laps until one side changes them; a change on either
// side never reaches the other, and a copy that changed nothing carries nothing back.
TEST(ArchiveCopy, CompactLapsAreSharedUntilChanged) {
  ArchiveState s = loaded_state();
  CompactLapBuilder compact = [](const json::array& laps) {
    return json::array{static_cast<std::int64_t>(laps.size())};
  };
  ArchiveState copy = archive_state_snapshot(s, &compact, std::nullopt);
  EXPECT_TRUE(copy.compact_laps.same_entries(s.compact_laps));
  EXPECT_EQ(copy.compact_laps.ids(), std::vector<std::string>{"a"});
  copy.compact_laps.set("b", json::array{3});
  EXPECT_FALSE(copy.compact_laps.same_entries(s.compact_laps));
  EXPECT_FALSE(s.compact_laps.find("b"));
  s.compact_laps.erase("a");
  EXPECT_EQ(copy.compact_laps.find("a"), json::value(json::array{1}));
  archive_state_merge(s, copy, true);
  EXPECT_EQ(s.compact_laps.find("b"), json::value(json::array{3}));
  EXPECT_TRUE(copy.compact_laps.entries().empty());

  ArchiveState idle = archive_state_snapshot(s, &compact, std::nullopt);
  s.compact_laps.set("c", json::array{5}); // the state moves on; the copy keeps what it saw
  EXPECT_FALSE(idle.compact_laps.find("c"));
  archive_state_merge(s, idle, true);
  EXPECT_EQ(s.compact_laps.ids(), (std::vector<std::string>{"b", "c"}));
}

// The progression copy is taken a session per hold: what changes between two holds reaches the
// copy as it is at the later one, and the merge tests each session by the row it took.
TEST(ArchiveCopy, ProgressionCopyTakesEachSessionAsItIsAtItsHold) {
  ArchiveState start = loaded_state();
  start.session_index["c"] = row("c", "2024-01-03T00:00:00", nullptr);
  start.compact_laps.set("c", json::array{7});
  service::ArchiveStateLock lock(std::move(start));
  ArchiveState* real = nullptr;
  {
    auto guard = lock.lock();
    real = &*guard;
  }
  // While "a" is projected (its hold), "b" is renamed and loses its compact rows, "c" is deleted.
  CompactLapBuilder compact = [&](const json::array& laps) {
    if (real->session_index.contains("c")) {
      real->session_index.at("b").as_object()["display_name"] = "Renamed";
      ++real->session_revisions["b"];
      real->compact_laps.set("b", json::array{9});
      real->session_index.erase("c");
      real->compact_laps.erase("c");
      ++real->archive_revision;
    }
    return json::array{static_cast<std::int64_t>(laps.size())};
  };
  std::vector<std::string> ids;
  json::value b_name, b_rows;
  std::uint64_t b_revision = 0;
  auto answer = archive_progression_read(lock, compact, {}, [&](ArchiveState& copy) -> ApiResult {
    for (const auto& m : copy.session_index)
      ids.emplace_back(m.key());
    b_name = copy.session_index.at("b").at("display_name");
    b_rows = copy.compact_laps.find("b").value_or(nullptr);
    b_revision = copy.session_revisions.at("b");
    return json::value(nullptr);
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b_name, "Renamed");
  EXPECT_EQ(b_rows, json::value(json::array{9}));
  EXPECT_EQ(b_revision, 1u);
  EXPECT_EQ(lock.lock()->compact_laps.find("b"), json::value(json::array{9}));
}

// A loaded session's compact rows are made once per revision of the session and dropped with it.
TEST(ArchiveCopy, ProgressionRowsOfLoadedLapsAreMadeOncePerRevision) {
  service::ArchiveStateLock lock(loaded_state());
  int made = 0;
  CompactLapBuilder compact = [&](const json::array& laps) {
    ++made;
    return json::array{static_cast<std::int64_t>(laps.size())};
  };
  json::value rows;
  const auto read = [&] {
    auto answer = archive_progression_read(lock, compact, {}, [&](ArchiveState& copy) -> ApiResult {
      const json::value* a = copy.session_index.if_contains("a");
      rows = a ? a->at("laps") : nullptr;
      return json::value(nullptr);
    });
    ASSERT_TRUE(answer);
  };
  read();
  read();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(rows, json::value(json::array{1}));
  {
    auto guard = lock.lock();
    guard->session_index.at("a").as_object()["laps"].as_array().push_back(full_lap(2));
    ++guard->session_revisions["a"];
  }
  read();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(rows, json::value(json::array{2}));
  {
    auto guard = lock.lock();
    guard->session_index.erase("a");
  }
  read();
  EXPECT_FALSE(lock.lock()->loaded_compact_rows.contains("a"));
}

TEST(ArchiveCopy, PoisonedLockAnswersStateUnavailable) {
  service::ArchiveStateLock lock(loaded_state());
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto read = [](ArchiveState&) -> ApiResult { return json::value(nullptr); };
  auto r = archive_plain_read(lock, std::nullopt, read);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{500, "state_unavailable"}));
}

} // namespace
} // namespace quill::api
