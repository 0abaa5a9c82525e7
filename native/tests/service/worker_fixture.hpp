// A service state of its own for driving the telemetry worker and the status routes directly: the
// shared handles the service main would make, an archive of a temporary data folder, and a
// scripted receiver whose poll replies a test queues.
#pragma once

#include "api/archive_load.hpp"
#include "core/json.hpp"
#include "service/worker.hpp"
#include "service_support.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace quill::service::testing {

// Poll replies in the order queued; an empty queue answers "no datagram". Every request is kept.
struct ScriptedReceiver {
  std::mutex mutex;
  std::deque<json::value> replies;
  std::vector<std::string> ops;

  void queue_sample(json::value sample, std::string payload = "AAAA") {
    json::object event;
    event["payload"] = std::move(payload);
    event["sample"] = std::move(sample);
    json::object reply;
    reply["event"] = std::move(event);
    reply["statuses"] = json::array();
    reply["diagnostics"] = json::object();
    reply["done"] = false;
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
  }
  void queue(json::value reply) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
  }
  std::function<json::Result(const json::value&)> op() {
    return [this](const json::value& request) -> json::Result {
      std::lock_guard lock(mutex);
      const std::string name(json::get_string(request, "op").value_or(""));
      ops.push_back(name);
      if (name == "receiver_stop") stopped = true;
      if (name == "receiver_wait") {
        // As the receiver does: back at once with a reply queued, else after the timeout.
        if (replies.empty() && !stopped) {
          mutex.unlock();
          std::this_thread::sleep_for(
              std::chrono::milliseconds(json::get_int(request, "timeout_ms").value_or(0)));
          mutex.lock();
        }
        return json::value(json::object());
      }
      if (name != "receiver_poll") return json::value(json::object());
      if (!replies.empty()) {
        json::value r = std::move(replies.front());
        replies.pop_front();
        return r;
      }
      json::object idle;
      idle["event"] = nullptr;
      idle["statuses"] = json::array();
      idle["done"] = stopped;
      return json::value(std::move(idle));
    };
  }
  bool stopped = false; // poll answers "done" once the receiver was told to stop
  int count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(ops.begin(), ops.end(), name));
  }
};

struct WorkerRig {
  TempDir dir;
  RecordingLog log;
  std::pair<ShutdownSender, ShutdownReceiver> channel = shutdown_channel();
  std::optional<ShutdownSender> shutdown_tx{channel.first};
  ServiceState state;

  explicit WorkerRig(bool with_receiver) : state(make_state(with_receiver)) {}

  // The live session "live" with the row `row`, waiting for the worker's hand-off.
  void pend_live_session(std::string_view row) {
    auto archive = state.archive->lock();
    archive->session_index["live"] = json::parse(row).value();
    archive->pending_sessions = {"live"};
    archive->live_session_dirty = true;
  }

private:
  ServiceState make_state(bool with_receiver) {
    auto archive = api::service_load_archive_index(dir.path);
    TelemetryRuntimeState runtime;
    runtime.engine = engine::engine_default_state();
    runtime.start_instant = std::chrono::steady_clock::now();
    if (with_receiver) runtime.receiver_handle = 7;
    return ServiceState{
        .data_dir = dir.path,
        .token = std::make_shared<const std::string>("t"),
        .profile_gate = std::make_shared<ProfileGate>(),
        .archive = std::make_shared<ArchiveStateLock>(std::move(*archive)),
        .live_events = LiveEventSender(),
        .shutdown = channel.second,
        .log = log.sink(),
        .telemetry = std::make_shared<TelemetryRuntimeLock>(std::move(runtime)),
        .api_lock_a = std::make_shared<core::PoisonLock<>>(),
        .api_lock_b = std::make_shared<core::PoisonLock<json::value>>(),
        .relay_settings = std::make_shared<core::PoisonLock<json::value>>(),
        .community_client = std::make_shared<core::PoisonLock<std::shared_ptr<void>>>(),
        .voice = nullptr,
        .storage_failed = std::make_shared<std::atomic<bool>>(false),
        .snapshots = std::make_shared<PendingValueSlot>(),
        .overlay = nullptr,
        .obs_control = nullptr,
        .local_profiles = nullptr,
    };
  }
};

// Leaves `lock` poisoned, as a holder that ended abnormally would.
template <class Lock> void poison(Lock& lock) {
  try {
    auto guard = lock.lock();
    throw 1;
  } catch (int) {
  }
}

} // namespace quill::service::testing
