// The overlay HTTP server: a Beast listener on 127.0.0.1 at the overlay port, serving the page
// texts from memory and the live /state behind the overlay key. Its connections count against
// the service's connection budget beside the local API's, so a flood of idle connections on
// either port can neither take the descriptors the archive needs nor keep the other listener
// from answering.
#include "obs/overlay.hpp"

#include "core/json.hpp"
#include "service/connection_budget.hpp"
#include "service/http_framing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>

namespace quill::obs {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct PageEntry {
  std::string_view path;
  std::string_view file;
  std::string_view content_type;
};

constexpr PageEntry kPages[] = {
    {"/overlay", "overlay.html", "text/html; charset=utf-8"},
    {"/overlay.css", "overlay.css", "text/css; charset=utf-8"},
    {"/overlay.mjs", "overlay.mjs", "text/javascript; charset=utf-8"},
    {"/gauges.mjs", "gauges.mjs", "text/javascript; charset=utf-8"},
    {"/layout.mjs", "layout.mjs", "text/javascript; charset=utf-8"},
    {"/translations.mjs", "translations.mjs", "text/javascript; charset=utf-8"},
    {"/demo.json", "demo.json", "application/json"},
};

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  return true;
}

// Equal length and equal bytes, in a time that does not depend on where the bytes differ.
bool key_matches(std::string_view token, std::string_view key) {
  if (token.size() != key.size() || key.empty()) return false;
  return sodium_memcmp(token.data(), key.data(), key.size()) == 0;
}

// A page keeps its connection and asks again every few tens of milliseconds; a kept connection
// may rest this long between two requests. The first request must come within the listener's
// header time: a connection that never asks only holds a descriptor.
constexpr auto kIdle = std::chrono::seconds(60);

using service::ConnectionBudget;

// A connection of the overlay's port. Its request headers are read and their faults answered by
// the framing the local API's listener uses, so both ports answer a faulty request alike. No route
// here takes a body: a request that brings one is answered, then its connection ends (what it
// sends is discarded for a moment so the answer arrives), since its body would otherwise be read
// as a next request.
class Connection : public ConnectionBudget::Seat, public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket socket, std::shared_ptr<void> place, OverlayHandle state)
      : stream_(std::move(socket)), state_(std::move(state)) {
    this->place = std::move(place);
  }

  void start() {
    asio::co_spawn(stream_.get_executor(), serve(shared_from_this()), asio::detached);
  }
  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

private:
  boost::asio::any_io_executor seat_executor() override { return stream_.get_executor(); }
  void close_socket() override {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  static asio::awaitable<void> serve(std::shared_ptr<Connection> self) {
    std::chrono::seconds limit = service::kRequestHeaderTime;
    for (;;) {
      service::HeadParser parser;
      // Until the request is read nothing of it has been answered: with the budget full, this
      // connection may give its place to a new one.
      self->waiting_for_header(true);
      const auto ec =
          co_await service::read_request_head(self->stream_, self->buffer_, parser, limit);
      self->waiting_for_header(false);
      if (!co_await service::take_request_head(self->stream_, ec, parser)) co_return;
      const auto& req = parser.get();
      const bool bodiless = parser.is_done();
      service::HttpResponse answer = self->answer(req);
      const bool keep = bodiless && parser.keep_alive();
      const bool sent =
          co_await service::write_answer(self->stream_, answer, false, keep, req.version());
      if (!sent || !keep) {
        if (sent && !bodiless)
          co_await service::close_after_answer(self->stream_);
        else {
          beast::error_code ignored;
          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
          self->stream_.close();
        }
        co_return;
      }
      limit = std::chrono::duration_cast<std::chrono::seconds>(kIdle);
    }
  }

  service::HttpResponse answer(const http::request_header<>& req) {
    std::optional<std::string_view> auth;
    if (auto it = req.find(http::field::authorization); it != req.end())
      auth = std::string_view(it->value().data(), it->value().size());
    OverlayResponse r = obs_overlay_handle_request(
        *state_, std::string_view(req.method_string().data(), req.method_string().size()),
        std::string_view(req.target().data(), req.target().size()), auth);
    service::HttpResponse out;
    out.status = r.status;
    if (r.status == 200) {
      out.headers.emplace_back("Content-Type", r.content_type);
      for (const auto& [name, v] : overlay_answer_headers())
        out.headers.emplace_back(std::string(name), std::string(v));
    }
    out.body = std::move(r.body);
    return out;
  }

  beast::tcp_stream stream_;
  OverlayHandle state_;
  beast::flat_buffer buffer_;
};

class Server : public OverlayServer, public std::enable_shared_from_this<Server> {
public:
  Server(asio::any_io_executor runtime, OverlayHandle state)
      : strand_(asio::make_strand(runtime)), acceptor_(strand_), budget_(state->budget),
        state_(std::move(state)) {}

  bool take(int fd) {
    beast::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      finished_ = true;
      state_.reset();
      return false;
    }
    return true;
  }

  void start() { asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached); }

  bool finished() const override { return finished_.load(); }

  void abort() override {
    finished_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->stop(); });
  }

private:
  // Takes connections until aborted; a listener that fails ends the task silently.
  static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    std::function<bool()> stopping = [raw = self.get()] { return raw->finished_.load(); };
    for (;;) {
      asio::any_io_executor conn_strand = asio::make_strand(self->strand_.get_inner_executor());
      auto accepted = co_await self->budget_->accept(self->acceptor_, conn_strand, stopping,
                                                     ConnectionBudget::OnFailure::End);
      if (!accepted || !self->state_) break;
      auto c = std::make_shared<Connection>(std::move(accepted->socket), std::move(accepted->place),
                                            self->state_);
      self->remember(c);
      self->budget_->enter(c);
      c->start();
    }
    self->finished_ = true;
    self->stop();
  }

  void remember(const std::shared_ptr<Connection>& c) {
    std::lock_guard l(mutex_);
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    connections_.push_back(c);
  }

  void stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    std::list<std::weak_ptr<Connection>> open;
    {
      std::lock_guard l(mutex_);
      open.swap(connections_);
    }
    for (auto& w : open)
      if (auto c = w.lock()) c->close();
    // An accept waiting for a place in the budget looks again, and ends.
    budget_->ring();
    // The task no longer holds the state: it ends with the listener.
    state_.reset();
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ConnectionBudget> budget_;
  OverlayHandle state_;
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::list<std::weak_ptr<Connection>> connections_;
};

} // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& overlay_answer_headers() {
  static const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src "
       "'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'"},
  };
  return headers;
}

OverlayResponse obs_overlay_handle_request(OverlayState& state, std::string_view method,
                                           std::string_view target,
                                           std::optional<std::string_view> authorization) {
  if (method != "GET") return {405, {}, {}};
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";

  auto f = state.fields.lock();
  const value* enabled = json::get(f->settings, "enabled");
  if (!enabled || !enabled->is_bool() || !enabled->get_bool()) return {403, {}, {}};

  for (const PageEntry& page : kPages) {
    if (path != page.path) continue;
    auto text = overlay_page_file(page.file);
    if (!text) return {404, {}, {}};
    return {200, std::string(page.content_type), std::string(*text)};
  }
  if (path != "/state") return {404, {}, {}};

  std::string_view token;
  if (authorization && visible_ascii(*authorization) && authorization->starts_with("Bearer "))
    token = authorization->substr(7);
  if (!key_matches(token, json::get_string(f->settings, "key").value_or("")))
    return {403, {}, {}};

  bool connected = false;
  if (f->last_update) {
    auto elapsed = std::chrono::steady_clock::now() - *f->last_update;
    connected = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 4;
  }
  boost::json::object reply;
  reply["version"] = 1;
  reply["generation"] = f->generation;
  reply["connected"] = connected;
  reply["data"] = connected ? value(f->data) : value(boost::json::object{});
  return {200, "application/json", json::write_compact(reply)};
}

std::shared_ptr<OverlayServer> obs_overlay_server_task(int fd, OverlayHandle state) {
  auto runtime = state->runtime;
  auto server = std::make_shared<Server>(runtime, std::move(state));
  if (server->take(fd)) server->start();
  return server;
}

} // namespace quill::obs
