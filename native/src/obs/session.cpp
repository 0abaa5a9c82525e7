/*
 * Talks to OBS over one WebSocket connection from the calling thread. obs_connect opens the
 * socket, then goes through the hello, identify and identified messages; after that obs_request
 * sends one request at a time and waits for its answer. Both go through obs_ws_send_json and
 * obs_ws_recv_json, which hand an asynchronous operation to ObsSession::run and block until it
 * ends. An ObsCancel shared with other threads can stop a session by raising its abort flag and
 * posting a socket close into its context. The receive path also checks the session deadline,
 * which must be set before the first receive.
 */
#include "obs/session.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "platform/random.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>

namespace quill::obs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::json::object;
using boost::json::value;
using core::ApiError;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kSocketTimeout = std::chrono::seconds(3);
// Counted from the end of the WebSocket handshake, so the time spent connecting does not use it
// up.
constexpr auto kSessionBound = std::chrono::seconds(15);
// A larger incoming message makes the read fail, which the caller sees as obs_connection_lost.
constexpr std::size_t kMessageMax = 2 * 1024 * 1024;
constexpr std::size_t kBufferBytes = 128 * 1024;
constexpr std::uint16_t kAuthFailedClose = 4009;

} // namespace

// Holds the connection state and its link to an optional ObsCancel. That link goes both ways, so
// the session can be neither copied nor moved while the cancel points at it.
class ObsSession {
public:
  // Registers under the cancel's mutex and copies its flag in the same step, so a cancel from
  // another thread either is seen here or finds this session in `current_`.
  explicit ObsSession(ObsCancel* c) : ws(ioc), cancel(c) {
    if (!cancel) return;
    std::lock_guard lock(cancel->mutex_);
    aborted = cancel->cancelled_;
    cancel->current_ = this;
  }
  ~ObsSession() {
    if (!cancel) return;
    std::lock_guard lock(cancel->mutex_);
    // `current_` holds one session. If a later one with the same cancel has taken the place, its
    // registration must stay.
    if (cancel->current_ == this) cancel->current_ = nullptr;
  }
  ObsSession(const ObsSession&) = delete;
  ObsSession& operator=(const ObsSession&) = delete;

  // Declared before `ws`, because the stream is built on this context and has to be destroyed
  // before it.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // Starts at the clock's epoch, so a receive before obs_connect sets it would end as obs_timeout.
  Clock::time_point deadline;
  ObsLog log;
  ObsCancel* const cancel;
  // Atomic because the cancelling thread writes it while the session's thread reads it in `run`
  // without the mutex. Nothing sets it back to false once the constructor is done.
  std::atomic<bool> aborted{false};

  // Runs one asynchronous operation on the session's private context to its end. A cancelled
  // session starts nothing more; a cancel during the operation closes the socket from inside the
  // context (see ObsCancel::cancel), which ends the operation.
  template <class Start> beast::error_code run(Start&& start) {
    if (aborted) return asio::error::operation_aborted;
    // Stays an error unless the completion handler overwrites it, so an operation that never
    // completes cannot pass for success.
    beast::error_code result = asio::error::would_block;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A context that has run out of work stays stopped, and `run` would return at once without
    // this restart. A close posted before this point is still queued and runs along with the
    // operation.
    ioc.restart();
    ioc.run();
    return result;
  }

  // Runs on the session's thread, inside `run`.
  void close_socket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // Called with the cancel's mutex held.
  void abort_from_elsewhere() {
    aborted = true;
    // The socket may be in use on the session's thread, so the close is posted there instead of
    // being done from the cancelling thread.
    asio::post(ioc, [this] { close_socket(); });
  }
};

void ObsCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // A session cannot go away meanwhile: it leaves `current_` under this mutex first. What is
  // posted to its context is run by its next `run`, or dropped with the context.
  if (current_) current_->abort_from_elsewhere();
}

bool ObsCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// Defined here because ObsSession is a complete type only in this file; the header's users hold
// the pointer through this deleter.
void ObsSessionDelete::operator()(ObsSession* s) const { delete s; }

// Hashes password then salt, encodes the digest as base64, appends the challenge to that text and
// hashes and encodes again. The second hash takes the base64 text, not the raw digest bytes, and
// the order of the joined parts matters to OBS.
std::string obs_auth_string(std::string_view password, std::string_view salt,
                            std::string_view challenge) {
  std::string first(password);
  first += salt;
  auto d1 = core::sha256_digest(first);
  std::string intermediate = core::base64_encode(d1);
  intermediate += challenge;
  auto d2 = core::sha256_digest(intermediate);
  return core::base64_encode(d2);
}

void obs_session_set_deadline(ObsSession& session, Clock::time_point when) {
  session.deadline = when;
}

std::expected<void, ApiError> obs_ws_send_json(ObsSession& s, const value& v) {
  std::string text = json::write_compact(v);
  beast::get_lowest_layer(s.ws).expires_after(kSocketTimeout);
  s.ws.text(true);
  // The write refers to `text` without copying it. That holds because `run` returns only after the
  // operation has ended.
  auto ec = s.run([&](auto handler) { s.ws.async_write(asio::buffer(text), std::move(handler)); });
  if (ec) return std::unexpected(obs_error("obs_connection_lost"));
  return {};
}

std::expected<value, ApiError> obs_ws_recv_json(ObsSession& s) {
  auto now = Clock::now();
  if (now >= s.deadline) return std::unexpected(obs_error("obs_timeout"));
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - now);
  // The wait is the shorter of the two bounds: with 10 s left until the deadline it is 3 s, with
  // 800 ms left it is 800 ms. A wait that runs out here ends as obs_connection_lost; obs_timeout
  // is given only when the deadline had passed before the read.
  beast::get_lowest_layer(s.ws).expires_after(
      std::min<std::chrono::milliseconds>(remaining, kSocketTimeout));
  if (!s.ws.is_open()) return std::unexpected(obs_error("obs_connection_lost"));
  // The read appends to the buffer, so the previous message has to go first or both would be
  // parsed as one text.
  s.buffer.clear();
  // Pings are answered and pongs dropped inside the read; only data messages and closes end it.
  auto ec = s.run([&](auto handler) { s.ws.async_read(s.buffer, std::move(handler)); });
  if (ec == websocket::error::closed) {
    // OBS reports a wrong password by closing with this code rather than by a message, so the
    // close reason has to be looked at before the general error.
    if (s.ws.reason().code == kAuthFailedClose) return std::unexpected(obs_error("obs_auth_failed"));
    return std::unexpected(obs_error("obs_connection_lost"));
  }
  if (ec) return std::unexpected(obs_error("obs_connection_lost"));
  if (!s.ws.got_text()) return std::unexpected(obs_error("obs_connection_lost"));
  auto parsed = json::parse(beast::buffers_to_string(s.buffer.data()));
  if (!parsed) return std::unexpected(obs_error("obs_protocol"));
  return std::move(*parsed);
}

void obs_close(ObsSession& s) {
  if (s.ws.is_open()) {
    // The peer's answering close is awaited only briefly.
    beast::get_lowest_layer(s.ws).expires_after(std::chrono::milliseconds(500));
    websocket::close_reason none;
    // On a cancelled session `run` returns at once, and the socket is still closed below.
    s.run([&](auto handler) { s.ws.async_close(none, std::move(handler)); });
  }
  beast::error_code ec;
  beast::get_lowest_layer(s.ws).socket().close(ec);
}

std::expected<ObsSessionPtr, ApiError> obs_connect(std::uint16_t port, std::string_view password,
                                                   ObsLog log, ObsCancel* cancel) {
  // Each early return below destroys the session, which closes the socket without a close frame
  // and takes it out of the cancel.
  ObsSessionPtr s(new ObsSession(cancel));
  s->log = std::move(log);
  auto& tcp = beast::get_lowest_layer(s->ws);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp.expires_after(kConnectTimeout);
  if (s->run([&](auto handler) { tcp.async_connect(endpoint, std::move(handler)); }))
    return std::unexpected(obs_error("obs_connect_failed"));

  s->ws.read_message_max(kMessageMax);
  s->ws.write_buffer_bytes(kBufferBytes);
  s->ws.auto_fragment(false);
  // The timer set for connecting would otherwise keep counting during the handshake.
  tcp.expires_after(kSocketTimeout);
  std::string host = "127.0.0.1:" + std::to_string(port);
  if (s->run([&](auto handler) { s->ws.async_handshake(host, "/", std::move(handler)); }))
    return std::unexpected(obs_error("obs_connect_failed"));
  s->deadline = Clock::now() + kSessionBound;

  auto hello = obs_ws_recv_json(*s);
  if (!hello) return std::unexpected(hello.error());
  const value* d = json::get(*hello, "d");
  auto op = json::get_int(*hello, "op");
  const value* rpc = d ? json::get(*d, "rpcVersion") : nullptr;
  // Accepts either integer kind the parser may produce. A missing version, a string or a fraction
  // fails.
  bool rpc_ok = rpc && ((rpc->is_uint64() && rpc->get_uint64() >= 1) ||
                        (rpc->is_int64() && rpc->get_int64() >= 1));
  if (!op || *op != 0 || !rpc_ok) return std::unexpected(obs_error("obs_protocol"));

  object identify;
  identify["rpcVersion"] = 1;
  identify["eventSubscriptions"] = 0;
  // `d` is not null here, since rpc_ok can be true only when it was found.
  if (const value* auth = json::get(*d, "authentication")) {
    auto salt = json::get_string(*auth, "salt");
    auto challenge = json::get_string(*auth, "challenge");
    if (!salt || !challenge) return std::unexpected(obs_error("obs_protocol"));
    identify["authentication"] = obs_auth_string(password, *salt, *challenge);
  }
  object message;
  message["op"] = 1;
  message["d"] = std::move(identify);
  if (auto sent = obs_ws_send_json(*s, message); !sent) return std::unexpected(sent.error());

  // A refused password shows up in this receive, as obs_auth_failed.
  auto identified = obs_ws_recv_json(*s);
  if (!identified) return std::unexpected(identified.error());
  auto op2 = json::get_int(*identified, "op");
  if (!op2 || *op2 != 2) return std::unexpected(obs_error("obs_protocol"));
  return s;
}

// Sends one request under a fresh random id and accepts only the answer that carries the same id.
// Any other message except an event ends the request as obs_protocol. The loop over events is
// bounded, because each receive checks the session deadline.
std::expected<value, ApiError> obs_request(ObsSession& s, std::string_view request_type,
                                           const object& data) {
  auto id = platform::random_uuid_v4();
  if (!id) return std::unexpected(obs_error("obs_request_failed"));
  object d;
  d["requestType"] = request_type;
  d["requestId"] = *id;
  d["requestData"] = data;
  object message;
  message["op"] = 6;
  message["d"] = std::move(d);
  if (auto sent = obs_ws_send_json(s, message); !sent) return std::unexpected(sent.error());

  for (;;) {
    auto reply = obs_ws_recv_json(s);
    if (!reply) return std::unexpected(reply.error());
    auto op = json::get_int(*reply, "op");
    if (op && *op == 5) continue;  // events are never subscribed, but skipped if they come
    const value* rd = json::get(*reply, "d");
    auto rid = rd ? json::get_string(*rd, "requestId") : std::nullopt;
    if (!op || *op != 7 || !rid || *rid != *id) return std::unexpected(obs_error("obs_protocol"));
    const value* status = json::get(*rd, "requestStatus");
    const value* result = status ? json::get(*status, "result") : nullptr;
    // Only a literal true counts as success; a missing or non-boolean result is handled as a
    // refusal.
    if (result && result->is_bool() && result->get_bool()) {
      const value* response = json::get(*rd, "responseData");
      return response ? *response : value(nullptr);
    }
    const value& code = json::member_or_null(json::member_or_null(*rd, "requestStatus"), "code");
    if (s.log) {
      auto comment = status ? json::get_string(*status, "comment") : std::nullopt;
      s.log("WARNING", "OBS request " + std::string(request_type) + " failed with code " +
                           (code.is_null() ? std::string("none") : json::write_compact(code)) +
                           ": " + std::string(comment.value_or("no comment")));
    }
    // Two refusals get their own error so callers can tell them apart: 600 means OBS does not have
    // the named resource, 601 that the name is taken. Other codes, or none, become
    // obs_request_failed.
    if (code == value(600)) return std::unexpected(obs_error("obs_source_missing"));
    if (code == value(601)) return std::unexpected(obs_error("obs_name_conflict"));
    return std::unexpected(obs_error("obs_request_failed"));
  }
}

} // namespace quill::obs
