// Independent jobs spread over a few threads, for the reads that build one large answer from
// many laps. The results land where each job puts them, so the answer does not depend on which
// thread ran which job.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace quill::core {

// The threads a large read spreads over, the caller's own among them: a few, so the other
// requests and the telemetry worker keep cores of their own.
inline std::size_t parallel_threads() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(4, cores);
}

// The helper threads that every parallel_for in the process may run at once, beyond each
// caller's own: several large reads at once would otherwise take every core from the telemetry
// worker and the receiver. Two cores stay out of the count.
class ParallelHelpers {
public:
  // Up to `wanted` helpers, as many as are free now (maybe none); give them back with release.
  static std::size_t take(std::size_t wanted) {
    std::size_t free = spare().load(std::memory_order_relaxed);
    for (;;) {
      const std::size_t taken = std::min(free, wanted);
      if (taken == 0) return 0;
      if (spare().compare_exchange_weak(free, free - taken, std::memory_order_acq_rel))
        return taken;
    }
  }
  static void release(std::size_t n) { spare().fetch_add(n, std::memory_order_acq_rel); }

private:
  static std::atomic<std::size_t>& spare() {
    static std::atomic<std::size_t> count{
        std::max(2u, std::thread::hardware_concurrency()) - 2};
    return count;
  }
};

// Calls job(i, worker) once for every i in [0, count), on at most `threads` threads including the
// caller's (fewer while other large reads hold the process's helpers); `worker` (below `threads`)
// names the thread, so a job can use scratch room of its own. Each thread takes the next index
// until none is left. Returns when every call has ended; an exception from a job is rethrown
// then (the first one seen), after the others ended.
template <class Job> void parallel_for(std::size_t count, std::size_t threads, const Job& job) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
  const std::size_t helpers = threads > 1 ? ParallelHelpers::take(threads - 1) : 0;
  struct GiveBack {
    std::size_t n;
    ~GiveBack() {
      if (n) ParallelHelpers::release(n);
    }
  } give_back{helpers};
  threads = helpers + 1;
  if (threads == 1) {
    for (std::size_t i = 0; i < count; ++i)
      job(i, std::size_t{0});
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto run = [&](std::size_t worker) {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
      job(i, worker);
  };
  std::vector<std::future<void>> others;
  others.reserve(threads - 1);
  for (std::size_t w = 1; w < threads; ++w)
    others.push_back(std::async(std::launch::async, run, w));
  std::exception_ptr failure;
  try {
    run(0);
  } catch (...) {
    failure = std::current_exception();
    next = count; // the others stop at their next index
  }
  for (auto& other : others) {
    try {
      other.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

} // namespace quill::core
