// The heap check on a real blocking pool with the service's allocator: what pool threads kept in
// their own caches after a burst goes back, and the page heap's idle pages go back once no
// request is in flight, never while one is.
#include "../eventually.hpp"
#include "service/heap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <latch>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace quill::service;

TEST(HeapCheck, PoolThreadsHandTheirCachesBackAfterABurst) {
  if (!heap_thread_cache_bytes()) GTEST_SKIP() << "the allocator keeps no thread caches";
  constexpr std::size_t kThreads = 4;
  boost::asio::thread_pool pool(kThreads);
  // One job per thread (each waits for the others, so no thread takes two): small blocks
  // allocated and freed, which stay in the thread's own cache once the job ends. The allocator
  // may move cache between threads while a busy machine holds some of them back, so a burst
  // that leaves too little to tell is run again.
  auto burst = [&] {
    // Shared with the jobs: a job may still be inside count_down when the wait returns.
    auto all_running = std::make_shared<std::latch>(kThreads);
    auto all_done = std::make_shared<std::latch>(kThreads);
    for (std::size_t i = 0; i < kThreads; ++i)
      boost::asio::post(pool, [all_running, all_done] {
        all_running->arrive_and_wait();
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int k = 0; k < 20'000; ++k)
          blocks.push_back(std::make_unique<char[]>(200));
        blocks.clear();
        all_done->count_down();
      });
    all_done->wait();
    return *heap_thread_cache_bytes();
  };
  std::size_t before = burst();
  for (int attempt = 0; attempt < 20 && before <= kHeapIdleAllowance; ++attempt)
    before = burst();
  ASSERT_GT(before, kHeapIdleAllowance) << "the burst left too little to tell";

  // The check runs on a pool thread, as the service's periodic one does. A thread that a busy
  // machine does not schedule within the check's brief wait is reached by a later check.
  auto check_once = [&] {
    std::latch checked(1);
    boost::asio::post(pool, [&] {
      heap_check(pool, kThreads);
      checked.count_down();
    });
    checked.wait();
    return *heap_thread_cache_bytes() < before / 4;
  };
  EXPECT_TRUE(quill::test::eventually(check_once))
      << "before: " << before << ", now: " << *heap_thread_cache_bytes();
  pool.join();
}

TEST(HeapCheck, IdlePagesGoBackOnlyOnceNoRequestIsInFlight) {
  if (!heap_thread_cache_bytes()) GTEST_SKIP() << "the allocator keeps no page heap to look at";
  // Large blocks come from the page heap and go back to it whole when freed; the allocator may
  // hand some back on its own meanwhile, so a burst that leaves too little to tell is run again.
  auto burst = [] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int k = 0; k < 96; ++k) {
      blocks.push_back(std::make_unique<char[]>(std::size_t(1) << 20));
      blocks.back()[0] = 1; // touched, so the page is really the allocator's
    }
    blocks.clear();
    return *heap_free_bytes();
  };
  std::optional<HeapActivity> request;
  request.emplace();
  std::size_t idle = burst();
  for (int attempt = 0; attempt < 20 && idle <= 4 * kHeapIdleAllowance; ++attempt)
    idle = burst();
  ASSERT_GT(idle, 4 * kHeapIdleAllowance) << "the burst left too little to tell";

  // A request in flight: nothing goes back, however long it takes.
  EXPECT_FALSE(heap_service_quiet());
  EXPECT_FALSE(heap_release_idle_memory());
  EXPECT_GT(*heap_free_bytes(), 2 * kHeapIdleAllowance);

  // Once it has ended and the service stayed quiet, the idle pages go back down to the allowance.
  request.reset();
  EXPECT_TRUE(quill::test::eventually([] { return heap_service_quiet(); }));
  EXPECT_TRUE(heap_release_idle_memory());
  EXPECT_LE(*heap_free_bytes(), kHeapIdleAllowance);
}

} // namespace
