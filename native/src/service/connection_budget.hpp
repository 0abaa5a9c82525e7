// The connections of every listener the service runs (the local API and the overlay server) count
// against one budget: the descriptor limit less a reserve (a quarter of the limit, at least 128),
// so the archive and the service's other files can always be opened whoever floods which port.
// At the cap, the connection that has waited longest for a request header, on whichever listener,
// gives its place to the next one; with none such, new connections wait in their listener's
// backlog. An accept that fails for want of a descriptor (or a connection reset before it was
// taken) waits a moment before the next try instead of trying again at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quill::service {

// A request's header (and, on a kept API connection, the wait for the next one) must arrive
// within this time.
inline constexpr auto kRequestHeaderTime = std::chrono::seconds(10);

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
public:
  using Clock = std::chrono::steady_clock;

  // A connection as the budget sees it: its place in the count, and whether it waits for a request
  // header, the one phase in which it may be told to give its place up (nothing of a request has
  // reached a route yet, so nothing is lost but the wait).
  class Seat {
  public:
    virtual ~Seat() = default;
    // The start and the end of a wait for (the rest of) a request header; called on the
    // connection's strand.
    void waiting_for_header(bool waiting);
    // The place in the count, held with the socket (also where the socket is handed on), so it is
    // given back once the socket has closed. Touched on the connection's strand.
    std::shared_ptr<void> place;

  protected:
    // Where the socket may be touched: the connection's strand.
    virtual boost::asio::any_io_executor seat_executor() = 0;
    // Closes the socket; runs on the connection's strand.
    virtual void close_socket() = 0;

  private:
    friend class ConnectionBudget;
    std::atomic<bool> evictable_{false};
    std::atomic<Clock::rep> waiting_since_{0};
    bool evicting_ = false; // guarded by the budget's mutex
  };

  // The budget of this process's descriptor limit as it stands now.
  static std::shared_ptr<ConnectionBudget> from_descriptor_limit();
  explicit ConnectionBudget(std::size_t cap) : cap_(cap) {}

  // The most connections held at once, all listeners together.
  std::size_t cap() const { return cap_; }

  // How a listener treats an accept failure that is not a passing want of descriptors or a
  // connection reset: wait a moment and go on, or end its accepting.
  enum class OnFailure { Pause, End };

  struct Accepted {
    boost::asio::ip::tcp::socket socket;
    std::shared_ptr<void> place;
  };

  // The next connection of `acceptor` (its socket on `executor`) with its place in the count, once
  // a place is free. Nothing once `stopping` says so, the acceptor is closed, or an accept failed
  // in a way that `on_failure` says ends the accepting. Runs on the acceptor's strand; `acceptor`
  // outlives the wait.
  boost::asio::awaitable<std::optional<Accepted>> accept(boost::asio::ip::tcp::acceptor& acceptor,
                                                         boost::asio::any_io_executor executor,
                                                         std::function<bool()> stopping,
                                                         OnFailure on_failure);

  // Counts a connection among those that may give up their place; it leaves the count when it
  // goes.
  void enter(const std::shared_ptr<Seat>& seat);

  // Wakes every accept that waits for a place, so it looks again (a place was given back, or its
  // listener stops).
  void ring();

private:
  std::shared_ptr<void> try_take();
  void evict_longest_waiting();

  const std::size_t cap_;
  std::atomic<std::size_t> taken_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Seat>> seats_;
  int evictions_pending_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> room_waiters_;
};

} // namespace quill::service
