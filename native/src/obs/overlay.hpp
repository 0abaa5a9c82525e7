// The overlay part of the core service: the settings the driver controls (whether the overlay
// server runs, its port, the secret key of every widget link) kept in obs-overlay.json, the one
// shared OverlayState, the overlay HTTP server on 127.0.0.1 that serves the widget page and the
// live /state, and the feed that folds engine events into the flat OverlayData.
//
// One mutex guards the whole state; the settings routes, the feed and the server's handler all
// take it only for as long as they need. The server is spawned through the runtime's executor kept
// in the state, so an update running on a blocking thread can start it.
#pragma once

#include "core/api_error.hpp"
#include "core/poison_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::service {
class ConnectionBudget;
}

namespace quill::obs {

using boost::json::value;
using core::ApiError;

class OverlayServer;

// Everything the state's one mutex guards.
struct OverlayFields {
  std::optional<std::string> error;       // "obs_config_unreadable" or "obs_port_unavailable"
  std::optional<std::string> session_id;  // of the last sample or motion event
  value settings;                         // the current OverlaySettings
  boost::json::object data;               // OverlayData
  std::optional<std::chrono::steady_clock::time_point> last_update;
  std::shared_ptr<OverlayServer> server;  // the running server task, if any
  std::uint64_t generation = 0;
  bool settings_unreadable = false;
};

struct OverlayState {
  boost::asio::any_io_executor runtime;
  // The service's connection budget, which the server's connections count against.
  std::shared_ptr<service::ConnectionBudget> budget;
  std::filesystem::path settings_path;
  core::PoisonLock<OverlayFields> fields;
};

using OverlayHandle = std::shared_ptr<OverlayState>;

// ---- The wait step of the feed task ----
// What the service's select step hands the feed: an engine event, a lag (events were lost), the
// end of the event stream, or the service's shutdown signal.
struct FeedStep {
  enum class Kind { Event, Lagged, Closed, Shutdown };
  Kind kind = Kind::Closed;
  value event;  // for Event: {"type", "payload", ...}
};

// The service's event broadcast receiver and shutdown watch, merged into one asynchronous wait.
// `next` completes once, with the next step, on the runtime; it is called again only after the
// previous completion.
class OverlayEventSource {
public:
  virtual ~OverlayEventSource() = default;
  virtual void next(std::move_only_function<void(FeedStep)> done) = 0;
};

// ---- Settings and status ----
// Start: reads obs-overlay.json in `data_dir` (defaults when missing; defaults plus
// "obs_config_unreadable" when unusable), starts the server when enabled and spawns the feed
// task on `runtime`. The server's connections count against `budget`. Fails only with
// "obs_random_failed".
std::expected<OverlayHandle, std::string>
obs_overlay_start(boost::asio::any_io_executor runtime, const std::filesystem::path& data_dir,
                  std::shared_ptr<OverlayEventSource> events,
                  std::shared_ptr<service::ConnectionBudget> budget);

// ObsOverlayStatus: {enabled, active, port, error, url}.
value obs_overlay_settings_reply(OverlayState& state);

// Applies {enabled, port, rotate} (or, while the settings file is unusable, {"reset": true} with
// optional enabled and port) and answers the new status.
std::expected<value, ApiError> obs_overlay_update(const OverlayHandle& state, const value& body);

bool obs_overlay_key_valid(std::string_view text);
bool obs_overlay_settings_valid(const value& settings);
std::expected<std::string, std::string> obs_overlay_new_key();

// ---- Feed ----
void obs_overlay_feed_task(std::weak_ptr<OverlayState> state,
                           std::shared_ptr<OverlayEventSource> events);
void obs_overlay_apply_event(OverlayState& state, const value& event);
void obs_overlay_reset_data(OverlayState& state);
void obs_overlay_shutdown(OverlayState& state);

value overlay_finite_number(const value& v);
value overlay_text_cut(const value& v, std::size_t max_chars = 120);
value overlay_race_state(const value& v);
value overlay_tyre_temps(const value& tyres_temps);

// ---- Server ----
struct OverlayResponse {
  unsigned status = 200;
  std::string content_type;  // empty on error answers
  std::string body;
};

// The one request handler: GET only, the fixed page texts, and /state guarded by the key.
// `authorization` is the first Authorization header's value, when present.
OverlayResponse obs_overlay_handle_request(OverlayState& state, std::string_view method,
                                           std::string_view target,
                                           std::optional<std::string_view> authorization);

// The headers every successful answer carries besides its Content-Type.
const std::vector<std::pair<std::string_view, std::string_view>>& overlay_answer_headers();

// A running overlay server (the "server task"): a listener of the runtime over a bound socket.
class OverlayServer {
public:
  virtual ~OverlayServer() = default;
  virtual bool finished() const = 0;
  // Stops accepting and closes every open connection; never waits.
  virtual void abort() = 0;
};

// Takes over the bound, listening, non-blocking socket `fd` (closed on failure).
std::shared_ptr<OverlayServer> obs_overlay_server_task(int fd, OverlayHandle state);

// ---- Local API routes ----
struct RouteAnswer {
  unsigned status = 200;
  value body;
};
// /api/obs with `state` null when the overlay part did not start. `body` is the raw request body.
RouteAnswer obs_overlay_route(const OverlayHandle& state, std::string_view method,
                              std::string_view body);

// Page texts embedded at build time ("overlay.html", "overlay.css", "overlay.mjs", "gauges.mjs",
// "layout.mjs", "translations.mjs", "demo.json").
std::optional<std::string_view> overlay_page_file(std::string_view name);

} // namespace quill::obs
