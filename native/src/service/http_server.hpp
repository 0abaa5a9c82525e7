// The local HTTP/1.1 listener on 127.0.0.1. Every request meets the access check first, on its
// header alone: a refused request is answered with "Connection: close" and its connection is
// closed without its body being read, so unread body bytes can never be taken for a next request.
// A passed request has its body read within its limit (512 MiB for POST "/api/runs/import" and
// "/api/runs/inspect", 128 MiB otherwise; beyond: 413 {"detail":"import_too_large"}), then goes to
// the live WebSocket route or to the fallback on the blocking pool, and its answer gets the
// cross-origin headers.
//
// Nothing a client holds open outlives a few seconds of silence: a request header (and the wait
// for the next request on a kept connection) must arrive within 10 s, and a body read or an
// answer's write that makes no progress for 10 s ends the connection. A whole body must also be in
// within 10 s plus a second for each MiB of it, so a trickle cannot hold a request open either. A
// body that stopped coming, came too slowly or broke off is answered before the end of the
// connection: 413 {"detail":"import_too_large"} on the import routes, 422 {"detail":"invalid_json"}
// on every other. Header faults are answered as on the overlay's port (service/http_framing.hpp);
// a body whose framing breaks (a bad chunk size) is 400 {"detail":"bad_request"}, then the end of
// the connection.
//
// The open connections, those of the live stream included, count against the service's
// connection budget (service/connection_budget.hpp), which the overlay server shares.
//
// Graceful shutdown stops accepting, closes idle keep-alive connections, lets requests under way
// finish (their connections then close) and completes when no connection is left; connections
// taken over by the WebSocket route are not waited for.
#pragma once

#include "service/connection_budget.hpp"
#include "service/modules.hpp"
#include "service/state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quill::service {

// The body limit of a request by method and path.
std::size_t request_body_limit(std::string_view method, std::string_view path);

class HttpServer {
public:
  HttpServer(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
             ServiceState state, HttpRoute fallback, LiveWsRoute live_ws,
             boost::asio::thread_pool& blocking, std::shared_ptr<ConnectionBudget> budget);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts accepting; the graceful shutdown begins when `graceful` says the service stops.
  void start(ShutdownReceiver graceful);
  // Shutting down once the server has completed (stopped accepting, no connection left).
  ShutdownReceiver completion() const;
  // The error the server ended with by itself, if any.
  std::optional<std::string> error() const;
  // Closes every connection at once (after the grace period).
  void abort();
  // The most connections held at once, the overlay server's included.
  std::size_t connection_limit() const;

private:
  struct Core;
  std::shared_ptr<Core> core_;
};

} // namespace quill::service
