// Saves killed at random moments: quillstep-op takes a batch of save_archive lines (each adds a
// session with one full lap and lists the earlier sessions without "laps") and is killed with
// SIGKILL after a seeded random delay. Afterwards the archive must open and pass its integrity
// check, every acknowledged lap must be there with equal telemetry, and the save in flight must be
// there whole or not at all.
#include "archive/archive.hpp"
#include "archive_test_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

using namespace quill;
using namespace quill::archive;

namespace {

class ArchiveCrash : public test::ArchiveDir {};

constexpr int kCycles = 200;
// Each cycle starts a process; on a loaded machine the run stops at this bound instead.
constexpr auto kTimeBound = std::chrono::seconds(120);
constexpr int kSavesPerCycle = 2;

// Runs quillstep-op: once it has answered `ready` (so its start-up time does not count), it gets
// `input` and is killed `delay` later; without a delay it runs to the end of its input. Returns
// what it answered to `input`.
std::string run_killed(const std::string& ready, const std::string& input,
                       std::optional<std::chrono::microseconds> delay) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return "pipe failed";
  const std::string tool = std::string(QUILL_BIN_DIR) + "/quillstep-op";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (::write(in[1], ready.data(), ready.size()) != static_cast<ssize_t>(ready.size()))
    return "ready line not taken";
  for (char c = 0; c != '\n';)
    if (::read(out[0], &c, 1) != 1) return "no ready answer";
  const auto started = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + sent, input.size() - sent);
    if (n <= 0) break; // the tool may already be gone
    sent += static_cast<std::size_t>(n);
  }
  if (delay) {
    std::this_thread::sleep_until(started + *delay);
    ::kill(pid, SIGKILL);
  }
  ::close(in[1]);
  int status;
  ::waitpid(pid, &status, 0);
  std::string answers;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0)
    answers.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  return answers;
}

} // namespace

TEST_F(ArchiveCrash, KilledSavesKeepEveryAcknowledgedLapAndNoHalfWrite) {
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(archive_upgrade_to_v9(db_)); // full laps as local telemetry blocks
  // A reader stays connected, as the service's readers do, so that the tool's connections are
  // not the last ones and do not checkpoint and sync the whole log at every close.
  auto keeper = archive_open(db_, false);
  ASSERT_TRUE(keeper);
  std::mt19937 rng(20261215);
  std::vector<std::string> stored; // sessions known to be in the archive
  std::map<std::string, json::value> telemetry_of;
  int next = 0, acknowledged_total = 0, in_flight_kept = 0, in_flight_absent = 0;
  long batch_us = 0;
  const std::string ready = R"({"op":"load_sessions","path":")" + db_ + "\"}\n";

  const auto run_started = std::chrono::steady_clock::now();
  int cycle = 0;
  for (; cycle < kCycles && std::chrono::steady_clock::now() - run_started < kTimeBound; ++cycle) {
    std::vector<std::string> batch;
    std::string input;
    for (int k = 0; k < kSavesPerCycle; ++k) {
      const std::string sid = "s" + std::to_string(next++);
      telemetry_of[sid] = telemetry(120 + static_cast<int>(rng() % 200), next * 0.5);
      json::array rows;
      for (const auto& old : stored)
        rows.push_back(json::object{{"session_id", old}, {"started_at", "2026-12-15T10:00:00Z"}});
      for (const auto& old : batch)
        rows.push_back(json::object{{"session_id", old}, {"started_at", "2026-12-15T10:00:00Z"}});
      json::object lap{
          {"lap_number", 1}, {"lap_time_s", 80.125}, {"full_telemetry", telemetry_of[sid]}};
      rows.push_back(json::object{
          {"session_id", sid}, {"started_at", "2026-12-15T10:00:00Z"}, {"laps", json::array{lap}}});
      input += json::write_compact(
                   json::object{{"op", "save_archive"}, {"path", db_}, {"rows", std::move(rows)}}) +
               "\n";
      batch.push_back(sid);
    }
    // Kill moments spread over the time a whole batch takes, measured on the first cycle.
    if (cycle == 0) {
      const auto t = std::chrono::steady_clock::now();
      const std::string all = run_killed(ready, input, std::nullopt);
      batch_us = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - t)
                     .count();
      ASSERT_EQ(all, "null\nnull\n");
      stored.insert(stored.end(), batch.begin(), batch.end());
      acknowledged_total += kSavesPerCycle;
      continue;
    }
    const auto delay = std::chrono::microseconds(rng() % (batch_us + batch_us / 4));
    const std::string answers = run_killed(ready, input, delay);
    std::size_t acked = 0;
    for (std::size_t pos = 0; pos < answers.size();) {
      const auto end = answers.find('\n', pos);
      if (end == std::string::npos) break;
      ASSERT_EQ(answers.substr(pos, end - pos), "null") << "cycle " << cycle;
      ++acked;
      pos = end + 1;
    }

    auto db = archive_open(db_, false);
    ASSERT_TRUE(db) << db.error();
    ASSERT_EQ(*db->query_text("PRAGMA integrity_check"), "ok") << "cycle " << cycle;
    const auto present = [&](const std::string& sid) {
      auto st = db->prepare("SELECT (SELECT count(*) FROM sessions WHERE session_id=?1),"
                            "(SELECT count(*) FROM laps WHERE session_id=?1),"
                            "(SELECT count(*) FROM full_laps WHERE session_id=?1)");
      EXPECT_TRUE(st->bind_text(1, sid));
      EXPECT_TRUE(*st->step());
      return std::array<std::int64_t, 3>{st->column_int(0), st->column_int(1), st->column_int(2)};
    };
    const auto expect_whole = [&](const std::string& sid) {
      EXPECT_EQ(present(sid), (std::array<std::int64_t, 3>{1, 1, 1})) << sid;
      auto full = archive_read_full_lap(*db, sid, 1);
      ASSERT_TRUE(full) << full.error();
      EXPECT_TRUE(archive_json_equal(*full, telemetry_of[sid])) << sid;
    };
    // Earlier sessions: all still there, each with its lap and full lap (their telemetry is
    // compared once more at the end); this batch's acknowledged sessions in full.
    const std::int64_t earlier = static_cast<std::int64_t>(stored.size());
    EXPECT_EQ(*db->query_int("SELECT count(*) FROM sessions s WHERE EXISTS (SELECT 1 FROM laps l "
                             "WHERE l.session_id=s.session_id) AND EXISTS (SELECT 1 FROM "
                             "full_laps f WHERE f.session_id=s.session_id)"),
              *db->query_int("SELECT count(*) FROM sessions"));
    EXPECT_GE(*db->query_int("SELECT count(*) FROM sessions"), earlier);
    for (std::size_t k = 0; k < acked; ++k) {
      stored.push_back(batch[k]);
      expect_whole(batch[k]);
    }
    acknowledged_total += static_cast<int>(acked);
    // The save in flight is all there or absent; later ones never started.
    for (std::size_t k = acked; k < batch.size(); ++k) {
      const auto counts = present(batch[k]);
      if (k == acked && counts[0] == 1) {
        expect_whole(batch[k]);
        stored.push_back(batch[k]);
        ++in_flight_kept;
      } else {
        EXPECT_EQ(counts, (std::array<std::int64_t, 3>{0, 0, 0})) << batch[k];
        if (k == acked) ++in_flight_absent;
      }
    }
    if (HasFailure()) return;
  }
  auto db = archive_open(db_, false);
  ASSERT_TRUE(db);
  for (const auto& sid : stored) {
    auto full = archive_read_full_lap(*db, sid, 1);
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(archive_json_equal(*full, telemetry_of[sid])) << sid;
  }
  EXPECT_EQ(*op(R"({"op":"check_archive","path":")" + db_ + "\"}")
                 ->at("counts")
                 .at("sessions")
                 .if_int64(),
            static_cast<std::int64_t>(stored.size()));
  std::printf(
      "crash cycles %d: %d saves acknowledged, in flight at the kill %d kept and %d absent\n",
      cycle, acknowledged_total, in_flight_kept, in_flight_absent);
}
