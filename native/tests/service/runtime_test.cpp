// The blocking pool's jobs run below the priority of the threads that hand them over (the
// telemetry worker and the receiver keep the default), once per pool thread.
#include "platform/thread_priority.hpp"
#include "service/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quill::test {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, JobsRunBelowTheCallersPriorityAndAreLoweredOnce) {
  int caller = 0;
  std::vector<int> seen;
  // A thread of its own, so the test runner's priority stays as it was.
  std::thread([&] {
    caller = platform::current_thread_priority();
    asio::io_context ioc;
    asio::thread_pool pool(1);
    auto done = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            auto job = [] { return platform::current_thread_priority(); };
            seen.push_back(co_await service::run_blocking<int>(pool, std::move(job)));
          }
        },
        asio::use_future);
    ioc.run();
    done.get();
    pool.join();
  }).join();
  if (caller > 14) GTEST_SKIP() << "the tests already run at the lowest priority";
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GT(seen[0], caller);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  // The caller's own thread was left alone.
  EXPECT_EQ(platform::current_thread_priority(), caller);
}

} // namespace
} // namespace quill::test
