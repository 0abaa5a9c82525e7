#include "service/http_server.hpp"

#include "service/access.hpp"
#include "service/connection_budget.hpp"
#include "service/heap.hpp"
#include "service/http_framing.hpp"
#include "service/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <set>

namespace quill::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kImportBodyLimit = 536'870'912;
constexpr std::size_t kBodyLimit = 134'217'728;

// A whole body must be in within kBodyGrace of its header plus one second for each kBodyRate bytes
// received: a client that keeps its body coming at a trickle (a byte now and then, never silent
// for the stall time) is answered and its connection ended instead of holding it for ever, while
// the largest import, sent at a thousandth of what loopback carries, still gets in.
constexpr auto kBodyGrace = std::chrono::seconds(10);
constexpr std::uint64_t kBodyRate = 1024 * 1024; // bytes per second

constexpr int kAcceptLoops = 4;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A connection of the listener. Its place in the count (`place`) goes with the socket, also to the
// live WebSocket route.
struct Conn : ConnectionBudget::Seat {
  Conn(tcp::socket s, std::shared_ptr<void> p) : stream(std::move(s)) { place = std::move(p); }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  // Reading the header of a next request. With nothing received of it yet the connection is idle
  // and a graceful shutdown closes it. Both are touched only on the connection's strand, where
  // the buffer's received size changes only between reads.
  bool reading_header = false;
  bool idle() const { return reading_header && buffer.size() == 0; }

private:
  asio::any_io_executor seat_executor() override { return stream.get_executor(); }
  void close_socket() override {
    beast::error_code ec;
    stream.socket().close(ec);
  }
};

// A body read that makes no progress within the stall time, or a body not whole by its deadline,
// is cancelled. The stream's own timeout is not used for it: that closes the socket, and the
// refusal could not be sent.
struct StallWatch {
  explicit StallWatch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::uint64_t tick = 0; // a wake-up of an earlier read is stale
};

struct BodyRefusal {
  unsigned status;
  std::string_view code;
};

// The answer to a body that could not be read whole. Broken framing inside it (a bad chunk size)
// is the client's fault like a bad header; beyond its limit it is too large on every route. A body
// that stopped coming, came too slowly or broke off is a body that cannot be read: an import's is
// refused as the import's body, any other route's as a body that is no readable JSON.
BodyRefusal body_refusal(const beast::error_code& ec, std::size_t limit) {
  if (is_parse_error(ec)) return {400, "bad_request"};
  if (ec == http::error::body_limit || limit == kImportBodyLimit) return {413, "import_too_large"};
  return {422, "invalid_json"};
}

} // namespace

std::size_t request_body_limit(std::string_view method, std::string_view path) {
  if (method == "POST" && (path == "/api/runs/import" || path == "/api/runs/inspect"))
    return kImportBodyLimit;
  return kBodyLimit;
}

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(asio::io_context& ioc, tcp::acceptor acc, ServiceState st, HttpRoute fb, LiveWsRoute ws,
       asio::thread_pool& pool, std::shared_ptr<ConnectionBudget> budget)
      : ioc(ioc), acceptor(std::move(acc)), state(std::move(st)), fallback(std::move(fb)),
        live_ws(std::move(ws)), blocking(pool), budget(std::move(budget)) {
    auto [tx, rx] = shutdown_channel();
    done_tx.emplace(std::move(tx));
    done_rx.emplace(std::move(rx));
  }

  asio::io_context& ioc;
  tcp::acceptor acceptor;
  ServiceState state;
  HttpRoute fallback;
  LiveWsRoute live_ws;
  asio::thread_pool& blocking;
  const std::shared_ptr<ConnectionBudget> budget;

  mutable std::mutex mutex;
  std::set<std::shared_ptr<Conn>> conns;
  bool stopping = false;
  bool accept_ended = false;
  int accept_loops = 0;
  std::optional<std::string> failure;
  std::optional<ShutdownSender> done_tx;
  std::optional<ShutdownReceiver> done_rx;
  ShutdownRegistration graceful_registration;

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void finish_if_done_locked() {
    if (accept_ended && conns.empty() && done_tx) done_tx.reset();
  }

  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mutex);
    conns.erase(c);
    if (stopping || accept_ended) finish_if_done_locked();
  }

  // Runs on the acceptor's executor.
  void begin_graceful() {
    std::vector<std::shared_ptr<Conn>> snapshot;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      snapshot.assign(conns.begin(), conns.end());
    }
    beast::error_code ec;
    acceptor.close(ec);
    budget->ring();
    for (auto& c : snapshot)
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle()) c->stream.socket().close();
      });
  }

  void close_all() {
    std::vector<std::shared_ptr<Conn>> snapshot;
    {
      std::lock_guard lock(mutex);
      snapshot.assign(conns.begin(), conns.end());
    }
    for (auto& c : snapshot)
      asio::post(c->stream.get_executor(), [c] {
        beast::error_code ec;
        c->stream.socket().close(ec);
      });
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    std::function<bool()> is_stopping_now = [this] { return is_stopping(); };
    for (;;) {
      asio::any_io_executor conn_strand = asio::make_strand(ioc); // named: see run_blocking
      auto accepted = co_await budget->accept(acceptor, conn_strand, is_stopping_now,
                                              ConnectionBudget::OnFailure::Pause);
      if (!accepted) break;
      // Answers and live events go out as soon as they are written: without this, a second
      // small write waits for the client's delayed acknowledgement of the first (tens of ms).
      beast::error_code nodelay_ec;
      accepted->socket.set_option(tcp::no_delay(true), nodelay_ec);
      auto c = std::make_shared<Conn>(std::move(accepted->socket), std::move(accepted->place));
      {
        std::lock_guard lock(mutex);
        if (stopping) continue; // dropped: closes the socket
        conns.insert(c);
      }
      budget->enter(c);
      asio::co_spawn(c->stream.get_executor(), session(self, c), asio::detached);
    }
    std::lock_guard lock(mutex);
    if (--accept_loops == 0) {
      accept_ended = true;
      finish_if_done_locked();
    }
  }

  static asio::awaitable<void> write(Conn& c, HttpResponse& r, bool head, bool keep_alive,
                                     unsigned version) {
    co_await write_answer(c.stream, r, head, keep_alive, version);
  }

  // A streamed answer: the header as the route gave it, then each chunk as it is read on the
  // blocking pool. True when the whole announced body went out, so the connection may be kept.
  static asio::awaitable<bool> write_streamed(Core& core, Conn& c, HttpResponse& r, bool head,
                                              bool keep_alive, unsigned version) {
    http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
    for (auto& [k, v] : r.headers)
      res.insert(k, v);
    std::optional<std::uint64_t> announced;
    if (auto it = res.find(http::field::content_length); it != res.end()) {
      std::uint64_t n = 0;
      const auto text = it->value();
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && p == text.data() + text.size()) announced = n;
    }
    res.keep_alive(keep_alive && announced.has_value());
    http::response_serializer<http::empty_body> sr{res};
    c.stream.expires_after(kStallTime);
    auto [hec, hn] = co_await http::async_write_header(c.stream, sr, use_tuple);
    c.stream.expires_never();
    if (hec) co_return false;
    if (head) co_return announced.has_value();
    std::shared_ptr<BodyStream> stream = r.stream;
    std::uint64_t sent = 0;
    for (;;) {
      auto job = [stream] { return stream->next_chunk(); };
      std::expected<std::string, std::string> chunk;
      try {
        chunk = co_await run_blocking<std::expected<std::string, std::string>>(core.blocking,
                                                                               std::move(job));
      } catch (...) {
        co_return false;
      }
      if (!chunk) co_return false;
      if (chunk->empty()) break;
      c.stream.expires_after(kStallTime);
      auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(*chunk), use_tuple);
      c.stream.expires_never();
      if (wec) co_return false;
      sent += wn;
    }
    co_return announced && *announced == sent && res.keep_alive();
  }

  static asio::awaitable<void> session(std::shared_ptr<Core> core, std::shared_ptr<Conn> c) {
    struct Leave {
      std::shared_ptr<Core>& core;
      std::shared_ptr<Conn>& c;
      ~Leave() {
        if (c) core->remove(c);
      }
    } leave{core, c};
    beast::flat_buffer& buffer = c->buffer;
    for (;;) {
      if (buffer.size() == 0 && core->is_stopping()) co_return;
      HeadParser head_parser;
      c->reading_header = true;
      c->waiting_for_header(true);
      const auto hec =
          co_await read_request_head(c->stream, buffer, head_parser, kRequestHeaderTime);
      c->waiting_for_header(false);
      c->reading_header = false;
      const HeapActivity in_flight;
      if (!co_await take_request_head(c->stream, hec, head_parser)) co_return;
      const auto& h = head_parser.get();
      const unsigned version = h.version();
      HttpRequest req;
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      for (const auto& f : h)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      const bool head = h.method() == http::verb::head;

      const auto decision = api_require_token(*core->state.token, req);
      if (decision == AccessDecision::Refuse) {
        HttpResponse refusal = access_refusal(req);
        co_await write(*c, refusal, head, false, version);
        co_await close_after_answer(c->stream);
        co_return;
      }
      if (decision == AccessDecision::Preflight) {
        // A preflight is answered here and never routed; a body it declares is not read.
        const bool keep = head_parser.keep_alive() && head_parser.is_done() && !core->is_stopping();
        HttpResponse preflight = cors_preflight_response(req);
        co_await write(*c, preflight, false, keep, version);
        if (!keep) {
          co_await close_after_answer(c->stream);
          co_return;
        }
        continue;
      }

      const std::size_t limit = request_body_limit(req.method, req.path());
      std::optional<BodyRefusal> refused;
      if (head_parser.content_length() && *head_parser.content_length() > limit)
        refused = BodyRefusal{413, "import_too_large"};
      bool keep_alive = head_parser.keep_alive();
      if (!refused && !head_parser.is_done()) {
        http::request_parser<http::string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(limit);
        beast::error_code bec;
        auto watch = std::make_shared<StallWatch>(c->stream.get_executor());
        const auto body_start = std::chrono::steady_clock::now();
        std::uint64_t received = 0;
        while (!bec && !body_parser.is_done()) {
          const auto deadline =
              body_start + kBodyGrace + std::chrono::microseconds(received * 1'000'000 / kBodyRate);
          const auto wake = std::min(std::chrono::steady_clock::now() + kStallTime, deadline);
          const std::uint64_t tick = ++watch->tick;
          watch->timer.expires_at(wake);
          watch->timer.async_wait([watch, c, tick](const beast::error_code& ec) {
            if (ec || tick != watch->tick) return;
            beast::error_code ignored;
            c->stream.socket().cancel(ignored);
          });
          auto [ec, n] = co_await http::async_read_some(c->stream, buffer, body_parser, use_tuple);
          ++watch->tick;
          watch->timer.cancel();
          received += n;
          bec = ec;
        }
        if (bec)
          refused = body_refusal(bec, limit);
        else
          req.body = std::move(body_parser.get().body());
      }
      if (refused) {
        HttpResponse r = HttpResponse::error(refused->status, refused->code);
        cors_decorate(req, r);
        co_await write(*c, r, head, false, version);
        co_await close_after_answer(c->stream);
        co_return;
      }

      HttpResponse answer;
      if (req.path() == kLiveWsPath && (req.method == "GET" || req.method == "HEAD")) {
        if (core->live_ws) {
          // The WebSocket session owns the connection, and its place in the count, from here on.
          core->remove(c);
          auto socket = c->stream.release_socket();
          auto slot = std::move(c->place);
          auto route = core->live_ws;
          auto state = core->state;
          auto conn = std::move(c);
          route(state, std::move(req), std::move(socket), std::move(slot));
          co_return;
        }
        answer = HttpResponse::error(501, "not_implemented");
      } else {
        // The server core (kept alive by this session) lends its state and route to the job.
        auto job = [core, req]() mutable { return core->fallback(core->state, std::move(req)); };
        try {
          answer = co_await run_blocking<HttpResponse>(core->blocking, std::move(job));
        } catch (...) {
          answer = HttpResponse::error(500, "internal_error");
        }
      }
      cors_decorate(req, answer);
      keep_alive = keep_alive && !core->is_stopping();
      if (answer.stream) {
        keep_alive = co_await write_streamed(*core, *c, answer, head, keep_alive, version);
        answer.stream.reset(); // the stream's file goes before the next request is read
      } else {
        co_await write(*c, answer, head, keep_alive, version);
      }
      if (!keep_alive) {
        beast::error_code ec;
        c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        c->stream.socket().close(ec);
        co_return;
      }
    }
  }
};

HttpServer::HttpServer(asio::io_context& ioc, tcp::acceptor acceptor, ServiceState state,
                       HttpRoute fallback, LiveWsRoute live_ws, asio::thread_pool& blocking,
                       std::shared_ptr<ConnectionBudget> budget)
    : core_(std::make_shared<Core>(ioc, std::move(acceptor), std::move(state), std::move(fallback),
                                   std::move(live_ws), blocking, std::move(budget))) {}

HttpServer::~HttpServer() = default;

void HttpServer::start(ShutdownReceiver graceful) {
  auto core = core_;
  // A few accepts outstanding at once, so a burst of new connections (every refused request
  // closes its own) is taken in one wake-up of the reactor.
  core->accept_loops = kAcceptLoops;
  for (int i = 0; i < kAcceptLoops; ++i)
    asio::co_spawn(core->acceptor.get_executor(), core->accept_loop(), asio::detached);
  std::weak_ptr<Core> weak = core;
  core->graceful_registration = graceful.on_shutdown([weak] {
    if (auto c = weak.lock()) asio::post(c->acceptor.get_executor(), [c] { c->begin_graceful(); });
  });
}

ShutdownReceiver HttpServer::completion() const { return *core_->done_rx; }

std::optional<std::string> HttpServer::error() const {
  std::lock_guard lock(core_->mutex);
  return core_->failure;
}

void HttpServer::abort() { core_->close_all(); }

std::size_t HttpServer::connection_limit() const { return core_->budget->cap(); }

} // namespace quill::service
