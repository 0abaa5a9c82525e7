// OBS integration figures, printed (no assertions):
//  - /state latency under load: 8 keep-alive pollers at 20 Hz and the feed at 120 events a
//    second, against GET /overlay.css under the same load (target: /state p99 within 2x);
//  - the snapshot of a scene holding 200 overlay sources from a stand-in OBS that takes 1 ms per
//    answer (target: under 3 s).
// Everything runs on 127.0.0.1 and is bounded in time.
#include "loopback_socket.hpp"
#include "core/json.hpp"
#include "obs/inspect.hpp"
#include "obs/overlay.hpp"
#include "obs/obs_test_support.hpp"
#include "service/connection_budget.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace fs = std::filesystem;
using namespace quill::obs;
using namespace quill::obs::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPollers = 8;
constexpr int kPollHz = 20;
// The feed turns this into a whole number of microseconds between events: 1,000,000 / 120 = 8,333.
constexpr int kEventsPerSecond = 120;
// Length of one load run. The stylesheet and /state each get their own, so the overlay part takes
// about 12 s.
constexpr auto kRunFor = std::chrono::seconds(6);

// One keep-alive connection; answers the time of one request and its answer, or -1.
class KeepAlive {
public:
  explicit KeepAlive(std::uint16_t port) {
    // The 5 s read limit turns a stalled answer into a failed request, so a poller can't hang and
    // hold up the joins.
    fd_ = quill::bench::loopback_connect(port, 5);
  }
  ~KeepAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until the buffer holds `need` bytes, which stays unknown (npos) until the blank line
  // after the headers has arrived. The body may come in the same read as the headers or in later
  // ones. A failed send, a closed connection or a read timeout gives -1, and the socket is not
  // reopened.
  double request(const std::string& raw) {
    auto start = Clock::now();
    // MSG_NOSIGNAL makes a send on a closed connection return an error; without it SIGPIPE would
    // end the whole benchmark.
    if (fd_ < 0 || ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) < 0) return -1;
    std::string in;
    char buf[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = in.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line's end. Without that
        // header the body counts as empty. Headers whose blank line starts at byte 116 and a
        // length of 300 give need = 116 + 4 + 300 = 420.
        std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        need = end + 4 + len;
      }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

private:
  int fd_ = -1;
};

// Times are in milliseconds and cover answered requests; failed ones are counted apart and don't
// enter the percentiles. With no answer at all the times stay 0.
struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t count = 0, failures = 0;
};

// Runs one feed thread and the pollers side by side, then merges their times. Each poller writes
// to its own slot of `times` and `failures`, so they need no lock; the slots are read after the
// joins.
Figures poll_under_load(OverlayState& state, std::uint16_t port, const std::string& raw) {
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    auto next = Clock::now();
    int i = 0;
    while (!stop) {
      // The speed runs from 100 to 149 and starts over, so consecutive events differ. Building and
      // parsing the text is part of the feed's load.
      auto event = *quill::json::parse(
          R"({"type":"telemetry.sample","payload":{"session_id":"bench","speed_kph":)" +
          std::to_string(100 + i % 50) +
          R"(,"rpm":7000,"gear":4,"throttle":80,"brake":0,"lap_number":3,"current_lap_time_s":41.2,
            "car":{"name":"Roadster S (ND) '15"},"steering_available":true,"steering":-4.5,
            "fuel":{"level_l":30.1,"percent":75.2,"per_lap_avg_l":1.9,"valid_laps":2},
            "tyres":{"temps":[78.1,79.4,74.2,75.0]},"race":{"state":"running"}}})");
      obs_overlay_apply_event(state, event);
      ++i;
      // The next deadline counts from the previous one, not from now, so the time spent applying
      // an event doesn't lower the rate, and a late feed catches up.
      next += std::chrono::microseconds(1'000'000 / kEventsPerSecond);
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<std::vector<double>> times(kPollers);
  std::vector<std::size_t> failures(kPollers);
  std::vector<std::thread> pollers;
  auto end = Clock::now() + kRunFor;
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      KeepAlive conn(port);
      // Starts are 7 ms apart: the last poller begins at 49 ms, just inside the 50 ms period, so
      // the requests spread over it instead of arriving together.
      auto next = Clock::now() + std::chrono::milliseconds(7 * p);
      while (Clock::now() < end) {
        std::this_thread::sleep_until(next);
        double ms = conn.request(raw);
        if (ms < 0)
          ++failures[static_cast<std::size_t>(p)];
        else
          times[static_cast<std::size_t>(p)].push_back(ms);
        // 50 ms per request, about 120 per poller in 6 s. After an answer slower than that the
        // deadline has passed and the next request goes out at once.
        next += std::chrono::milliseconds(1000 / kPollHz);
      }
    });
  }
  // The pollers end by the clock, the feed by `stop`. Joining the pollers first keeps the feed
  // running until the last answer is in.
  for (auto& t : pollers) t.join();
  stop = true;
  feed.join();
  std::vector<double> all;
  Figures f;
  for (int p = 0; p < kPollers; ++p) {
    all.insert(all.end(), times[static_cast<std::size_t>(p)].begin(), times[static_cast<std::size_t>(p)].end());
    f.failures += failures[static_cast<std::size_t>(p)];
  }
  std::sort(all.begin(), all.end());
  f.count = all.size();
  if (!all.empty()) {
    // Picks by rank in the sorted times: of 960, p50 is index 480 and p99 is index 960 * 99 / 100
    // = 950.
    f.p50 = all[all.size() / 2];
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.max = all.back();
  }
  return f;
}

void state_benchmark() {
  // Declared before `state`, so it is destroyed after it: the overlay is started on this runtime's
  // executor.
  Runtime runtime(2);
  fs::path dir = temp_dir("quill-bench-obs");
  auto state = *obs_overlay_start(runtime.executor(), dir, nullptr,
                                  quill::service::ConnectionBudget::from_descriptor_limit());
  std::uint16_t port = free_port();
  if (!obs_overlay_update(state, boost::json::object{{"enabled", true}, {"port", port}})) {
    std::printf("overlay could not start\n");
    return;
  }
  // Copied into a string within the one expression, while the temporary from lock() is still
  // alive.
  std::string key(*quill::json::get_string(state->fields.lock()->settings, "key"));
  std::string state_req = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\n\r\n";
  std::string css_req = "GET /overlay.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Both runs use the same server, feed and polling rate, one after the other, so the request is
  // what differs between them.
  Figures css = poll_under_load(*state, port, css_req);
  Figures st = poll_under_load(*state, port, state_req);
  std::printf("overlay %d pollers x %d Hz, feed %d events/s, %lld s each:\n", kPollers, kPollHz,
              kEventsPerSecond, static_cast<long long>(kRunFor.count()));
  std::printf("  GET /overlay.css  n=%zu failures=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n", css.count,
              css.failures, css.p50, css.p99, css.max);
  std::printf("  GET /state        n=%zu failures=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n", st.count,
              st.failures, st.p50, st.p99, st.max);
  // Without a stylesheet time there is nothing to divide by, and the printed 0.00 is no result.
  std::printf("  /state p99 / css p99 = %.2f (target <= 2.00)\n", css.p99 > 0 ? st.p99 / css.p99 : 0.0);
  obs_overlay_shutdown(*state);
  fs::remove_all(dir);
}

// Times up to five runs, each on a fresh connection. The first failure ends the series, and the
// figures then cover the runs completed before it.
void snapshot_benchmark() {
  quill::obs::testing::Standin standin({}, std::nullopt, 2, {"--items", "200", "--delay-ms", "1"});
  const std::uint16_t port = standin.port();

  std::vector<double> runs;
  std::size_t sources = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto s = obs_connect(port, "");
    if (!s) break;
    auto snap = obs_scene_snapshot(**s, std::string_view("Pit wall"));
    obs_close(**s);
    if (!snap) {
      std::printf("snapshot failed: %s\n", snap.error().code.c_str());
      break;
    }
    sources = snap->at("sources").as_array().size();
    // The clock started before the connect and stops after the close, so both count in the run's
    // time.
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  standin.stop();
  if (runs.empty()) return;
  std::sort(runs.begin(), runs.end());
  // With all five runs done the median is index 2 of the sorted times; an even number of runs
  // gives the upper of the middle two.
  std::printf("snapshot of a %zu-source scene, stand-in answering after 1 ms (connect included), %zu runs:\n",
              sources, runs.size());
  std::printf("  best %.3f s, median %.3f s, worst %.3f s (target < 3 s)\n", runs.front(),
              runs[runs.size() / 2], runs.back());
}

} // namespace

// The two parts run in turn, so the snapshot isn't timed under the overlay's load. The exit code
// is 0 even when a part gave up early.
int main() {
  state_benchmark();
  snapshot_benchmark();
  return 0;
}
