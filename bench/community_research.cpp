// The research worker's scan over a large archive: 1,000 finished live sessions of 30 complete
// laps each (with stored full laps). "First" is a pass that finds every session new (it lists
// them all, enqueues the newest session's 30 laps and marks it); "Steady" is a pass after all of
// them were scanned. The goal for either is under 300 ms.
#include "archive/archive.hpp"
#include "archive/sqlite.hpp"
#include "community/research_queue.hpp"
#include "community/research_worker.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

using namespace quill;
namespace fs = std::filesystem;

namespace {

constexpr int kSessions = 1000;
constexpr int kLaps = 30;
// The policy, the hand-written scanned rows and the count query must all carry this same value. If
// the scanned rows used another one, they would not belong to the generation that the steady
// benchmark scans under.
constexpr const char* kGeneration = "0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a10";

// The channel is static so that it outlives each state built from it. The state takes its own copy
// of the second half, while the first half stays alive until the process ends.
service::ServiceState bench_state() {
  static auto channel = service::shutdown_channel();
  return service::ServiceState{.data_dir = {},
                               .token = {},
                               .profile_gate = {},
                               .archive = {},
                               .live_events = service::LiveEventSender(),
                               .shutdown = channel.second,
                               .log = {},
                               .telemetry = {},
                               .api_lock_a = {},
                               .api_lock_b = {},
                               .relay_settings = {},
                               .community_client = {},
                               .voice = {},
                               .storage_failed = {},
                               .snapshots = {},
                               .overlay = {},
                               .obs_control = {},
                               .local_profiles = {},
                               .lap_telemetry_cache = {}};
}

struct Fixture {
  fs::path folder;
  service::ServiceState state = bench_state();
  // The time lies before every generated started_at, all of which fall in 2026.
  community::ResearchPolicy policy{kGeneration, "2000-01-01T00:00:00.000000000Z"};

  // Builds the archive with direct SQL instead of a write request, after the upgrade has created
  // the tables. Any failure aborts the process, because a partly filled archive would make the
  // timings meaningless.
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "quill-bench-research-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    const fs::path runs = folder / "player_runs.sqlite3";
    if (!archive::archive_upgrade_to_v9(runs)) std::abort();
    auto db = archive::Db::open(runs, archive::Db::Mode::ReadWrite);
    // One transaction holds all 61,000 inserts (1,000 sessions, 30,000 laps and 30,000 full laps).
    // Without it SQLite would commit each row by itself, and the setup would take far longer.
    if (!db || !db->exec("BEGIN")) std::abort();
    auto session = db->prepare(
        "INSERT INTO sessions(session_id,track_name,car_id,car_name,car_category,started_at,"
        "status,recording_source) VALUES(?,'Tsukuba Circuit',3317,'Test Car','GR4',?,"
        "'finished','live')");
    // Neither lap insert names its columns, so the values must match the upgraded tables in number
    // and order. The one-byte blobs fill the payload columns, since the bench needs the rows to
    // exist and not real telemetry.
    auto lap = db->prepare("INSERT INTO laps VALUES(?,?,80.5,0,0,x'00')");
    auto full = db->prepare("INSERT INTO full_laps VALUES(?,?,x'00')");
    if (!session || !lap || !full) std::abort();
    for (int s = 0; s < kSessions; ++s) {
      char id[32], at[40];
      std::snprintf(id, sizeof id, "session-%04d", s);
      // Session 999 gets month 1 + 9 = 10, day 1 + 19 = 20 and hour 15. Days stop at 28, so every
      // date is valid in any month. The stamps do not rise with the number: the latest is that of
      // session-0979, on 28 October at 19:00.
      std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:00:00.000000+00:00", 1 + s / 100 % 12,
                    1 + s % 28, s % 24);
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // reset comes before the binds. On the first pass it has nothing to undo.
      session->reset();
      if (!session->bind_text(1, id) || !session->bind_text(2, at) || !session->run()) std::abort();
      for (int l = 1; l <= kLaps; ++l) {
        lap->reset();
        full->reset();
        if (!lap->bind_text(1, id) || !lap->bind_int(2, l) || !lap->run() ||
            !full->bind_text(1, id) || !full->bind_int(2, l) || !full->run())
          std::abort();
      }
    }
    if (!db->exec("COMMIT")) std::abort();
  }
  // Runs at process exit, since the only instance is static. The error_code overload keeps a
  // failed removal from throwing out of a destructor.
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  // A queue file that does not exist yet is no error here, so this may be called before the first
  // scan.
  void reset_queue() const {
    std::error_code ec;
    fs::remove(folder / "research-queue.sqlite3", ec);
  }
};

// Built on first use and then shared, so both benchmarks pay for one archive between them. Each
// takes the reference before its timed loop, which keeps the build out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ResearchScanFirst(benchmark::State& st) {
  Fixture& f = fixture();
  std::size_t listed = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // A scan leaves its marks in the queue file, so the file must go before each pass or only the
    // first would find every session new. The timer is paused meanwhile.
    f.reset_queue();
    st.ResumeTiming();
    std::vector<json::object> candidates;
    auto r = community::research_worker_scan(f.state, f.folder, "guest", f.policy, candidates);
    if (!r) st.SkipWithError(r.error().code.c_str());
    listed = candidates.size();
  }
  // Read after the loop, so it shows what the last pass enqueued. A jobs value of -1 means that
  // the counts could not be read.
  auto counts = community::research_queue_counts(f.folder, "guest", kGeneration);
  st.counters["sessions"] = static_cast<double>(listed);
  st.counters["jobs"] = counts ? counts->at("pending").to_number<double>() : -1;
}
BENCHMARK(BM_ResearchScanFirst)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ResearchScanSteady(benchmark::State& st) {
  Fixture& f = fixture();
  f.reset_queue();
  // Every session scanned already: a pass lists them, reads the scanned set and skips them all.
  {
    // The reset just above removed the queue file, so this open starts an empty one. The block
    // closes the connection before timing begins.
    auto db = community::research_queue_open(f.folder);
    if (!db || !db->exec("BEGIN")) std::abort();
    for (int s = 0; s < kSessions; ++s) {
      char sql[160];
      // The profile, generation and session id must match what the scan is given and what the
      // fixture stored, including the four-digit padding, or the sessions would count as new.
      std::snprintf(sql, sizeof sql, "INSERT INTO scanned VALUES('guest','%s','session-%04d')",
                    kGeneration, s);
      if (!db->exec(sql)) std::abort();
    }
    if (!db->exec("COMMIT")) std::abort();
  }
  // Unlike the first-scan loop, this one must not reset the queue, because the scanned rows have
  // to last through all ten passes.
  for (auto _ : st) {
    std::vector<json::object> candidates;
    auto r = community::research_worker_scan(f.state, f.folder, "guest", f.policy, candidates);
    if (!r) st.SkipWithError(r.error().code.c_str());
  }
}
BENCHMARK(BM_ResearchScanSteady)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
