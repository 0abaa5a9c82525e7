// OBS Studio control: the settings file obs-control.json (OBS's WebSocket port and, when the
// driver asks, the OBS password protected for the current user), the shared ObsControlState, and
// the actions behind /api/obs/control. There is no lasting connection: every action opens a fresh
// session, does its requests and closes it before answering. Routes only try the state's mutex
// and answer 409 "obs_control_busy" rather than wait, since an action holds it for its whole
// session with OBS.
#pragma once

#include "core/api_error.hpp"
#include "core/poison_lock.hpp"
#include "obs/overlay.hpp"
#include "obs/session.hpp"
#include "service/shutdown.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quill::obs {

struct ObsControlFields {
  std::optional<std::string> session_password;  // kept only in memory
  std::uint16_t port = 4455;
  bool saved_password = false;
  bool connected = false;
  bool config_error = false;
};

struct ObsControlState {
  std::filesystem::path settings_path;
  ObsLog log;  // where failed OBS requests are reported; may be empty
  core::PoisonLock<ObsControlFields> fields;
};

using ObsControlHandle = std::shared_ptr<ObsControlState>;

// Never fails: an unusable file sets config_error, an unreadable secret means no saved password.
ObsControlHandle obs_control_load(const std::filesystem::path& data_dir, ObsLog log = {});
// The loading rules alone, for a fresh read of the file.
ObsControlFields obs_control_read(const std::filesystem::path& settings_path);

boost::json::value obs_control_status_json(const ObsControlFields& fields);
std::expected<boost::json::value, core::ApiError> obs_control_status_route(ObsControlState& state);
// `cancel`, when given, ends the action's session with OBS from another thread (see ObsCancel).
std::expected<boost::json::value, core::ApiError>
obs_control_action(ObsControlState& state, std::string_view action, const boost::json::value& body,
                   const boost::json::value& overlay_status, ObsCancel* cancel = nullptr);

// The /api/obs/control routes as a plain function: method, path and raw body in; `overlay` may be
// null when the overlay part did not start. With `shutdown`, the service's stop cancels the
// action's session with OBS, so the action answers at once instead of waiting out a slow OBS.
RouteAnswer obs_control_route(ObsControlState& state, const OverlayHandle& overlay,
                              std::string_view method, std::string_view path, std::string_view body,
                              const service::ShutdownReceiver* shutdown = nullptr);

} // namespace quill::obs
