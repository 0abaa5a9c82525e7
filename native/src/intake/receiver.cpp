// Receiver operations: the registry of handles, start with its configuration rules, poll with
// the datagram-to-sample step, stop, close, statistics and the relay operations.
#include "intake/receiver.hpp"

#include "core/base64.hpp"
#include "intake/packet.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/values.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

namespace quill::intake {
namespace {

using Clock = std::chrono::steady_clock;

// `mutex` guards both the map and the counter. Handles start at 1 and are not reused after a
// close, so an old handle cannot reach a newer receiver.
struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<UdpReceiver>> receivers;
  std::uint64_t next_handle = 1;
};

// The process-wide registry the operations name receivers by; created on first use.
Registry& registry() {
  static Registry r;
  return r;
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Only an absent key takes the fallback; a value that is present but unusable is an error. Doubles
// are refused even when whole, so 33740.0 fails. 0 is allowed and lets the system choose a port
// when the socket is bound.
std::expected<std::uint16_t, std::string> read_port(const json::value& config, std::string_view key,
                                                    std::uint16_t fallback) {
  const json::value* v = json::get(config, key);
  if (!v) return fallback;
  const auto i = json::as_int(*v);
  if (v->is_double() || !i || *i < 0 || *i > 65535) return fail("Invalid " + std::string(key));
  return static_cast<std::uint16_t>(*i);
}

std::expected<std::chrono::nanoseconds, std::string>
receiver_config_interval(const json::value& config, std::string_view key, double fallback,
                         double minimum) {
  const json::value* v = json::get(config, key);
  double s = fallback;
  // NaN stands for "not a number" here, so that the finite check below rejects wrong types and bad
  // values alike.
  if (v) s = v->is_number() ? *json::as_number(*v) : std::numeric_limits<double>::quiet_NaN();
  if (!std::isfinite(s) || s > 86400) return fail("Invalid " + std::string(key));
  // Too small a value, even a negative one, is raised and not refused: 0.1 with a minimum of 0.2
  // gives 200,000,000 ns. The upper limit of a day keeps s * 1e9 at 8.64e13, well inside 64 bits.
  if (s < minimum) s = minimum;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

double round3(double seconds) { return std::round(seconds * 1000) / 1000; }

// The socket's receive buffer as the system reports it; 0 when it cannot be read.
int receive_buffer_size(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
  return size;
}

// Checks the configuration first, then binds the socket, loads the relay settings and starts the
// thread. The handle is issued last, so a start that fails registers nothing.
json::Result receiver_start(const json::value& request) {
  const json::value* given = json::get(request, "config");
  // A missing config, or one that is not an object, counts as empty and gives the defaults.
  const json::value config = given && given->is_object() ? *given : json::value(json::object());
  const auto host_text = json::get_string(config, "host");
  const std::string host = host_text ? std::string(*host_text) : "0.0.0.0";
  auto port = read_port(config, "port", 33740);
  if (!port) return fail(port.error());
  auto control_port = read_port(config, "control_port", 33739);
  if (!control_port) return fail(control_port.error());
  auto heartbeat = receiver_config_interval(config, "heartbeat_interval_s", 1.0, 0.2);
  if (!heartbeat) return fail(heartbeat.error());
  auto discovery = receiver_config_interval(config, "discovery_probe_interval_s", 2.0, 0.5);
  if (!discovery) return fail(discovery.error());
  const json::value* auto_value = json::get(config, "auto_discover");
  // Only an explicit false turns discovery off; a missing or non-boolean value leaves it on.
  const bool auto_discover = !(auto_value && auto_value->is_bool() && !auto_value->get_bool());
  std::string console;
  if (auto ip = json::get_string(config, "playstation_ip"); ip && !ip->empty()) {
    in_addr a{};
    // inet_pton takes dotted IPv4 text only, so a host name fails here. The copy into a
    // std::string supplies the terminating zero that a string view does not promise.
    if (::inet_pton(AF_INET, std::string(*ip).c_str(), &a) != 1)
      return fail("invalid IPv4 address syntax");
    console = std::string(*ip);
  }

  auto ctx = std::make_unique<ReceiveContext>();
  ctx->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctx->fd < 0) return fail(std::string("UDP bind failed: ") + std::strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(*port);
  if (::inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1)
    return fail("UDP bind failed: invalid IPv4 address syntax");
  if (::bind(ctx->fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail(std::string("UDP bind failed: ") + std::strerror(errno));
  // 100 ms: a blocking receive on this socket comes back about ten times a second even when
  // nothing arrives.
  timeval timeout{0, 100'000};
  if (::setsockopt(ctx->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return fail(std::strerror(errno));
  socklen_t len = sizeof local;
  // Reads the address back because a requested port of 0 is replaced by the system's choice. The
  // relay configuration and the reply need the real port.
  if (::getsockname(ctx->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return fail(std::strerror(errno));
  const std::uint16_t bound = ntohs(local.sin_port);
  // Kept in a local until the receiver, and with it the log, exists.
  std::string buffer_line = receiver_request_buffer(ctx->fd);

  // Scanning is pointless once the console's address is given, so candidates are gathered only
  // without one.
  if (auto_discover && console.empty()) ctx->candidates = receiver_discovery_candidates(config);
  const json::value* sid = json::get(request, "session_id");
  std::string session_id = sid && sid->is_string()
                               ? std::string(sid->get_string())
                               : sessions::stream_session_id(std::time(nullptr));
  std::optional<std::filesystem::path> relay_path;
  if (auto p = json::get_string(config, "relay_path")) relay_path = std::string(*p);
  auto relay = relay_load_config(relay_path, bound, *control_port);
  if (!relay) return fail(relay.error());

  auto rx = std::make_shared<UdpReceiver>();
  rx->relay = std::move(*relay);
  rx->session_id = session_id;
  rx->port = bound;
  rx->decoder.lock()->clear();
  rx->shared.lock()->console = console;
  receiver_log(*rx, std::move(buffer_line));
  if (!ctx->candidates.empty())
    receiver_log(*rx, "Auto-discovery scanning " + std::to_string(ctx->candidates.size()) +
                          " hosts on local /24...");
  ctx->heartbeat_interval = *heartbeat;
  ctx->discovery_interval = *discovery;
  ctx->control_port = *control_port;
  ctx->auto_discover = auto_discover;
  // The thread's context shares ownership of the receiver, which therefore outlives its registry
  // entry for as long as the thread runs.
  ctx->receiver = rx;
  auto thread = core::NamedThread::spawn("gt7-udp-receiver", [c = std::move(ctx)]() mutable {
    // Sets `done` however receiver_thread_main ends, by return or by exception, so that pollers
    // are not left waiting for a thread that is gone. It is destroyed before the captured context,
    // whose receiver it refers to.
    struct DoneOnExit {
      UdpReceiver& rx;
      ~DoneOnExit() { rx.done.store(true); }
    } done{*c->receiver};
    receiver_thread_main(*c);
  });
  if (!thread) return fail(thread.error());
  {
    // The same lock under which receiver_close takes the thread out.
    std::lock_guard lock(rx->join_lock);
    rx->thread = std::move(*thread);
  }
  json::object reply;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const std::uint64_t handle = reg.next_handle++;
  reply["handle"] = handle;
  reply["session_id"] = session_id;
  reply["port"] = bound;
  reg.receivers.emplace(handle, std::move(rx));
  return json::value(std::move(reply));
}

// Handles at most one datagram per call. The decoder lock is held throughout, so concurrent polls
// run one after the other and the decoder's state sees datagrams in queue order. `shared` is
// locked inside it and only briefly, which leaves the queue available to other threads during
// decoding.
json::Result receiver_poll(UdpReceiver& rx) {
  auto decoder = rx.decoder.lock();
  std::optional<QueuedDatagram> item;
  {
    auto shared = rx.shared.lock();
    if (!shared->queue.empty()) {
      item = std::move(shared->queue.front());
      shared->queue.pop_front();
      // The release order pairs with the acquire loads in receiver_wait, which compares this total
      // with queued_total instead of locking the queue.
      rx.taken_total.fetch_add(1, std::memory_order_release);
    }
  }
  json::value event = nullptr;
  if (item) {
    const auto start = Clock::now();
    // Three outcomes are possible: an error, success without a sample, and a sample.
    auto result =
        receiver_sample_from_datagram(item->bytes, rx.session_id, json::value(item->received_at),
                                      *decoder, item->sender_may_sample);
    const auto end = Clock::now();
    json::value sample = nullptr;
    {
      auto shared = rx.shared.lock();
      // `delay` is the time from the datagram's arrival stamp to the start of decoding, `took` the
      // decoding itself. Both are kept as maxima.
      const double delay = std::chrono::duration<double>(start - item->instant).count();
      const double took = std::chrono::duration<double>(end - start).count();
      shared->max_processing_delay_s = std::max(shared->max_processing_delay_s, delay);
      shared->max_processing_time_s = std::max(shared->max_processing_time_s, took);
      if (!result) {
        shared->processing_errors += 1;
        // Appended directly because receiver_log would lock `shared` again while it is held here.
        shared->log.push_back("Telemetry packet processing failed: " + result.error());
      } else if (*result) {
        sample = std::move(**result);
      }
    }
    json::object e;
    // The raw bytes are returned even when decoding failed or found no sample.
    e["payload"] = core::base64_encode(item->bytes);
    e["sample"] = std::move(sample);
    event = std::move(e);
  }
  json::array statuses;
  {
    auto shared = rx.shared.lock();
    for (auto& line : shared->log)
      statuses.emplace_back(line);
    // Lines are handed out once; the next poll reports only newer ones.
    shared->log.clear();
  }
  json::object reply;
  reply["event"] = std::move(event);
  reply["statuses"] = std::move(statuses);
  // receiver_stats locks `shared` itself, so the block above has to release it first.
  reply["diagnostics"] = receiver_stats(rx);
  // Can be true while datagrams are still queued. A caller that wants them too goes on polling
  // until `event` is null.
  reply["done"] = rx.done.load();
  return json::value(std::move(reply));
}

// Waits up to `timeout` for a datagram to take (or for the receive thread's end); answers whether
// one is queued.
json::Result receiver_wait(UdpReceiver& rx, std::chrono::milliseconds timeout) {
  // The two totals only differ while something is queued. A finished thread also ends the wait,
  // since nothing more would arrive.
  const auto ready = [&rx] {
    return rx.queued_total.load(std::memory_order_acquire) !=
               rx.taken_total.load(std::memory_order_acquire) ||
           rx.done.load();
  };
  std::unique_lock lock(rx.arrival_mutex);
  // Returns at once when the condition already holds, and sleeps on after a spurious wake-up.
  // Nothing is taken from the queue, so another poll may still get there first.
  rx.arrival.wait_for(lock, timeout, ready);
  json::object reply;
  reply["queued"] = rx.queued_total.load(std::memory_order_acquire) !=
                    rx.taken_total.load(std::memory_order_acquire);
  reply["done"] = rx.done.load();
  return json::value(std::move(reply));
}

// Asks the thread to stop, waits for it to end and only then drops the handle. Operations already
// running hold their own shared pointer, so the receiver stays alive until they finish.
json::Result receiver_close(std::uint64_t handle, UdpReceiver& rx) {
  rx.stop.store(true);
  std::optional<core::NamedThread> thread;
  {
    std::lock_guard lock(rx.join_lock);
    // Swapping leaves rx.thread empty, so of two simultaneous closes only one joins. The join
    // itself happens outside the lock.
    thread.swap(rx.thread);
  }
  // This failure leaves the handle registered, but the thread has been taken out, so a second
  // close skips the join and removes the entry.
  if (thread && thread->joinable() && !thread->join()) return fail("UDP receiver panicked");
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.receivers.erase(handle);
  return json::value(nullptr);
}

// A JSON datagram member as a number: absent, null and "" are 0; booleans 0 or 1; numbers and
// decimal texts their value; anything else, or a value that is not finite, fails.
std::optional<double> json_sample_number(const json::value* v) {
  if (!v || v->is_null()) return 0.0;
  if (v->is_string() && v->get_string().empty()) return 0.0;
  if (v->is_array() || v->is_object()) return std::nullopt;
  const double d = sessions::json_to_f64(*v);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Drops the fraction, so 3.9 gives 3 and -3.9 gives -3. The limits are ±2^63: casting a double of
// 2^63 or more to int64 is undefined, hence the clamp before the cast. The argument must not be
// NaN, which json_sample_number has already ruled out.
std::int64_t truncate_saturating(double d) {
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Consumes `rest`: known keys are read and removed one by one, and whatever remains becomes
// `extras` in its original order.
DecodeResult json_sample(json::object rest, std::string_view session_id,
                         const json::value& received_at) {
  json::object sample;
  for (std::string_view key : {"speed_kph", "rpm", "throttle", "brake", "gear", "steering", "pos_x",
                               "pos_y", "pos_z", "lap_distance_m", "lap_number"}) {
    const json::value* v = rest.if_contains(key);
    const auto d = json_sample_number(v);
    // One unusable number refuses the whole sample. A missing one does not; it is stored as 0, so
    // the listed keys are always present.
    if (!d) return std::unexpected(std::string("Invalid JSON sample number"));
    if (key == "gear" || key == "lap_number")
      sample[key] = truncate_saturating(*d);
    else
      sample[key] = *d;
    // `v` points into `rest` and must not be used after this.
    json::erase_keep_order(rest, key);
  }
  // A non-empty text is kept, while a missing or empty one takes the receiver's session. Other
  // types become their JSON text, so 42 gives "42" and null gives "null".
  const json::value* sid = rest.if_contains("session_id");
  if (sid && sid->is_string() && !sid->get_string().empty())
    sample["session_id"] = *sid;
  else if (!sid || sid->is_string())
    sample["session_id"] = session_id;
  else
    sample["session_id"] = json::write_compact(*sid);
  json::erase_keep_order(rest, "session_id");
  const json::value* ts = rest.if_contains("timestamp");
  // Only a text counts as a timestamp; a numeric one is dropped in favour of the arrival time.
  sample["timestamp"] = ts && ts->is_string() ? *ts : received_at;
  json::erase_keep_order(rest, "timestamp");
  sample["extras"] = std::move(rest);
  return std::optional<json::object>(std::move(sample));
}

} // namespace

// Wakes the receiver_wait calls. The new total or `done` must be stored beforehand, because the
// woken threads read it again to decide whether to return.
void UdpReceiver::notify_arrival() {
  // Taken and let go so that a waiter between its check and its sleep cannot miss the change.
  { std::lock_guard lock(arrival_mutex); }
  arrival.notify_all();
}

std::string receiver_request_buffer(int fd) {
  const int asked = kReceiveBufferBytes;
  int granted = receive_buffer_size(fd);
  // Asking only when the buffer is too small avoids shrinking a larger system default.
  if (granted < asked) {
    // The system caps SO_RCVBUF at its limit; a process allowed to (root) may go past it.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    granted = receive_buffer_size(fd);
    // Linux grants this option only to processes with the network administration capability. A
    // refusal is not an error: the smaller size simply goes into the report.
    if (granted < asked && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) == 0)
      granted = receive_buffer_size(fd);
  }
  char held[32];
  // Bytes divided by the charge per datagram give datagrams, and divided by the rate they give
  // seconds. The cast to double keeps the fraction, and an unreadable size of 0 prints as 0.0.
  std::snprintf(held, sizeof held, "%.1f",
                double(granted) / kReceiveBufferCharge / kReceiveBufferRate);
  return "UDP receive buffer: asked " + std::to_string(asked) + " bytes, granted " +
         std::to_string(granted) + " bytes (about " + held + " s at " +
         std::to_string(kReceiveBufferRate) + " datagrams a second)";
}

void receiver_log(UdpReceiver& rx, std::string line) {
  auto shared = rx.shared.lock();
  // At the limit the oldest line makes room, so a receiver nobody polls does not pile up log lines
  // here.
  if (shared->log.size() >= kReceiverLogLimit) shared->log.pop_front();
  shared->log.push_back(std::move(line));
}

// Takes its values under one lock, so the counters and the queue length belong to the same moment.
// Callers must not already hold `shared`.
json::value receiver_stats(UdpReceiver& rx) {
  auto shared = rx.shared.lock();
  json::object s;
  s["received_packets"] = shared->received_packets;
  s["queued_packets"] = static_cast<std::uint64_t>(shared->queue.size());
  s["queue_dropped_packets"] = shared->queue_dropped_packets;
  s["processing_errors"] = shared->processing_errors;
  s["max_processing_delay_s"] = round3(shared->max_processing_delay_s);
  s["max_processing_time_s"] = round3(shared->max_processing_time_s);
  s["playstation_ip"] = shared->console;
  s["port"] = rx.port;
  return s;
}

// Compares address text, so the console must be written exactly as ip_text() writes it. Without a
// console only loopback senders qualify.
bool receiver_sender_may_sample(const RelayAddress& sender, std::string_view console) {
  return sender.is_loopback() || (!console.empty() && sender.ip_text() == console);
}

std::optional<json::object> receiver_json_datagram(std::span<const std::uint8_t> datagram) {
  auto parsed = json::parse(
      std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  // Valid JSON that is an array or a plain value is turned down just like malformed text.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

DecodeResult receiver_sample_from_datagram(std::span<const std::uint8_t> datagram,
                                           std::string_view session_id,
                                           const json::value& received_at, json::object& state,
                                           bool sender_may_sample) {
  // A stranger's datagram that is not the game's would be read through a probed layout, which
  // finds a "sample" in almost any 48 bytes; it is counted and relayed, never a sample.
  if (!sender_may_sample)
    return is_game_length(datagram.size())
               ? decoder_decode_gt7(datagram, session_id, received_at, state)
               : DecodeResult(std::nullopt);
  // Every datagram that JSON reading can take a sample from is an object in JSON text, so the
  // decision is made once, by the same test the receive thread filters with. Anything else goes
  // to the decoder, among it the enciphered game datagram that begins with "{" or "[" (about one
  // in 128 does); a datagram the decoder finds no sample in gives none.
  if (auto object = receiver_json_datagram(datagram))
    return json_sample(std::move(*object), session_id, received_at);
  return decoder_decode_datagram(datagram, session_id, received_at, state, nullptr, nullptr);
}

// receiver_start comes first because it creates the handle that the other operations must name.
json::Result receiver_op(const json::value& request) {
  const auto op = json::get_string(request, "op");
  if (op == "receiver_start") return receiver_start(request);
  const json::value* h = json::get(request, "handle");
  std::optional<std::uint64_t> handle;
  // The handle may arrive as either integer kind; a negative one is treated as missing.
  if (h && h->is_uint64()) handle = h->get_uint64();
  if (h && h->is_int64() && h->get_int64() >= 0)
    handle = static_cast<std::uint64_t>(h->get_int64());
  if (!handle) return fail("Missing receiver handle");
  std::shared_ptr<UdpReceiver> rx;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.receivers.find(*handle);
    // Copying the shared pointer lets the registry lock go before the operation runs. A wait of up
    // to a minute then does not block other receivers, and a close in the meantime cannot destroy
    // this one.
    if (it != reg.receivers.end()) rx = it->second;
  }
  if (!rx) return fail("Receiver handle is closed");
  if (op == "receiver_poll") return receiver_poll(*rx);
  if (op == "receiver_wait") {
    const auto ms = json::get_int(request, "timeout_ms").value_or(0);
    // Clamped to 0..60,000 ms: -5 becomes 0, which only checks the queue, and 90,000 becomes
    // 60,000.
    return receiver_wait(*rx, std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, 60'000)));
  }
  if (op == "receiver_stop") {
    // Only raises the flag and returns without waiting. The handle stays valid, so remaining
    // datagrams can still be polled until receiver_close.
    rx->stop.store(true);
    return json::value(nullptr);
  }
  if (op == "receiver_close") return receiver_close(*handle, *rx);
  if (op == "receiver_status") return receiver_stats(*rx);
  if (op == "receiver_relay_get") return relay_status(*rx->relay);
  if (op == "receiver_relay_set") {
    const json::value* config = json::get(request, "config");
    return relay_save_config(*rx->relay, config ? *config : json::value(nullptr));
  }
  return fail("Unknown receiver operation");
}

} // namespace quill::intake
