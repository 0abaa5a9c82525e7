// Fan-out of the live WebSocket stream: the real service on 127.0.0.1 with a feeder in place of
// the telemetry worker that publishes a sample-sized event at 60 Hz, and 1, 10 and 50 clients
// reading for a bounded time; then the same with one client added that never reads. Prints, per
// count, the lag (arrival wall time minus the event's "ts", and minus its exact send time)
// p50 / p99 / max and the events lost. Goal: p99 at 50 clients within 2x of 1 client and under
// 16.7 ms; nothing lost; the non-reader changes neither.
//
// Usage: bench_ws_fanout [seconds per run, default 30]
#include "service/embedded.hpp"
#include "service/ws_live.hpp"

#include <boost/asio/connect.hpp>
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
#include <mutex>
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

// An event the size and shape of a live sample: a few dozen numbers and texts.
json::value sample_event(std::uint64_t seq) {
  const double now = wall_ms();
  json::object payload;
  payload["seq"] = seq;
  payload["sent_ms"] = now;
  for (int i = 0; i < 48; ++i)
    payload["channel_" + std::to_string(i)] = 1000.0 * std::sin(double(seq) * 0.01 + i);
  payload["car"] = json::object{{"name", "Bench Car"}, {"id", 3401}, {"category", "Gr.3"}};
  json::object e;
  e["type"] = "telemetry.sample";
  e["ts"] = static_cast<std::int64_t>(now);
  e["payload"] = std::move(payload);
  return e;
}

struct ClientResult {
  std::vector<double> lag_ts;    // arrival minus "ts"
  std::vector<double> lag_exact; // arrival minus the exact send time
  std::uint64_t lost = 0;
  std::uint64_t received = 0;
};

// One reader: connects, reads until `stop`, notes lags and gaps in the sequence.
ClientResult read_client(std::uint16_t port, const std::string& token,
                         const std::atomic<bool>& stop, std::atomic<int>& connected) {
  ClientResult r;
  try {
    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1", "/ws/live?access_token=" + token);
    ws.read_message_max(64 << 20);
    connected++;
    std::optional<std::uint64_t> last;
    beast::flat_buffer buffer;
    while (!stop.load()) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec || stop.load()) break;
      const double arrived = wall_ms();
      auto text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      auto e = json::parse(text);
      if (!e) continue;
      const auto& p = json::member_or_null(*e, "payload");
      auto seq = json::get_int(p, "seq");
      auto ts = json::get_int(*e, "ts");
      const auto* sent = json::get(p, "sent_ms");
      if (!seq || !ts || !sent) continue;
      const auto s = static_cast<std::uint64_t>(*seq);
      if (last && s > *last + 1) r.lost += s - *last - 1;
      last = s;
      ++r.received;
      r.lag_ts.push_back(arrived - double(*ts));
      r.lag_exact.push_back(arrived - sent->to_number<double>());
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
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A small receive buffer, so the service's sends to it block soon.
    ws->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    ws->handshake("127.0.0.1", "/ws/live?access_token=" + token);
  }
};

double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * double(v.size() - 1));
  return v[i];
}

} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  char pattern[] = "/tmp/quill-bench-ws-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;

  // The feeder publishes at 60 Hz while `feeding` is set, as the telemetry worker would.
  auto feeding = std::make_shared<std::atomic<bool>>(false);
  auto published = std::make_shared<std::atomic<std::uint64_t>>(0);
  service::EmbeddedServiceConfig config;
  config.data_dir = std::filesystem::path(pattern) / "data";
  config.log_sink = [](std::string_view, std::string_view) {};
  config.modules = service::service_standin_modules();
  config.modules.live_ws = service::live_ws_upgrade_route({});
  config.modules.telemetry_worker = [feeding, published](const service::ServiceState& state,
                                                         service::ShutdownSender) {
    auto next = std::chrono::steady_clock::now();
    std::uint64_t seq = 0;
    while (!state.shutdown.wait_for(next - std::chrono::steady_clock::now())) {
      next += std::chrono::microseconds(16'667);
      if (!feeding->load()) continue;
      state.live_events.send(sample_event(seq++));
      published->store(seq);
    }
    return service::Outcome{};
  };
  auto svc = service::service_start(std::move(config));
  if (!svc) {
    std::fprintf(stderr, "ws_fanout: %s\n", svc.error().c_str());
    return 1;
  }
  std::printf("live stream fan-out, 60 Hz, %d s per run\n", seconds);
  std::printf("%-22s %9s %9s %9s   %9s %9s   %6s %9s\n", "clients", "p50 ms", "p99 ms", "max ms",
              "p99 exact", "max exact", "lost", "received");
  for (bool with_non_reader : {false, true}) {
    for (int clients : {1, 10, 50}) {
      std::optional<NonReader> idle;
      if (with_non_reader) idle.emplace(svc->port, svc->token);
      std::atomic<bool> stop{false};
      std::atomic<int> connected{0};
      std::vector<std::future<ClientResult>> readers;
      for (int i = 0; i < clients; ++i)
        readers.push_back(std::async(std::launch::async, read_client, svc->port, svc->token,
                                     std::cref(stop), std::ref(connected)));
      while (connected.load() < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      feeding->store(true);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      feeding->store(false);
      // The last events in flight arrive, then the readers stop at their next event or close.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.store(true);
      feeding->store(true); // one more event wakes every reader to see `stop`
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      feeding->store(false);
      std::vector<double> ts, exact;
      std::uint64_t lost = 0, received = 0;
      for (auto& f : readers) {
        auto r = f.get();
        ts.insert(ts.end(), r.lag_ts.begin(), r.lag_ts.end());
        exact.insert(exact.end(), r.lag_exact.begin(), r.lag_exact.end());
        lost += r.lost;
        received += r.received;
      }
      char label[64];
      std::snprintf(label, sizeof label, "%d%s", clients, with_non_reader ? " + non-reader" : "");
      const double p50 = quantile(ts, 0.5), p99 = quantile(ts, 0.99), mx = quantile(ts, 1.0);
      const double e99 = quantile(exact, 0.99), emx = quantile(exact, 1.0);
      std::printf("%-22s %9.3f %9.3f %9.3f   %9.3f %9.3f   %6llu %9llu\n", label, p50, p99, mx, e99,
                  emx, static_cast<unsigned long long>(lost),
                  static_cast<unsigned long long>(received));
      std::fflush(stdout);
    }
  }
  auto stopped = service::service_stop(*svc);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return stopped ? 0 : 1;
}
