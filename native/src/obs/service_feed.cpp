/*
 * Turns the service's live events and its shutdown signal into single answers to a waiting
 * callback. A call to next stores the callback and posts a step to the executor; the step tries
 * the select once and either delivers the outcome or asks to be woken when events are ready.
 * Shutdown posts the same step. A mutex guards the callback and the select, since steps may run on
 * different threads.
 */
#include "obs/service_feed.hpp"

#include "service/tasks.hpp"

#include <boost/asio/post.hpp>

#include <mutex>

namespace quill::obs {

namespace {

class ServiceEventSource : public OverlayEventSource,
                           public std::enable_shared_from_this<ServiceEventSource> {
public:
  ServiceEventSource(boost::asio::any_io_executor ex, service::LiveEventReceiver events,
                     service::ShutdownReceiver shutdown)
      : ex_(std::move(ex)), events_(std::move(events)), shutdown_(std::move(shutdown)) {}

  // The shutdown wakes a pending wait once; registered once, not at every wait.
  void arm() {
    // The weak pointer keeps the registered hook from holding the source alive; once the source is
    // gone the hook does nothing.
    std::weak_ptr<ServiceEventSource> weak = weak_from_this();
    stop_registration_ = shutdown_.on_shutdown([weak] {
      if (auto self = weak.lock()) self->schedule();
    });
  }

  void next(std::move_only_function<void(FeedStep)> done) override {
    {
      std::lock_guard l(mutex_);
      // One wait at a time: a second call before delivery replaces the first callback.
      waiter_ = std::move(done);
    }
    schedule();
  }

private:
  void schedule() {
    boost::asio::post(ex_, [self = shared_from_this()] { self->step(); });
  }

  void step() {
    std::unique_lock l(mutex_);
    // Event and shutdown wakes can both post a step for one wait. The later one ends here before
    // the select, so it takes no event that nobody would receive.
    if (!waiter_) return;
    service::ObsSelect selected = service::obs_task_select_step(shutdown_, events_);
    FeedStep out;
    if (auto* event = std::get_if<service::EngineEvent>(&selected)) {
      out.kind = FeedStep::Kind::Event;
      out.event = std::move(*event);
    } else if (std::holds_alternative<service::LiveLagged>(selected)) {
      out.kind = FeedStep::Kind::Lagged;
    } else if (std::holds_alternative<service::LiveClosed>(selected)) {
      out.kind = FeedStep::Kind::Closed;
    } else if (std::holds_alternative<service::SelectShutdown>(selected)) {
      out.kind = FeedStep::Kind::Shutdown;
    } else {
      if (shutdown_.is_shutting_down()) {
        out.kind = FeedStep::Kind::Shutdown;
      } else {
        std::weak_ptr<ServiceEventSource> weak = weak_from_this();
        // The callback stays in waiter_, so the step posted by this wake tries again for the same
        // wait.
        events_.notify_when_ready([weak] {
          if (auto self = weak.lock()) self->schedule();
        });
        return;
      }
    }
    // A moved-from function has an unspecified state, hence the explicit null. The lock is
    // released before the call because done may call next, which locks the same mutex.
    auto done = std::move(waiter_);
    waiter_ = nullptr;
    l.unlock();
    done(std::move(out));
  }

  boost::asio::any_io_executor ex_;
  std::mutex mutex_;
  service::LiveEventReceiver events_;
  service::ShutdownReceiver shutdown_;
  service::ShutdownRegistration stop_registration_;
  std::move_only_function<void(FeedStep)> waiter_;
};

} // namespace

std::shared_ptr<OverlayEventSource> obs_service_event_source(boost::asio::any_io_executor runtime,
                                                             service::LiveEventReceiver events,
                                                             service::ShutdownReceiver shutdown) {
  auto source = std::make_shared<ServiceEventSource>(std::move(runtime), std::move(events),
                                                     std::move(shutdown));
  // Cannot happen in the constructor: weak_from_this is empty until a shared_ptr owns the object.
  source->arm();
  return source;
}

} // namespace quill::obs
