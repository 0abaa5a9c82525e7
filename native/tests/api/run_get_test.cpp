// One run as GET api/runs/{id} answers it: the kept text reads exactly as the run built afresh
// after every kind of change (never an older state of the session), the dispatcher's text answers
// as the JSON route does, byte for byte, and the build runs without the archive mutex, so the
// worker's step goes on while a long session is written.
#include "api/archive_copy.hpp"
#include "api/archive_load.hpp"
#include "api/dispatch.hpp"
#include "api/edits.hpp"
#include "api/persist.hpp"
#include "api/run_get.hpp"
#include "api/run_list.hpp"
#include "api_support.hpp"
#include "archive/archive.hpp"
#include "core/dispatch.hpp"
#include "engine/coordinator.hpp"
#include "service/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace quill::api {
namespace {

using namespace testing;

// A lap with a trace whose texts and numbers exercise the writer: doubles of every form,
// integers, and a name that needs escapes.
json::value traced_lap(std::int64_t number, double time_s) {
  json::value l = lap(number, time_s);
  json::array trace;
  for (int i = 0; i < 40; ++i)
    trace.push_back(json::object{{"d", i * 12.5 + number},
                                 {"x", -1.0e-7 * i},
                                 {"speed_kph", 100.0 + i / 3.0},
                                 {"gear", i % 6},
                                 {"t", time_s * i / 40}});
  l.as_object()["trace_points"] = std::move(trace);
  l.as_object()["events_summary"] = "kerb \"T1\"\tlock-up";
  return l;
}

class RunText : public ::testing::Test {
protected:
  TempFolder dir;
  std::shared_ptr<service::ArchiveStateLock> lock;

  void SetUp() override {
    json::object run =
        row("s 1", "2024-01-01T10:00:00",
            json::array{traced_lap(3, 83.25), traced_lap(1, 81.5), traced_lap(2, 80.0)});
    run["display_name"] = "Quote \" and tab\t";
    json::object other = row("s2", "2024-01-02T10:00:00", json::array{traced_lap(1, 80.0)});
    json::object save{{"op", "save_archive"},
                      {"path", (dir.path / "player_runs.sqlite3").string()},
                      {"rows", json::array{run, other}}};
    auto saved = core::core_dispatch_op(save);
    ASSERT_TRUE(saved) << saved.error();
    lock = std::make_shared<service::ArchiveStateLock>(load());
  }
  ArchiveState load() {
    auto loaded = service_load_archive_index(dir.path);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : ArchiveState{};
  }
  // run_get on a working copy of the session as the state holds it now, written as JSON.
  std::string fresh(const std::string& id) {
    ArchiveState copy;
    {
      auto guard = lock->lock();
      copy = archive_state_snapshot(*guard, nullptr, id);
    }
    auto run = run_get(copy, id);
    EXPECT_TRUE(run) << run.error().code;
    return run ? json::write_compact(*run) : std::string();
  }
  KeptRunPtr kept(const std::string& id, const RunBuild& build = run_get) {
    auto text = run_get_text(*lock, id, build);
    EXPECT_TRUE(text) << text.error().code;
    return text ? *text : nullptr;
  }
  // The kept run's text in one.
  std::string kept_text(const std::string& id, const RunBuild& build = run_get) {
    KeptRunPtr text = kept(id, build);
    return text ? run_text_joined(*text) : std::string();
  }
  void edit(ArchiveState& state, const std::string& id, std::string_view action, std::string body,
            std::optional<std::int64_t> lap = std::nullopt) {
    auto answer = session_edit(state, id, action, json::parse(body)->as_object(), lap);
    ASSERT_TRUE(answer) << answer.error().code;
  }
};

// A lap the live session completes, as the worker's step leaves it: the lap in the row, then the
// fold that moves the session's revision and the archive's.
void live_lap_added(ArchiveState& state, const std::string& id, std::int64_t number) {
  ASSERT_TRUE(run_load_laps(state, id));
  json::object& r = state.session_index.at(id).as_object();
  r["laps"].as_array().push_back(traced_lap(number, 79.75));
  r["laps_completed"] = r["laps"].as_array().size();
  service::TelemetryRuntimeState runtime;
  runtime.engine.dirty = {id};
  runtime.engine.changed = true;
  live_session_fold_into_totals(runtime, state, service::LiveEventSender());
}

TEST_F(RunText, TheKeptRunReadsAsTheRunBuiltAfreshAfterEveryChange) {
  const struct {
    const char* name;
    std::function<void(ArchiveState&)> change;
    bool kept_as_it_was; // the text before the change still describes the session
  } changes[] = {
      {"the first read, laps from the archive", [](ArchiveState&) {}, false},
      {"nothing", [](ArchiveState&) {}, true},
      {"another session renamed",
       [&](ArchiveState& s) { edit(s, "s2", "rename", R"({"display_name":"Other"})"); }, true},
      {"renamed", [&](ArchiveState& s) { edit(s, "s 1", "rename", R"({"display_name":"New"})"); },
       false},
      {"a lap deleted", [&](ArchiveState& s) { edit(s, "s 1", "lap_delete", "{}", 2); }, false},
      {"a lap added by the live session", [](ArchiveState& s) { live_lap_added(s, "s 1", 9); },
       false},
      {"the live lap written, its full telemetry dropped",
       [](ArchiveState& s) { ASSERT_TRUE(service_persist_live_session(s)); }, false},
      {"a reference lap chosen",
       [&](ArchiveState& s) { edit(s, "s 1", "reference", R"({"lap_number":3})"); }, false},
      {"the state loaded anew", [&](ArchiveState& s) { s = load(); }, false},
  };
  KeptRunPtr before;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change(*lock->lock());
    KeptRunPtr text = kept("s 1");
    ASSERT_TRUE(text);
    EXPECT_EQ(run_text_joined(*text), fresh("s 1"));
    if (c.kept_as_it_was)
      EXPECT_EQ(text.get(), before.get());
    else
      EXPECT_NE(text.get(), before.get());
    // Read again with nothing changed: the very same bytes, not built again.
    EXPECT_EQ(kept("s 1").get(), text.get());
    before = text;
  }
  // The other session is kept beside it, and its own changes show.
  EXPECT_EQ(kept_text("s2"), fresh("s2"));
  edit(*lock->lock(), "s2", "lap_delete", "{}", 1);
  EXPECT_EQ(kept_text("s2"), fresh("s2"));
  EXPECT_EQ(kept("s 1").get(), before.get());
  // A session that is gone answers as run_get does.
  edit(*lock->lock(), "s 1", "delete", "{}");
  auto gone = run_get_text(*lock, "s 1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (ApiError{404, "session_not_found"}));
}

// A session of more laps than the read spreads over threads, each lap's large members of a size
// of its own, some laps without them or with a duplicate key in them: read from the archive (its
// large members as text, the laps not taken into the state), then from the state's laps after an
// edit, the text is the run's JSON, and the state's laps are left as they were loaded.
TEST_F(RunText, ALongSessionReadsAsItsJsonFromTheArchiveAndFromTheState) {
  json::array laps;
  for (std::int64_t n = 1; n <= 17; ++n) {
    json::value l = traced_lap(n, 75.0 + 0.125 * static_cast<double>(n * n));
    json::object& o = l.as_object();
    json::array& trace = o["trace_points"].as_array();
    for (std::int64_t i = 0; i < n * 7; ++i)
      trace.push_back(json::object{{"x", 1.0e16 * static_cast<double>(i)}, {"gear", nullptr}});
    if (n % 5 == 0) o.erase("trace_points");
    if (n % 3 != 0) o["channels"] = json::array{json::object{{"rpm", 7000.5 + n}}};
    if (n % 4 == 1) o["metric_sources"] = json::object{{"fuel", "game"}, {"n", n}};
    if (n == 6) o["trace_points"] = "not a list";
    if (n == 7) o["trace_points"] = json::object{{"x", 1}};
    if (n == 8) o["channels"] = 12.5;
    laps.push_back(std::move(l));
  }
  json::object save{{"op", "save_archive"},
                    {"path", (dir.path / "player_runs.sqlite3").string()},
                    {"rows", json::array{row("long", "2024-01-03T10:00:00", std::move(laps))}}};
  ASSERT_TRUE(core::core_dispatch_op(save));
  // A stored row whose trace has a duplicate key, which the text alone would not show as the
  // value reads it.
  const std::string db = (dir.path / "player_runs.sqlite3").string();
  json::value duplicated = traced_lap(9, 90.0);
  std::string payload = json::write_compact(duplicated);
  const std::string first_point = R"("trace_points":[{)";
  payload.replace(payload.find(first_point), first_point.size(), first_point + R"("d":-1.5,)");
  auto bytes = archive::compressed_text_encode(payload);
  ASSERT_TRUE(bytes);
  {
    auto opened = archive::archive_open(db, true);
    ASSERT_TRUE(opened) << opened.error();
    auto st = opened->prepare("UPDATE laps SET payload=? WHERE session_id='long' AND lap_number=9");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, *bytes));
    ASSERT_TRUE(st->step());
  }
  *lock->lock() = load();

  KeptRunPtr from_archive = kept("long");
  ASSERT_TRUE(from_archive);
  EXPECT_EQ(run_text_joined(*from_archive), fresh("long"));
  EXPECT_NE(run_text_joined(*from_archive).find(R"("trace_points":[{"d":9.0,)"), std::string::npos);
  EXPECT_EQ(lock->lock()->session_index.at("long").at("laps"), json::value(nullptr));
  ASSERT_TRUE(run_load_laps(*lock->lock(), "long"));
  edit(*lock->lock(), "long", "rename", R"({"display_name":"Long \"one\""})");
  KeptRunPtr from_state = kept("long");
  ASSERT_TRUE(from_state);
  EXPECT_NE(from_state.get(), from_archive.get());
  EXPECT_EQ(run_text_joined(*from_state), fresh("long"));
  EXPECT_NE(run_text_joined(*from_state).find(R"("display_name":"Long \"one\"")"),
            std::string::npos);
  // The state's laps are the archive's laps as loaded, whole.
  ArchiveState again = load();
  ASSERT_TRUE(run_load_laps(again, "long"));
  EXPECT_EQ(json::write_compact(again.session_index.at("long").at("laps")),
            json::write_compact(lock->lock()->session_index.at("long").at("laps")));
}

// The texts of the lap members in `text` (only the traces' with `traces`).
std::set<const std::string*> member_texts(const KeptRun& text, bool traces = false) {
  std::set<const std::string*> out;
  for (const MemberText& m : text.members)
    if (!traces || m.member == 0) out.insert(m.text.get());
  return out;
}

// A lap of the state's row changed in place, as a writer that changes laps leaves it: the session's
// revision and the archive's moved.
void lap_changed(ArchiveState& state, const std::string& id, std::int64_t number,
                 const std::function<void(json::object&)>& change) {
  for (json::value& l : state.session_index.at(id).as_object()["laps"].as_array())
    if (json::get_int(l, "lap_number") == number) change(l.as_object());
  service::next_count_for_key(state, id);
  ++state.archive_revision;
}

// With the laps in the state's lap cache, each change is read as the run built afresh, and the
// lap members' texts of the laps it left alone are the ones written before, never written again;
// the changed lap's are new, however little changed (an integer that became a double, two keys
// swapped).
TEST_F(RunText, AChangeWritesTheTextsOfTheLapsItChangedAlone) {
  ASSERT_TRUE(run_load_laps(*lock->lock(), "s 1"));
  const auto swap_first_point = [](json::object& l) {
    json::object& point = l["trace_points"].as_array()[0].as_object();
    json::object swapped;
    for (auto it = point.end(); it != point.begin();) {
      --it;
      swapped.emplace(it->key(), it->value());
    }
    point = std::move(swapped);
  };
  const struct {
    const char* name;
    std::function<void(ArchiveState&)> change;
    std::string shows;   // a text the answer holds after the change
    std::size_t written; // lap member texts not kept from the read before
    std::size_t gone;    // the read before's traces that are not in this one
  } changes[] = {
      {"renamed", [&](ArchiveState& s) { edit(s, "s 1", "rename", R"({"display_name":"Fast"})"); },
       R"("display_name":"Fast")", 0, 0},
      {"made a favourite",
       [&](ArchiveState& s) { edit(s, "s 1", "favorite", R"({"is_favorite":true})"); },
       R"("is_favorite":true)", 0, 0},
      {"a lap filed by the live session", [](ArchiveState& s) { live_lap_added(s, "s 1", 4); },
       R"("lap_number":4,)", 1, 0},
      {"a lap deleted", [&](ArchiveState& s) { edit(s, "s 1", "lap_delete", "{}", 2); },
       R"("laps_completed":3)", 0, 1},
      {"an integer in a trace turned into a double",
       [](ArchiveState& s) {
         lap_changed(s, "s 1", 3, [](json::object& l) {
           l["trace_points"].as_array()[1].as_object()["gear"] = 1.0;
         });
       },
       R"("gear":1.0,)", 1, 1},
      {"two keys of a trace point swapped",
       [&](ArchiveState& s) { lap_changed(s, "s 1", 1, swap_first_point); },
       R"("trace_points":[{"t":0.0,)", 1, 1},
      {"channels given to a lap",
       [](ArchiveState& s) {
         lap_changed(s, "s 1", 4, [](json::object& l) {
           l["channels"] = json::array{json::object{{"rpm", 7100}}};
         });
       },
       R"("channels":[{"rpm":7100}])", 1, 0},
      {"renamed once more",
       [&](ArchiveState& s) { edit(s, "s 1", "rename", R"({"display_name":"Slow"})"); },
       R"("display_name":"Slow")", 0, 0},
  };
  KeptRunPtr before = kept("s 1");
  ASSERT_TRUE(before);
  // A trace, channels and metric sources per lap, as the archive loads them; equal values (the
  // empty channels) share one text from the next read on.
  ASSERT_EQ(before->members.size(), 9u);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change(*lock->lock());
    KeptRunPtr text = kept("s 1");
    ASSERT_TRUE(text);
    const std::string joined = run_text_joined(*text);
    EXPECT_EQ(joined, fresh("s 1"));
    EXPECT_NE(joined.find(c.shows), std::string::npos) << joined;
    const auto was = member_texts(*before), now = member_texts(*text);
    std::size_t written = 0, gone = 0;
    for (const std::string* t : now)
      written += !was.contains(t);
    const auto traces = member_texts(*text, true);
    for (const std::string* t : member_texts(*before, true))
      gone += !traces.contains(t);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(gone, c.gone);
    before = text;
  }
}

// Laps loaded from the archive and read as stored take their large members' texts from the
// archive file; wherever the state's lap no longer reads as the file's (changed in place, or a
// lap the file lacks, or no file at all) the read answers the state's laps all the same.
TEST_F(RunText, LoadedLapsAnswerAsTheStateHoldsThemWhateverTheFileHolds) {
  const std::filesystem::path db = dir.path / "player_runs.sqlite3";
  const auto sql = [&](const char* statement) {
    auto opened = archive::archive_open(db.string(), true);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->exec(statement));
  };
  const struct {
    const char* name;
    std::function<void(ArchiveState&)> change;
    std::string shows;
  } cases[] = {
      {"as stored", [](ArchiveState&) {}, R"("lap_number":3,)"},
      {"a trace changed in the state alone",
       [](ArchiveState& s) {
         lap_changed(s, "s 1", 3, [](json::object& l) {
           l["trace_points"].as_array()[1].as_object()["gear"] = 1.0;
         });
       },
       R"("gear":1.0,)"},
      {"a lap the file lacks",
       [&](ArchiveState&) { sql("DELETE FROM laps WHERE session_id='s 1' AND lap_number=2"); },
       R"("lap_time_s":80.0)"},
      {"no file", [&](ArchiveState&) { std::filesystem::remove(db); }, R"("lap_number":1,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    {
      auto guard = lock->lock();
      ASSERT_TRUE(run_load_laps(*guard, "s 1"));
      ASSERT_FALSE(guard->pending_sessions.contains("s 1"));
      c.change(*guard);
    }
    const std::string text = kept_text("s 1");
    EXPECT_EQ(text, fresh("s 1"));
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
  }
}

// Readers at once, while the session is renamed and one of its laps changes beside them: every
// answer is the run as one of the states read, byte for byte, and the last read is the last state.
TEST_F(RunText, ReadersAtOnceAnswerTheRunAsOneStateReads) {
  ASSERT_TRUE(run_load_laps(*lock->lock(), "s 1"));
  std::vector<std::string> states{fresh("s 1")};
  std::mutex m;
  std::vector<std::string> answers;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        std::string text = kept_text("s 1");
        std::lock_guard held(m);
        answers.push_back(std::move(text));
      }
    });
  edit(*lock->lock(), "s 1", "rename", R"({"display_name":"While read"})");
  states.push_back(fresh("s 1"));
  lap_changed(*lock->lock(), "s 1", 2, [](json::object& l) {
    l["trace_points"].as_array()[0].as_object()["speed_kph"] = 250.5;
  });
  states.push_back(fresh("s 1"));
  for (std::thread& t : readers)
    t.join();
  ASSERT_EQ(answers.size(), 12u);
  for (const std::string& a : answers)
    EXPECT_NE(std::find(states.begin(), states.end(), a), states.end()) << a;
  EXPECT_EQ(kept_text("s 1"), states.back());
}

TEST_F(RunText, TheBuildRunsWithoutTheArchiveMutexAndAChangeMeanwhileIsNotServed) {
  std::mutex m;
  std::condition_variable cv;
  int builds = 0;
  bool go = false;
  // The first build waits, inside the route, until the test lets it go on.
  const RunBuild build = [&](ArchiveState& state, const std::string& id) {
    {
      std::unique_lock held(m);
      ++builds;
      cv.notify_all();
      cv.wait(held, [&] { return builds > 1 || go; });
    }
    return run_get(state, id);
  };
  std::string answered;
  std::thread reader([&] { answered = kept_text("s 1", build); });
  {
    std::unique_lock held(m);
    cv.wait(held, [&] { return builds == 1; });
  }
  // While the session is built, the worker's step takes the archive mutex and files a lap.
  {
    auto archive = lock->try_lock();
    ASSERT_TRUE(archive) << "the route holds the archive mutex while it builds";
    live_lap_added(**archive, "s 1", 7);
  }
  {
    std::lock_guard held(m);
    go = true;
  }
  cv.notify_all();
  reader.join();
  ASSERT_FALSE(answered.empty());
  // The build that began before the lap was dropped; the answer has the lap.
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(answered, fresh("s 1"));
  EXPECT_NE(answered.find("\"lap_number\":7,"), std::string::npos);
}

TEST_F(RunText, TheDispatcherAnswersTheTextAsTheRouteWritesItsJson) {
  ServiceState cached = service_over(load()), built = service_over(load());
  ApiHandlers with_text, with_json;
  with_text.cached_answers = true;
  with_json.cached_answers = false;
  // The answer as sent, without its time.
  const auto sent = [](const ApiHandlers& h, const ServiceState& s, const ApiRequest& r) {
    auto a = api_dispatch_answer(h, s, r);
    if (!a) return "error " + std::to_string(a.error().status) + " " + a.error().code;
    const std::string text = api_answer_text(*a);
    const auto ts = text.rfind(",\"ts\":");
    return ts == std::string::npos ? text : text.substr(0, ts);
  };
  const ApiRequest requests[] = {
      request("GET", "/api/runs/s%201"),     request("GET", "/api/runs/s 1"),
      request("GET", "/api/runs/s2/"),       request("GET", "/api/runs/s2", "{}"),
      request("GET", "/api/runs/s2", "[1]"), request("GET", "/api/runs/s2", "{"),
      request("GET", "/api/runs/nope"),      request("GET", "/api/runs/%zz"),
      request("GET", "/api/runs/telemetry"),
  };
  for (int round = 0; round < 2; ++round)
    for (const ApiRequest& r : requests) {
      SCOPED_TRACE(r.path + " body " + r.body + " round " + std::to_string(round));
      const std::string answer = sent(with_text, cached, r);
      EXPECT_EQ(answer, sent(with_json, built, r));
      if (r.path == "/api/runs/s%201") {
        EXPECT_TRUE(answer.starts_with(R"({"run":{"session_id":"s 1",)")) << answer;
      }
    }
}

} // namespace
} // namespace quill::api
