#include "service/heap.hpp"

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// The service links tcmalloc except in sanitizer builds, whose allocator brings its own; its
// extension calls are looked up weakly so that either build links, and glibc's are used otherwise.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, std::size_t* value)
    __attribute__((weak));
void MallocExtension_ReleaseToSystem(std::size_t num_bytes) __attribute__((weak));
void MallocExtension_MarkThreadIdle() __attribute__((weak));
}

namespace quill::service {

std::optional<std::size_t> heap_free_bytes() {
  if (MallocExtension_GetNumericProperty) {
    std::size_t free_bytes = 0;
    if (!MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes))
      return std::nullopt;
    return free_bytes;
  }
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;
}

namespace {
// 1 GB of credit at the step's 4 MB.
constexpr int kEmptyReleaseSteps = 256;
} // namespace

bool heap_release_idle_memory(std::size_t allowance) {
  auto idle = heap_free_bytes();
  if (!idle || *idle <= allowance || !heap_service_quiet()) return false;
  if (!MallocExtension_ReleaseToSystem) {
    malloc_trim(0);
    return true;
  }
  // A step hands back nothing while the allocator counts pages it handed back beyond an earlier
  // step's asking (a whole span goes back at once) against it; each such step uses up a step of
  // that credit, and an empty step is only a moment under its lock, so steps go on until the
  // credit is used up rather than stopping at the first empty one. A long run of empty steps
  // means it has nothing more to give.
  for (int empty_steps = 0; *idle > allowance && empty_steps < kEmptyReleaseSteps &&
                            heap_service_quiet();) {
    MallocExtension_ReleaseToSystem(std::min(kHeapReleaseStep, *idle - allowance));
    const auto left = heap_free_bytes();
    if (!left) break;
    empty_steps = *left < *idle ? 0 : empty_steps + 1;
    idle = left;
  }
  return true;
}

std::optional<std::size_t> heap_thread_cache_bytes() {
  std::size_t bytes = 0;
  if (!MallocExtension_GetNumericProperty ||
      !MallocExtension_GetNumericProperty("tcmalloc.current_total_thread_cache_bytes", &bytes))
    return std::nullopt;
  return bytes;
}

namespace {

// Hands the calling thread's own allocator cache back to the shared heap. A thread keeps what
// its cache holds until it allocates again, so a pool thread that served a burst and then sleeps
// would keep it for good.
void release_thread_cache() {
  if (MallocExtension_MarkThreadIdle) MallocExtension_MarkThreadIdle();
}

// The steady clock's count when a request last began or ended; 0 before the first.
std::atomic<std::chrono::steady_clock::rep> last_activity{0};
std::atomic<std::size_t> in_flight{0};

void note_activity() {
  last_activity.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
}

} // namespace

HeapActivity::HeapActivity() {
  in_flight.fetch_add(1, std::memory_order_relaxed);
  note_activity();
}

HeapActivity::~HeapActivity() {
  note_activity();
  in_flight.fetch_sub(1, std::memory_order_relaxed);
}

bool heap_service_quiet() {
  if (in_flight.load(std::memory_order_relaxed) != 0) return false;
  const auto last = last_activity.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return last == 0 ||
         now - last >= std::chrono::steady_clock::duration(kHeapQuietBeforeRelease).count();
}

void heap_check(boost::asio::thread_pool& blocking, std::size_t threads) {
  const auto cached = heap_thread_cache_bytes();
  if (cached && *cached > kHeapIdleAllowance && heap_service_quiet()) {
    struct Meeting {
      std::mutex m;
      std::condition_variable cv;
      std::size_t arrived = 0;
      std::size_t expected = 0;
      std::chrono::steady_clock::time_point until;
      void attend() {
        release_thread_cache();
        std::unique_lock lock(m);
        if (++arrived >= expected) cv.notify_all();
        cv.wait_until(lock, until, [this] { return arrived >= expected; });
      }
    };
    auto meeting = std::make_shared<Meeting>();
    meeting->expected = threads;
    meeting->until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    for (std::size_t i = 1; i < threads; ++i)
      boost::asio::post(blocking, [meeting] { meeting->attend(); });
    meeting->attend();
  }
  (void)heap_release_idle_memory();
}

} // namespace quill::service
