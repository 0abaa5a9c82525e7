// Overlay settings: obs-overlay.json, the status reply and the update that binds, saves and
// starts or stops the server.
#include "obs/overlay.hpp"

#include "accounts/json_file.hpp"
#include "core/json.hpp"
#include "platform/random.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace quill::obs {

namespace {

namespace fs = std::filesystem;
using boost::json::object;

constexpr std::int64_t kDefaultPort = 8766;

ApiError err(std::uint16_t status, std::string code) { return {status, std::move(code)}; }

// Draws its own key on each call and leaves the overlay disabled. It fails only when no key can be
// drawn.
std::expected<object, std::string> default_settings() {
  auto key = obs_overlay_new_key();
  if (!key) return std::unexpected(key.error());
  object o;
  o["version"] = 1;
  o["enabled"] = false;
  o["port"] = kDefaultPort;
  o["key"] = *key;
  return o;
}

// A port the settings hold: a valid file stores it as a JSON integer in range.
std::int64_t settings_port(const value& settings) {
  return json::get_int(settings, "port").value_or(kDefaultPort);
}

bool settings_enabled(const value& settings) {
  return json::get_bool(settings, "enabled").value_or(false);
}

std::string settings_key(const value& settings) {
  return std::string(json::get_string(settings, "key").value_or(""));
}

// A server object can outlast its accept loop, so holding one is not enough: once finished() is
// true the overlay counts as stopped, and the next update that leaves it enabled binds a new
// socket.
bool server_running(const OverlayFields& f) { return f.server && !f.server->finished(); }

// A listening socket on 127.0.0.1:port, or nothing. Addresses in TIME_WAIT may be reused (as the
// port stays the same across restarts); a port someone listens on may not.
std::optional<int> bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The caller owns the returned descriptor. A failure here closes it first, so an empty result
  // leaves nothing open.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

bool make_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::uint64_t unix_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Moves an unusable settings file aside, keeping it for the driver; nothing happens when it is
// already gone. Answers the new name (empty when there was nothing to move).
std::expected<fs::path, std::string> move_aside(const fs::path& path) {
  // The name ends in the current milliseconds plus the attempt number, so a clash moves on even
  // within one millisecond: at 1000 the tries are .bad-1000, then .bad-1001. RENAME_NOREPLACE
  // makes a taken name fail with EEXIST instead of overwriting a file kept earlier; errors other
  // than that and ENOENT end the search at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path bad = path;
    bad += ".bad-" + std::to_string(unix_ms() + static_cast<std::uint64_t>(attempt));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0)
      return bad;
    if (errno == ENOENT) return fs::path{};
    if (errno != EEXIST) return std::unexpected(std::string("rename failed"));
  }
  return std::unexpected(std::string("rename failed"));
}

// The checks of an update body. `reset` is allowed only while the settings file is unusable.
std::optional<ApiError> check_body(const value& body, bool allow_reset) {
  const object* o = body.if_object();
  if (!o) return err(422, "obs_invalid_config");
  for (const auto& m : *o) {
    std::string_view k = m.key();
    // Values of enabled and port pass here with any type; obs_overlay_settings_valid judges them
    // once they are merged into the candidate. Rotate and reset are never stored, so their type is
    // checked here.
    if (k == "enabled" || k == "port") continue;
    if ((k == "rotate" || (allow_reset && k == "reset")) && m.value().is_bool()) continue;
    return err(422, "obs_invalid_config");
  }
  return std::nullopt;
}

} // namespace

// The allowed characters can stand in the URL fragment of the status reply without escaping.
bool obs_overlay_key_valid(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool obs_overlay_settings_valid(const value& settings) {
  const object* o = settings.if_object();
  if (!o) return false;
  const value* version = o->if_contains("version");
  const value* enabled = o->if_contains("enabled");
  const value* port = o->if_contains("port");
  const value* key = o->if_contains("key");
  if (!version || !enabled || !port || !key) return false;
  // Only a JSON integer counts: 1.0 is a float and not the version.
  auto v = json::as_int(*version);
  if (!v || *v != 1 || version->is_double()) return false;
  if (!enabled->is_bool()) return false;
  auto p = json::as_int(*port);
  // The range also keeps the later cast to 16 bits lossless: 65536 would become 0, which lets the
  // system pick a port.
  if (!p || port->is_double() || *p < 1024 || *p > 65535) return false;
  return key->is_string() && obs_overlay_key_valid(key->get_string());
}

std::expected<std::string, std::string> obs_overlay_new_key() {
  auto key = platform::random_token();
  if (!key) return std::unexpected(std::string("obs_random_failed"));
  return *key;
}

value obs_overlay_settings_reply(OverlayState& state) {
  auto f = state.fields.lock();
  object o;
  o["enabled"] = json::member_or_null(f->settings, "enabled");
  bool active = server_running(*f);
  o["active"] = active;
  o["port"] = json::member_or_null(f->settings, "port");
  o["error"] = f->error ? value(*f->error) : value(nullptr);
  // The key sits after '#', a part that browsers do not send with the page request; /state expects
  // it as a Bearer token instead.
  if (active)
    o["url"] = "http://127.0.0.1:" + std::to_string(settings_port(f->settings)) +
               "/overlay#key=" + settings_key(f->settings);
  else
    o["url"] = nullptr;
  return o;
}

// The order lets a failure leave the running overlay as it was, apart from a recorded port error:
// check the body, validate a candidate, bind a socket if one is needed, save the file, and only
// then swap server and settings. The fields stay locked until the swap is done, so updates run one
// at a time and a request to the server sees either the old settings or the new ones.
std::expected<value, ApiError> obs_overlay_update(const OverlayHandle& state, const value& body) {
  {
    auto f = state->fields.lock();
    if (f.poisoned()) return std::unexpected(err(500, "obs_unavailable"));

    // A settings file that could not be used is never overwritten by an ordinary update; only an
    // explicit reset moves it aside (kept for the driver) and starts again from the defaults.
    bool resetting = false;
    if (f->settings_unreadable) {
      const value* reset = json::get(body, "reset");
      if (!reset || !reset->is_bool() || !reset->get_bool())
        return std::unexpected(err(500, "obs_config_unreadable"));
      resetting = true;
    }
    if (auto bad = check_body(body, resetting)) return std::unexpected(*bad);

    value candidate;
    if (resetting) {
      auto defaults = default_settings();
      if (!defaults) return std::unexpected(err(500, "obs_random_failed"));
      candidate = std::move(*defaults);
    } else {
      candidate = f->settings;
    }
    // The candidate is an object in either case: the defaults are built as one, and stored
    // settings were validated before they were kept.
    object& cand = candidate.as_object();
    if (const value* e = json::get(body, "enabled")) cand["enabled"] = *e;
    if (const value* p = json::get(body, "port")) cand["port"] = *p;
    if (json::get_bool(body, "rotate").value_or(false)) {
      auto key = obs_overlay_new_key();
      if (!key) return std::unexpected(err(500, "obs_random_failed"));
      cand["key"] = *key;
    }
    if (!obs_overlay_settings_valid(candidate)) return std::unexpected(err(422, "obs_invalid_config"));

    bool cand_enabled = settings_enabled(candidate);
    std::int64_t cand_port = settings_port(candidate);
    bool running = server_running(*f);
    std::optional<int> socket;
    // Running on 8766, a body with port 9000 binds 9000 while the old listener still serves. A
    // body with only rotate binds nothing, and the running server honours the new key because it
    // reads the settings at each request.
    if (cand_enabled && (!running || cand_port != settings_port(f->settings))) {
      socket = bind_loopback(static_cast<std::uint16_t>(cand_port));
      if (!socket) {
        f->error = "obs_port_unavailable";
        return std::unexpected(err(409, "obs_port_unavailable"));
      }
      if (!make_non_blocking(*socket)) {
        ::close(*socket);
        return std::unexpected(err(500, "obs_unavailable"));
      }
    }

    // Stays empty unless a file was really moved, which decides below whether there is anything to
    // put back.
    fs::path aside;
    if (resetting) {
      auto moved = move_aside(state->settings_path);
      if (!moved) {
        if (socket) ::close(*socket);
        return std::unexpected(err(500, "obs_save_failed"));
      }
      aside = *moved;
    }
    // Saving comes before the settings or server change in memory, so a failed write leaves both
    // as they were. The new socket is still owned here until the server task takes it, so this
    // path must close it.
    if (auto saved = accounts::write_json_file_atomic(state->settings_path, candidate); !saved) {
      if (socket) ::close(*socket);
      // The unusable file goes back under its name: a failed reset changes nothing.
      if (!aside.empty())
        ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, state->settings_path.c_str(),
                    RENAME_NOREPLACE);
      return std::unexpected(err(500, "obs_save_failed"));
    }

    // The old server stays only if the overlay remains enabled and no new socket was bound.
    // Otherwise the overlay is going off or a replacement is about to start.
    if (f->server && !(cand_enabled && !socket)) {
      f->server->abort();
      f->server.reset();
    }
    f->settings = std::move(candidate);
    f->error.reset();
    f->settings_unreadable = false;
    // Switching off drops the collected data and its time; while last_update is unset, /state
    // answers with connected false and empty data. The raised generation lets readers of /state
    // notice the change.
    if (!cand_enabled) {
      f->data.clear();
      f->last_update.reset();
      ++f->generation;
    }
    if (socket) f->server = obs_overlay_server_task(*socket, state);
  }
  // The block above has to end first, since the reply locks the same fields itself.
  return obs_overlay_settings_reply(*state);
}

std::expected<OverlayHandle, std::string>
obs_overlay_start(boost::asio::any_io_executor runtime, const fs::path& data_dir,
                  std::shared_ptr<OverlayEventSource> events,
                  std::shared_ptr<service::ConnectionBudget> budget) {
  fs::path path = data_dir / "obs-overlay.json";
  auto defaults = default_settings();
  if (!defaults) return std::unexpected(defaults.error());

  auto state = std::make_shared<OverlayState>();
  state->runtime = runtime;
  state->budget = std::move(budget);
  state->settings_path = path;
  {
    auto f = state->fields.lock();
    // Without a settings file these defaults live in memory alone until an update saves them, so
    // an unsaved key lasts only for this run.
    f->settings = std::move(*defaults);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as an existing, unusable
    // file rather than a missing one.
    bool exists = fs::exists(fs::symlink_status(path, ec));
    if (exists) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::optional<value> parsed;
      // A failed open sets failbit without eofbit, so such a file skips parsing and is marked
      // unreadable below.
      if (in.good() || in.eof()) {
        if (auto v = json::parse(text.str())) parsed = std::move(*v);
      }
      if (parsed && obs_overlay_settings_valid(*parsed)) {
        f->settings = std::move(*parsed);
      } else {
        // The defaults stay in place with the overlay disabled, so no server starts. The flag
        // makes obs_overlay_update refuse anything but a reset, and the file is left untouched.
        f->error = "obs_config_unreadable";
        f->settings_unreadable = true;
      }
    }
  }
  // The lock is a temporary that ends with this statement, before the update below takes it again.
  bool enabled = settings_enabled(state->fields.lock()->settings);
  // A failure here does not stop the start: a taken port stays recorded in error for the status
  // reply, and a later update can try again.
  if (enabled) (void)obs_overlay_update(state, object{{"enabled", true}});
  if (events) obs_overlay_feed_task(state, std::move(events));
  return state;
}

} // namespace quill::obs
