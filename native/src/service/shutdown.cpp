/*
 * Carries a stop signal from senders to receivers through one shared cell, and treats the loss of
 * the last sender as the same signal. A send, or the last release, goes through notify_locked,
 * which raises the version, wakes blocked receivers and, once the signal is on, runs the
 * registered callbacks. TaskSet uses such a channel as a counter, with one sender for each joined
 * task and one that it holds until closed. WakeTimer registers a callback that ends a coroutine's
 * sleep early.
 */
#include "service/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace quill::service {

namespace detail {
// Called with the lock held and returns with it released. The callbacks run unlocked on the
// notifying thread, so they may use the channel themselves. They must not throw: when the last
// sender's destructor gets here, an exception would end the process.
void ShutdownCell::notify_locked(std::unique_lock<std::mutex>& lock) {
  ++version;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Swapping empties the map, so a callback runs at most once; a send of false leaves it
  // registered.
  if (value || senders == 0) callbacks.swap(on_change);
  lock.unlock();
  changed.notify_all();
  for (auto& [id, fn] : callbacks)
    fn();
}
} // namespace detail

ShutdownRegistration::ShutdownRegistration(ShutdownRegistration&& other) noexcept
    : cell_(std::move(other.cell_)), id_(std::exchange(other.id_, 0)) {}

ShutdownRegistration& ShutdownRegistration::operator=(ShutdownRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    cell_ = std::move(other.cell_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ShutdownRegistration::~ShutdownRegistration() { reset(); }

void ShutdownRegistration::reset() {
  if (auto cell = cell_.lock(); cell && id_ != 0) {
    // Taken out under the lock, destroyed after it: the callback's captures may hold anything.
    std::function<void()> dropped;
    {
      std::lock_guard lock(cell->mutex);
      // When a notification has already taken the map, nothing is found and this doesn't wait: the
      // callback may still be running, or yet to run, after reset returns. Whatever it captures
      // has to allow for that.
      if (auto it = cell->on_change.find(id_); it != cell->on_change.end()) {
        dropped = std::move(it->second);
        cell->on_change.erase(it);
      }
    }
  }
  cell_.reset();
  id_ = 0;
}

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownCell> cell)
    : cell_(std::move(cell)) {
  std::lock_guard lock(cell_->mutex);
  ++cell_->senders;
}
ShutdownSender::ShutdownSender(const ShutdownSender& other) : ShutdownSender(other.cell_) {}
ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
  if (this != &other) {
    release();
    cell_ = other.cell_;
    std::lock_guard lock(cell_->mutex);
    ++cell_->senders;
  }
  return *this;
}
ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept : cell_(std::move(other.cell_)) {}
ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}
ShutdownSender::~ShutdownSender() { release(); }

void ShutdownSender::release() {
  if (!cell_) return;
  std::unique_lock lock(cell_->mutex);
  if (--cell_->senders == 0) cell_->notify_locked(lock);
  cell_.reset();
}

void ShutdownSender::send(bool value) const {
  if (!cell_) return; // a moved-from sender
  std::unique_lock lock(cell_->mutex);
  cell_->value = value;
  cell_->notify_locked(lock);
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(cell_); }

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownCell> cell)
    : cell_(std::move(cell)) {
  std::lock_guard lock(cell_->mutex);
  seen_ = cell_->version;
}

bool ShutdownReceiver::is_shutting_down() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value || cell_->senders == 0;
}

void ShutdownReceiver::wait() const {
  std::unique_lock lock(cell_->mutex);
  cell_->changed.wait(lock, [&] { return cell_->value || cell_->senders == 0; });
}

bool ShutdownReceiver::wait_for(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(cell_->mutex);
  return cell_->changed.wait_for(lock, limit, [&] { return cell_->value || cell_->senders == 0; });
}

bool ShutdownReceiver::wait_changed() {
  std::unique_lock lock(cell_->mutex);
  cell_->changed.wait(lock, [&] { return cell_->version != seen_ || cell_->senders == 0; });
  // Several sends between two calls merge into one change: from version 3 to 6 is a single true.
  seen_ = cell_->version;
  return cell_->senders != 0;
}

std::optional<bool> ShutdownReceiver::try_changed() {
  std::lock_guard lock(cell_->mutex);
  // Closed is an engaged false and no change is an empty optional, so the caller has to look at
  // the value as well as at whether there is one.
  if (cell_->senders == 0) return false;
  if (cell_->version == seen_) return std::nullopt;
  seen_ = cell_->version;
  return true;
}

ShutdownRegistration ShutdownReceiver::on_shutdown(std::function<void()> fn) const {
  std::unique_lock lock(cell_->mutex);
  // Test and registration share one lock, so no send can slip between them. When the signal is
  // already on, fn runs right here on the caller's thread.
  if (cell_->value || cell_->senders == 0) {
    lock.unlock();
    fn();
    return {};
  }
  const std::uint64_t id = cell_->next_registration++;
  cell_->on_change.emplace(id, std::move(fn));
  return ShutdownRegistration(cell_, id);
}

std::size_t ShutdownReceiver::registrations() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->on_change.size();
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
  auto cell = std::make_shared<detail::ShutdownCell>();
  ShutdownSender sender(cell);
  ShutdownReceiver receiver(cell);
  return {std::move(sender), std::move(receiver)};
}

TaskSet::TaskSet() : TaskSet(shutdown_channel()) {}
TaskSet::TaskSet(std::pair<ShutdownSender, ShutdownReceiver> channel)
    : open_(std::move(channel.first)), ended_(std::move(channel.second)) {}

std::shared_ptr<void> TaskSet::join() {
  std::lock_guard lock(mutex_);
  if (!open_) return nullptr;
  // Copies of the token share one sender. With two tasks joined there are three senders, and
  // ended() reports only after close() and both tasks have let go.
  return std::make_shared<ShutdownSender>(*open_);
}

void TaskSet::close() {
  std::optional<ShutdownSender> last;
  {
    std::lock_guard lock(mutex_);
    last.swap(open_);
  }
  // Released outside the lock: the last sender runs the receivers' wake-ups.
}

ShutdownReceiver TaskSet::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

struct WakeTimer::Core {
  explicit Core(const boost::asio::any_io_executor& ex)
      : strand(boost::asio::make_strand(ex)), timer(strand) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  std::atomic<bool> woken{false};
  // Dropped with the timer, so a sleep that ended leaves no callback with its receivers.
  std::vector<ShutdownRegistration> registrations;
};

WakeTimer::WakeTimer(const boost::asio::any_io_executor& executor)
    : core_(std::make_shared<Core>(executor)) {}

void WakeTimer::wake_on(const ShutdownReceiver& receiver) {
  // Held weakly: a sleep dropped with its runtime must not be touched by a later send.
  core_->registrations.push_back(receiver.on_shutdown([weak = std::weak_ptr<Core>(core_)] {
    auto core = weak.lock();
    if (!core) return;
    // Set before the cancel is posted: a cancel that finds no wait pending does nothing, and then
    // it is this flag that stops the loop.
    core->woken.store(true);
    boost::asio::post(core->strand, [core] { core->timer.cancel(); });
  }));
}

bool WakeTimer::woken() const { return core_->woken.load(); }

boost::asio::awaitable<void>
WakeTimer::sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto core = core_;
  // The check and the start of each wait run on the strand that also runs the cancel, so a wake
  // between the two is never lost.
  auto wait = [core, deadline]() -> boost::asio::awaitable<void> {
    while (!core->woken.load() && std::chrono::steady_clock::now() < deadline) {
      core->timer.expires_at(deadline);
      boost::system::error_code ec;
      // The error code is left unread, because a cancel and an expiry both lead back to the loop's
      // test.
      co_await core->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  };
  co_await boost::asio::co_spawn(core->strand, std::move(wait), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> service_wait_shutdown(const ShutdownReceiver& receiver) {
  auto executor = co_await boost::asio::this_coro::executor;
  WakeTimer timer(executor);
  timer.wake_on(receiver);
  // The deadline is never reached, so only the signal ends this wait. The receiver is a reference
  // first read when the task runs, so it has to live until then.
  co_await timer.sleep_until(std::chrono::steady_clock::time_point::max());
}

} // namespace quill::service
