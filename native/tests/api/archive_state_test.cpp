// Loading a data folder's archive into the service's state, and the live session's way into the
// archive: the fold of engine changes, the save document and the persist.
#include "archive_state_fixture.hpp"

#include "api/persist.hpp"
#include "api/run_get.hpp"
#include "archive/emergency_save.hpp"
#include "service/worker.hpp"

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace quill;
namespace fs = std::filesystem;
using test::complete_lap;
using test::partial_lap;

namespace {

using ArchiveLoad = test::ArchiveStateDir;
using LivePersist = test::ArchiveStateDir;

// Applies each change in turn: after it the worker's hand-off document reads as one made afresh
// (again at the next hand-off, from what this one kept), and a maker taken before the change
// still makes the document of before.
using Changes = std::vector<std::pair<const char*, std::function<void()>>>;
void expect_hand_offs_read_fresh(service::ArchiveState& state, const Changes& changes) {
  const auto fresh = [&] {
    return json::write_compact(*api::live_session_archive_document(state));
  };
  const auto kept = [&] {
    return json::write_compact((*api::live_session_document_maker(state))());
  };
  ASSERT_EQ(kept(), fresh());
  for (const auto& [name, change] : changes) {
    const std::string before = fresh();
    auto earlier = api::live_session_document_maker(state);
    ASSERT_TRUE(earlier);
    change();
    EXPECT_EQ(kept(), fresh()) << name;
    EXPECT_EQ(kept(), fresh()) << name << " (kept twice)";
    EXPECT_EQ(json::write_compact((*earlier)()), before) << name;
  }
}

// The worker's hand-off rows, the state's pending sessions pending.
api::SaveRows hand_off_rows(service::ArchiveState& state) {
  return api::archive_save_rows_kept(
      state, [&](std::string_view id) { return state.pending_sessions.contains(std::string(id)); },
      [&](std::string_view id) { return state.stored_sessions.contains(std::string(id)); });
}

// The hand-off's rows put together read as the document made afresh.
void expect_rows_read_fresh(service::ArchiveState& state, const api::SaveRows& rows,
                            const char* what) {
  json::array made;
  for (const api::SaveRow& row : rows.rows)
    made.push_back(api::save_row_value(row));
  EXPECT_EQ(json::write_compact(made),
            json::write_compact(api::live_session_archive_document(state)->at("rows")))
      << what;
}

TEST_F(ArchiveLoad, CreatesTheFolderRemovesInterruptedTempsAndRepairsOpenPitStops) {
  seed(R"([{"session_id":"s1","started_at":"2026-01-01T10:00:00+00:00","laps_completed":1,
            "pit_stops":[{"status":"exiting"},{"status":"completed"},{"status":5},
                         {"status":"servicing"}],
            "laps":[)" + complete_lap(1, 80.5) + "]}]");
  // What killed import and export requests leave behind, and what an upgrade killed during its
  // backup leaves (the copy, whole or just begun, with SQLite's files), beside names that only
  // look alike and another writer's temporary file, which is no database.
  fs::create_directories(dir_ / ".record-import-abc" / "inner");
  std::ofstream(dir_ / ".record-import-abc" / "inner" / "telemetry.sqlite3") << "x";
  std::ofstream(dir_ / ".record-export-0f3a") << "x";
  const std::string database = std::string("SQLite format 3", 16) + std::string(100, '\1');
  std::ofstream(dir_ / ".tmpAb3dE9") << database;
  std::ofstream(dir_ / ".tmpAb3dE9-wal") << "x";
  std::ofstream(dir_ / ".tmpAb3dE9-shm") << "x";
  std::ofstream(dir_ / ".tmp0pQr5z");
  std::ofstream(dir_ / ".tmp0pQr5z-journal");
  std::ofstream(dir_ / ".tmpZZ9zz9-shm") << "x";
  const char* removed[] = {".record-import-abc", ".record-export-0f3a", ".tmpAb3dE9",
                           ".tmpAb3dE9-wal",     ".tmpAb3dE9-shm",      ".tmp0pQr5z",
                           ".tmp0pQr5z-journal", ".tmpZZ9zz9-shm"};
  // Look-alike names hold a database; the temporary files of other writers hold their text.
  const std::pair<const char*, std::string> kept[] = {
      {"record-import-x", "x"}, {".record-importx", "x"}, {".Record-export-1", "x"},
      {"notes.txt", "x"},       {".tmp12345", database},  {".tmp1234567", database},
      {".tmp12_456", database}, {"tmpAb3dE9x", database}, {".tmpJs0n42", "{\"a\":1}"},
      {".tmpQ1w2e3", "{}"},     {".tmpQ1w2e3-log", "x"}};
  for (const auto& [name, content] : kept)
    std::ofstream(dir_ / name) << content;

  service::ArchiveState state = load();
  for (const char* gone : removed)
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  for (const auto& [name, content] : kept)
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;

  const json::value& stops = state.session_index.at("s1").at("pit_stops");
  EXPECT_EQ(json::write_compact(stops),
            R"([{"status":"interrupted"},{"status":"completed"},{"status":5},)"
            R"({"status":"interrupted"}])");
  EXPECT_TRUE(state.live_session_dirty);
  EXPECT_EQ(state.stored_sessions, std::set<std::string>{"s1"});
  EXPECT_EQ(state.generation_id.size(), 36u);
  EXPECT_EQ(state.archive_revision, 0u);

  // A folder that does not exist yet is made, with an empty archive.
  auto fresh = api::service_load_archive_index(dir_ / "a" / "b");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->session_index.empty());
  EXPECT_FALSE(fresh->live_session_dirty);
  EXPECT_NE(fresh->generation_id, state.generation_id);
}

TEST_F(ArchiveLoad, AppliesAPendingUpdateRecoveryFirst) {
  auto staged = archive::recovery_stage_update(
      dir_, parse(R"({"rows":[{"session_id":"r1","laps_completed":1,"laps":[)" +
                  complete_lap(1, 70.0) + R"(]}],"staged_full":null})"));
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(fs::exists(dir_ / archive::kRecoveryFileName));
  service::ArchiveState state = load();
  EXPECT_TRUE(state.session_index.contains("r1"));
  EXPECT_FALSE(fs::exists(dir_ / archive::kRecoveryFileName));
  EXPECT_EQ(sqlite("select lap_number, lap_time_s from laps"), "1|70.0\n");
}

TEST_F(ArchiveLoad, AFileThatIsNoArchiveFails) {
  std::ofstream(db()) << "not a database at all, just text";
  EXPECT_FALSE(api::service_load_archive_index(dir_));
}

// The archive write deletes every session its document leaves out, and only sessions with
// driving count for the document; the stored ones must be kept all the same.
TEST_F(LivePersist, TheFirstHandOffKeepsEveryStoredSession) {
  seed(R"([{"session_id":"complete","started_at":"2026-01-01T10:00:00+00:00","laps_completed":2,
            "laps":[)" + complete_lap(1, 80.5) + "," + complete_lap(2, 80.25) + R"(]},
           {"session_id":"partial_only","started_at":"2026-01-02T10:00:00+00:00",
            "laps_completed":0,"laps":[)" + partial_lap(1, 31.5) + R"(]},
           {"session_id":"empty","started_at":"2026-01-03T10:00:00+00:00","laps_completed":0,
            "laps":[]}])");
  service::ArchiveState state = load();
  ASSERT_EQ(state.session_index.size(), 3u);

  // The live session gains a lap and a session never stored has nothing worth keeping.
  state.session_index["live"] = parse(R"({"session_id":"live","started_at":"2026-02-01T10:00:00+00:00",
      "laps":[{"lap_number":1,"lap_time_s":79.0,"is_partial":false,
               "full_telemetry":{"t":[1,2,3]}}]})");
  state.session_index["ghost"] = parse(R"({"session_id":"ghost","laps":[]})");
  state.pending_sessions = {"live", "ghost"};
  state.live_session_dirty = true;
  const std::string generation = state.generation_id;

  auto saved = api::service_persist_live_session(state);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(sqlite("select session_id from sessions order by session_id"),
            "complete\nempty\nlive\npartial_only\n");
  EXPECT_EQ(sqlite("select session_id, lap_number, lap_time_s, is_partial from laps "
                   "order by session_id, lap_number"),
            "complete|1|80.5|0\ncomplete|2|80.25|0\nlive|1|79.0|0\npartial_only|1|31.5|1\n");
  EXPECT_EQ(sqlite("select session_id, lap_number from full_laps"), "live|1\n");

  EXPECT_FALSE(state.live_session_dirty);
  EXPECT_TRUE(state.pending_sessions.empty());
  EXPECT_NE(state.generation_id, generation);
  EXPECT_EQ(state.archive_revision, 1u);
  EXPECT_EQ(state.session_revisions.at("live"), 1u);
  EXPECT_EQ(state.session_revisions.at("ghost"), 1u);
  EXPECT_FALSE(state.session_index.at("live").at("laps").at(0).as_object().contains("full_telemetry"));
  EXPECT_EQ(state.stored_sessions,
            (std::set<std::string>{"complete", "empty", "live", "partial_only"}));

  // A second write, with nothing changed, still keeps them all.
  ASSERT_TRUE(api::service_persist_live_session(state));
  EXPECT_EQ(sqlite("select count(*) from sessions"), "4\n");
  EXPECT_EQ(sqlite("select count(*) from laps"), "4\n");
  EXPECT_EQ(state.archive_revision, 2u);
}

// A session written while the service runs shows the track preview the archive stored for it,
// whether the stop's persist or the worker's hand-off wrote it, as it would after a restart.
TEST_F(LivePersist, ASessionWrittenGetsTheStoredPreviewInMemory) {
  // A closed square trace of 20 points, 100 m a side.
  std::string trace;
  for (int i = 0; i < 20; ++i) {
    const int side = i / 5, step = i % 5;
    const double along = 20.0 * step;
    const double x = side == 0 ? along : side == 1 ? 100 : side == 2 ? 100 - along : 0;
    const double z = side == 0 ? 0 : side == 1 ? along : side == 2 ? 100 : 100 - along;
    trace += (i ? "," : "") + std::string(R"({"x":)") + std::to_string(x) + R"(,"z":)" +
             std::to_string(z) + "}";
  }
  trace += R"(,{"x":0.0,"z":0.0})";
  const std::string lap = R"({"lap_number":1,"lap_time_s":79.0,"is_partial":false,)"
                          R"("trace_points":[)" +
                          trace + "]}";
  using Write = std::function<void(service::ArchiveState&)>;
  const std::pair<const char*, Write> writers[] = {
      {"persist",
       [](service::ArchiveState& state) {
         auto saved = api::service_persist_live_session(state);
         ASSERT_TRUE(saved) << saved.error();
       }},
      {"hand-off",
       [](service::ArchiveState& state) {
         auto maker = api::live_session_document_maker(state);
         ASSERT_TRUE(maker) << maker.error();
         auto encoded = api::live_session_encode((*maker)(), state.write_baseline);
         ASSERT_TRUE(encoded) << encoded.error();
         auto written = encoded->write(state.data_folder);
         ASSERT_TRUE(written) << written.error();
         encoded->record(state);
       }},
  };
  for (const auto& [name, write] : writers) {
    for (const char* end : {"", "-wal", "-shm"})
      fs::remove(db().string() + end);
    service::ArchiveState state = load();
    state.session_index["live"] = parse(R"({"session_id":"live","laps":[)" + lap + "]}");
    state.pending_sessions = {"live"};
    state.live_session_dirty = true;
    write(state);
    const std::string stored = sqlite("select hex(track_preview) from sessions");
    ASSERT_NE(stored, "") << name;
    const json::value* preview = json::get(state.session_index.at("live"), "track_preview");
    ASSERT_TRUE(preview) << name;
    ASSERT_TRUE(preview->is_array()) << name;
    EXPECT_EQ(preview->as_array().size(), 21u) << name;
    // A progression record of the session shows it.
    const json::value records = api::progression_attach_track_previews(
        state, parse(R"({"records":[{"session_id":"live"}]})"));
    EXPECT_EQ(json::write_compact(records.at("records").at(0).at("track_preview")),
              json::write_compact(*preview))
        << name;
    // What a start reads back from the archive is what the row in memory holds.
    const service::ArchiveState reloaded = load();
    EXPECT_EQ(json::write_compact(*preview),
              json::write_compact(reloaded.session_index.at("live").at("track_preview")))
        << name;
  }
}

TEST_F(LivePersist, AFailedWriteChangesNothing) {
  service::ArchiveState state = load();
  state.session_index["live"] = parse(R"({"session_id":"live",
      "laps":[{"lap_number":1,"lap_time_s":79.0,"is_partial":false,"full_telemetry":[1]}]})");
  state.pending_sessions = {"live"};
  state.live_session_dirty = true;
  state.session_revisions["live"] = 3;
  const service::ArchiveState before = state;
  auto failed = api::service_persist_live_session(state, api::StagedTelemetry{"/nowhere", "other"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Staged session missing");
  EXPECT_EQ(state.pending_sessions, before.pending_sessions);
  EXPECT_EQ(state.session_revisions, before.session_revisions);
  EXPECT_EQ(state.generation_id, before.generation_id);
  EXPECT_EQ(state.archive_revision, before.archive_revision);
  EXPECT_TRUE(state.live_session_dirty);
  EXPECT_EQ(state.write_baseline, nullptr);
  EXPECT_EQ(state.session_index, before.session_index);
}

TEST_F(LivePersist, DocumentCarriesLapsOnlyForDirtySessionsAndTheStagedFile) {
  service::ArchiveState state = load();
  state.session_index["a"] = parse(R"({"session_id":"a","laps_completed":1})");
  state.session_index["b"] = parse(R"({"session_id":"b","laps":[)" + complete_lap(1, 60.0) + "]}");
  state.pending_sessions = {"b"};
  auto document = api::live_session_archive_document(state, api::StagedTelemetry{"/s/t", "b"});
  ASSERT_TRUE(document);
  const json::array& rows = document->at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].at("laps").is_null());
  EXPECT_EQ(rows[1].at("laps").as_array().size(), 1u);
  EXPECT_EQ(json::write_compact(document->at("staged_full")), R"({"path":"/s/t","session_id":"b"})");
  EXPECT_TRUE(api::live_session_archive_document(state)->at("staged_full").is_null());
}

// The worker's hand-off keeps unchanged rows between hand-offs: after every change its document
// reads as the one made afresh, and a maker taken earlier still makes the document of its moment.
TEST_F(LivePersist, TheHandOffDocumentReadsAsAFreshOneAfterEveryChange) {
  service::ArchiveState state = load();
  state.session_index["a"] = parse(R"({"session_id":"a","laps_completed":1})");
  state.session_index["b"] = parse(R"({"session_id":"b","laps":[)" + complete_lap(1, 60.0) + "]}");
  state.session_index["c"] = parse(R"({"session_id":"c","laps_completed":0})");
  state.session_index["d"] = parse(R"({"session_id":"d","laps_completed":0})");
  state.pending_sessions = {"b"};
  state.stored_sessions = {"d"};
  const Changes changes = {
      {"a renamed", [&] { state.session_index["a"].as_object()["display_name"] = "Evening"; }},
      {"c driven", [&] { state.session_index["c"].as_object()["laps_completed"] = 1; }},
      {"d no longer stored", [&] { state.stored_sessions.clear(); }},
      {"a stored", [&] { state.stored_sessions.insert("a"); }},
      {"b lap added",
       [&] {
         state.session_index["b"].as_object()["laps"].as_array().push_back(
             parse(complete_lap(2, 61.5)));
       }},
      {"b written", [&] { state.pending_sessions.clear(); }},
      {"b pending again", [&] { state.pending_sessions = {"b"}; }},
      {"a removed", [&] { state.session_index.erase("a"); }},
  };
  expect_hand_offs_read_fresh(state, changes);
}

// A pending session's laps are kept member by member between hand-offs, and a lap the worker
// filed comes as a copy offered beside it: whatever the row does meanwhile, the document reads as
// one made afresh (full telemetry in its place among the lap's members), an offer the row does
// not read as is not taken, and a maker taken earlier still makes its moment's document.
TEST_F(LivePersist, TheHandOffsKeptLapsAndOfferedTelemetryGiveWayToTheRow) {
  const auto lap_with = [](int n, double t, const std::string& full) {
    return parse(R"({"lap_number":)" + std::to_string(n) + R"(,"full_telemetry":)" + full +
                 R"(,"lap_time_s":)" + std::to_string(t) + R"(,"is_partial":false})");
  };
  const auto offer = [](service::ArchiveState& state, int n, const json::value& lap) {
    api::archive_save_lap_offer(state, "b", n, lap);
  };
  service::ArchiveState state = load();
  state.session_index["a"] = parse(R"({"session_id":"a","laps_completed":1})");
  state.session_index["b"] = parse(R"({"session_id":"b","laps":[)" + complete_lap(1, 60.0) + "]}");
  state.pending_sessions = {"b"};
  const auto laps = [&]() -> json::array& {
    return state.session_index["b"].as_object()["laps"].as_array();
  };
  const Changes changes = {
      {"lap 2 filed with its offer",
       [&] {
         laps().push_back(lap_with(2, 61.5, R"({"rows":[[1,2.5],[2,3.5]]})"));
         offer(state, 2, laps().back());
       }},
      {"lap 3 filed with an offer that reads otherwise",
       [&] {
         laps().push_back(lap_with(3, 62.0, R"({"rows":[[1,9.0]]})"));
         offer(state, 3, lap_with(3, 62.5, R"({"rows":[[1,9.5]]})"));
       }},
      {"lap 2's telemetry changed in place",
       [&] { laps()[1].as_object()["full_telemetry"].as_object()["rows"] = json::array{7}; }},
      {"lap 1 refreshed", [&] { laps()[0].as_object()["is_reference"] = true; }},
      {"lap 3 refreshed", [&] { laps()[2].as_object()["delta_to_best_s"] = 0.5; }},
      {"an offer for a lap the row does not hold", [&] { offer(state, 9, lap_with(9, 1, "[1]")); }},
      {"lap 0 filed before the others, offered",
       [&] {
         laps().insert(laps().begin(), lap_with(0, 70.0, "[4,5]"));
         offer(state, 0, laps().front());
       }},
      {"laps written", [&] { service::drop_lap_full_telemetry(state.session_index["b"]); }},
      {"lap 2 removed", [&] { laps().erase(laps().begin() + 2); }},
      {"b no longer pending", [&] { state.pending_sessions.clear(); }},
      {"b pending again with telemetry",
       [&] {
         state.pending_sessions = {"b"};
         laps()[0].as_object()["full_telemetry"] = json::array{1, 2};
       }},
      {"b's laps no array", [&] { state.session_index["b"].as_object()["laps"] = 5; }},
  };
  expect_hand_offs_read_fresh(state, changes);
}

// A lap's members are shared between hand-offs as values of their own: a member the worker's
// offered copy gave does not keep the rest of that copy (its full telemetry) once the row let the
// telemetry go, and a session that was written and turns pending again at its next lap takes its
// laps' members as kept, not copied again; every document still reads as one made afresh.
TEST_F(LivePersist, KeptLapMembersOutliveNeitherTheTelemetryNorAWrite) {
  service::ArchiveState state = load();
  state.session_index["b"] = parse(R"({"session_id":"b","laps":[)" + complete_lap(1, 60.0) + "]}");
  state.pending_sessions = {"b"};
  const auto laps = [&]() -> json::array& {
    return state.session_index["b"].as_object()["laps"].as_array();
  };
  const auto file = [&](int n) {
    const json::value lap = parse(R"({"lap_number":)" + std::to_string(n) +
                                  R"(,"lap_time_s":61.5,"is_partial":false,"trace_points":[[)" +
                                  std::to_string(n) + R"(,2],[3,4]],"full_telemetry":{"rows":[[)" +
                                  std::to_string(n) + R"(,2.5]]}})");
    laps().push_back(lap);
    api::archive_save_lap_offer(state, "b", n, lap);
  };
  const auto hand_off = [&] { return hand_off_rows(state); };
  const auto member = [](const api::SaveRows& rows, std::size_t lap,
                         std::string_view key) -> std::shared_ptr<const json::value> {
    for (const api::SaveRow& row : rows.rows)
      if (row.laps && lap < row.laps->size())
        for (const auto& [name, value] : (*row.laps)[lap].members)
          if (name == key) return value;
    return nullptr;
  };
  const auto reads_fresh = [&](const api::SaveRows& rows, const char* what) {
    expect_rows_read_fresh(state, rows, what);
  };

  file(2);
  std::optional<api::SaveRows> first = hand_off();
  reads_fresh(*first, "lap 2 filed");
  const std::weak_ptr<const json::value> telemetry = member(*first, 1, "full_telemetry");
  const std::shared_ptr<const json::value> trace = member(*first, 1, "trace_points");
  ASSERT_TRUE(telemetry.lock());
  ASSERT_TRUE(trace);

  // Lap 2 written and let go of its telemetry while lap 3 was filed: b stays pending.
  service::drop_lap_full_telemetry(state.session_index["b"], std::set<std::int64_t>{2});
  file(3);
  std::optional<api::SaveRows> second = hand_off();
  reads_fresh(*second, "lap 2 written, lap 3 filed");
  first.reset();
  second->released.clear(); // the encoder thread lets these go
  EXPECT_TRUE(telemetry.expired());
  EXPECT_EQ(member(*second, 1, "trace_points"), trace);

  // Every lap written, then a hand-off for another session: b is not pending meanwhile.
  service::drop_lap_full_telemetry(state.session_index["b"]);
  state.pending_sessions = {"c"};
  state.session_index["c"] = parse(R"({"session_id":"c","laps":[)" + complete_lap(1, 70.0) + "]}");
  reads_fresh(hand_off(), "b written, c pending");
  second.reset();

  // Lap 4 filed: b is pending again, and laps 1 to 3 keep their members.
  state.pending_sessions = {"b"};
  file(4);
  const api::SaveRows again = hand_off();
  reads_fresh(again, "b pending again");
  EXPECT_EQ(member(again, 1, "trace_points"), trace);
  ASSERT_TRUE(member(again, 3, "full_telemetry"));
  EXPECT_FALSE(member(again, 2, "full_telemetry"));
}

// A pending session's large lap members (traces) are taken from the kept parts and the offers
// without being compared only while the worker's own filings and releases explain every move of
// the session's revision; after any other change they are compared, and every document reads as
// one made afresh.
TEST_F(LivePersist, LargeLapMembersGoUncomparedOnlyWhileTheWorkersStepsExplainTheRevision) {
  service::ArchiveState state = load();
  state.session_index["b"] = parse(R"({"session_id":"b","laps":[]})");
  state.pending_sessions = {"b"};
  const auto laps = [&]() -> json::array& {
    return state.session_index["b"].as_object()["laps"].as_array();
  };
  const auto large = [](int n, int seed) {
    json::array points;
    for (int i = 0; i < 20; ++i)
      points.push_back(json::array{n, seed + i});
    return points;
  };
  // A filing as the worker's: the lap into the row (over its members when it holds the lap), its
  // copy offered, the refresh's flags on every lap, the fold's move of the revision.
  const auto file = [&](int n, int seed = 0) {
    json::value lap = parse(R"({"lap_number":)" + std::to_string(n) +
                            R"(,"lap_time_s":61.5,"is_partial":false})");
    lap.as_object()["trace_points"] = large(n, seed);
    lap.as_object()["full_telemetry"] = large(n, 100);
    json::value* filed = nullptr;
    for (json::value& each : laps())
      if (json::get_int(each, "lap_number") == n) filed = &each;
    if (filed)
      for (const auto& m : lap.as_object())
        filed->as_object()[m.key()] = m.value();
    else
      laps().push_back(lap);
    api::archive_save_lap_offer(state, "b", n, lap);
    for (json::value& each : laps())
      each.as_object()["delta_to_best_s"] = 0.1 * n;
    service::next_count_for_key(state, "b");
  };
  // A written save's release, as the worker's.
  const auto released = [&](std::set<std::int64_t> written) {
    service::drop_lap_full_telemetry(state.session_index["b"], written);
    api::archive_save_laps_released(state, "b");
    service::next_count_for_key(state, "b");
  };
  const auto edit = [&](std::size_t lap, int seed) {
    laps()[lap].as_object()["trace_points"] = large(int(lap) + 1, seed);
    service::next_count_for_key(state, "b");
  };

  const std::pair<const char*, std::function<void()>> steps[] = {
      {"lap 1 filed", [&] { file(1); }},
      {"lap 2 filed", [&] { file(2); }},
      {"laps 1 and 2 filed again", [&] { file(1, 50), file(2, 50); }},
      {"lap 1 edited", [&] { edit(0, 7); }},
      {"lap 2 edited, then lap 3 filed", [&] { edit(1, 8), file(3); }},
      {"laps 1 and 2 written, lap 4 filed",
       [&] {
         released({1, 2}), file(4);
       }},
      {"lap 3 filed, then lap 3 edited", [&] { file(3), edit(2, 9); }},
      {"everything written; b not pending",
       [&] {
         released({1, 2, 3, 4});
         state.pending_sessions.clear();
       }},
      {"b edited while not pending", [&] { edit(0, 11); }},
      {"lap 5 filed; b pending again",
       [&] {
         state.pending_sessions = {"b"};
         file(5);
       }},
      {"lap 5 filed again", [&] { file(5, 60); }},
      {"lap 6 filed, then lap 1 edited", [&] { file(6), edit(0, 12); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    expect_rows_read_fresh(state, hand_off_rows(state), what);
  }
}

TEST_F(LivePersist, FoldMovesChangesAndEvents) {
  service::ArchiveState state = load();
  service::TelemetryRuntimeState runtime;
  runtime.engine = engine::engine_default_state();
  service::LiveEventSender events;
  service::LiveEventReceiver rx = events.subscribe();

  // Nothing changed: the counter stays, the queued events still go out.
  engine::engine_push_event(runtime.engine, "telemetry.sample", json::value(1), 5);
  api::live_session_fold_into_totals(runtime, state, events);
  EXPECT_EQ(state.archive_revision, 0u);
  EXPECT_FALSE(state.live_session_dirty);
  EXPECT_TRUE(runtime.engine.events.empty());
  EXPECT_TRUE(std::holds_alternative<service::EngineEvent>(rx.try_recv()));

  runtime.engine.dirty = {"x", "y"};
  runtime.engine.changed = true;
  state.session_revisions["y"] = 4;
  api::live_session_fold_into_totals(runtime, state, events);
  EXPECT_EQ(state.archive_revision, 1u);
  EXPECT_EQ(state.session_revisions.at("x"), 1u);
  EXPECT_EQ(state.session_revisions.at("y"), 5u);
  EXPECT_EQ(state.pending_sessions, (std::set<std::string>{"x", "y"}));
  EXPECT_TRUE(state.live_session_dirty);
  EXPECT_TRUE(runtime.engine.dirty.empty());
  EXPECT_FALSE(runtime.engine.changed);
}

TEST_F(LivePersist, StagesTheSaveAsUpdateRecovery) {
  service::ArchiveState state = load();
  state.session_index["live"] = parse(R"({"session_id":"live","laps":[)" +
                                      complete_lap(1, 61.0) + "]}");
  state.pending_sessions = {"live"};
  ASSERT_TRUE(api::service_stage_update_recovery(state));
  EXPECT_TRUE(fs::exists(dir_ / archive::kRecoveryFileName));
  // The next load writes it.
  service::ArchiveState again = load();
  EXPECT_TRUE(again.session_index.contains("live"));
  EXPECT_EQ(sqlite("select lap_time_s from laps where session_id='live'"), "61.0\n");
}

} // namespace
