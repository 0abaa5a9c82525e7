// The shutdown signal and the live event stream.
#include "service/live_stream.hpp"
#include "service/shutdown.hpp"
#include "service/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace quill;
using namespace quill::service;

TEST(ShutdownSignal, EndsWhenTrueOrWhenNoSenderIsLeft) {
  auto [tx, rx] = shutdown_channel();
  EXPECT_FALSE(rx.is_shutting_down());
  EXPECT_FALSE(rx.try_changed().has_value());
  tx.send(false);
  EXPECT_EQ(rx.try_changed(), std::optional<bool>(true));
  EXPECT_FALSE(rx.is_shutting_down());
  {
    auto [tx2, rx2] = shutdown_channel();
    auto copy = tx2;
    { auto gone = std::move(tx2); }
    EXPECT_FALSE(rx2.is_shutting_down()); // one sender is still there
    { auto gone = std::move(copy); }
    EXPECT_TRUE(rx2.is_shutting_down());
    EXPECT_EQ(rx2.try_changed(), std::optional<bool>(false));
  }
  boost::asio::io_context ioc;
  std::thread sender([&tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(true);
  });
  auto done = boost::asio::co_spawn(ioc, service_wait_shutdown(rx), boost::asio::use_future);
  ioc.run();
  done.get();
  sender.join();
  EXPECT_TRUE(rx.is_shutting_down());
  // Already true: completes at once.
  boost::asio::io_context again;
  auto at_once = boost::asio::co_spawn(again, service_wait_shutdown(rx), boost::asio::use_future);
  again.run();
  at_once.get();
}

// Whatever registers for the stop and ends first leaves nothing with the signal: a dropped
// registration is never called, a kept one is called once; sleeps and the research tick's
// repeated waits keep the count where it was.
TEST(ShutdownSignal, RegistrationsLeaveWithTheirOwners) {
  auto [tx, rx] = shutdown_channel();
  int called = 0;
  {
    std::vector<ShutdownRegistration> many;
    for (int i = 0; i < 1000; ++i)
      many.push_back(rx.on_shutdown([&called] { ++called; }));
    EXPECT_EQ(rx.registrations(), 1000u);
  }
  EXPECT_EQ(rx.registrations(), 0u);
  ShutdownRegistration kept = rx.on_shutdown([&called] { ++called; });
  ShutdownRegistration moved = std::move(kept);
  EXPECT_EQ(rx.registrations(), 1u);

  // A thousand sleeps that end by their time, as a periodic task's would.
  boost::asio::io_context ioc;
  auto sleeps = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 1000; ++i) {
      WakeTimer timer(ex);
      timer.wake_on(rx);
      co_await timer.sleep_until(std::chrono::steady_clock::now());
    }
  };
  auto done = boost::asio::co_spawn(ioc, sleeps(), boost::asio::use_future);
  ioc.run();
  done.get();
  EXPECT_EQ(rx.registrations(), 1u);

  tx.send(true);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(rx.registrations(), 0u);
  // After the stop a registration runs at once and holds nothing.
  ShutdownRegistration late = rx.on_shutdown([&called] { ++called; });
  EXPECT_EQ(called, 2);
  EXPECT_EQ(rx.registrations(), 0u);
}

TEST(LiveEventStream, LaggingReceiverIsToldHowManyItMissed) {
  LiveEventSender tx(4);
  tx.send(json::value(0)); // no subscriber yet: dropped
  auto rx = tx.subscribe();
  auto slow = tx.subscribe();
  for (int i = 1; i <= 6; ++i)
    tx.send(json::value(i));
  // The fast one reads what is still held too, after being told it fell behind by 2.
  auto r = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<LiveLagged>(r));
  EXPECT_EQ(std::get<LiveLagged>(r).missed, 2u);
  for (int i = 3; i <= 6; ++i) {
    auto e = slow.try_recv();
    ASSERT_TRUE(std::holds_alternative<EngineEvent>(e));
    EXPECT_EQ(std::get<EngineEvent>(e), json::value(i));
  }
  EXPECT_TRUE(std::holds_alternative<LiveEmpty>(slow.try_recv()));
  EXPECT_TRUE(std::holds_alternative<LiveLagged>(rx.try_recv()));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(std::holds_alternative<LiveClosed>(slow.try_recv()));
}

TEST(LiveEventStream, ABatchIsReadAsSingleSendsAndWakesOnce) {
  LiveEventSender tx(4);
  tx.send_all(json::array{0}); // no subscriber yet: dropped
  auto rx = tx.subscribe();
  int woken = 0;
  rx.notify_when_ready([&] { ++woken; });
  tx.send_all(json::array{});
  EXPECT_EQ(woken, 0);
  tx.send_all(json::array{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(woken, 1);
  // Beyond the room the oldest of the batch go, as with single sends.
  auto r = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<LiveLagged>(r));
  EXPECT_EQ(std::get<LiveLagged>(r).missed, 2u);
  for (int i = 3; i <= 6; ++i)
    EXPECT_EQ(std::get<EngineEvent>(rx.try_recv()), json::value(i));
  EXPECT_TRUE(std::holds_alternative<LiveEmpty>(rx.try_recv()));
}

TEST(LiveEventStream, CapacityIs512) {
  LiveEventSender tx;
  auto rx = tx.subscribe();
  for (int i = 0; i < 515; ++i)
    tx.send(json::value(i));
  auto r = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<LiveLagged>(r));
  EXPECT_EQ(std::get<LiveLagged>(r).missed, 3u);
  EXPECT_EQ(std::get<EngineEvent>(rx.try_recv()), json::value(3));
}

TEST(ObsSelectStep, ReportsEventsShutdownAndClose) {
  auto [tx, rx] = shutdown_channel();
  LiveEventSender events;
  auto sub = events.subscribe();
  EXPECT_TRUE(std::holds_alternative<SelectPending>(obs_task_select_step(rx, sub)));
  events.send(json::value("e"));
  EXPECT_TRUE(std::holds_alternative<EngineEvent>(obs_task_select_step(rx, sub)));
  { auto gone = std::move(events); }
  EXPECT_TRUE(std::holds_alternative<LiveClosed>(obs_task_select_step(rx, sub)));
  tx.send(true);
  bool saw_shutdown = false;
  for (int i = 0; i < 20 && !saw_shutdown; ++i) {
    auto step = obs_task_select_step(rx, sub);
    if (auto* s = std::get_if<SelectShutdown>(&step)) saw_shutdown = s->channel_open;
  }
  EXPECT_TRUE(saw_shutdown);
}
