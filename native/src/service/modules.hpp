// The services of later modules that the core service calls, passed in as function objects so
// that nothing here includes a higher module. `service_modules()` (native/src/lib/modules.cpp)
// binds the real ones as their modules land; until then `service_standin_modules()` supplies the
// stand-ins described at each member. Tests build their own set to inject faults and limits.
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"
#include "service/connection_budget.hpp"
#include "service/http_types.hpp"
#include "service/live_stream.hpp"
#include "service/shutdown.hpp"
#include "service/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quill::service {

using Outcome = std::expected<void, std::string>;

// What opening the local profiles gives the service.
struct LocalProfilesOpened {
  json::value store;                   // the local profile store document
  std::string active_id;               // the store's "active" member
  std::filesystem::path active_folder; // that profile's data folder
};

// A route of the local listener. Runs on the blocking pool; may block. An exception counts as a
// task that did not complete (500 {"detail":"internal_error"}).
using HttpRoute = std::function<HttpResponse(const ServiceState& state, HttpRequest request)>;

// The live WebSocket route: takes over the connection of a GET or HEAD of "/ws/live" that passed
// the access check (the request's body has been read; nothing else is buffered). Runs on the
// connection's runtime thread and must not block; the session ends on the shutdown signal itself
// and is not waited for by the listener's graceful shutdown. `slot` is the connection's place in
// the listener's count: held as long as the socket is open.
using LiveWsRoute =
    std::function<void(const ServiceState& state, HttpRequest request,
                       boost::asio::ip::tcp::socket socket, std::shared_ptr<void> slot)>;

// The local-profile check of a request by the headers that name its profile
// ("X-QuillStep-Profile"). An empty check passes: a service without local profiles.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;
using RequestProfileCheck =
    std::function<std::expected<void, core::ApiError>(const ServiceState&, const RequestHeaders&)>;

struct ServiceModules {
  // Voice: checks the built-in voice manifest for the `voices` folder (no folder is created).
  // Stand-in: succeeds.
  std::function<Outcome(VoiceState& voice)> voice_manifest_validate;
  // Voice: starts the detached clean-up thread unless the manifest declares native models. A
  // failure ends the service thread as a panic. Stand-in: nothing to clean.
  std::function<Outcome(const std::shared_ptr<VoiceState>& voice)> voice_spawn_cleanup;
  // Voice: takes the running speech worker out of the state, ends it and waits for it.
  // Stand-in: no worker ever runs.
  std::function<void(VoiceState& voice)> voice_worker_stop;

  // Archive: loads `folder`'s archive (upgrade, pending update recovery, session index) into a
  // fresh state with a new generation id. Stand-in: creates the folder and gives an empty state
  // for it.
  std::function<std::expected<ArchiveState, std::string>(const std::filesystem::path& folder)>
      load_archive_index;
  // Archive: writes the live session into the state's archive and clears the unsaved-data mark.
  // Stand-in: nothing to write while the mark is clear; with the mark set it fails, so pending
  // data is never reported saved.
  std::function<Outcome(ArchiveState& state)> persist_live_session;
  // Archive: builds the live session's document and stages it as update recovery for the state's
  // data folder. Absent until the archive module lands: staging then fails.
  std::function<Outcome(ArchiveState& state)> stage_update_recovery;
  // Archive: keeps the storage reserve in the data directory (called at every start; a refusal is
  // only logged), and gives it up for the final save, answering whether there was one. Absent in
  // the stand-ins: no reserve is kept.
  std::function<Outcome(const std::filesystem::path& data_dir)> storage_reserve_keep;
  std::function<bool(const std::filesystem::path& data_dir)> storage_reserve_release;

  // Profiles: opens the local profiles of the data directory. Stand-in: the legacy profile only,
  // whose data folder is the data directory; nothing is written.
  std::function<std::expected<LocalProfilesOpened, std::string>(
      const std::filesystem::path& data_dir)>
      local_profiles_open;

  // OBS: starts the overlay with its own event subscription; its server and feed run on `runtime`,
  // its connections count against `budget` beside the local API's. A failure is logged as "OBS
  // widgets unavailable; telemetry continues" and the service runs without overlay. Stand-in:
  // fails.
  std::function<std::expected<std::shared_ptr<void>, std::string>(
      boost::asio::any_io_executor runtime, const std::filesystem::path& data_dir,
      LiveEventReceiver events, ShutdownReceiver shutdown,
      std::shared_ptr<ConnectionBudget> budget)>
      obs_overlay_start;
  // OBS: loads the control state; cannot fail. Failed OBS requests are logged through `log`.
  // Stand-in: none.
  std::function<std::shared_ptr<void>(const std::filesystem::path& data_dir, ServiceLog log)>
      obs_control_load;

  // Research: one pass of the research upload worker, on the blocking pool. Absent until the
  // community module lands: the research tick task then only waits for the shutdown.
  std::function<void(const ServiceState& state)> research_worker;

  // The telemetry worker thread's body; sets the shutdown signal itself when it fails. Stand-in:
  // waits for the shutdown signal.
  std::function<Outcome(const ServiceState& state, ShutdownSender shutdown)> telemetry_worker;

  // Every request that is not GET or HEAD of "/ws/live": the local HTTP API. Stand-in: 501
  // {"detail":"not_implemented"}.
  HttpRoute fallback;
  // GET or HEAD of "/ws/live". Absent until the live stream lands: 501
  // {"detail":"not_implemented"}.
  LiveWsRoute live_ws;

  // Limits, fixed in the product and shortened by tests.
  std::chrono::milliseconds start_limit{45'000};
  std::chrono::milliseconds shutdown_grace{5'000};
  std::chrono::milliseconds research_period{30'000};
};

// The stand-ins of every member.
ServiceModules service_standin_modules();

// The set the product runs with (native/src/lib/modules.cpp).
ServiceModules service_modules();

} // namespace quill::service
