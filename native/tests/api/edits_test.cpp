#include "api/archive_load.hpp"
#include "api/dispatch.hpp"
#include "api/edits.hpp"
#include "api/persist.hpp"
#include "api/run_list.hpp"
#include "api_support.hpp"
#include "archive/archive.hpp"
#include "archive/archive_write.hpp"
#include "core/dispatch.hpp"
#include "service/worker.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace quill::api {
namespace {

using namespace testing;

class SessionEdits : public ::testing::Test {
protected:
  TempFolder dir;
  ArchiveState state;

  // Two runs in `folder`'s archive: "s 1" of three laps (the second with a pit stop) and "s2" of
  // one, each row with what a save stores of its laps (its best lap, its outline).
  static void write_archive(const std::filesystem::path& folder) {
    json::array laps{lap(1, 81.0), lap(2, 82.0), lap(3, 83.0)};
    laps[1].as_object()["has_pit_stop"] = true;
    json::object r = row("s 1", "2024-01-01T10:00:00", laps);
    r["updated_at"] = "";
    json::object other = row("s2", "2024-01-02T10:00:00", json::array{lap(1, 80.0)});
    other["updated_at"] = "2024-01-02T11:00:00";
    json::array rows;
    for (const json::object& plain : {r, other}) {
      json::object saved = *sessions::runs_summarize_row(plain);
      saved["laps"] = plain.at("laps");
      rows.push_back(std::move(saved));
    }
    json::object save{{"op", "save_archive"},
                      {"path", (folder / "player_runs.sqlite3").string()},
                      {"rows", std::move(rows)}};
    auto saved = core::core_dispatch_op(save);
    ASSERT_TRUE(saved) << saved.error();
  }
  void SetUp() override {
    write_archive(dir.path);
    reload();
  }
  void reload() {
    auto loaded = service_load_archive_index(dir.path);
    ASSERT_TRUE(loaded) << loaded.error();
    state = std::move(*loaded);
  }
  ApiResult edit(std::string id, std::string_view action, std::string body,
                 std::optional<std::int64_t> lap = std::nullopt) {
    auto parsed = json::parse(body.empty() ? "{}" : body);
    return session_edit(state, id, action, parsed->as_object(), lap);
  }
  std::string name_of(const std::string& id) {
    return std::string(state.session_index.at(id).at("display_name").as_string());
  }
};

TEST_F(SessionEdits, RenameTrimsWritesAndKeepsASetUpdateTime) {
  const auto revision = state.archive_revision;
  auto r = edit("s 1", "rename", R"({"display_name":"  Monza  "})");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->at("ok"), json::value(true));
  EXPECT_TRUE(r->at("ts").is_int64());
  EXPECT_EQ(state.archive_revision, revision + 1);
  EXPECT_TRUE(state.session_index.at("s 1").at("updated_at").as_string().size() > 0);
  ASSERT_TRUE(edit("s2", "rename", R"({"display_name":"Spa"})"));
  reload();
  EXPECT_EQ(name_of("s 1"), "Monza");
  EXPECT_EQ(state.session_index.at("s2").at("updated_at"), json::value("2024-01-02T11:00:00"));
}

TEST_F(SessionEdits, RefusedInputsWriteNothing) {
  struct Case {
    std::string id, action, body;
    std::optional<std::int64_t> lap;
    ApiError want;
  } cases[] = {
      {"s 1", "rename", R"({"display_name":"   "})", {}, {400, "display_name_required"}},
      {"s 1", "rename", R"({"display_name":7})", {}, {400, "display_name_required"}},
      {"s 1", "favorite", R"({"is_favorite":"true"})", {}, {400, "is_favorite_boolean_required"}},
      {"s 1", "reference", R"({"lap_number":2.0})", {}, {400, "lap_number_required"}},
      {"s 1", "reference", R"({})", {}, {400, "lap_number_required"}},
      {"s 1", "reference", R"({"lap_number":2})", {}, {404, "session_or_lap_not_found"}},
      {"s 1", "reference", R"({"lap_number":9})", {}, {404, "session_or_lap_not_found"}},
      {"s 1", "lap_delete", "", 9, {404, "lap_not_found"}},
      {"nope", "lap_delete", "", 0, {400, "invalid_lap_number"}},
      {"nope", "lap_delete", "", 2, {404, "lap_not_found"}},
      {"nope", "reference", "", {}, {404, "session_or_lap_not_found"}},
      {"nope", "favorite", "", {}, {404, "session_not_found"}},
      {"s 1", "archive", "", {}, {404, "Not Found"}},
  };
  const auto revision = state.archive_revision;
  for (const auto& c : cases) {
    auto r = edit(c.id, c.action, c.body, c.lap);
    ASSERT_FALSE(r) << c.action << " " << c.body;
    EXPECT_EQ(r.error(), c.want) << c.action << " " << c.body;
  }
  EXPECT_EQ(state.archive_revision, revision);
  EXPECT_TRUE(state.pending_sessions.empty());
}

TEST_F(SessionEdits, ReferenceFavouriteAndLapDeletion) {
  auto fav = edit("s 1", "favorite", R"({"is_favorite":true})");
  ASSERT_TRUE(fav);
  EXPECT_EQ(json::write_compact(*fav), R"({"ok":true,"is_favorite":true})");
  ASSERT_TRUE(edit("s 1", "reference", R"({"lap_number":3})"));
  reload();
  EXPECT_EQ(state.session_index.at("s 1").at("is_favorite"), json::value(true));

  const auto revision = state.archive_revision;
  auto del = edit("s2", "lap_delete", "", 1);
  ASSERT_TRUE(del) << del.error().code;
  EXPECT_EQ(state.archive_revision, revision + 2);
  const auto& run = del->at("run");
  EXPECT_EQ(run.at("laps"), json::array{});
  EXPECT_EQ(run.at("laps_completed"), json::value(0));
  EXPECT_EQ(run.at("laps_count"), json::value(0));
  reload();
  EXPECT_EQ(state.session_index.at("s2").at("laps_completed"), json::value(0));
}

TEST_F(SessionEdits, DeletionStaysAfterAReloadAndRaisesTheCounterTwice) {
  const auto revision = state.archive_revision;
  const auto generation = state.generation_id;
  ASSERT_TRUE(edit("s 1", "delete", ""));
  EXPECT_EQ(state.archive_revision, revision + 2);
  EXPECT_NE(state.generation_id, generation);
  reload();
  EXPECT_FALSE(state.session_index.contains("s 1"));
  EXPECT_TRUE(state.session_index.contains("s2"));
}

// Beside pending sessions (a stored run with an unsaved lap and a row changed in memory, and a
// live session never stored), an edit of another run writes that run alone: the pending ones
// stay pending with their full telemetry in memory and the archive's copy of them as it was,
// until the save that belongs to them writes them.
TEST_F(SessionEdits, AnEditBesidePendingSessionsWritesOnlyTheEditedRun) {
  for (const std::string action : {"rename", "lap_delete"}) {
    SCOPED_TRACE(action);
    SetUp(); // the archive as the fixture wrote it
    ASSERT_TRUE(run_load_laps(state, "s2"));
    json::object& pending = state.session_index.at("s2").as_object();
    json::object unsaved = lap(2, 79.0).as_object();
    unsaved["full_telemetry"] = json::array{json::object{{"t", 0.5}}};
    pending["laps"].as_array().push_back(unsaved);
    pending["laps_completed"] = 2;
    pending["display_name"] = "Changed in memory";
    json::object live = row("live", "2024-01-03T10:00:00", json::array{unsaved});
    state.session_index["live"] = live;
    state.pending_sessions = {"s2", "live"};
    state.live_session_dirty = true;
    state.session_revisions["s2"] = 7;
    state.session_revisions["live"] = 3;
    const auto revisions = state.session_revisions;

    auto r = action == "rename" ? edit("s 1", "rename", R"({"display_name":"Monza"})")
                                : edit("s 1", "lap_delete", "", 1);
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(state.pending_sessions, (std::set<std::string>{"s2", "live"}));
    EXPECT_TRUE(state.live_session_dirty);
    for (const char* id : {"s2", "live"})
      EXPECT_EQ(state.session_revisions.at(id), revisions.at(id)) << id;
    for (const char* id : {"s2", "live"})
      EXPECT_TRUE(state.session_index.at(id).at("laps").as_array().back().as_object().contains(
          "full_telemetry"))
          << id;

    auto on_disk = service_load_archive_index(dir.path);
    ASSERT_TRUE(on_disk) << on_disk.error();
    const json::value& edited = on_disk->session_index.at("s 1");
    if (action == "rename")
      EXPECT_EQ(edited.at("display_name"), json::value("Monza"));
    else
      EXPECT_EQ(edited.at("laps_completed"), json::value(2));
    EXPECT_EQ(on_disk->session_index.at("s2").at("display_name"), json::value("Run s2"));
    EXPECT_EQ(on_disk->session_index.at("s2").at("laps_completed"), json::value(1));
    EXPECT_FALSE(on_disk->session_index.contains("live"));

    ASSERT_TRUE(service_persist_live_session(state));
    EXPECT_TRUE(state.pending_sessions.empty());
    on_disk = service_load_archive_index(dir.path);
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(on_disk->session_index.at("s2").at("display_name"), json::value("Changed in memory"));
    ASSERT_TRUE(run_load_laps(*on_disk, "s2"));
    EXPECT_EQ(on_disk->session_index.at("s2").at("laps").as_array().size(), 2u);
    EXPECT_TRUE(on_disk->session_index.contains("live"));
  }
}

TEST_F(SessionEdits, AFailedWriteIsUndoneInMemory) {
  // The archive's folder becomes unreachable: a file stands where a folder is needed.
  std::ofstream(dir.path / "blocker") << "x";
  const auto good_folder = state.data_folder;
  state.data_folder = dir.path / "blocker" / "inner";
  const json::object index_before = state.session_index;
  const auto revisions_before = state.session_revisions;
  const auto revision = state.archive_revision;
  auto r = edit("s 1", "rename", R"({"display_name":"Monza"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 500);
  EXPECT_EQ(state.session_index, index_before);
  EXPECT_EQ(state.session_revisions, revisions_before);
  EXPECT_EQ(state.archive_revision, revision);
  EXPECT_TRUE(state.pending_sessions.empty());
  auto lap_delete = edit("s 1", "lap_delete", "", 1);
  ASSERT_FALSE(lap_delete);
  EXPECT_TRUE(state.pending_sessions.empty());
  state.data_folder = good_folder;
  reload();
  EXPECT_EQ(name_of("s 1"), "Run s 1");
}

TEST_F(SessionEdits, AFailedWriteOfEveryEditLeavesTheIndexAsItWas) {
  // Loaded laps with the large members no edit changes (one lap's full telemetry not yet
  // written), among small members on both sides, and another run pending.
  for (const char* id : {"s 1", "s2"}) {
    json::object& r = state.session_index.at(id).as_object();
    json::array laps;
    const json::array numbers = id == std::string("s 1") ? json::array{1, 2, 3} : json::array{1};
    for (const json::value& n : numbers) {
      json::object l = lap(n.as_int64(), 80.0 + double(n.as_int64())).as_object();
      l["trace_points"] = json::array{json::array{0.0, 1.0}, json::array{2.0, 3.0}};
      l["channels"] = json::object{{"speed", json::array{1, 2, 3}}};
      l["metric_sources"] = json::object{{"speed", "live"}};
      if (n.as_int64() == 2) l["full_telemetry"] = json::array{json::object{{"t", 0.5}}};
      l["tail"] = "after the large members";
      laps.push_back(std::move(l));
    }
    r["laps"] = std::move(laps);
  }
  state.session_index.at("s 1").as_object()["laps"].as_array()[1].as_object()["has_pit_stop"] =
      true;
  state.pending_sessions.insert("s2");
  std::ofstream(dir.path / "blocker") << "x";
  state.data_folder = dir.path / "blocker" / "inner";
  const ArchiveState before = state;
  struct Case {
    std::string id, action, body;
    std::optional<std::int64_t> lap;
  } cases[] = {
      {"s 1", "rename", R"({"display_name":"Monza"})", {}},
      {"s 1", "favorite", R"({"is_favorite":true})", {}},
      {"s 1", "reference", R"({"lap_number":3})", {}},
      {"s 1", "lap_delete", "", 1},
      {"s 1", "lap_delete", "", 2},
      {"s 1", "lap_delete", "", 3},
      {"s 1", "delete", "", {}},
      {"s2", "delete", "", {}},
      {"s2", "lap_delete", "", 1},
  };
  for (const auto& c : cases) {
    state = before;
    auto r = edit(c.id, c.action, c.body, c.lap);
    ASSERT_FALSE(r) << c.action << " " << c.id;
    EXPECT_EQ(r.error().status, 500) << c.action << " " << c.id;
    // Compared as text: the order of rows and members is part of what must come back.
    EXPECT_EQ(json::write_compact(state.session_index), json::write_compact(before.session_index))
        << c.action << " " << c.id;
    EXPECT_EQ(state.pending_sessions, before.pending_sessions) << c.action << " " << c.id;
    EXPECT_EQ(state.session_revisions, before.session_revisions) << c.action << " " << c.id;
    EXPECT_EQ(state.archive_revision, before.archive_revision) << c.action << " " << c.id;
  }
}

// The edits as requests make them, on a service whose archive a save has written (so the state's
// baseline describes every stored row, as it does once the service has saved anything).
class SessionEditsInSteps : public SessionEdits {
protected:
  std::optional<ServiceState> service;

  void SetUp() override {
    SessionEdits::SetUp();
    ASSERT_TRUE(service_persist_live_session(state));
    service.emplace(service_over(std::move(state)));
  }
  service::ArchiveStateLock& archive() { return *service->archive; }
  ApiResult dispatch(std::string method, std::string path, std::string body = {}) {
    return api_dispatch(ApiHandlers{}, *service,
                        request(std::move(method), std::move(path), std::move(body)));
  }
  json::object on_disk() {
    auto loaded = service_load_archive_index(dir.path);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->session_index : json::object{};
  }
};

struct EditCase {
  std::string method, path, body;
  std::string action;
  std::optional<std::int64_t> lap; // the path's lap number
  // The row "s 1" afterwards, in the state and in the file: absent, or this display name and
  // favourite flag.
  std::optional<std::pair<std::string, bool>> after;
  // Its lap numbers and reference lap afterwards, wherever its laps are loaded.
  std::set<std::int64_t> laps = {1, 2, 3};
  std::int64_t reference = 1;
};
const EditCase kEdits[] = {
    {"DELETE", "/api/runs/s%201", "", "delete", {}, std::nullopt},
    {"PATCH", "/api/runs/s%201", R"({"display_name":" Monza "})", "rename", {}, {{"Monza", false}}},
    {"PUT",
     "/api/runs/s%201/favorite",
     R"({"is_favorite":true})",
     "favorite",
     {},
     {{"Run s 1", true}}},
    {"DELETE", "/api/runs/s%201/laps/1", "", "lap_delete", 1, {{"Run s 1", false}}, {2, 3}, 3},
    {"POST",
     "/api/runs/s%201/reference",
     R"({"lap_number":3})",
     "reference",
     {},
     {{"Run s 1", false}},
     {1, 2, 3},
     3},
};
// "s 1" as it reads before any edit.
const EditCase kUnedited = {"", "", "", "", {}, {{"Run s 1", false}}};

void expect_row(const json::object& index, const EditCase& c) {
  ASSERT_EQ(index.contains("s 1"), c.after.has_value());
  EXPECT_TRUE(index.contains("s2"));
  if (!c.after) return;
  const json::value& row = index.at("s 1");
  EXPECT_EQ(row.at("display_name"), json::value(c.after->first));
  EXPECT_EQ(sessions::json_truthy(row.as_object().if_contains("is_favorite")), c.after->second);
  EXPECT_EQ(row.at("laps_completed"), json::value(c.laps.size()));
  const json::array* laps = json::get_array(row, "laps");
  if (!laps) return;
  std::set<std::int64_t> numbers;
  std::optional<std::int64_t> reference;
  for (const json::value& l : *laps) {
    numbers.insert(l.at("lap_number").as_int64());
    if (l.at("is_reference") == json::value(true)) reference = l.at("lap_number").as_int64();
  }
  EXPECT_EQ(numbers, c.laps);
  EXPECT_EQ(reference, c.reference);
}

// The index of `folder`'s archive as a fresh start reads it, every run's laps loaded.
json::object stored_with_laps(const std::filesystem::path& folder) {
  auto loaded = service_load_archive_index(folder);
  EXPECT_TRUE(loaded) << loaded.error();
  if (!loaded) return {};
  for (const auto& m : loaded->session_index)
    EXPECT_TRUE(run_load_laps(*loaded, m.key()));
  return loaded->session_index;
}

// While another connection holds the file's write lock the edit's write waits for it, holding
// the archive file lock: the archive mutex stays free for every other taker (the telemetry
// worker takes it for each sample), and the state takes the edit once the file holds it.
TEST_F(SessionEditsInSteps, AnEditWaitingForTheFileKeepsNoTakerOfTheArchiveMutexWaiting) {
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.method + " " + c.path);
    SetUp();
    auto blocker = archive::archive_open(dir.path / "player_runs.sqlite3", true);
    ASSERT_TRUE(blocker) << blocker.error();
    ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
    auto edited =
        std::async(std::launch::async, [&] { return dispatch(c.method, c.path, c.body); });
    bool seen_writing = false;
    while (!seen_writing) {
      auto guard = archive().lock();
      const auto file_lock = service::archive_file_lock_of(*guard);
      // A lap edit holds the file lock from its plan on; it is writing once the state has the
      // laps it reads.
      const bool laps_ready = (c.action != "lap_delete" && c.action != "reference") ||
                              json::get_array(guard->session_index.at("s 1"), "laps") != nullptr;
      if (!file_lock->try_lock()) {
        if (!laps_ready) continue;
        // The write is under way and this hold has the mutex: the state has not taken the edit.
        seen_writing = true;
        expect_row(guard->session_index, kUnedited);
      } else {
        file_lock->unlock();
        ASSERT_NE(edited.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the edit ended before its write was seen under way";
        std::this_thread::yield();
      }
    }
    EXPECT_EQ(edited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_TRUE(blocker->exec("ROLLBACK"));
    auto answer = edited.get();
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(answer->at("ok"), json::value(true));
    expect_row(archive().lock()->session_index, c);
    expect_row(stored_with_laps(dir.path), c);
  }
}

// A write that fails leaves the state as it was (the edit was never taken into it, and laps it
// gave the state to start from are taken back) and answers the error the edit made in one hold
// answers for the same fault; the file keeps the run. The faults: a data folder that cannot be
// reached, and an archive that refuses every write to its runs and laps; with the laps of "s 1"
// loaded or not (a lap edit whose laps are not loaded finds none in an unreachable folder, and
// refuses as in one hold before it writes).
TEST_F(SessionEditsInSteps, AFailedWriteLeavesStateAndFileAsTheyWereWithTheSameError) {
  static constexpr const char* kRefuse[] = {"sessions", "laps"};
  const auto refuse_writes = [&](bool on) {
    auto db = archive::archive_open(dir.path / "player_runs.sqlite3", true);
    ASSERT_TRUE(db) << db.error();
    for (const char* table : kRefuse)
      for (const char* what : {"INSERT", "UPDATE", "DELETE"}) {
        const std::string name = std::string("refuse_") + what + "_" + table;
        ASSERT_TRUE(db->exec(on ? "CREATE TRIGGER " + name + " BEFORE " + what + " ON " + table +
                                      " BEGIN SELECT RAISE(ABORT, 'writes refused'); END"
                                : "DROP TRIGGER " + name));
      }
  };
  for (const bool unreachable : {true, false})
    for (const bool loaded : {false, true})
      for (const EditCase& c : kEdits) {
        SCOPED_TRACE(c.method + " " + c.path +
                     (unreachable ? ", folder unreachable" : ", refused") +
                     (loaded ? ", laps loaded" : ""));
        const bool lap_edit = c.action == "lap_delete" || c.action == "reference";
        if (unreachable && lap_edit && !loaded) continue;
        SetUp();
        ArchiveState before;
        {
          auto guard = archive().lock();
          if (loaded) {
            ASSERT_TRUE(run_load_laps(*guard, "s 1"));
          }
          if (unreachable) {
            std::ofstream(dir.path / "blocker") << "x";
            guard->data_folder = dir.path / "blocker" / "inner";
          }
          before = *guard;
        }
        if (!unreachable) refuse_writes(true);
        auto answer = dispatch(c.method, c.path, c.body);
        ASSERT_FALSE(answer);
        ArchiveState one_hold = before;
        auto parsed = json::parse(c.body.empty() ? "{}" : c.body);
        auto expected = session_edit(one_hold, "s 1", c.action, parsed->as_object(), c.lap);
        ASSERT_FALSE(expected);
        EXPECT_EQ(answer.error(), expected.error());
        EXPECT_EQ(answer.error().status, 500);
        if (!unreachable) refuse_writes(false);
        auto guard = archive().lock();
        EXPECT_EQ(json::write_compact(guard->session_index),
                  json::write_compact(before.session_index));
        EXPECT_EQ(guard->session_revisions, before.session_revisions);
        EXPECT_EQ(guard->archive_revision, before.archive_revision);
        EXPECT_EQ(guard->pending_sessions, before.pending_sessions);
        EXPECT_EQ(guard->stored_sessions, before.stored_sessions);
        EXPECT_EQ(guard->write_baseline, before.write_baseline);
        expect_row(stored_with_laps(dir.path), kUnedited);
      }
}

// A reference or lap deletion of a stored run made in steps leaves the state, the file and the
// answer exactly as the edit made in one hold does, from the same archive, with the run's laps
// loaded in the state or not.
TEST_F(SessionEditsInSteps, ALapEditInStepsEndsAsTheOneHoldEdit) {
  struct Case {
    std::string action, body;
    std::optional<std::int64_t> lap;
  } cases[] = {
      {"lap_delete", "", 1}, // the reference lap goes: another becomes the reference
      {"lap_delete", "", 3},
      {"reference", R"({"lap_number":3})", {}},
  };
  for (const Case& c : cases)
    for (const bool loaded : {false, true}) {
      SCOPED_TRACE(c.action + " " + c.body + std::to_string(c.lap.value_or(0)) +
                   (loaded ? ", laps loaded" : ""));
      // A lap deletion stamps the row with the time in seconds: both edits are made again while
      // the two stamps differ.
      for (int attempt = 0; attempt < 3; ++attempt) {
        SetUp();
        TempFolder other;
        write_archive(other.path);
        auto one = service_load_archive_index(other.path);
        ASSERT_TRUE(one) << one.error();
        ASSERT_TRUE(service_persist_live_session(*one));
        if (loaded) {
          ASSERT_TRUE(run_load_laps(*one, "s 1"));
          ASSERT_TRUE(run_load_laps(*archive().lock(), "s 1"));
        }
        auto body = json::parse(c.body.empty() ? "{}" : c.body)->as_object();
        bool in_steps = false;
        auto stepped = session_edit_in_steps(archive(), "s 1", c.action, body, c.lap,
                                             [&] { in_steps = true; });
        auto expected = session_edit(*one, "s 1", c.action, body, c.lap);
        ASSERT_TRUE(stepped) << stepped.error().code;
        ASSERT_TRUE(expected) << expected.error().code;
        EXPECT_TRUE(in_steps) << "the edit was made in one hold";
        auto guard = archive().lock();
        const ArchiveState& state = *guard;
        if (state.session_index.at("s 1").at("updated_at") !=
            one->session_index.at("s 1").at("updated_at"))
          continue;
        EXPECT_EQ(json::write_compact(state.session_index),
                  json::write_compact(one->session_index));
        EXPECT_EQ(state.session_revisions, one->session_revisions);
        EXPECT_EQ(state.archive_revision, one->archive_revision);
        EXPECT_EQ(state.pending_sessions, one->pending_sessions);
        EXPECT_EQ(state.stored_sessions, one->stored_sessions);
        EXPECT_EQ(state.live_session_dirty, one->live_session_dirty);
        ASSERT_TRUE(state.write_baseline && one->write_baseline);
        EXPECT_EQ(state.write_baseline->session_fingerprints,
                  one->write_baseline->session_fingerprints);
        EXPECT_EQ(state.write_baseline->lap_fingerprints, one->write_baseline->lap_fingerprints);
        EXPECT_EQ(json::write_compact(stored_with_laps(dir.path)),
                  json::write_compact(stored_with_laps(other.path)));
        // The answers, but for the time they were made.
        for (auto* answer : {&*stepped, &*expected})
          ASSERT_TRUE(answer->as_object().erase("ts"));
        EXPECT_EQ(json::write_compact(*stepped), json::write_compact(*expected));
        break;
      }
    }
}

// The run changes in the state between the file write and the hold that would give the state
// the edit (a rename in memory; the worker filing a lap into it, which makes it pending): the
// edit is made again on the state as it then is, in one hold, from the laps it started from
// (the state reads them from then on), so the lap goes once and the run's change stays.
TEST_F(SessionEditsInSteps, AChangeBetweenTheHoldsFallsBackToTheOneHoldEdit) {
  struct Case {
    const char* change;
    std::string action, body;
    std::optional<std::int64_t> lap;
    EditCase after;
  } cases[] = {
      {"renamed", "lap_delete", "", 1, {"", "", "", "", {}, {{"Changed", false}}, {2, 3}, 3}},
      {"renamed",
       "reference",
       R"({"lap_number":3})",
       {},
       {"", "", "", "", {}, {{"Changed", false}}, {1, 2, 3}, 3}},
      {"lap filed", "lap_delete", "", 1, {"", "", "", "", {}, {{"Run s 1", false}}, {2, 3, 4}, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.change) + " " + c.action);
    SetUp();
    const auto change = [&] {
      auto guard = archive().lock();
      json::object& r = guard->session_index.at("s 1").as_object();
      if (std::string_view(c.change) == "renamed") {
        r["display_name"] = "Changed";
        return;
      }
      json::object filed = lap(4, 84.0).as_object();
      filed["full_telemetry"] = json::array{json::object{{"t", 0.5}}};
      r["laps"].as_array().insert(r["laps"].as_array().begin(), filed);
      r["laps_completed"] = 4;
      guard->pending_sessions.insert("s 1");
      service::next_count_for_key(*guard, "s 1");
      ++guard->archive_revision;
    };
    bool changed = false;
    auto answer =
        session_edit_in_steps(archive(), "s 1", c.action,
                              json::parse(c.body.empty() ? "{}" : c.body)->as_object(), c.lap, [&] {
                                change();
                                changed = true;
                              });
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_TRUE(changed);
    {
      auto guard = archive().lock();
      EXPECT_TRUE(guard->pending_sessions.empty());
      expect_row(guard->session_index, c.after);
    }
    if (c.action == "lap_delete") {
      const json::value& run = answer->at("run");
      EXPECT_EQ(run.at("display_name"), json::value(c.after.after->first));
      EXPECT_EQ(run.at("laps").as_array().size(), c.after.laps.size());
    }
    expect_row(stored_with_laps(dir.path), c.after);
  }
}

// The worker handed a save of the live session off before the deletion (its document lists the
// deleted run) and writes it after the deletion's write, recording it before the deletion's
// second hold or trying to after it, as its encoder thread may: the run stays deleted in the
// state, in the file, and after every later save.
TEST_F(SessionEditsInSteps, AWorkerSaveRacingADeletionDoesNotBringTheRunBack) {
  for (const bool recorded_between : {true, false}) {
    SCOPED_TRACE(recorded_between ? "recorded between the holds" : "recorded after");
    SetUp();
    json::object unsaved = lap(1, 79.0).as_object();
    unsaved["full_telemetry"] = json::array{json::object{{"t", 0.5}}};
    std::optional<service::SaveDocumentMaker> maker;
    std::shared_ptr<const archive::ArchiveWriteBaseline> cache;
    std::string generation;
    {
      auto guard = archive().lock();
      guard->session_index["live"] = row("live", "2024-01-03T10:00:00", json::array{unsaved});
      guard->pending_sessions = {"live"};
      guard->live_session_dirty = true;
      auto made = live_session_document_maker(*guard);
      ASSERT_TRUE(made) << made.error();
      maker = std::move(*made);
      cache = guard->write_baseline;
      generation = guard->generation_id;
    }
    auto save = live_session_encode((*maker)(), cache);
    ASSERT_TRUE(save) << save.error();
    // As the worker's encoder thread and its next turn do: each only while the archive is still
    // the one of the hand-off.
    const auto worker_writes = [&] {
      std::unique_lock<std::mutex> writing;
      {
        auto guard = archive().lock();
        if (guard->generation_id != generation) return;
        writing = std::unique_lock(*service::archive_file_lock_of(*guard));
      }
      ASSERT_TRUE(save->write(dir.path));
    };
    const auto worker_records = [&] {
      auto guard = archive().lock();
      if (guard->generation_id == generation) save->record(*guard);
    };

    auto answer = session_edit_in_steps(archive(), "s 1", "delete", {}, std::nullopt, [&] {
      worker_writes();
      if (recorded_between) worker_records();
    });
    ASSERT_TRUE(answer) << answer.error().code;
    if (!recorded_between) worker_records();
    {
      auto guard = archive().lock();
      EXPECT_FALSE(guard->session_index.contains("s 1"));
      EXPECT_FALSE(guard->stored_sessions.contains("s 1"));
    }
    json::object stored = on_disk();
    EXPECT_FALSE(stored.contains("s 1"));
    EXPECT_TRUE(stored.contains("live"));
    ASSERT_TRUE(service_persist_live_session(*archive().lock()));
    stored = on_disk();
    EXPECT_FALSE(stored.contains("s 1"));
    EXPECT_TRUE(stored.contains("live"));
    EXPECT_TRUE(stored.contains("s2"));
  }
}

} // namespace
} // namespace quill::api
