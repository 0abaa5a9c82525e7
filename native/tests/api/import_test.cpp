#include "api/import.hpp"
#include "api/inspect.hpp"
#include "api/matching.hpp"
#include "api/run_get.hpp"
#include "api_test_services.hpp"
#include "service/worker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <algorithm>
#include <thread>
#include <set>

namespace quill::test {
namespace {

std::string as_body(const std::expected<recording::Bytes, std::string>& b) {
  return b ? text_of(*b) : std::string();
}

// A recording of a run with the given laps (full telemetry inside).
std::string recording_of(json::array laps, const std::string& car = "Test Car") {
  json::object run = live_session("gt7-src", std::move(laps));
  run["car_name"] = car;
  run.erase("laps_completed");
  run.erase("status");
  auto bytes = export_v3(run);
  EXPECT_TRUE(bytes) << bytes.error();
  return as_body(bytes);
}

json::array two_laps(int seed = 0) {
  return json::array{complete_lap(2, 91.5, 200, seed), complete_lap(1, 93.25, 200, seed)};
}

struct ImportFixture : ::testing::Test {
  ScratchDir dir;
  TestArchive test_archive;
  api::ArchiveServices services = test_archive.services();
  ArchiveState state;
  void SetUp() override { state.data_folder = dir.path; }

  api::ApiResult import_file(const std::string& body, const std::string& name = "r.quillstep") {
    return api::run_import_route(state, services, body, name, std::nullopt);
  }
  std::string code_of(const api::ApiResult& r) { return r ? "ok" : r.error().code; }
};

TEST_F(ImportFixture, AFileImportsOnceAndIsRecognisedAfterwards) {
  const std::string body = recording_of(two_laps());
  auto first = import_file(body, "Run.QuillStep");
  ASSERT_TRUE(first) << first.error().code;
  const std::string id(first->at("run").at("session_id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("import-[0-9a-f]{32}"))) << id;
  EXPECT_FALSE(first->as_object().contains("already_exists"));
  const json::value& row = state.session_index.at(id);
  EXPECT_EQ(row.at("status"), "imported");
  EXPECT_EQ(row.at("recording_source"), "live");
  EXPECT_EQ(row.at("source_session_id"), "gt7-src");
  auto [rows, status] =
      shell("sqlite3 '" + (dir.path / "player_runs.sqlite3").string() +
            "' \"select lap_number, substr(payload,1,4) from full_laps where session_id='" + id +
            "' order by lap_number\"");
  EXPECT_EQ(rows, "1|QSLS\n2|QSLS\n");
  EXPECT_EQ(state.inspection_cache.size(), 1u);

  auto again = import_file(body);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->at("already_exists"), true);
  EXPECT_EQ(again->at("run").at("session_id"), json::value(id));
  EXPECT_EQ(state.session_index.size(), 1u);
  EXPECT_EQ(state.inspection_cache.size(), 1u);
  EXPECT_TRUE(record_leftovers(dir.path).empty());

  // The same laps with other telemetry pass the quick test and fail the digests.
  auto other = import_file(recording_of(two_laps(7)));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->as_object().contains("already_exists"));
  // Another car is never a duplicate.
  auto car = import_file(recording_of(two_laps(), "Other Car"));
  ASSERT_TRUE(car);
  EXPECT_FALSE(car->as_object().contains("already_exists"));
  EXPECT_EQ(state.session_index.size(), 3u);
}

TEST_F(ImportFixture, RefusalsLeaveNothingBehind) {
  const std::string body = recording_of(two_laps());
  EXPECT_EQ(code_of(import_file(body, "r.zip")), "unsupported_import_format");
  EXPECT_EQ(code_of(import_file(body, "session.json")), "unsupported_import_format");
  EXPECT_EQ(code_of(import_file(body, ".quillstep")), "unsupported_import_format");
  EXPECT_EQ(code_of(import_file("not a zip")), "invalid_record");
  json::array partial = two_laps();
  for (json::value& lap : partial) lap.as_object()["is_partial"] = true;
  EXPECT_EQ(code_of(import_file(recording_of(partial))), "import_no_complete_laps");
  *test_archive.fail_writes = true;
  EXPECT_EQ(code_of(import_file(body)), "import_save_failed");
  EXPECT_TRUE(state.session_index.empty());
  EXPECT_TRUE(state.pending_sessions.empty());
  EXPECT_TRUE(record_leftovers(dir.path).empty());
}

TEST_F(ImportFixture, ImportedRowCountsAndNames) {
  json::array laps{complete_lap(5, 90.0, 10), complete_lap(4, 91.0, 10), complete_lap(3, 92.0, 10)};
  json::object run = live_session("", std::move(laps));
  run.erase("display_name");
  run.erase("track_name");
  auto r = import_file(as_body(export_v3(run)), "/x/cloud-session.quillstep");
  ASSERT_TRUE(r) << r.error().code;
  const json::value& row = state.session_index.at(r->at("run").at("session_id").as_string());
  EXPECT_EQ(row.at("first_lap_number"), 3);
  EXPECT_EQ(row.at("max_lap_number"), 5);
  EXPECT_EQ(row.at("laps_count"), 5);
  EXPECT_EQ(row.at("laps_driven"), 3);
  EXPECT_EQ(row.at("display_name"), "cloud-session");
  EXPECT_EQ(row.at("source_session_id"), nullptr);
}

TEST_F(ImportFixture, CatalogDocuments) {
  // A document whose laps all sanitise away is refused before any search: it would match the
  // first run of its identity and write the author into it.
  store_session(state, services, live_session("gt7-a", two_laps(3)));
  const json::value item = json::object{{"id", "11111111-2222-4333-8444-555555555555"},
                                        {"author", "  Someone  "}};
  json::array partial = two_laps();
  for (json::value& lap : partial) lap.as_object()["is_partial"] = true;
  for (json::array laps : {partial}) {
    json::object document = live_session("gt7-a", laps);
    auto refused = api::run_import_route(state, services, json::write_compact(document),
                                         "x.json", item.as_object());
    EXPECT_EQ(code_of(refused), "import_no_complete_laps");
  }
  EXPECT_FALSE(json::get(state.session_index.at("gt7-a"), "catalog_author"));
  EXPECT_EQ(code_of(api::run_import_route(state, services, "{} x", "x.json", item.as_object())),
            "invalid_import");

  // A run imported from a file without author gains the catalog's author.
  const std::string body = recording_of(two_laps());
  auto file = import_file(body);
  ASSERT_TRUE(file);
  const std::string id(file->at("run").at("session_id").as_string());
  json::object document = live_session("gt7-src", two_laps());
  auto catalog =
      api::run_import_route(state, services, json::write_compact(document), "x.json", item.as_object());
  ASSERT_TRUE(catalog) << catalog.error().code;
  EXPECT_EQ(catalog->at("already_exists"), true);
  EXPECT_EQ(catalog->at("run").at("session_id"), json::value(id));
  EXPECT_EQ(state.session_index.at(id).at("catalog_author"), "Someone");
}

TEST(ImportedCatalogAuthor, Limits) {
  auto author = [](json::value a) {
    return api::imported_catalog_author(json::object{{"author", a}}, json::object{{"catalog_author", "Own"}});
  };
  const std::string longest(150, 'a');
  EXPECT_EQ(author(json::value(longest)), json::value(longest));
  EXPECT_EQ(author(json::value(longest + "a")), nullptr);
  EXPECT_EQ(author("a\tb"), nullptr);
  EXPECT_EQ(author("   "), nullptr); // no fall back to the run's own
  EXPECT_EQ(author("\xc2\x85x"), "x"); // U+0085 is white space, trimmed
  EXPECT_EQ(author("a\xc2\x90" "b"), nullptr);
  EXPECT_EQ(author(3), "Own");
}

TEST_F(ImportFixture, FullInspectionCacheIsEmptiedByTheNextImport) {
  for (std::uint8_t i = 0; i < 16; ++i) state.inspection_cache[core::Sha256{i}] = {};
  ASSERT_TRUE(import_file(recording_of(two_laps())));
  EXPECT_EQ(state.inspection_cache.size(), 1u);
}

// A staged run of several laps is the archived session only when every lap is the same, whichever
// lap differs (its telemetry or another member): the laps are compared side by side.
TEST_F(ImportFixture, AStagedRunIsTheDuplicateOnlyWhenEveryLapIsTheSame) {
  const auto six_laps = [] {
    json::array laps;
    for (std::int64_t n = 1; n <= 6; ++n)
      laps.push_back(complete_lap(n, 90.0 + double(n), 300));
    return laps;
  };
  store_session(state, services, live_session("gt7-a", six_laps()));
  enum class Change { none, telemetry, member };
  struct Case {
    const char* what;
    std::size_t lap;
    Change change;
  };
  const Case cases[] = {
      {"the same laps", 0, Change::none},
      {"the first lap's telemetry", 0, Change::telemetry},
      {"a middle lap's telemetry", 3, Change::telemetry},
      {"the last lap's telemetry", 5, Change::telemetry},
      {"a member of the last lap", 5, Change::member},
  };
  for (const Case& c : cases) {
    json::array laps = six_laps();
    json::object& lap = laps[c.lap].as_object();
    if (c.change == Change::telemetry)
      lap.at("full_telemetry").at("rows").as_array()[120].as_array()[1] = 17.25;
    if (c.change == Change::member) lap["vmax_kph"] = 250.5;
    const std::string body = recording_of(std::move(laps));
    auto staged = recording::record_import_stage(
        recording::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
        dir.path);
    ASSERT_TRUE(staged) << c.what << ": " << staged.error();
    auto found = api::import_find_duplicate_run(state, services, staged->run(), &*staged);
    ASSERT_TRUE(found) << c.what << ": " << found.error().code;
    EXPECT_EQ(*found, c.change == Change::none ? std::optional<std::string>("gt7-a")
                                               : std::optional<std::string>())
        << c.what;
  }
}

TEST_F(ImportFixture, DuplicateSearchRules) {
  json::array archived = two_laps();
  archived.push_back(complete_lap(3, 95.0, 50));
  store_session(state, services, live_session("gt7-b", archived));
  store_session(state, services, live_session("gt7-a", two_laps()));
  json::object incoming = live_session("x", two_laps());
  // Both hold the laps: the first of the index is the duplicate; the vault lists both in order.
  auto dup = api::import_find_duplicate_run(state, services, incoming, nullptr);
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, std::optional<std::string>("gt7-b"));
  auto vault = api::vault_find_matching_runs(state, services, incoming);
  ASSERT_TRUE(vault);
  ASSERT_EQ(vault->matches.size(), 2u);
  EXPECT_EQ(vault->matches[0].session_id, "gt7-a");
  EXPECT_EQ(vault->matches[1].session_id, "gt7-b");
  for (const json::value& lap : vault->matches[0].laps) {
    EXPECT_FALSE(lap.as_object().contains("is_reference"));
    EXPECT_FALSE(lap.as_object().contains("delta_to_best_s"));
  }
  // No lap to compare matches nothing.
  json::object none = live_session("x", json::array{});
  auto nothing = api::import_find_duplicate_run(state, services, none, nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  // An archived lap number stored as a float never matches.
  state.session_index["gt7-a"].as_object()["laps"].as_array()[0].as_object()["lap_number"] = 2.0;
  state.session_index["gt7-b"].as_object()["laps"].as_array()[0].as_object()["lap_number"] = 3.0;
  auto vault2 = api::vault_find_matching_runs(state, services, incoming);
  ASSERT_TRUE(vault2);
  EXPECT_EQ(vault2->matches.size(), 1u);
}

// An import while a session of the same identity is being driven: the live session's laps, held
// in memory, show whether it may be the run. The stored candidates are searched on a copy with
// the archive free; the live session only when it may be the run, under the lock, where its laps
// are.
// A session with unsaved laps is searched only when its laps in memory may be the run, and then on
// a copy of those laps: never with the archive held.
TEST_F(ImportFixture, ALiveSessionIsSearchedOnACopyOnlyWhenItMayBeTheRun) {
  const struct Case {
    const char* what;
    json::array live_laps;
    bool live_searched;
  } cases[] = {
      {"live laps of other times", json::array{complete_lap(1, 99.5, 20)}, false},
      {"no live lap yet", json::array{}, false},
      {"live laps with the run's times", two_laps(3), true},
  };
  for (const Case& c : cases) {
    ScratchDir folder;
    ArchiveState archive;
    archive.data_folder = folder.path;
    // The stored candidate has the run's lap times and other telemetry: it is read and compared.
    store_session(archive, services, live_session("gt7-stored", two_laps(7)));
    json::object live = live_session("gt7-live", c.live_laps);
    live["status"] = "active";
    archive.session_index["gt7-live"] = std::move(live);
    archive.pending_sessions.insert("gt7-live");
    service::ArchiveStateLock lock(std::move(archive));

    // Each candidate's lap load notes whether another thread could take the archive meanwhile.
    std::map<std::string, std::vector<bool>> free_while_loading;
    api::ArchiveServices held = services;
    held.run_load_laps = [&, load = services.run_load_laps](ArchiveState& a,
                                                             const std::string& id) {
      free_while_loading[id].push_back(
          std::async(std::launch::async, [&] { return lock.try_lock().has_value(); }).get());
      return load(a, id);
    };
    auto answer = api::run_import_unlocked(lock, held, recording_of(two_laps()), "r.quillstep",
                                           std::nullopt);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().code;
    EXPECT_EQ(free_while_loading["gt7-stored"], std::vector<bool>{true}) << c.what;
    EXPECT_EQ(free_while_loading["gt7-live"],
              c.live_searched ? std::vector<bool>{true} : std::vector<bool>{})
        << c.what;
    // Nothing matched: a new session beside the two, the live one still left to the worker.
    auto after = lock.lock();
    EXPECT_FALSE(answer->as_object().contains("already_exists")) << c.what;
    EXPECT_EQ(after->session_index.size(), 3u) << c.what;
    EXPECT_TRUE(after->pending_sessions.contains("gt7-live")) << c.what;
  }

  // A session with unsaved laps that is the run is found. (The archive file is made by a session of
  // another car, which is no candidate.)
  json::object other = live_session("gt7-other", two_laps());
  other["car_name"] = "Other Car";
  store_session(state, services, std::move(other));
  service::ArchiveStateLock lock(std::move(state));
  const std::string body = recording_of(two_laps());
  auto first = api::run_import_unlocked(lock, services, body, "r.quillstep", std::nullopt);
  ASSERT_TRUE(first) << first.error().code;
  const std::string id(first->at("run").at("session_id").as_string());
  lock.lock()->pending_sessions.insert(id);
  std::vector<bool> free_while_loading;
  api::ArchiveServices held = services;
  held.run_load_laps = [&, load = services.run_load_laps](ArchiveState& a, const std::string& s) {
    free_while_loading.push_back(
        std::async(std::launch::async, [&] { return lock.try_lock().has_value(); }).get());
    return load(a, s);
  };
  auto again = api::run_import_unlocked(lock, held, body, "r.quillstep", std::nullopt);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->at("already_exists"), true);
  EXPECT_EQ(again->at("run").at("session_id"), json::value(id));
  EXPECT_EQ(free_while_loading, std::vector<bool>{true});
}

// A candidate that changes while the search reads a copy (the live session, as its laps are filed)
// is told from its laps in memory in the final hold: laps that show it is not the run, or that read
// as the ones the copy compared, leave the search as it was; laps that may be the run and that the
// copy did not compare send it round again. Nothing is searched with the archive held.
TEST_F(ImportFixture, ACandidateChangedDuringTheSearchIsDecidedFromItsLapsInMemory) {
  const json::array other_lap{complete_lap(1, 99.5, 20)};
  json::array run_and_more = two_laps();
  run_and_more.push_back(complete_lap(3, 95.0, 20));
  const struct Case {
    const char* what;
    json::array laps_before;
    bool unsaved_before;
    json::array laps_meanwhile;
    bool saved_meanwhile;
    bool is_the_run;
    std::size_t searches;
  } cases[] = {
      {"a lap of another time filed", other_lap, false,
       json::array{complete_lap(1, 99.5, 20), complete_lap(2, 80.0, 20)}, true, false, 1},
      {"the run's laps filed", other_lap, false, two_laps(), true, true, 2},
      {"a lap filed after the run's", two_laps(), true, run_and_more, false, true, 1},
      // The copy read the run's laps back from the archive, as stored.
      {"a lap filed after the run's stored laps", two_laps(), false, run_and_more, false, true, 1},
  };
  for (const Case& c : cases) {
    ScratchDir folder;
    ArchiveState archive;
    archive.data_folder = folder.path;
    store_session(archive, services, live_session("gt7-stored", two_laps(7)));
    store_session(archive, services, live_session("gt7-live", c.laps_before));
    // The live session's laps are in memory, as the worker keeps them.
    archive.session_index["gt7-live"].as_object()["laps"] = c.laps_before;
    if (c.unsaved_before) archive.pending_sessions.insert("gt7-live");
    service::ArchiveStateLock lock(std::move(archive));

    std::map<std::string, std::vector<bool>> free_while_loading;
    bool changed = false;
    api::ArchiveServices held = services;
    held.run_load_laps = [&, load = services.run_load_laps](ArchiveState& a,
                                                            const std::string& id) {
      auto other = lock.try_lock();
      free_while_loading[id].push_back(other.has_value());
      auto loaded = load(a, id);
      // Right after the copy read the live session's laps, the worker files and saves more.
      if (other && id == "gt7-live" && !changed) {
        changed = true;
        ArchiveState& real = **other;
        real.session_index["gt7-live"].as_object()["laps"] = c.laps_meanwhile;
        real.pending_sessions.insert("gt7-live");
        service::next_count_for_key(real, "gt7-live");
        if (auto saved = services.persist(real, std::nullopt); !saved)
          ADD_FAILURE() << saved.error();
      }
      return loaded;
    };
    auto answer =
        api::run_import_unlocked(lock, held, recording_of(two_laps()), "r.quillstep", std::nullopt);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().code;
    // Searched at least once, never with the archive held; a search made again is the exception
    // (`searches` when nothing else moves the archive meanwhile).
    const std::vector<bool>& stored_loads = free_while_loading["gt7-stored"];
    EXPECT_GE(stored_loads.size(), c.searches) << c.what;
    EXPECT_LE(stored_loads.size(), 3u) << c.what;
    for (const auto& [id, loads] : free_while_loading)
      for (const bool free : loads)
        EXPECT_TRUE(free) << c.what << ", " << id;
    EXPECT_EQ(answer->as_object().contains("already_exists"), c.is_the_run) << c.what;
    auto after = lock.lock();
    if (c.is_the_run) {
      EXPECT_EQ(answer->at("run").at("session_id"), json::value("gt7-live")) << c.what;
      EXPECT_EQ(after->session_index.size(), 2u) << c.what;
    } else {
      EXPECT_EQ(after->session_index.size(), 3u) << c.what;
    }
  }
}

// Candidates that go away while the search reads a copy do not send it under the lock, and imports
// of one file side by side file it once.
TEST_F(ImportFixture, ImportsBesideOtherArchiveChangesFileEachRunOnce) {
  store_session(state, services, live_session("gt7-a", two_laps(7)));
  for (const char* id : {"gt7-c1", "gt7-c2", "gt7-c3"})
    store_session(state, services, live_session(id, two_laps(8)));
  service::ArchiveStateLock lock(std::move(state));
  const std::string body = recording_of(two_laps());

  // At each search of gt7-a, one other candidate is deleted meanwhile.
  std::vector<bool> free_while_loading;
  api::ArchiveServices held = services;
  held.run_load_laps = [&, load = services.run_load_laps](ArchiveState& a, const std::string& id) {
    auto other = lock.try_lock();
    free_while_loading.push_back(other.has_value());
    if (other && id == "gt7-a")
      for (const char* gone : {"gt7-c1", "gt7-c2", "gt7-c3"})
        if ((*other)->session_index.erase(gone)) break;
    other.reset();
    return load(a, id);
  };
  auto first = api::run_import_unlocked(lock, held, body, "r.quillstep", std::nullopt);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_FALSE(first->as_object().contains("already_exists"));
  EXPECT_EQ(std::count(free_while_loading.begin(), free_while_loading.end(), false), 0);
  const json::value id = first->at("run").at("session_id");

  std::vector<api::ApiResult> answers(4, json::value(nullptr));
  {
    std::vector<std::jthread> importers;
    for (api::ApiResult& answer : answers)
      importers.emplace_back([&] {
        answer = api::run_import_unlocked(lock, services, recording_of(two_laps(1)),
                                          "s.quillstep", std::nullopt);
      });
  }
  std::set<std::string> new_ids;
  for (const api::ApiResult& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().code;
    const std::string got(answer->at("run").at("session_id").as_string());
    if (!answer->as_object().contains("already_exists")) new_ids.insert(got);
  }
  ASSERT_EQ(new_ids.size(), 1u);
  for (const api::ApiResult& answer : answers)
    EXPECT_EQ(answer->at("run").at("session_id"), json::value(*new_ids.begin()));
  auto after = lock.lock();
  EXPECT_TRUE(after->session_index.contains(std::string(id.as_string())));
  // gt7-a, two of the others, the first import and the file filed once.
  EXPECT_EQ(after->session_index.size(), 5u);
}

struct InspectFixture : ImportFixture {
  api::ApiResult inspect(const std::string& body, const std::string& name = "r.quillstep") {
    return api::run_inspect_route(state, services, body, name);
  }
};

TEST_F(InspectFixture, NewAndExistingRuns) {
  const std::string body = recording_of(two_laps());
  auto fresh = inspect(body, "R.QUILLSTEP");
  ASSERT_TRUE(fresh) << fresh.error().code;
  EXPECT_EQ(fresh->at("existing_session_id"), nullptr);
  const json::value& session = fresh->at("preview").at("session");
  EXPECT_EQ(session.at("session_id"), "external-file-preview");
  EXPECT_EQ(session.at("laps").as_array().size(), 2u);
  EXPECT_TRUE(session.as_object().contains("stats"));
  EXPECT_EQ(fresh->at("preview").at("laps_count"), 2);
  EXPECT_EQ(fresh->at("preview").at("best_lap_s"), 91.5);

  auto imported = import_file(body);
  ASSERT_TRUE(imported);
  const std::string id(imported->at("run").at("session_id").as_string());
  // The import filed the body: the answer comes without loading candidate laps.
  state.session_index[id].as_object()["laps"] = nullptr;
  const int ops = *test_archive.archive_ops;
  auto existing = inspect(body);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->at("existing_session_id"), json::value(id));
  EXPECT_EQ(existing->at("preview").at("session"), nullptr);
  EXPECT_EQ(*test_archive.archive_ops, ops);
  // After an archive change the scan runs again and stages to confirm.
  ++state.archive_revision;
  auto rescanned = inspect(body);
  ASSERT_TRUE(rescanned);
  EXPECT_EQ(rescanned->at("existing_session_id"), json::value(id));
  EXPECT_GT(*test_archive.archive_ops, ops);
  EXPECT_TRUE(record_leftovers(dir.path).empty());

  EXPECT_EQ(code_of(inspect(body, "r.zip")), "unsupported_import_format");
  EXPECT_EQ(code_of(inspect(body, "r")), "unsupported_import_format");
  json::array partial = two_laps();
  for (json::value& lap : partial) lap.as_object()["is_partial"] = true;
  EXPECT_EQ(code_of(inspect(recording_of(partial))), "import_no_complete_laps");
}

TEST_F(InspectFixture, ALapTimeOffByAnyAmountIsANewRun) {
  store_session(state, services, live_session("gt7-src", two_laps()));
  json::array laps = two_laps();
  laps[0].as_object()["lap_time_s"] = std::nextafter(91.5, 100.0);
  auto r = inspect(recording_of(laps));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("existing_session_id"), nullptr);
}

// A recording that began on the game's lap 3 previews its laps under the numbers the archive gives
// them once imported: 1, 2, 3 in the session, whatever the game counted.
TEST_F(InspectFixture, PreviewNumbersTheLapsAsTheArchiveDoes) {
  json::array laps{complete_lap(4, 91.0, 50), complete_lap(3, 92.0, 50), complete_lap(5, 90.0, 50)};
  const std::string body = recording_of(laps);
  auto r = inspect(body);
  ASSERT_TRUE(r) << r.error().code;
  std::vector<std::pair<std::int64_t, std::int64_t>> shown;
  for (const json::value& lap : r->at("preview").at("session").at("laps").as_array())
    shown.emplace_back(lap.at("lap_number").as_int64(), lap.at("session_lap_number").as_int64());
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{5, 3}, {4, 2}, {3, 1}};
  EXPECT_EQ(shown, expected);

  auto imported = import_file(body);
  ASSERT_TRUE(imported);
  auto run = api::run_get(state, std::string(imported->at("run").at("session_id").as_string()));
  ASSERT_TRUE(run);
  std::vector<std::pair<std::int64_t, std::int64_t>> archived;
  for (const json::value& lap : run->at("laps").as_array())
    archived.emplace_back(lap.at("lap_number").as_int64(), lap.at("session_lap_number").as_int64());
  EXPECT_EQ(archived, expected);
}

TEST_F(InspectFixture, SeventeenthInspectionEmptiesTheCache) {
  for (int i = 0; i < 17; ++i) {
    json::array laps{complete_lap(1, 90.0 + i, 5)};
    ASSERT_TRUE(inspect(recording_of(laps)));
  }
  EXPECT_EQ(state.inspection_cache.size(), 1u);
}

} // namespace
} // namespace quill::test
