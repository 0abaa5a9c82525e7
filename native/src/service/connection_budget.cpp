#include "service/connection_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>

namespace quill::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Descriptors kept out of the listeners' reach for the archive, the research queue, imports,
// exports and the worker processes: at least this many, and at least a quarter of the limit.
constexpr std::size_t kMinReserve = 128;
constexpr std::size_t kMinCap = 16;
// While no connection can be taken, an accept looks again at least this often.
constexpr auto kRoomLook = std::chrono::milliseconds(200);
// After a failed accept, the next one waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Failures that pass by themselves: no descriptor or buffer free for the moment, or a client
// that reset its connection before it was taken.
bool passing_failure(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

void ConnectionBudget::Seat::waiting_for_header(bool waiting) {
  if (waiting) waiting_since_.store(Clock::now().time_since_epoch().count());
  evictable_.store(waiting);
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::from_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::make_shared<ConnectionBudget>(std::size_t(1) << 20);
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max(kMinReserve, soft / 4);
  return std::make_shared<ConnectionBudget>(soft > reserve + kMinCap ? soft - reserve : kMinCap);
}

// A place in the count, or nothing at the cap. The place is given back when the last holder lets
// go, which is when the connection's socket has closed.
std::shared_ptr<void> ConnectionBudget::try_take() {
  struct Place {
    std::weak_ptr<ConnectionBudget> budget;
    ~Place() {
      if (auto b = budget.lock()) {
        b->taken_.fetch_sub(1);
        b->ring();
      }
    }
  };
  std::size_t n = taken_.load();
  do {
    if (n >= cap_) return nullptr;
  } while (!taken_.compare_exchange_weak(n, n + 1));
  auto place = std::make_shared<Place>();
  place->budget = weak_from_this();
  return place;
}

void ConnectionBudget::enter(const std::shared_ptr<Seat>& seat) {
  std::lock_guard lock(mutex_);
  std::erase_if(seats_, [](const std::weak_ptr<Seat>& w) { return w.expired(); });
  seats_.push_back(seat);
}

void ConnectionBudget::ring() {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters = room_waiters_;
  }
  // Each wait is woken on its own strand, where its timer lives.
  for (auto& t : waiters)
    asio::post(t->get_executor(), [t] { t->cancel(); });
}

// With the count full, the connection that has waited longest for a request header gives up its
// place; one at a time, so no more go than new connections need.
void ConnectionBudget::evict_longest_waiting() {
  std::shared_ptr<Seat> pick;
  // Held until the lock is released: a seat whose last owner lets go here would give its place
  // back, which takes the lock again.
  std::vector<std::shared_ptr<Seat>> alive;
  {
    std::lock_guard lock(mutex_);
    if (evictions_pending_ > 0) return;
    alive.reserve(seats_.size());
    for (const auto& w : seats_) {
      auto s = w.lock();
      if (!s) continue;
      alive.push_back(s);
      if (s->evicting_ || !s->evictable_.load()) continue;
      if (!pick || s->waiting_since_.load() < pick->waiting_since_.load()) pick = s;
    }
    if (!pick) return;
    pick->evicting_ = true;
    ++evictions_pending_;
  }
  asio::post(pick->seat_executor(), [weak = weak_from_this(), pick] {
    // On the connection's strand: still waiting for a header, or it has moved on to a request
    // meanwhile and keeps its place.
    const bool close = pick->evictable_.load();
    if (close) pick->close_socket();
    auto budget = weak.lock();
    if (budget) {
      std::lock_guard lock(budget->mutex_);
      pick->evicting_ = false;
      --budget->evictions_pending_;
    }
    if (close)
      pick->place.reset();
    else if (budget)
      budget->ring();
  });
}

asio::awaitable<std::optional<ConnectionBudget::Accepted>>
ConnectionBudget::accept(tcp::acceptor& acceptor, asio::any_io_executor executor,
                         std::function<bool()> stopping, OnFailure on_failure) {
  auto self = shared_from_this();
  auto room = std::make_shared<asio::steady_timer>(acceptor.get_executor());
  for (;;) {
    // A place first: below the cap a connection is taken at once; at the cap the one waiting
    // longest for a header makes room, else the next one waits in the backlog until a connection
    // ends.
    std::shared_ptr<void> place = try_take();
    while (!place && !stopping() && acceptor.is_open()) {
      evict_longest_waiting();
      room->expires_after(kRoomLook);
      {
        std::lock_guard lock(mutex_);
        room_waiters_.push_back(room);
      }
      // Looked at again once registered: a place given back before that rang no one.
      place = try_take();
      if (!place) co_await room->async_wait(use_tuple);
      {
        std::lock_guard lock(mutex_);
        std::erase(room_waiters_, room);
      }
      if (!place) place = try_take();
    }
    if (!place) co_return std::nullopt;
    auto [ec, socket] = co_await acceptor.async_accept(executor, use_tuple);
    if (!ec) co_return Accepted{std::move(socket), std::move(place)};
    place.reset();
    if (stopping() || ec == asio::error::operation_aborted || !acceptor.is_open())
      co_return std::nullopt;
    if (on_failure == OnFailure::End && !passing_failure(ec)) co_return std::nullopt;
    // Trying again at once would only fail again: the descriptor or the buffer it needs is
    // freed by something else.
    room->expires_after(kAcceptPause);
    co_await room->async_wait(use_tuple);
  }
}

} // namespace quill::service
