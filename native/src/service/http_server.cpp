#include "service/http_server.hpp"

#include "service/access.hpp"
#include "service/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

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
constexpr std::size_t kHeaderLimit = 64 * 1024;
// After a refusal the rest of what the client sends is discarded, at most this much and for
// this long, so that our answer reaches it before the connection is closed (closing with unread
// bytes would reset the connection and could drop the answer).
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = false; // waiting for the first byte of a next request (touched on its strand)
};

} // namespace

std::size_t request_body_limit(std::string_view method, std::string_view path) {
  if (method == "POST" && (path == "/api/runs/import" || path == "/api/runs/inspect"))
    return kImportBodyLimit;
  return kBodyLimit;
}

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(asio::io_context& ioc, tcp::acceptor acc, ServiceState st, HttpRoute fb, LiveWsRoute ws,
       asio::thread_pool& pool)
      : ioc(ioc), acceptor(std::move(acc)), state(std::move(st)), fallback(std::move(fb)),
        live_ws(std::move(ws)), blocking(pool) {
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

  mutable std::mutex mutex;
  std::set<std::shared_ptr<Conn>> conns;
  bool stopping = false;
  bool accept_ended = false;
  std::optional<std::string> failure;
  std::optional<ShutdownSender> done_tx;
  std::optional<ShutdownReceiver> done_rx;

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
    for (auto& c : snapshot)
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle) c->stream.socket().close();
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
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
      if (ec) {
        if (is_stopping() || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        // Running out of descriptors or a connection reset before accept passes; wait a moment
        // rather than spin.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(socket));
      {
        std::lock_guard lock(mutex);
        if (stopping) continue; // dropped: closes the socket
        conns.insert(c);
      }
      asio::co_spawn(c->stream.get_executor(), session(self, c), asio::detached);
    }
    std::lock_guard lock(mutex);
    accept_ended = true;
    finish_if_done_locked();
  }

  static asio::awaitable<void> write(Conn& c, HttpResponse r, bool head, bool keep_alive,
                                     unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    for (auto& [k, v] : r.headers)
      res.insert(k, v);
    res.body() = std::move(r.body);
    res.prepare_payload();
    res.keep_alive(keep_alive);
    if (head) {
      // HEAD: the header with the length a GET would have, no body.
      http::response_serializer<http::string_body> sr{res};
      co_await http::async_write_header(c.stream, sr, use_tuple);
      co_return;
    }
    co_await http::async_write(c.stream, res, use_tuple);
  }

  static asio::awaitable<void> close_after_answer(Conn& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(kDrainTime);
    std::size_t drained = 0;
    char sink[16 * 1024];
    while (drained < kDrainLimit) {
      auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
      drained += n;
    }
    c.stream.socket().close(ec);
  }

  static asio::awaitable<void> session(std::shared_ptr<Core> core, std::shared_ptr<Conn> c) {
    struct Leave {
      std::shared_ptr<Core>& core;
      std::shared_ptr<Conn>& c;
      ~Leave() {
        if (c) core->remove(c);
      }
    } leave{core, c};
    beast::flat_buffer buffer;
    for (;;) {
      if (buffer.size() == 0) {
        c->idle = true;
        if (core->is_stopping()) co_return;
        auto [wec] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, use_tuple);
        c->idle = false;
        if (wec || !c->stream.socket().is_open()) co_return;
      }
      http::request_parser<http::empty_body> head_parser;
      head_parser.header_limit(kHeaderLimit);
      head_parser.body_limit(boost::none);
      auto [hec, hn] = co_await http::async_read_header(c->stream, buffer, head_parser, use_tuple);
      if (hec) co_return;
      const auto& h = head_parser.get();
      HttpRequest req;
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      for (const auto& f : h)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      const unsigned version = h.version();
      const bool head = h.method() == http::verb::head;

      const auto decision = api_require_token(*core->state.token, req);
      if (decision == AccessDecision::Refuse) {
        co_await write(*c, access_refusal(req), head, false, version);
        co_await close_after_answer(*c);
        co_return;
      }
      if (decision == AccessDecision::Preflight) {
        // A preflight is answered here and never routed; a body it declares is not read.
        const bool keep = head_parser.keep_alive() && head_parser.is_done() && !core->is_stopping();
        co_await write(*c, cors_preflight_response(req), false, keep, version);
        if (!keep) {
          co_await close_after_answer(*c);
          co_return;
        }
        continue;
      }

      const std::size_t limit = request_body_limit(req.method, req.path());
      bool body_ok = !(head_parser.content_length() && *head_parser.content_length() > limit);
      bool keep_alive = head_parser.keep_alive();
      if (body_ok && !head_parser.is_done()) {
        http::request_parser<http::string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(limit);
        auto [bec, bn] = co_await http::async_read(c->stream, buffer, body_parser, use_tuple);
        if (bec)
          body_ok = false;
        else
          req.body = std::move(body_parser.get().body());
      }
      if (!body_ok) {
        HttpResponse r = HttpResponse::error(413, "import_too_large");
        cors_decorate(req, r);
        co_await write(*c, std::move(r), head, false, version);
        co_await close_after_answer(*c);
        co_return;
      }

      HttpResponse answer;
      if (req.path() == kLiveWsPath && (req.method == "GET" || req.method == "HEAD")) {
        if (core->live_ws) {
          // The WebSocket session owns the connection from here on.
          core->remove(c);
          auto socket = c->stream.release_socket();
          auto route = core->live_ws;
          auto state = core->state;
          auto conn = std::move(c);
          route(state, std::move(req), std::move(socket));
          co_return;
        }
        answer = HttpResponse::error(501, "not_implemented");
      } else {
        try {
          answer = co_await run_blocking<HttpResponse>(
              core->blocking, [route = core->fallback, state = core->state, req]() mutable {
                return route(state, std::move(req));
              });
        } catch (...) {
          answer = HttpResponse::error(500, "internal_error");
        }
      }
      cors_decorate(req, answer);
      keep_alive = keep_alive && !core->is_stopping();
      co_await write(*c, std::move(answer), head, keep_alive, version);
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
                       HttpRoute fallback, LiveWsRoute live_ws, asio::thread_pool& blocking)
    : core_(std::make_shared<Core>(ioc, std::move(acceptor), std::move(state), std::move(fallback),
                                   std::move(live_ws), blocking)) {}

HttpServer::~HttpServer() = default;

void HttpServer::start(ShutdownReceiver graceful) {
  auto core = core_;
  asio::co_spawn(core->acceptor.get_executor(), core->accept_loop(), asio::detached);
  std::weak_ptr<Core> weak = core;
  graceful.on_shutdown([weak] {
    if (auto c = weak.lock()) asio::post(c->acceptor.get_executor(), [c] { c->begin_graceful(); });
  });
}

ShutdownReceiver HttpServer::completion() const { return *core_->done_rx; }

std::optional<std::string> HttpServer::error() const {
  std::lock_guard lock(core_->mutex);
  return core_->failure;
}

void HttpServer::abort() { core_->close_all(); }

} // namespace quill::service
