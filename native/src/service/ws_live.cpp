#include "service/ws_live.hpp"

#include "presentation/presentation.hpp"
#include "service/access.hpp"
#include "service/helpers.hpp"
#include "sessions/values.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <random>

// GCC 12 pairs the coroutine frame's sized operator delete with the wrong allocation function
// inside Asio's awaitable frames and warns; the frame allocates and frees through the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quill::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kProfileHeader = "X-QuillStep-Profile";
constexpr std::string_view kProfilesChanged = "profiles.changed";
// A refused upgrade discards what the client still sends for at most this long, so the answer
// reaches it before the connection closes.
constexpr auto kRefusalDrain = std::chrono::seconds(2);
using WsStream = websocket::stream<beast::tcp_stream>;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = ascii_lower(c);
  return out;
}

HttpResponse text_refusal(unsigned status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  if (!text.empty()) r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

bool usable_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Writes a refusal, then closes the connection after a short drain.
asio::awaitable<void> refuse(beast::tcp_stream& stream, const HttpRequest& request,
                             HttpResponse answer) {
  cors_decorate(request, answer);
  http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
  for (auto& [k, v] : answer.headers)
    res.insert(k, v);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  res.keep_alive(false);
  const bool head = request.method == "HEAD";
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(stream, sr, use_tuple);
  } else {
    co_await http::async_write(stream, res, use_tuple);
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kRefusalDrain);
  std::array<char, 16 * 1024> sink;
  for (int i = 0; i < 256; ++i) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
  }
  stream.socket().close(ec);
}

struct Session;

// What the wakers of other threads hold of a session: a small object of its own, so that a waker
// kept by the event stream or the shutdown signal after the session has ended keeps only this
// alive, never the session's memory.
struct Doorbell {
  std::weak_ptr<Session> session;
};

// One accepted connection. Everything here runs on the connection's strand; the wakers of other
// threads post onto it.
struct Session : std::enable_shared_from_this<Session> {
  Session(WsStream ws, ServiceState state, RequestHeaders profile, RequestProfileCheck check,
          std::shared_ptr<void> running)
      : ws(std::move(ws)), bell(this->ws.get_executor()), state(std::move(state)),
        profile(std::move(profile)), check(std::move(check)),
        events(this->state.live_events.subscribe()), running(std::move(running)) {}

  WsStream ws;
  std::shared_ptr<Doorbell> door = std::make_shared<Doorbell>();
  ShutdownRegistration on_stop; // the session's wake-up by the shutdown signal
  asio::steady_timer bell; // cancelled when something may be ready
  bool rang = false;
  bool client_ended = false;
  bool events_armed = false;
  ServiceState state;
  RequestHeaders profile;
  RequestProfileCheck check;
  LiveEventReceiver events;
  std::shared_ptr<void> running; // the session's token in the state's set of live sessions
  // The session's own generator: a thread_local one would be wrong here, since GCC 12 keeps a
  // thread-local's address across a coroutine's suspension while the coroutine may resume on the
  // other runtime thread.
  std::minstd_rand pick{std::random_device{}()};

  bool profile_ok() const { return !check || check(state, profile).has_value(); }

  void ring() {
    rang = true;
    bell.cancel();
  }
  // A waker may run long after the session: the live event stream keeps it until the next event
  // or the stream's end, which may come after the runtime has gone. An ended session's waker
  // therefore posts nothing: the runtime ends only after its sessions have.
  std::function<void()> waker(bool for_events) {
    if (door->session.expired()) door->session = weak_from_this();
    return [weak = std::weak_ptr<Doorbell>(door), ex = ws.get_executor(), for_events] {
      auto d = weak.lock();
      if (!d || d->session.expired()) return;
      asio::post(ex, [weak, for_events] {
        auto d = weak.lock();
        if (!d) return;
        if (auto s = d->session.lock()) {
          if (for_events) s->events_armed = false;
          s->ring();
        }
      });
    };
  }

  asio::awaitable<void> wait_bell() {
    if (!rang) {
      bell.expires_at(asio::steady_timer::time_point::max());
      co_await bell.async_wait(use_tuple);
    }
    rang = false;
  }

  // The client's messages: read piece by piece and ignored; the end or failure of reading is
  // noted. The WebSocket layer checks each frame's announced length against its message limit
  // when the frame's header is read, and at most one data frame begins within one read; so
  // before each read the limit is what the message so far may still grow by in one frame: a
  // frame over 16 MiB, or a message over 64 MiB, is refused with close code 1009 before its
  // payload is taken.
  static asio::awaitable<void> read_loop(std::shared_ptr<Session> s) {
    std::array<char, 16 * 1024> sink;
    std::uint64_t message_so_far = 0;
    for (;;) {
      s->ws.read_message_max(
          static_cast<std::size_t>(std::min<std::uint64_t>(kLiveWsMessageLimit,
                                                            message_so_far + kLiveWsFrameLimit)));
      auto [ec, n] = co_await s->ws.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
      message_so_far = s->ws.is_message_done() ? 0 : message_so_far + n;
    }
    s->client_ended = true;
    s->ring();
  }

  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  asio::awaitable<bool> send_text(const std::string& text) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    co_return !ec;
  }

  // A Close frame without payload; the connection goes once the client answers or the wait ends.
  asio::awaitable<void> close() {
    asio::steady_timer limit(ws.get_executor());
    limit.expires_after(kLiveWsCloseWait);
    limit.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->drop();
    });
    const websocket::close_reason no_code; // a Close frame with neither code nor reason
    co_await ws.async_close(no_code, use_tuple);
    limit.cancel();
  }

  asio::awaitable<void> notice_and_close() {
    static const std::string kNotice = R"({"type":"profiles.changed"})";
    if (co_await send_text(kNotice)) co_await close();
  }

  // Opening steps: the profile gate and the runtime state are held only to check the profile and
  // build the opening message. Nothing when the session is refused; else the message (or null).
  std::optional<json::value> open() {
    auto gate = state.profile_gate->read();
    if (gate.poisoned()) return std::nullopt;
    if (!profile_ok()) return std::nullopt;
    // The subscription was taken when the session was made, before this snapshot.
    auto runtime = state.telemetry->lock();
    if (runtime.poisoned()) return std::nullopt;
    return live_ws_track_message(runtime->engine.runtime);
  }

  static asio::awaitable<void> run(std::shared_ptr<Session> s) {
    auto opening = s->open();
    if (!opening) {
      co_await s->close();
      s->drop();
      co_return;
    }
    s->on_stop = s->state.shutdown.on_shutdown(s->waker(false));
    asio::co_spawn(s->ws.get_executor(), read_loop(s), asio::detached);
    if (!opening->is_null()) {
      const std::string text = json::write_compact(*opening);
      if (!co_await s->send_text(text)) {
        s->drop();
        co_return;
      }
    }
    co_await s->loop();
    s->drop();
  }

  asio::awaitable<void> loop() {
    for (;;) {
      // The three sources in a random order: none has priority over the others.
      std::array<int, 3> order{0, 1, 2};
      std::shuffle(order.begin(), order.end(), pick);
      bool served = false;
      for (int source : order) {
        if (source == 0 && state.shutdown.is_shutting_down()) {
          co_await close();
          co_return;
        }
        if (source == 1 && client_ended) co_return;
        if (source == 2) {
          LiveRecvShared r = events.try_recv_shared();
          if (std::holds_alternative<LiveEmpty>(r)) continue;
          if (std::holds_alternative<LiveClosed>(r)) co_return;
          if (std::holds_alternative<LiveLagged>(r)) {
            if (!profile_ok()) {
              co_await notice_and_close();
              co_return;
            }
            served = true;
            break;
          }
          const LiveEntryPtr entry = std::get<LiveEntryPtr>(std::move(r));
          const auto type = json::get_string(entry->event(), "type");
          const bool changed = type && *type == kProfilesChanged;
          if (!profile_ok() && !changed) {
            co_await notice_and_close();
            co_return;
          }
          if (!co_await send_text(entry->text())) co_return;
          if (changed) {
            co_await close();
            co_return;
          }
          served = true;
          break;
        }
      }
      if (served) continue;
      if (!events_armed) {
        events_armed = true;
        events.notify_when_ready(waker(true));
      }
      co_await wait_bell();
    }
  }
};

asio::awaitable<void> upgrade(RequestProfileCheck check, ServiceState state, HttpRequest request,
                              tcp::socket socket, std::shared_ptr<void> running) {
  beast::tcp_stream stream(std::move(socket));
  if (auto refusal = live_ws_handshake_refusal(request)) {
    co_await refuse(stream, request, std::move(*refusal));
    co_return;
  }
  RequestHeaders profile;
  const auto query = form_query_map(request.query());
  if (auto it = query.find("profile_id"); it != query.end()) {
    if (!usable_header_value(it->second)) {
      HttpResponse bad = text_refusal(400, "");
      co_await refuse(stream, request, std::move(bad));
      co_return;
    }
    profile.emplace_back(std::string(kProfileHeader), it->second);
  }
  if (check && !check(state, profile)) {
    HttpResponse busy = text_refusal(409, "");
    co_await refuse(stream, request, std::move(busy));
    co_return;
  }

  // The handshake as the WebSocket layer reads it: the checks above have passed, so only the
  // key is taken from the client; the layer's own stricter readings of the other headers never
  // refuse what this service accepts.
  http::request<http::empty_body> handshake{http::verb::get, std::string(request.target), 11};
  handshake.set(http::field::host, std::string(request.header("Host").value_or("127.0.0.1")));
  handshake.set(http::field::connection, "Upgrade");
  handshake.set(http::field::upgrade, "websocket");
  handshake.set(http::field::sec_websocket_key, std::string(*request.header("Sec-WebSocket-Key")));
  handshake.set(http::field::sec_websocket_version, "13");

  HttpResponse cors;
  cors_decorate(request, cors);
  WsStream ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(
      websocket::stream_base::decorator([headers = cors.headers](websocket::response_type& res) {
        res.erase(http::field::server);
        for (const auto& [k, v] : headers)
          res.set(k, v);
      }));
  ws.read_message_max(kLiveWsFrameLimit); // the first frame's limit; see read_loop
  ws.auto_fragment(false); // one frame per event
  ws.text(true);
  auto [ec] = co_await ws.async_accept(handshake, use_tuple);
  if (ec) co_return; // the client went away during the switch
  auto session = std::make_shared<Session>(std::move(ws), std::move(state), std::move(profile),
                                           std::move(check), std::move(running));
  co_await Session::run(std::move(session));
}

} // namespace

std::optional<HttpResponse> live_ws_handshake_refusal(const HttpRequest& request) {
  if (request.method != "GET") return text_refusal(405, "Request method must be `GET`");
  const auto connection = request.header("Connection");
  if (!connection || lower(*connection).find("upgrade") == std::string::npos)
    return text_refusal(400, "Connection header did not include 'upgrade'");
  const auto up = request.header("Upgrade");
  if (!up || lower(*up) != "websocket")
    return text_refusal(400, "`Upgrade` header did not include 'websocket'");
  if (!request.header("Sec-WebSocket-Key"))
    return text_refusal(400, "`Sec-WebSocket-Key` header missing");
  const auto version = request.header("Sec-WebSocket-Version");
  if (!version || *version != "13")
    return text_refusal(400, "`Sec-WebSocket-Version` header did not include '13'");
  return std::nullopt;
}

json::value live_ws_track_message(const json::value& runtime) {
  const json::value* name = json::get(runtime, "inferred_track_name");
  if (!sessions::json_truthy(name)) return nullptr;
  json::object payload;
  payload["track_name"] = *name;
  const json::value* source = json::get(runtime, "inferred_track_source");
  payload["source"] = source && source->is_string() ? *source : json::value("signature_cache");
  const json::value* confidence = json::get(runtime, "inferred_track_confidence");
  payload["confidence"] = confidence ? *confidence : json::value(nullptr);
  const json::value* ref = json::get(runtime, "active_track_signature_ref");
  payload["signature"] =
      ref ? presentation::presentation_signature_payload(*ref) : json::value(nullptr);
  json::object message;
  message["type"] = "telemetry.track_identified";
  message["ts"] = now_unix_ms();
  message["payload"] = std::move(payload);
  return message;
}

LiveWsRoute live_ws_upgrade_route(RequestProfileCheck check) {
  return [check = std::move(check)](const ServiceState& state, HttpRequest request,
                                    tcp::socket socket, std::shared_ptr<void> slot) {
    auto ex = socket.get_executor();
    // Joined while the listener still counts the connection, so a shutdown under way can never
    // miss a session that is still to open. The listener's place for the socket goes with the
    // same token, which lives exactly as long as the socket.
    using Held = std::pair<std::shared_ptr<void>, std::shared_ptr<void>>;
    std::shared_ptr<void> running =
        std::make_shared<Held>(state.live_sessions->join(), std::move(slot));
    asio::co_spawn(ex,
                   upgrade(check, state, std::move(request), std::move(socket), std::move(running)),
                   asio::detached);
  };
}

} // namespace quill::service
