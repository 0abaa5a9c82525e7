// What the archive keeps across races, runs, profiles and updates, on the real executable with its
// receiver on loopback, fed by the stand-in console's lap drives; sqlite3 reads what it stored.
#include "drive_support.hpp"

#include "archive/emergency_save.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <vector>

using namespace quill;
using namespace quill::service::testing;

namespace {

namespace fs = std::filesystem;

bool have_tools() { return std::system("command -v curl sqlite3 >/dev/null 2>&1") == 0; }

// One line per session that holds complete laps, oldest first: track, car and the laps with their
// times, as "BB Raceway|1234|1=32.809 2=33.059" (the track is empty while none was identified).
std::string session_lines(const fs::path& db) {
  return sqlite(db, "select coalesce(s.track_name, '') || '|' || s.car_id || '|' || (select group_concat(x, ' ') "
                    "from (select l.lap_number || '=' || printf('%.3f', l.lap_time_s) as x from laps "
                    "l where l.session_id = s.session_id and l.is_partial = 0 order by "
                    "l.lap_number)) from sessions s where exists (select 1 from laps l where "
                    "l.session_id = s.session_id and l.is_partial = 0) order by s.started_at, "
                    "s.session_id");
}

struct Drive {
  const char* track;
  int laps;
  int pit_lap;
  int car;
  double gap_s; // silence before this drive
};

standin::LapDrive lap_drive(const Drive& d) {
  standin::LapDrive drive;
  drive.line = standin::console_track_line(d.track).value();
  drive.laps = d.laps;
  drive.pit_lap = d.pit_lap;
  return drive;
}

// The line session_lines gives for the drive's race.
std::string expected_line(const Drive& d) {
  const standin::LapDrive drive = lap_drive(d);
  std::string line = std::string(d.track) + "|" + std::to_string(d.car) + "|";
  for (int lap = 1; lap <= d.laps; ++lap) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", drive.lap_time_s(lap));
    line += (lap > 1 ? " " : "") + std::to_string(lap) + "=" + time;
  }
  return line + "\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// What of a race's line is compared. A refuelling stop is taken for a pit stop only once the car
// has stood for a second by the clock, which a drive at ten times the console's rate reaches only
// on a busy machine; a stop the car drives away from without the game moving it to the pit exit
// stays open through the next lap, and laps with a stop give no track from their trace. So the
// refuelling race's track is left out; its laps and car are compared all the same.
std::string compared(const std::string& line, const Drive& d) {
  return d.pit_lap > 0 ? line.substr(std::min(line.find('|'), line.size())) : line;
}

// Whether the archive's sessions begin with the races of `drives`, and when `all`, hold nothing
// else.
bool races_stored(const fs::path& db, std::span<const Drive> drives, bool all) {
  const std::vector<std::string> got = lines_of(session_lines(db));
  if (got.size() < drives.size() || (all && got.size() != drives.size())) return false;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const std::string want = expected_line(drives[i]);
    if (compared(got[i], drives[i]) != compared(want.substr(0, want.size() - 1), drives[i]))
      return false;
  }
  return true;
}

void send_drive(DriveSender& sender, const Drive& d, const Ready& ready, std::uint16_t port,
                const std::string& profile = {}) {
  hold_for_receiver(sender, ready, profile);
  json::object fields;
  fields["car_id"] = d.car;
  sender.start(lap_drive(d), port, 600, std::move(fields));
}

// Races one after another in one service run, each drive numbering its packets from the same
// start as the console does after a restart: every race is a session of its own with its own
// track and car, its first lap included, and no stored lap ever changes.
TEST(KeepingLaps, EveryRaceOfOneRunIsASessionOfItsOwn) {
  if (!have_tools()) GTEST_SKIP() << "no curl or sqlite3";
  const Drive drives[] = {
      {"BB Raceway", 2, 0, 1234, 0},
      {"BB Raceway", 2, 0, 1234, 1},
      {"BB Raceway", 2, 1, 1234, 4}, // a refuelling stop in the first lap
      {"BB Raceway", 2, 0, 1234, 30},
      {"Brands Hatch Indy Circuit", 1, 0, 1234, 1},
      {"BB Raceway", 1, 0, 4321, 1}, // another car
  };
  Host host;
  Ready ready;
  Child c = host.start(ready);
  const std::uint16_t port = udp_port(ready);
  ASSERT_NE(port, 0);

  std::string expected;
  std::optional<std::chrono::steady_clock::time_point> last_end;
  std::size_t i = 0;
  for (const Drive& d : drives) {
    // The silence is what the drive is about; what is stored is waited for below.
    if (last_end)
      std::this_thread::sleep_until(*last_end + std::chrono::milliseconds(
                                                    static_cast<int>(d.gap_s * 1000)));
    DriveSender sender;
    send_drive(sender, d, ready, port);
    // While this drive runs, every race before it is in the archive as it was driven.
    if (i > 0) {
      EXPECT_TRUE(eventually(120, [&] {
        return races_stored(host.db(), std::span(drives, i), false);
      })) << "before drive " << i << ", expected\n" << expected << "got\n"
          << session_lines(host.db());
    }
    sender.join();
    last_end = std::chrono::steady_clock::now();
    expected += expected_line(d);
    ++i;
  }
  EXPECT_TRUE(eventually(120, [&] { return races_stored(host.db(), drives, true); }))
      << "expected\n" << expected << "got\n" << session_lines(host.db());
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  EXPECT_TRUE(races_stored(host.db(), drives, true)) << session_lines(host.db());
}

// A drive without a car id stops halfway round its second lap (the console left the race, no
// menu in between); 20 s later another drive, on another track, comes in from its second lap on.
// Its samples never run on in the first drive's open lap: the first drive keeps its one lap, and
// the second, begun mid-race, counts none.
TEST(KeepingLaps, ADriveOnAnotherTrackAfterASilenceNeverJoinsTheOpenLap) {
  if (!have_tools()) GTEST_SKIP() << "no curl or sqlite3";
  Host host;
  Ready ready;
  Child c = host.start(ready);
  const std::uint16_t port = udp_port(ready);
  ASSERT_NE(port, 0);
  const standin::LapDrive first = lap_drive({"Tsukuba Circuit", 2, 0, 0, 0});
  const standin::LapDrive second = lap_drive({"BB Raceway", 2, 0, 1234, 0});
  auto first_frame_of = [](const standin::LapDrive& drive, int lap) {
    std::uint32_t i = 0;
    while (i < drive.frames() && drive.lap_of(i) < lap)
      ++i;
    return i;
  };
  const std::uint32_t lap2 = first_frame_of(first, 2);
  const std::uint32_t stop = lap2 + (first_frame_of(first, 3) - lap2) / 2;
  {
    DriveSender sender;
    hold_for_receiver(sender, ready);
    json::object fields;
    fields["car_id"] = 0;
    sender.end_frame = stop;
    sender.start(first, port, 600, fields);
    sender.join();
    EXPECT_TRUE(eventually(120, [&] { return receiver_drained(ready, stop); }));
  }
  // The silence is what the test is about.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  {
    DriveSender sender;
    hold_for_receiver(sender, ready);
    json::object fields;
    fields["car_id"] = 1234;
    sender.first_frame = first_frame_of(second, 2);
    sender.start(second, port, 600, fields);
    sender.join();
  }
  char lap1[64];
  std::snprintf(lap1, sizeof lap1, "1|%.3f\n", first.lap_time_s(1));
  const std::string complete =
      "select lap_number || '|' || printf('%.3f', lap_time_s) from laps where is_partial = 0";
  EXPECT_TRUE(eventually(120, [&] { return sqlite(host.db(), complete) == lap1; }))
      << sqlite(host.db(), complete);
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  EXPECT_EQ(sqlite(host.db(), complete), lap1);
  // The first drive's session keeps its track; the second drive, with no lap of its own, is not
  // kept.
  EXPECT_EQ(sqlite(host.db(), "select track_name from sessions"), "Tsukuba Circuit\n");
}

// The rows of one session as sqlite3 lists them: the session and its laps.
std::string session_rows(const fs::path& db, const std::string& id) {
  return sqlite(db, "select session_id, track_name, car_id, started_at, updated_at, status, "
                    "laps_completed from sessions where session_id = '" + id + "'") +
         sqlite(db, "select session_id, lap_number, lap_time_s, is_partial, is_reference from laps "
                    "where session_id = '" + id + "' order by lap_number");
}

// Two runs of the service whose wall clock stands at the same second (the clock was set back
// between them): the second run drives on another track, and each run keeps a session of its own.
TEST(KeepingLaps, AClockSetBackNeverJoinsARunToAnEarlierSession) {
  if (!have_tools()) GTEST_SKIP() << "no curl or sqlite3";
  if (std::system("command -v faketime >/dev/null 2>&1") != 0) GTEST_SKIP() << "no faketime";
  // The wall clock stands still at one instant in both runs; the monotonic clock runs.
  const std::vector<std::string> stopped_clock = {"/usr/bin/faketime", "-m", "--exclude-monotonic",
                                                  "-f", "2026-03-01 10:00:00"};
  Host host;
  auto drive_once = [&](const Drive& d, int sessions) {
    Ready ready;
    Child c = host.start(ready, stopped_clock);
    const std::uint16_t port = udp_port(ready);
    ASSERT_NE(port, 0) << c.err_text;
    DriveSender sender;
    send_drive(sender, d, ready, port);
    sender.join();
    EXPECT_TRUE(eventually(120, [&] {
      return sqlite(host.db(), "select count(distinct session_id) from laps where is_partial = 0") ==
             std::to_string(sessions) + "\n";
    })) << session_lines(host.db());
    c.write_in("shutdown\n");
    EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  };
  drive_once({"BB Raceway", 1, 0, 1234, 0}, 1);
  const std::string first_id = sqlite(host.db(), "select session_id from sessions");
  ASSERT_EQ(first_id, "gt7-20260301-100000\n");
  const std::string first = session_rows(host.db(), "gt7-20260301-100000");
  drive_once({"Brands Hatch Indy Circuit", 1, 0, 1234, 0}, 2);
  EXPECT_EQ(session_rows(host.db(), "gt7-20260301-100000"), first);
  EXPECT_EQ(session_lines(host.db()), expected_line({"BB Raceway", 1, 0, 1234, 0}) +
                                          expected_line({"Brands Hatch Indy Circuit", 1, 0, 1234, 0}))
      << sqlite(host.db(), "select session_id, track_name from sessions");
}

// A profile whose recording preferences exclude every category records nothing, also when it was
// switched to after another profile's engine state had its preferences loaded; the profile
// switched back to records again.
TEST(KeepingLaps, AProfileSwitchAppliesTheNewProfilesExclusions) {
  if (!have_tools()) GTEST_SKIP() << "no curl or sqlite3";
  const std::string main_id = "11111111-1111-4111-8111-111111111111";
  const std::string other_id = "22222222-2222-4222-8222-222222222222";
  Host host;
  fs::create_directories(host.data());
  ::chmod(host.data().c_str(), 0700);
  // The main profile and a second one bound to an account, as a sign-in leaves them.
  std::ofstream(host.data() / "local-profiles.json")
      << R"({"version":1,"active":")" << main_id << R"(","profiles":[{"id":")" << main_id
      << R"(","name":"Main","legacy":true,"ledger_identity":"guest","legacy_username":null,)"
      << R"("account":null},{"id":")" << other_id
      << R"(","name":"Second","ledger_identity":"m7","account":{"member_id":7,)"
      << R"("username":"second"}}],"guest_id":")" << main_id << R"("})";
  const fs::path other_db = host.data() / "profiles" / other_id / "player_runs.sqlite3";
  Ready ready;
  Child c = host.start(ready);
  const std::uint16_t port = udp_port(ready);
  ASSERT_NE(port, 0) << c.err_text;
  // A switch is refused while the stream has not been quiet for a while, and while a turn of the
  // worker holds the profile state; `from` is the active profile.
  auto activate = [&](const std::string& target, const std::string& from) {
    const std::string body = R"({"id":")" + target + R"("})";
    std::string answer;
    EXPECT_TRUE(eventually(60, [&] {
      answer = post_text(ready, "/api/local-profiles/activate", body,
                         from == main_id ? "" : from);
      return answer.find(R"("profile_recording_active")") == std::string::npos &&
             answer.find(R"("profile_busy")") == std::string::npos;
    }));
    EXPECT_TRUE(answer.ends_with(" 200")) << answer;
  };
  activate(other_id, main_id);
  const std::string all = R"({"excluded":["GR1","GR2","GR3","GR4","GRB","GRN","OTHER"]})";
  const std::string saved = post_text(ready, "/api/recording/preferences", all, other_id);
  ASSERT_TRUE(saved.ends_with(" 200")) << saved;
  activate(main_id, other_id);
  activate(other_id, main_id);
  {
    DriveSender sender;
    send_drive(sender, {"BB Raceway", 1, 0, 1234, 0}, ready, port, other_id);
    sender.join();
  }
  // The switch back first writes what the second profile recorded.
  activate(main_id, other_id);
  EXPECT_EQ(sqlite(other_db, "select count(*) from sessions"), "0\n");
  {
    DriveSender sender;
    send_drive(sender, {"BB Raceway", 1, 0, 1234, 0}, ready, port);
    sender.join();
  }
  EXPECT_TRUE(eventually(120, [&] {
    return session_lines(host.db()) == expected_line({"BB Raceway", 1, 0, 1234, 0});
  })) << session_lines(host.db());
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  EXPECT_EQ(sqlite(other_db, "select count(*) from sessions"), "0\n");
}

// An update recovery staged for a data folder that its group may write (made under umask 002):
// the next start finds the record where it accepts one, writes it into the archive and starts.
TEST(KeepingLaps, ARecoveryStagedInAGroupWritableFolderIsAppliedAtTheNextStart) {
  if (!have_tools()) GTEST_SKIP() << "no curl or sqlite3";
  Host host;
  fs::create_directories(host.data());
  ::chmod(host.data().c_str(), 0775);
  // The per-user recovery folder lies in this test's folder, for the service as for staging.
  const fs::path state = host.dir.path / "state";
  const char* local = std::getenv("LOCALAPPDATA");
  const std::optional<std::string> saved_local =
      local ? std::optional<std::string>(local) : std::nullopt;
  ::unsetenv("LOCALAPPDATA");
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  struct Restore {
    const std::optional<std::string>& local;
    const std::optional<std::string>& xdg;
    ~Restore() {
      local ? ::setenv("LOCALAPPDATA", local->c_str(), 1) : ::unsetenv("LOCALAPPDATA");
      xdg ? ::setenv("XDG_STATE_HOME", xdg->c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
    }
  } restore{saved_local, saved_xdg};

  auto document = json::parse(R"({"rows":[{"session_id":"staged-run",)"
                              R"("started_at":"2026-01-01T10:00:00+00:00","laps_completed":1,)"
                              R"("laps":[{"lap_number":1,"lap_time_s":80.5,"is_partial":false}]}],)"
                              R"("staged_full":null})");
  ASSERT_TRUE(document);
  auto staged = archive::recovery_stage_update(host.data(), *document);
  ASSERT_TRUE(staged) << staged.error();
  auto paths = archive::recovery_file_paths(host.data());
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_FALSE(fs::exists((*paths)[0])) << "a record the next start refuses";
  EXPECT_TRUE(fs::exists((*paths)[1]));

  Ready ready;
  Child c = host.start(ready);
  EXPECT_NE(ready.port, 0) << c.err_text;
  EXPECT_EQ(sqlite(host.db(), "select session_id, lap_number, lap_time_s from laps"),
            "staged-run|1|80.5\n");
  EXPECT_FALSE(fs::exists((*paths)[0]));
  EXPECT_FALSE(fs::exists((*paths)[1]));
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

// The names in `folder` that begin with `prefix`, sorted.
std::vector<std::string> names_beginning(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (const std::string name = it->path().filename(); name.starts_with(prefix))
      names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Waits (at most `limit`) until an entry whose name `match` accepts is created in the folder that
// the inotify descriptor `watch` watches.
bool created(int watch, const std::function<bool(std::string_view)>& match,
             std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{watch, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (::poll(&p, 1, int(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0 && match(e->name)) return true;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

// A service killed while its start backs up an archive of the earlier schema leaves the
// half-written copy in the data folder (with SQLite's journal or log beside it); the next start
// removes it, and the archive, which the killed upgrade never changed, is upgraded whole.
TEST(KeepingLaps, TheNextStartRemovesTheCopyOfAnUpgradeKilledDuringItsBackup) {
  if (!have_tools() || std::system("command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no curl, sqlite3 or python3";
  Host host;
  const fs::path earlier = host.dir.path / "schema8.sqlite3";
  ASSERT_EQ(std::system(("python3 '" + std::string(QUILL_TEST_FIXTURES) +
                         "/archive/make_archive.py' schema8-large '" + earlier.string() + "'")
                            .c_str()),
            0);
  const std::string content_query =
      "select session_id, display_name from sessions; select session_id, lap_number, "
      "lap_time_s, hex(payload) from laps; select session_id, lap_number, "
      "length(payload), hex(substr(payload, 1, 64)) from full_laps";
  const std::string content = sqlite(earlier, content_query);
  ASSERT_NE(content, "");

  // The copy (a ".tmp" name of six letters and digits) is whole and SQLite checks it: its log
  // appears beside it.
  const auto copy_checked = [](std::string_view name) {
    return name.starts_with(".tmp") && name.ends_with("-wal");
  };
  // The kill comes while the copy is checked, when it is as large as the archive; should the
  // whole backup be over by then, the archive is put back and the start tried again.
  bool killed_during_backup = false;
  for (int attempt = 0; attempt < 3 && !killed_during_backup; ++attempt) {
    fs::remove_all(host.data());
    fs::create_directories(host.data());
    fs::copy_file(earlier, host.db());
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, host.data().c_str(), IN_CREATE), 0);
    Child c = host.spawn();
    const bool seen = created(watch, copy_checked, std::chrono::seconds(120));
    ::kill(c.pid, SIGKILL);
    c.wait_exit();
    ::close(watch);
    ASSERT_TRUE(seen) << c.err_text;
    killed_during_backup = !names_beginning(host.data(), ".tmp").empty() &&
                           names_beginning(host.data(), "player_runs.schema").empty();
  }
  ASSERT_TRUE(killed_during_backup);
  EXPECT_EQ(sqlite(host.db(), "PRAGMA user_version"), "8\n");

  Ready ready;
  Child c = host.start(ready);
  ASSERT_NE(ready.port, 0) << c.err_text;
  EXPECT_EQ(names_beginning(host.data(), ".tmp"), std::vector<std::string>{});
  EXPECT_EQ(sqlite(host.db(), "PRAGMA user_version; PRAGMA integrity_check"), "9\nok\n");
  EXPECT_EQ(sqlite(host.db(), content_query), content);
  // One backup, of this start's upgrade: whole, and at the schema it was taken from.
  const std::vector<std::string> backups =
      names_beginning(host.data(), "player_runs.schema8-backup-");
  ASSERT_EQ(backups.size(), 1u);
  const fs::path backup = host.data() / backups[0];
  EXPECT_EQ(sqlite(backup, "PRAGMA user_version; PRAGMA integrity_check"), "8\nok\n");
  EXPECT_EQ(sqlite(backup, content_query), content);
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

// A tmpfs of `size` mounted on `folder` for the test's lifetime (root only).
struct SmallVolume {
  fs::path folder;
  bool mounted = false;
  SmallVolume(fs::path at, const std::string& size) : folder(std::move(at)) {
    fs::create_directories(folder);
    const std::string options = "size=" + size + ",mode=0700";
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
};

// Writes zeros into `path` until the volume refuses more; false when it never did.
bool fill_volume(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> zeros(1 << 20, 0);
  bool full = false;
  for (std::size_t piece = zeros.size(); piece >= 512 && !full;) {
    const ssize_t n = ::write(fd, zeros.data(), piece);
    if (n < 0 && errno == ENOSPC)
      piece /= 2; // the last bytes go in smaller pieces
    else if (n < 0)
      break;
    full = piece < 512;
  }
  ::close(fd);
  return full;
}

// The complete laps of every session in the run list, as the service holds them in memory.
std::int64_t laps_in_memory(const Ready& r) {
  const json::value runs = get_json(r, "/api/runs?summary=true&include_progress=false");
  std::int64_t laps = 0;
  if (const json::array* list = json::get_array(runs, "runs"))
    for (const json::value& run : *list)
      laps += json::get_int(run, "laps_completed").value_or(0);
  return laps;
}

std::string complete_laps(const fs::path& db) {
  return sqlite(db, "select count(*) from laps where is_partial = 0");
}

// Laps driven while the disk is full are written at shutdown all the same: the service gives up
// the room it held back in the data folder for that last save. After the space is freed, the next
// start has every lap.
TEST(KeepingLaps, LapsDrivenOnAFullDiskAreWrittenAtShutdown) {
  if (!have_tools()) GTEST_SKIP() << "no curl or sqlite3";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
  Host host;
  SmallVolume volume(host.data(), "48m");
  if (!volume.mounted) GTEST_SKIP() << "no tmpfs mount here";
  const fs::path filler = host.data() / "filler";
  {
    Ready ready;
    Child c = host.start(ready);
    const std::uint16_t port = udp_port(ready);
    ASSERT_NE(port, 0) << c.err_text;
    auto drive = [&](int laps) {
      DriveSender sender;
      hold_for_receiver(sender, ready);
      sender.start(drive_of(laps), port, 600);
      sender.join();
    };
    drive(2);
    ASSERT_TRUE(eventually(120, [&] { return complete_laps(host.db()) == "2\n"; }))
        << complete_laps(host.db()) << c.err_text;
    ASSERT_TRUE(fill_volume(filler));
    drive(3);
    EXPECT_TRUE(eventually(120, [&] {
      const json::value health = get_json(ready, "/health");
      return json::member_or_null(health, "storage_failed") == json::value(true);
    })) << json::write_compact(get_json(ready, "/health"));
    EXPECT_TRUE(eventually(120, [&] { return laps_in_memory(ready) == 5; }))
        << laps_in_memory(ready);
    c.write_in("shutdown\n");
    EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  }
  fs::remove(filler);
  Ready ready;
  Child c = host.start(ready);
  ASSERT_NE(ready.port, 0) << c.err_text;
  EXPECT_EQ(complete_laps(host.db()), "5\n");
  EXPECT_EQ(laps_in_memory(ready), 5);
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

} // namespace
