// Imports, exports and run reads beside a drive: the service with the product's modules in this
// process, its receiver on 127.0.0.1, fed by the stand-in console's lap drive of BB Raceway.
//
// First a long session: 60 laps at 1,200 datagrams a second (the driver waits for the receiver
// after every hundred), then its export (GET /api/runs/{id}/record), the session deleted and the
// file imported back (a new session), and imported again (found as already there). Prints the
// three times, the file's size and the longest wait beside each of a thread that takes the archive
// mutex as the telemetry worker does, then the best of three more rounds of import, finding it
// again and export. Goals: export at most 1.0 s, import at most 2.0 s.
//
// Then, on a fresh service holding that session (lap 5 deleted) for each drive rate of 60 and
// 600 datagrams a second: twelve clients (three each) import a one-lap recording (deleting the
// new session again), export the long session, read the run list (summary and full) and read
// the long run, while the drive runs; one more client polls GET /health every 50 ms. Prints the
// receiver's max_processing_delay_s, datagrams dropped (queue and socket), the latest delay from
// a lap's end (its next lap's first datagram sent) to its row in the archive file, the longest
// GET /health and the requests made. Goals: delay at most 0.05 s, nothing dropped, every lap on
// disk within 1.0 s, /health at most 0.1 s. Every loop is bounded in count and time.
//
// Usage: bench_import_export_load [long-session laps, default 60] [laps at 60/s, default 2]
//                                 [laps at 600/s, default 8] [clients, default "ielr": import,
//                                 export, list, run read]; 0 laps leaves a phase out.
#include "lock_probe.hpp"
#include "loopback_socket.hpp"
#include "service/embedded.hpp"
#include "service/worker.hpp"
#include "standin_console.hpp"

#include <sqlite3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quill;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Answer {
  int status = 0;
  std::string body;
  double seconds = 0;
};

// One HTTP/1.1 request on a connection of its own to 127.0.0.1 (closed after the answer). Of the
// answer only its first `keep` bytes are kept: the load's clients read long answers whole but
// keep none of them, as the window would in a process of its own; kept here, tens of megabytes a
// second would churn the allocator this process shares with the service, and its stalls would
// be counted against the service.
Answer http(std::uint16_t port, const std::string& token, const std::string& method,
            const std::string& target, const std::string& body = {},
            std::size_t keep = std::string::npos) {
  Answer a;
  const auto start = Clock::now();
  const int fd = bench::loopback_connect(port, 120);
  if (fd < 0) return a;
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request += body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (raw.size() < keep)
      raw.append(buffer, std::min(static_cast<std::size_t>(n), keep - raw.size()));
  }
  ::close(fd);
  a.seconds = seconds_since(start);
  if (raw.size() > 12 && raw.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(raw.c_str() + 9);
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  const std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower.find("transfer-encoding: chunked") == std::string::npos) {
    a.body = std::move(rest);
    return a;
  }
  for (std::size_t at = 0; at < rest.size();) {
    const auto line_end = rest.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::strtoul(rest.c_str() + at, nullptr, 16);
    if (size == 0) break;
    a.body.append(rest, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return a;
}

// What the worker's saves took: each hand-off's encoding and each write it applied.
struct SaveTally {
  std::mutex mutex;
  int encoded = 0, written = 0;
  std::vector<Clock::time_point> filed, handed_off; // each lap's filing, each hand-off
  void filing() {
    std::lock_guard lock(mutex);
    filed.push_back(Clock::now());
  }
  void hand_off() {
    std::lock_guard lock(mutex);
    handed_off.push_back(Clock::now());
  }
  // The first hand-off at or after `t`.
  std::optional<Clock::time_point> hand_off_after(Clock::time_point t) {
    std::lock_guard lock(mutex);
    for (const auto h : handed_off)
      if (h >= t) return h;
    return std::nullopt;
  }
  std::optional<Clock::time_point> filing_of(std::size_t lap) {
    std::lock_guard lock(mutex);
    if (lap == 0 || lap > filed.size()) return std::nullopt;
    return filed[lap - 1];
  }
  double encode_max = 0, encode_total = 0, write_max = 0, write_total = 0, hold_max = 0;
  void note(std::string_view what, std::chrono::nanoseconds took) {
    const double s = std::chrono::duration<double>(took).count();
    std::lock_guard lock(mutex);
    if (what == "encode") {
      ++encoded;
      encode_max = std::max(encode_max, s);
      encode_total += s;
    } else if (what == "write") {
      ++written;
      write_max = std::max(write_max, s);
      write_total += s;
    } else if (what == "archive hold") {
      hold_max = std::max(hold_max, s);
    }
  }
  void print() {
    std::lock_guard lock(mutex);
    std::printf("  saves: %d encoded (mean %.1f ms, max %.1f ms), %d written and applied (mean "
                "%.1f ms, max %.1f ms)\n",
                encoded, encoded ? 1e3 * encode_total / encoded : 0.0, 1e3 * encode_max, written,
                written ? 1e3 * write_total / written : 0.0, 1e3 * write_max);
    std::printf("  the worker's longest hold of the archive mutex %.1f ms\n", 1e3 * hold_max);
  }
};

struct Service {
  std::filesystem::path data;
  std::shared_ptr<SaveTally> saves = std::make_shared<SaveTally>();
  std::optional<service::EmbeddedService> running;
  std::uint16_t port = 0, udp = 0;
  std::string token;

  bool start(const std::filesystem::path& folder) {
    data = folder;
    service::EmbeddedServiceConfig config;
    config.data_dir = folder;
    config.receiver_config = *json::parse(R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
    config.log_sink = [](std::string_view level, std::string_view message) {
      if (level == "ERROR")
        std::fprintf(stderr, "%.*s %.*s\n", int(level.size()), level.data(), int(message.size()),
                     message.data());
    };
    config.modules.telemetry_worker = [saves = saves](const service::ServiceState& state,
                                                      service::ShutdownSender shutdown) {
      service::WorkerServices services = service::telemetry_worker_services();
      services.timing = [saves](std::string_view what, std::chrono::nanoseconds took) {
        saves->note(what, took);
      };
      services.lap_filed = [saves, filed = services.lap_filed](
                               service::ArchiveState& archive, std::string_view key,
                               std::int64_t n, json::value lap) {
        if (key.starts_with("gt7-")) saves->filing();
        if (filed) filed(archive, key, n, std::move(lap));
      };
      services.archive_document = [saves, document = services.archive_document](
                                      service::ArchiveState& archive) {
        saves->hand_off();
        return document(archive);
      };
      return service::telemetry_worker_thread(state, std::move(shutdown), services);
    };
    auto svc = service::service_start(std::move(config));
    if (!svc || !svc->udp_port) {
      std::fprintf(stderr, "import_export_load: %s\n", svc ? "no receiver" : svc.error().c_str());
      return false;
    }
    port = svc->port;
    udp = *svc->udp_port;
    token = svc->token;
    running.emplace(std::move(*svc));
    return true;
  }
  void stop() {
    if (running) (void)service::service_stop(*running);
    running.reset();
  }
  Answer call(const std::string& method, const std::string& target,
              const std::string& body = {}) const {
    return http(port, token, method, target, body);
  }
  // The status and the start of the answer only.
  Answer call_head(const std::string& method, const std::string& target) const {
    return http(port, token, method, target, {}, 64 * 1024);
  }
  json::value receiver() const {
    auto health = json::parse(call("GET", "/health").body);
    if (!health) return nullptr;
    return json::member_or_null(json::member_or_null(*health, "telemetry"), "receiver");
  }
  std::int64_t receiver_count(std::string_view name) const {
    return json::get_int(receiver(), name).value_or(-1);
  }
};

// The number of laps of live sessions in the archive file, read on a connection of its own.
struct LapCounter {
  sqlite3* db = nullptr;
  explicit LapCounter(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    } else {
      sqlite3_busy_timeout(db, 1000);
    }
  }
  ~LapCounter() {
    if (db) sqlite3_close(db);
  }
  int count() const {
    if (!db) return -1;
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM laps WHERE session_id LIKE 'gt7-%'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }
};

// The drive on a thread of its own; the send time of each lap's first datagram is kept.
// `paced` waits after every hundred datagrams until the receiver has taken them.
struct Drive {
  standin::LapDrive lap_drive;
  std::vector<Clock::time_point> lap_starts; // index: lap number
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> finished{false};
  std::thread thread;

  void start(const Service& svc, int laps, double rate, bool paced) {
    lap_drive.line = standin::console_track_line("BB Raceway").value();
    lap_drive.laps = laps;
    lap_starts.assign(static_cast<std::size_t>(laps) + 2, Clock::time_point{});
    thread = std::thread([this, &svc, rate, paced] {
      auto console = standin::LoopbackConsole::open();
      if (!console) return;
      const auto period = std::chrono::duration<double>(1.0 / rate);
      const std::int64_t base =
          paced ? std::max<std::int64_t>(0, svc.receiver_count("received_packets")) : 0;
      auto due = Clock::now();
      int lap = -1;
      for (std::uint32_t i = 0; i < lap_drive.frames(); ++i) {
        const int now_lap = lap_drive.lap_of(i);
        if (now_lap != lap && now_lap >= 0 && now_lap < int(lap_starts.size()))
          lap_starts[static_cast<std::size_t>(now_lap)] = Clock::now();
        lap = now_lap;
        auto bytes = standin::console_datagram(lap_drive.fields(i), "C", 0x3000 + i);
        if (bytes) (void)console->send(*bytes, svc.udp);
        sent = i + 1;
        if (paced && sent % 100 == 0) {
          for (int wait = 0; wait < 2000 && svc.receiver_count("received_packets") < base + sent;
               ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          due = Clock::now();
        }
        due += std::chrono::duration_cast<Clock::duration>(period);
        std::this_thread::sleep_until(due);
      }
      finished = true;
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

std::string id_in(const std::string& body) {
  auto v = json::parse(body);
  if (!v) return {};
  return std::string(json::get_string(json::member_or_null(*v, "run"), "session_id").value_or(""));
}

// The live session of a service that drove once.
std::string live_session_id(const Service& svc) {
  auto runs = json::parse(svc.call("GET", "/api/runs?summary=1&include_progress=0").body);
  if (!runs) return {};
  for (const json::value& run : json::member_or_null(*runs, "runs").as_array()) {
    auto id = json::get_string(run, "session_id").value_or("");
    if (id.rfind("gt7-", 0) == 0) return std::string(id);
  }
  return {};
}

// Waits (bounded) until the archive file holds `laps` live laps.
bool laps_on_disk(const Service& svc, int laps, double limit_s) {
  LapCounter counter(svc.data / "player_runs.sqlite3");
  const auto start = Clock::now();
  while (seconds_since(start) < limit_s) {
    if (counter.count() >= laps) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Files {
  std::string long_file, one_lap;
};

constexpr int kExtraRounds = 3;

std::optional<Files> long_session(const std::filesystem::path& root, int laps) {
  Service svc;
  if (!svc.start(root / "long")) return std::nullopt;
  Drive drive;
  std::printf("long session: %d laps of BB Raceway at 1200 datagrams/s\n", laps);
  std::fflush(stdout);
  drive.start(svc, laps, 1200, true);
  drive.join();
  const int filed = laps - 2;
  if (!laps_on_disk(svc, filed, 60))
    std::printf("  fewer than %d laps reached the archive\n", filed);
  const std::string id = live_session_id(svc);
  Files files;
  // Beside each request a taker of the archive mutex, as the worker takes it for a datagram.
  std::optional<bench::LockProbe> probe(std::in_place, svc.running->archive_state);
  const Answer exported = svc.call("GET", "/api/runs/" + id + "/record");
  const double export_wait = probe->longest();
  files.long_file = exported.body;
  files.one_lap = svc.call("GET", "/api/runs/" + id + "/record?lap_number=5").body;
  LapCounter counter(svc.data / "player_runs.sqlite3");
  std::printf("  laps in the session: %d; export %d, %.1f KB in %.3f s (goal 1.0 s); longest "
              "archive mutex wait beside it %.1f ms\n",
              counter.count(), exported.status, double(exported.body.size()) / 1024.0,
              exported.seconds, export_wait);
  const Answer deleted = svc.call("DELETE", "/api/runs/" + id);
  probe->reset();
  const Answer imported =
      svc.call("POST", "/api/runs/import?filename=long.quillstep", files.long_file);
  const double import_wait = probe->longest();
  std::printf("  deleted %d; import %d in %.3f s (goal 2.0 s); longest archive mutex wait %.1f "
              "ms\n",
              deleted.status, imported.status, imported.seconds, import_wait);
  probe->reset();
  const Answer again =
      svc.call("POST", "/api/runs/import?filename=long.quillstep", files.long_file);
  const double again_wait = probe->longest();
  std::printf("  the same file again: %d%s in %.3f s; longest archive mutex wait %.1f ms\n",
              again.status,
              again.body.find("\"already_exists\":true") != std::string::npos ? " already_exists"
                                                                              : "",
              again.seconds, again_wait);
  // A shared machine makes single figures noisy: a few more rounds on the settled archive (the
  // imported session deleted and imported again, found again, exported), their best printed.
  std::string round_id = id_in(imported.body);
  double best_import = 1e9, best_again = 1e9, best_export = 1e9, longest_wait = 0;
  int rounds = 0;
  for (; rounds < kExtraRounds && !round_id.empty(); ++rounds) {
    probe->reset();
    if (svc.call("DELETE", "/api/runs/" + round_id).status != 200) break;
    const Answer in = svc.call("POST", "/api/runs/import?filename=long.quillstep", files.long_file);
    const Answer found =
        svc.call("POST", "/api/runs/import?filename=long.quillstep", files.long_file);
    round_id = id_in(in.body);
    const Answer out = svc.call("GET", "/api/runs/" + round_id + "/record");
    longest_wait = std::max(longest_wait, probe->longest());
    if (in.status != 200 || found.status != 200 || out.status != 200) break;
    best_import = std::min(best_import, in.seconds);
    best_again = std::min(best_again, found.seconds);
    best_export = std::min(best_export, out.seconds);
  }
  probe.reset();
  if (rounds > 0)
    std::printf("  best of %d more rounds: import %.3f s, the same file again %.3f s, export of "
                "the import %.3f s; longest archive mutex wait %.1f ms\n",
                rounds, best_import, best_again, best_export, longest_wait);
  svc.stop();
  if (exported.status != 200 || imported.status != 200) return std::nullopt;
  return files;
}

struct ClientTally {
  std::mutex mutex;
  std::map<std::string, int> done, failed;
  void count(const std::string& what, int status) {
    std::lock_guard lock(mutex);
    (status >= 200 && status < 300 ? done : failed)[what] += 1;
  }
};

void load_phase(const std::filesystem::path& root, const Files& files, int laps, double rate,
                const std::string& kinds) {
  Service svc;
  if (!svc.start(root / ("load-" + std::to_string(int(rate))))) return;
  const Answer seeded =
      svc.call("POST", "/api/runs/import?filename=long.quillstep", files.long_file);
  const std::string long_id = id_in(seeded.body);
  // Without lap 5 the long session does not hold the one-lap recording, which imports as new.
  (void)svc.call("DELETE", "/api/runs/" + long_id + "/laps/5");
  std::printf("beside %d laps at %.0f datagrams/s: 3 clients each of %s\n", laps, rate,
              kinds.c_str());
  std::fflush(stdout);

  Drive drive;
  std::atomic<bool> stop{false};
  ClientTally tally;
  std::vector<std::thread> clients;
  constexpr int kMaxRounds = 10'000;
  const auto wanted = [&](char kind) { return kinds.find(kind) != std::string::npos; };
  for (int k = 0; k < 3; ++k) {
    if (wanted('i'))
      clients.emplace_back([&] {
        for (int i = 0; i < kMaxRounds && !stop; ++i) {
          const Answer a =
              svc.call("POST", "/api/runs/import?filename=one.quillstep", files.one_lap);
          tally.count("import", a.status);
          const std::string id = id_in(a.body);
          if (a.status == 200 && a.body.find("\"already_exists\"") == std::string::npos)
            tally.count("delete", svc.call("DELETE", "/api/runs/" + id).status);
        }
      });
    if (wanted('e'))
      clients.emplace_back([&] {
        for (int i = 0; i < kMaxRounds && !stop; ++i)
          tally.count("export", svc.call_head("GET", "/api/runs/" + long_id + "/record").status);
      });
    if (wanted('l'))
      clients.emplace_back([&, k] {
        for (int i = 0; i < kMaxRounds && !stop; ++i)
          tally.count("list",
                      svc.call_head("GET", (i + k) % 2 ? "/api/runs" : "/api/runs?summary=1")
                          .status);
      });
    if (wanted('r'))
      clients.emplace_back([&] {
        for (int i = 0; i < kMaxRounds && !stop; ++i)
          tally.count("run read", svc.call_head("GET", "/api/runs/" + long_id).status);
      });
  }
  double health_max = 0;
  std::thread health([&] {
    for (int i = 0; i < 100'000 && !stop; ++i) {
      health_max = std::max(health_max, svc.call("GET", "/health").seconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Each lap's arrival in the archive file, polled every 10 ms.
  std::vector<Clock::time_point> on_disk(static_cast<std::size_t>(laps) + 1);
  std::thread disk([&] {
    LapCounter counter(svc.data / "player_runs.sqlite3");
    int seen = 0;
    const auto start = Clock::now();
    while (seen < laps && !stop && seconds_since(start) < 600) {
      const int n = counter.count();
      for (; seen < n && seen < laps; ++seen)
        on_disk[static_cast<std::size_t>(seen) + 1] = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  drive.start(svc, laps, rate, false);
  drive.join();
  // The last lap ends with the flag; the clients stop once it is filed (or after 30 s).
  const auto flag = Clock::now();
  while (on_disk[static_cast<std::size_t>(laps)] == Clock::time_point{} && seconds_since(flag) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& c : clients)
    c.join();
  health.join();
  disk.join();

  const json::value receiver = svc.receiver();
  double latest = 0;
  int missing = 0, latest_lap = 0;
  for (int lap = 1; lap <= laps; ++lap) {
    const auto end = drive.lap_starts[static_cast<std::size_t>(lap) + 1];
    const auto filed = on_disk[static_cast<std::size_t>(lap)];
    if (filed == Clock::time_point{} || end == Clock::time_point{}) {
      ++missing;
      continue;
    }
    if (const double late = std::chrono::duration<double>(filed - end).count(); late >= latest) {
      latest = late;
      latest_lap = lap;
    }
  }
  // Where the latest lap's time went: from its end to its filing in memory, to the next hand-off,
  // to its row in the file.
  std::string latest_parts;
  if (const auto filing = svc.saves->filing_of(static_cast<std::size_t>(latest_lap))) {
    const auto end = drive.lap_starts[static_cast<std::size_t>(latest_lap) + 1];
    const auto disk = on_disk[static_cast<std::size_t>(latest_lap)];
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double>(b - a).count();
    };
    char text[160];
    if (const auto handed = svc.saves->hand_off_after(*filing); handed && *handed <= disk)
      std::snprintf(text, sizeof text,
                    " (lap %d: filed %.3f s after its end, handed off %.3f s later, on disk %.3f "
                    "s after that)",
                    latest_lap, seconds(end, *filing), seconds(*filing, *handed),
                    seconds(*handed, disk));
    else
      std::snprintf(text, sizeof text, " (lap %d: filed %.3f s after its end)", latest_lap,
                    seconds(end, *filing));
    latest_parts = text;
  }
  const std::int64_t received = json::get_int(receiver, "received_packets").value_or(-1);
  std::printf(
      "  receiver max_processing_delay_s %s (goal 0.05)\n",
      json::write_compact(json::member_or_null(receiver, "max_processing_delay_s")).c_str());
  std::printf("  datagrams sent %u, received %lld, queue_dropped_packets %s (goal: none dropped)\n",
              drive.sent.load(), static_cast<long long>(received),
              json::write_compact(json::member_or_null(receiver, "queue_dropped_packets")).c_str());
  std::printf("  latest lap on disk %.3f s after its end (goal 1.0 s)%s%s\n", latest,
              missing ? (", " + std::to_string(missing) + " laps never filed").c_str() : "",
              latest_parts.c_str());
  std::printf("  GET /health max %.3f s (goal 0.1 s)\n", health_max);
  svc.saves->print();
  std::string counts;
  for (const auto& [what, n] : tally.done)
    counts += " " + what + " " + std::to_string(n);
  for (const auto& [what, n] : tally.failed)
    counts += " " + what + "-failed " + std::to_string(n);
  std::printf("  requests:%s\n", counts.c_str());
  std::fflush(stdout);
  svc.stop();
}

} // namespace

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<Files> kept_files(const std::filesystem::path& dir) {
  auto long_file = file_text(dir / "long.quillstep");
  auto one_lap = file_text(dir / "one.quillstep");
  if (!long_file || !one_lap || long_file->empty() || one_lap->empty()) return std::nullopt;
  std::printf("long session and one-lap recording from %s\n", dir.c_str());
  return Files{std::move(*long_file), std::move(*one_lap)};
}

void keep_files(const std::filesystem::path& dir, const Files& files) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / "long.quillstep", std::ios::binary) << files.long_file;
  std::ofstream(dir / "one.quillstep", std::ios::binary) << files.one_lap;
}

int main(int argc, char** argv) {
  const int long_laps = argc > 1 ? std::max(7, std::atoi(argv[1])) : 60;
  const int slow_laps = argc > 2 ? std::max(0, std::atoi(argv[2])) : 2;
  const int fast_laps = argc > 3 ? std::max(0, std::atoi(argv[3])) : 8;
  // i import, e export, l list, r run read: the clients of the load phases.
  const std::string kinds = argc > 4 ? argv[4] : "ielr";
  char pattern[] = "/tmp/quill-bench-imex-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path root(pattern);
  // QUILL_BENCH_FILES=DIR keeps the long session's export and the one-lap recording in DIR and
  // takes them from there on later runs, which then measure only the load phases.
  const char* kept_dir = std::getenv("QUILL_BENCH_FILES");
  auto files = kept_dir ? kept_files(kept_dir) : std::nullopt;
  if (!files) {
    files = long_session(root, long_laps);
    if (files && kept_dir) keep_files(kept_dir, *files);
  }
  if (files) {
    if (slow_laps > 0) load_phase(root, *files, slow_laps, 60, kinds);
    if (fast_laps > 0) load_phase(root, *files, fast_laps, 600, kinds);
  } else {
    std::puts("import_export_load: the long session could not be exported and imported");
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return files ? 0 : 1;
}
