// Fan-out of the live WebSocket stream: the service with the product's modules in this process,
// its receiver on 127.0.0.1 fed by the stand-in console's lap drive at 60 Hz, and 1, 10 and 50
// WebSocket clients reading for a bounded time; then the same with one client added that never
// reads. Prints, per count, the lag (arrival wall time minus the event's "ts", a whole
// millisecond) p50 / p99 / max and the events lost against an in-process subscriber of the live
// event stream, and the same lag as that subscriber sees it (what the stream itself adds before
// the sockets). An event's "ts" is taken when the worker starts the engine step, so the time a
// datagram waits in the receiver's queue (a worker busy elsewhere) is not in the lag: the run ends
// with the receiver's longest such wait. Goal: p99 at 50 clients within 2x of 1 client and under
// 16.7 ms; nothing lost; the non-reader changes neither.
//
// Then, on a fresh service (so that the receiver's longest wait is this run's), 50 readers over
// several lap ends: the lag p50 / p99 / max over the run, the largest lag within a second of each
// lap end, the largest lag away from them (with how many readers had that event late), the
// largest lag by which 45 of the 50 readers had a step's events, and the receiver's longest queue
// wait; once with each lap's analysis inside its turn
// (the old way) and once as the product runs. Goal: max lag and queue wait at most 16.7 ms (one
// frame), lap ends included.
//
// Usage: bench_ws_fanout [seconds per run, default 30] [archived sessions of 30 laps, default 0]
//                        [lap ends of the last run, default 3]
#include "generated_archive.hpp"
#include "service/embedded.hpp"
#include "service/service_support.hpp"
#include "service/worker.hpp"
#include "standin_console.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace quill;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The span of event times ("ts", wall milliseconds) a run counts. Subscriber and readers both
// go by the event's own time, not by when it reached them, so an event near either end counts
// for all of them or for none.
struct Window {
  std::atomic<double> from{INFINITY};
  std::atomic<double> to{INFINITY};
  bool holds(std::int64_t ts) const { return double(ts) >= from.load() && double(ts) < to.load(); }
};

// The drive's events within the window; the worker's health notices come once a second whatever
// the traffic and are left out of the counts.
std::optional<std::int64_t> counted(const json::value& event, const Window& window) {
  auto type = json::get_string(event, "type");
  if (!type || *type == "telemetry.health") return std::nullopt;
  auto ts = json::get_int(event, "ts");
  if (!ts || !window.holds(*ts)) return std::nullopt;
  return ts;
}

// Counts the events of the window published on the live event stream.
struct Reference {
  Window window;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> lagged{0};
  std::mutex lag_mutex;
  std::vector<double> lag;
  std::thread thread;
  void run(service::LiveEventReceiver receiver) {
    thread = std::thread([this, receiver = std::move(receiver)]() mutable {
      while (!stop.load()) {
        auto r = receiver.recv_for(std::chrono::milliseconds(100));
        if (std::holds_alternative<service::LiveClosed>(r)) break;
        if (auto* lag = std::get_if<service::LiveLagged>(&r)) lagged += lag->missed;
        if (auto* e = std::get_if<service::EngineEvent>(&r))
          if (auto ts = counted(*e, window)) {
            ++events;
            std::lock_guard l(lag_mutex);
            lag.push_back(wall_ms() - double(*ts));
          }
      }
    });
  }
  ~Reference() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

struct ClientResult {
  std::vector<double> lag;
  std::vector<std::int64_t> ts; // the event time of each lag
  std::uint64_t received = 0;
};

// One reader: connects, reads until `stop`, notes the lag of every counted event.
ClientResult read_client(std::uint16_t port, const std::string& token, const Window& window,
                         const std::atomic<bool>& stop, std::atomic<int>& connected) {
  ClientResult r;
  r.lag.reserve(20'000);
  r.ts.reserve(20'000);
  try {
    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1", "/ws/live?access_token=" + token);
    ws.read_message_max(64 << 20);
    connected++;
    beast::flat_buffer buffer;
    while (!stop.load()) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec || stop.load()) break;
      const double arrived = wall_ms();
      auto e = json::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      auto ts = e ? counted(*e, window) : std::nullopt;
      if (!ts) continue;
      ++r.received;
      r.lag.push_back(arrived - double(*ts));
      r.ts.push_back(*ts);
    }
    beast::error_code ec;
    ws.next_layer().close(ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client: %s\n", e.what());
  }
  return r;
}

// A client that completes the handshake and then never reads.
struct NonReader {
  asio::io_context ioc;
  std::optional<beast::websocket::stream<tcp::socket>> ws;
  NonReader(std::uint16_t port, const std::string& token) {
    ws.emplace(ioc);
    // A small receive buffer, so the service's sends to it block soon.
    ws->next_layer().open(tcp::v4());
    ws->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws->handshake("127.0.0.1", "/ws/live?access_token=" + token);
  }
};

// Sorts a copy: the runs' lags stay in step with their event times for the figures per lap end.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * double(v.size() - 1));
  return v[i];
}

// Sends the lap drive at 60 Hz for `seconds`, from datagram `first`; answers the next datagram.
std::uint32_t drive_for(const standin::LoopbackConsole& console, const standin::LapDrive& drive,
                        std::uint16_t port, std::uint32_t first, double seconds) {
  const auto period = std::chrono::microseconds(16'667);
  auto due = std::chrono::steady_clock::now();
  const auto end = due + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
  std::uint32_t i = first;
  while (std::chrono::steady_clock::now() < end) {
    auto bytes = standin::console_datagram(drive.fields(i % drive.frames()), "C", 0x4000 + i);
    if (bytes) (void)console.send(*bytes, port);
    ++i;
    due += period;
    std::this_thread::sleep_until(due);
  }
  return i;
}

// A service of the product's modules on `data_dir`, its receiver on 127.0.0.1, with `reference`
// subscribed to its live event stream in the overlay's place.
std::expected<service::EmbeddedService, std::string>
start_service(const std::filesystem::path& data_dir, const std::shared_ptr<Reference>& reference,
              bool lap_analysis_aside = true) {
  service::EmbeddedServiceConfig config;
  config.modules.telemetry_worker = [lap_analysis_aside](const service::ServiceState& state,
                                                         service::ShutdownSender shutdown) {
    service::WorkerServices services = service::telemetry_worker_services();
    services.lap_analysis_aside = lap_analysis_aside;
    return service::telemetry_worker_thread(state, std::move(shutdown), services);
  };
  config.data_dir = data_dir;
  config.receiver_config = *json::parse(R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
  config.log_sink = [](std::string_view, std::string_view) {};
  config.modules.obs_overlay_start =
      [reference](asio::any_io_executor, const std::filesystem::path&,
                  service::LiveEventReceiver events, service::ShutdownReceiver,
                  std::shared_ptr<service::ConnectionBudget>)
      -> std::expected<std::shared_ptr<void>, std::string> {
    reference->run(std::move(events));
    return std::shared_ptr<void>(reference);
  };
  auto svc = service::service_start(std::move(config));
  if (!svc) return std::unexpected(svc.error());
  if (!svc->udp_port) return std::unexpected(std::string("no receiver"));
  return svc;
}

// What one run of readers saw.
struct RunFigures {
  std::vector<double> lag;
  std::vector<std::int64_t> ts;
  std::vector<int> reader; // which reader had each lag
  std::uint64_t lost = 0, received = 0, published = 0;
  double drive_from_ms = 0; // wall time of the run's first datagram
};

// `clients` readers (and a non-reader when asked) while the drive runs for `seconds` from
// datagram `next`, which is moved on.
RunFigures run_readers(service::EmbeddedService& svc, Reference& reference, int clients,
                       bool with_non_reader, double seconds,
                       const standin::LoopbackConsole& console, const standin::LapDrive& drive,
                       std::uint32_t& next) {
  std::optional<NonReader> idle;
  if (with_non_reader) idle.emplace(svc.port, svc.token);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::vector<std::future<ClientResult>> readers;
  for (int i = 0; i < clients; ++i)
    readers.push_back(std::async(std::launch::async, read_client, svc.port, svc.token,
                                 std::cref(reference.window), std::cref(stop),
                                 std::ref(connected)));
  while (connected.load() < clients)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  reference.events = 0;
  {
    std::lock_guard l(reference.lag_mutex);
    reference.lag.clear();
  }
  reference.window.to = INFINITY;
  reference.window.from = wall_ms();
  const double drive_from_ms = reference.window.from.load();
  next = drive_for(console, drive, *svc.udp_port, next, seconds);
  // The window closes with the drive; its last events reach everyone meanwhile.
  reference.window.to = wall_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  // A little more traffic wakes every reader to see `stop`.
  next = drive_for(console, drive, *svc.udp_port, next, 0.5);
  RunFigures f;
  f.drive_from_ms = drive_from_ms;
  f.published = reference.events.load();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto r = readers[i].get();
    f.lag.insert(f.lag.end(), r.lag.begin(), r.lag.end());
    f.ts.insert(f.ts.end(), r.ts.begin(), r.ts.end());
    f.reader.insert(f.reader.end(), r.ts.size(), int(i));
    f.lost += f.published > r.received ? f.published - r.received : 0;
    f.received += r.received;
  }
  return f;
}

// The receiver's longest queue wait so far, in milliseconds, from GET /health.
std::optional<double> receiver_longest_wait_ms(const service::EmbeddedService& svc) {
  const std::string health =
      service::testing::run_capture("curl -s -H 'Authorization: Bearer " + svc.token +
                                    "' 'http://127.0.0.1:" + std::to_string(svc.port) + "/health'");
  const auto value = json::parse(health);
  const json::value* receiver =
      value ? json::get(json::member_or_null(*value, "telemetry"), "receiver") : nullptr;
  const auto waited =
      receiver ? json::get_number(*receiver, "max_processing_delay_s") : std::optional<double>();
  if (!waited) return std::nullopt;
  return *waited * 1000;
}

} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int archived = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  const int lap_ends = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  char pattern[] = "/tmp/quill-bench-ws-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path root(pattern);
  if (archived > 0 && !bench::generate_run_archive(root / "data", archived)) {
    std::fprintf(stderr, "ws_fanout: the archive generator failed\n");
    return 1;
  }
  auto reference = std::make_shared<Reference>();
  auto svc = start_service(root / "data", reference);
  if (!svc) {
    std::fprintf(stderr, "ws_fanout: %s\n", svc.error().c_str());
    return 1;
  }
  auto console = standin::LoopbackConsole::open();
  if (!console) return 1;
  standin::LapDrive drive;
  drive.line = standin::console_track_line("BB Raceway").value();
  drive.laps = 1000;
  std::uint32_t next = 0;

  std::printf("live stream fan-out: stand-in console at 60 Hz into the receiver, %d s per run\n",
              seconds);
  std::printf("%-18s %9s %9s %9s   %8s %9s %9s\n", "clients", "p50 ms", "p99 ms", "max ms", "lost",
              "received", "published");
  for (bool with_non_reader : {false, true}) {
    for (int clients : {1, 10, 50}) {
      RunFigures f =
          run_readers(*svc, *reference, clients, with_non_reader, seconds, *console, drive, next);
      char label[64];
      std::snprintf(label, sizeof label, "%d%s", clients, with_non_reader ? " + non-reader" : "");
      std::printf("%-18s %9.3f %9.3f %9.3f   %8llu %9llu %9llu\n", label, quantile(f.lag, 0.5),
                  quantile(f.lag, 0.99), quantile(f.lag, 1.0),
                  static_cast<unsigned long long>(f.lost),
                  static_cast<unsigned long long>(f.received),
                  static_cast<unsigned long long>(f.published));
      std::vector<double> ref;
      {
        std::lock_guard l(reference->lag_mutex);
        ref = reference->lag;
      }
      std::printf("%-18s %9.3f %9.3f %9.3f\n", "  (in-process)", quantile(ref, 0.5),
                  quantile(ref, 0.99), quantile(ref, 1.0));
      std::fflush(stdout);
    }
  }
  if (reference->lagged.load())
    std::printf("the reference subscriber itself lagged by %llu events\n",
                static_cast<unsigned long long>(reference->lagged.load()));
  if (const auto waited = receiver_longest_wait_ms(*svc))
    std::printf("longest wait of a datagram in the receiver's queue: %.0f ms\n", *waited);
  bool stopped = service::service_stop(*svc).has_value();

  // 50 readers over several lap ends, each time on a fresh service and data folder: first with
  // each lap's analysis inside its turn (as before it moved aside), then as the product runs.
  for (const bool aside : {false, true}) {
    auto lap_reference = std::make_shared<Reference>();
    auto lap_svc = start_service(root / (aside ? "laps" : "laps-inline"), lap_reference, aside);
    if (!lap_svc) {
      std::fprintf(stderr, "ws_fanout: %s\n", lap_svc.error().c_str());
      return 1;
    }
    drive.laps = lap_ends + 1;
    double run_s = 1.0;
    for (int lap = 1; lap <= lap_ends; ++lap)
      run_s += drive.lap_time_s(lap);
    run_s += 1.0;
    std::uint32_t lap_next = 0;
    RunFigures f =
        run_readers(*lap_svc, *lap_reference, 50, false, run_s, *console, drive, lap_next);
    // Each lap ends when the first datagram of the next goes out, 60 a second from the start.
    std::vector<double> ends_ms;
    for (std::uint32_t i = 1; i < drive.frames() && int(ends_ms.size()) < lap_ends; ++i)
      if (drive.lap_of(i) != drive.lap_of(i - 1) && drive.lap_of(i - 1) > 0)
        ends_ms.push_back(f.drive_from_ms + i * (1000.0 / 60.0));
    std::printf(
        "50 readers over %d lap ends of %s (fresh service, 60 Hz, %.0f s), lap analysis %s\n",
        lap_ends, drive.line.name.c_str(), run_s,
        aside ? "on a thread of its own" : "inside the lap's turn");
    std::printf("  lag                 p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms   lost %llu\n",
                quantile(f.lag, 0.5), quantile(f.lag, 0.99), quantile(f.lag, 1.0),
                static_cast<unsigned long long>(f.lost));
    // A lap end's window: from half a second before it to a second after.
    auto near_lap_end = [](std::int64_t ts, double end) {
      return double(ts) >= end - 500 && double(ts) < end + 1000;
    };
    std::printf("  largest lag within 1 s of each lap end:");
    for (const double end : ends_ms) {
      double largest = 0;
      for (std::size_t k = 0; k < f.lag.size(); ++k)
        if (near_lap_end(f.ts[k], end)) largest = std::max(largest, f.lag[k]);
      std::printf(" %.1f ms", largest);
    }
    std::printf("\n");
    // Per step (the events sharing a stamp), each reader's largest lag: a reader counts once
    // however many events the step had.
    std::map<std::pair<std::int64_t, int>, double> per_reader;
    for (std::size_t k = 0; k < f.lag.size(); ++k) {
      double& worst = per_reader[{f.ts[k], f.reader[k]}];
      worst = std::max(worst, f.lag[k]);
    }
    std::map<std::int64_t, std::vector<double>> by_stamp;
    for (const auto& [key, worst] : per_reader)
      by_stamp[key.first].push_back(worst);
    // Away from the lap ends: the largest lag, and how many readers had that step late (all of
    // them when the service sent it late, a few when their own threads woke late).
    std::size_t away = f.lag.size();
    for (std::size_t k = 0; k < f.lag.size(); ++k) {
      const bool near_end = std::any_of(ends_ms.begin(), ends_ms.end(),
                                        [&](double end) { return near_lap_end(f.ts[k], end); });
      if (!near_end && (away == f.lag.size() || f.lag[k] > f.lag[away])) away = k;
    }
    if (away < f.lag.size()) {
      const std::vector<double>& step = by_stamp[f.ts[away]];
      const auto late = std::count_if(step.begin(), step.end(), [](double l) { return l > 16.7; });
      std::printf("  largest lag away from the lap ends: %.1f ms, at %.1f s; readers over 16.7 ms "
                  "for that event: %d of 50\n",
                  f.lag[away], (double(f.ts[away]) - f.drive_from_ms) / 1000, int(late));
    }
    // By when 45 of the 50 readers had each step: the stream's own fan-out time, without the odd
    // reader whose thread woke late.
    double most_readers = 0;
    std::int64_t most_readers_at = 0;
    for (auto& [stamp, lags] : by_stamp) {
      if (lags.size() < 45) continue;
      std::sort(lags.begin(), lags.end());
      if (lags[44] > most_readers) {
        most_readers = lags[44];
        most_readers_at = stamp;
      }
    }
    std::printf(
        "  largest lag by which 45 of the 50 readers had a step's events: %.1f ms, at %.1f s\n",
        most_readers, (double(most_readers_at) - f.drive_from_ms) / 1000);
    if (const auto waited = receiver_longest_wait_ms(*lap_svc))
      std::printf("  longest wait of a datagram in the receiver's queue: %.1f ms\n", *waited);
    std::fflush(stdout);
    stopped = service::service_stop(*lap_svc).has_value() && stopped;
  }
  std::printf("goal: max lag <= 16.7 ms; queue wait <= 16.7 ms\n");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return stopped ? 0 : 1;
}
