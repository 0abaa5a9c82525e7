/*
 * Answers the HTTP requests that control OBS and keeps the connection settings in a JSON file. A
 * request becomes an action name and a body, and the action runs under a lock on the shared fields
 * that is tried, not waited for. No session outlives its action: connect proves that the port and
 * password work and keeps them in memory, and later actions open a new session with them. The
 * connected flag therefore records the last outcome, not an open socket.
 */
#include "obs/control.hpp"

#include "accounts/json_file.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "obs/inspect.hpp"
#include "obs/session.hpp"
#include "obs/widgets.hpp"
#include "platform/data_protection.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quill::obs {

using boost::json::object;
using boost::json::value;
using core::ApiError;

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPrefix = "/api/obs/control/";


// Doubles and booleans are refused before the conversion, so 4455.0 is no port although its value
// is whole.
std::optional<std::uint16_t> port_of(const value& v) {
  if (v.is_double() || v.is_bool()) return std::nullopt;
  auto n = json::as_int(v);
  if (!n || *n < 1024 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length; a stray continuation byte gives 0
    // and fails. The length is checked against the end before the following bytes are read.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects forms longer than needed, such as C0 80 for 0, values above 10FFFF, and the
    // surrogate range.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// The saved password: base64 text, unprotected, read as UTF-8; none when any step fails.
std::optional<std::string> obs_unprotect_secret(std::string_view secret) {
  auto bytes = core::base64_decode(secret);
  if (!bytes) return std::nullopt;
  auto plain = platform::dpapi_transform(*bytes, platform::DataProtection::Unprotect);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// For these codes session_action clears the connected flag, because the link itself failed; other
// errors leave it set.
bool connection_failure(const ApiError& e) {
  return e.code == "obs_timeout" || e.code == "obs_protocol" || e.code == "obs_auth_failed" ||
         e.code == "obs_connect_failed" || e.code == "obs_connection_lost";
}

// Every session is closed before the action answers, whatever the outcome.
struct SessionCloser {
  // Does not own the session. Declare the closer after the session's owner, so that it is
  // destroyed first and closes a session that still exists.
  ObsSession* s;
  ~SessionCloser() {
    if (s) obs_close(*s);
  }
};

RouteAnswer failure(const ApiError& e) { return {e.status, object{{"detail", e.code}}}; }

} // namespace

ObsControlFields obs_control_read(const fs::path& path) {
  ObsControlFields f;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  bool read_ok = false;
  if (in) {
    text << in.rdbuf();
    read_ok = !in.bad();
  }
  if (!read_ok) {
    // Tells a file that exists but would not open or read from one that is simply absent, which is
    // no error and gives the default fields.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) f.config_error = true;
    return f;
  }
  auto parsed = json::parse(text.str());
  if (!parsed) {
    f.config_error = true;
    return f;
  }
  const value* version = json::get(*parsed, "version");
  const value* port = json::get(*parsed, "port");
  auto v = version && !version->is_double() ? json::as_int(*version) : std::nullopt;
  auto p = port ? port_of(*port) : std::nullopt;
  if (!v || *v != 1 || !p || (port->is_int64() && port->get_int64() < 0)) {
    f.config_error = true;
    return f;
  }
  f.port = *p;
  // A secret that cannot be decoded is not a config error: the port stays valid and the password
  // counts as not saved.
  if (auto secret = json::get_string(*parsed, "secret")) {
    if (auto password = obs_unprotect_secret(*secret)) {
      f.session_password = std::move(*password);
      f.saved_password = true;
    }
  }
  return f;
}

ObsControlHandle obs_control_load(const fs::path& data_dir, ObsLog log) {
  auto state = std::make_shared<ObsControlState>();
  state->log = std::move(log);
  state->settings_path = data_dir / "obs-control.json";
  *state->fields.lock() = obs_control_read(state->settings_path);
  return state;
}

value obs_control_status_json(const ObsControlFields& f) {
  object o;
  o["port"] = f.port;
  o["saved_password"] = f.saved_password;
  o["connected"] = f.connected;
  o["can_remember"] = true;
  o["config_error"] = f.config_error;
  return o;
}

// An action holds the lock through its network calls, so a status request made meanwhile is
// answered with obs_control_busy instead of waiting.
std::expected<value, ApiError> obs_control_status_route(ObsControlState& state) {
  auto f = state.fields.try_lock();
  if (!f || f->poisoned()) return std::unexpected(obs_error("obs_control_busy"));
  return obs_control_status_json(**f);
}

namespace {

std::expected<value, ApiError> connect_action(ObsControlState& state, ObsControlFields& f,
                                              const value& body, ObsCancel* cancel) {
  const value* port_v = json::get(body, "port");
  auto port = port_v ? port_of(*port_v) : std::nullopt;
  if (!port) return std::unexpected(obs_error("obs_invalid_request"));
  std::string password;
  if (json::get_bool(body, "use_saved").value_or(false)) {
    // Reads the file again instead of using the fields in memory, and accepts the saved password
    // only for the port stored beside it.
    ObsControlFields fresh = obs_control_read(state.settings_path);
    if (fresh.port != *port || !fresh.saved_password || !fresh.session_password)
      return std::unexpected(obs_error("obs_auth_failed"));
    password = *fresh.session_password;
  } else {
    auto p = json::get_string(body, "password");
    if (!p || p->size() > 1024) return std::unexpected(obs_error("obs_invalid_request"));
    password = *p;
  }
  auto session = obs_connect(*port, password, state.log, cancel);
  if (!session) return std::unexpected(session.error());
  SessionCloser closer{session->get()};
  auto snapshot = obs_scene_snapshot(**session, std::nullopt);
  if (!snapshot) return std::unexpected(snapshot.error());
  // Stops before the write below, so a settings file that could not be read is not overwritten;
  // the forget action is what resets the flag.
  if (f.config_error) return std::unexpected(obs_error("obs_config_corrupt"));

  bool remember = json::get_bool(body, "remember").value_or(false);
  object settings;
  settings["version"] = 1;
  settings["port"] = *port;
  // Without remember the new file has no secret, so connecting this way also drops a password
  // saved earlier.
  if (remember) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(password.data()),
                                        password.size());
    auto secret = platform::dpapi_transform(bytes, platform::DataProtection::Protect);
    if (!secret) return std::unexpected(obs_error("obs_credentials_save_failed"));
    settings["secret"] = core::base64_encode(*secret);
  }
  // The file is written before the fields change, so a failed write leaves the state in memory as
  // it was.
  if (!accounts::write_json_file_atomic(state.settings_path, settings))
    return std::unexpected(obs_error("obs_credentials_save_failed"));
  f.port = *port;
  // Kept in memory even when not remembered, because session_action needs it for each new session.
  f.session_password = std::move(password);
  f.saved_password = remember;
  f.connected = true;
  value status = obs_control_status_json(f);
  status.as_object()["snapshot"] = std::move(*snapshot);
  return status;
}

std::expected<value, ApiError> session_action(const ObsControlState& state, ObsControlFields& f,
                                              std::string_view action, const value& body,
                                              const value& overlay_status, ObsCancel* cancel) {
  if (!f.connected || !f.session_password) return std::unexpected(obs_error("obs_not_connected"));
  auto run = [&]() -> std::expected<value, ApiError> {
    auto session = obs_connect(f.port, *f.session_password, state.log, cancel);
    if (!session) return std::unexpected(session.error());
    SessionCloser closer{session->get()};
    if (action == "refresh") {
      auto scene = json::get_string(body, "scene");
      return obs_scene_snapshot(**session, scene);
    }
    return obs_apply_widgets(**session, action, body, overlay_status);
  };
  auto r = run();
  // The password stays, but the cleared flag blocks further session actions until connect succeeds
  // again.
  if (!r && connection_failure(r.error())) f.connected = false;
  return r;
}

} // namespace

std::expected<value, ApiError> obs_control_action(ObsControlState& state, std::string_view action,
                                                  const value& body, const value& overlay_status,
                                                  ObsCancel* cancel) {
  // The guard lives to the end of the function, which makes actions exclusive: a second one gets
  // obs_control_busy at once.
  auto guard = state.fields.try_lock();
  if (!guard || guard->poisoned()) return std::unexpected(obs_error("obs_control_busy"));
  ObsControlFields& f = **guard;
  if (!body.is_object()) return std::unexpected(obs_error("obs_invalid_request"));

  if (action == "connect") return connect_action(state, f, body, cancel);
  if (action == "refresh" || action == "create" || action == "apply")
    return session_action(state, f, action, body, overlay_status, cancel);
  // There is no session to close. Just the copy in memory goes; a saved secret stays in the file,
  // and connect can still use it with use_saved.
  if (action == "disconnect") {
    f.connected = false;
    f.session_password.reset();
    return obs_control_status_json(f);
  }
  if (action == "forget") {
    // Rewriting the file without a secret comes first, so a failure changes no field. After a
    // success the file is valid again, which is why config_error is cleared.
    if (!accounts::write_json_file_atomic(state.settings_path,
                                          object{{"version", 1}, {"port", f.port}}))
      return std::unexpected(obs_error("obs_credentials_save_failed"));
    f.session_password.reset();
    f.saved_password = false;
    f.connected = false;
    f.config_error = false;
    return obs_control_status_json(f);
  }
  return std::unexpected(ApiError{404, "not_found"});
}

RouteAnswer obs_control_route(ObsControlState& state, const OverlayHandle& overlay,
                              std::string_view method, std::string_view path, std::string_view body,
                              const service::ShutdownReceiver* shutdown) {
  bool exact = path == "/api/obs/control";
  bool below = path.starts_with(kPrefix);
  if (method == "GET" && exact) {
    auto r = obs_control_status_route(state);
    return r ? RouteAnswer{200, std::move(*r)} : failure(r.error());
  }
  if (method != "POST" || (!exact && !below)) return failure({405, "method_not_allowed"});
  auto parsed = json::parse(body);
  if (body.empty() || !parsed) return failure({422, "invalid_json"});
  // The prefix comes off once: what follows it is the action name as written, so a path that
  // repeats the prefix names no action.
  std::string_view action = path;
  // A POST to the bare path keeps the whole path as its action, which matches none and ends as
  // not_found.
  if (below) action.remove_prefix(kPrefix.size());
  value status = overlay ? obs_overlay_settings_reply(*overlay) : value(nullptr);
  // Shared with the stop's callback, which may still be running when the action has ended.
  auto cancel = std::make_shared<ObsCancel>();
  service::ShutdownRegistration on_stop;
  if (shutdown) on_stop = shutdown->on_shutdown([cancel] { cancel->cancel(); });
  auto r = obs_control_action(state, action, *parsed, status, cancel.get());
  return r ? RouteAnswer{200, std::move(*r)} : failure(r.error());
}

} // namespace quill::obs
