// The allocator's idle memory. A burst of large answers leaves the allocator holding pages it no
// longer uses; handing them back once the burst is over brings the resident size back near its
// idle size. The service checks once in a while, off every request's and the worker's path.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace quill::service {

// How often the service looks, and how much idle memory it lets the allocator keep.
inline constexpr int kHeapCheckPeriodMs = 2000;
inline constexpr std::size_t kHeapIdleAllowance = std::size_t(4) << 20;

// Bytes the allocator holds free; nothing when it cannot tell.
std::optional<std::size_t> heap_free_bytes();

// Hands the allocator's free pages back to the system when it holds more than `allowance` bytes
// of them and the service is quiet (no request in flight, none for kHeapQuietBeforeRelease);
// true when it did. The pages go back a step of kHeapReleaseStep at a time, and the release stops
// as soon as a request comes in: the allocator holds its page heap for the whole of a step, so
// every allocation elsewhere (the worker's, a request's inside an archive hold) waits for it, and
// pages handed back under a request would be faulted in again by that same request.
bool heap_release_idle_memory(std::size_t allowance = kHeapIdleAllowance);
inline constexpr std::size_t kHeapReleaseStep = std::size_t(4) << 20;

// Bytes the threads' own allocator caches hold together; nothing when the allocator keeps none.
std::optional<std::size_t> heap_thread_cache_bytes();

// A request in flight, from its header to its answer written, for as long as this lives. A
// thread whose cache was handed back starts again from a small one, so handing caches back while
// requests keep coming costs a sixth of the throughput of large answers, and a large answer
// written while its pages go back faults them all in again: the check waits for a quiet moment
// instead.
class HeapActivity {
public:
  HeapActivity();
  ~HeapActivity();
  HeapActivity(const HeapActivity&) = delete;
  HeapActivity& operator=(const HeapActivity&) = delete;
};
// How long no request may have been in flight before the check hands memory back.
inline constexpr std::chrono::milliseconds kHeapQuietBeforeRelease{500};
// No request in flight and none ended within kHeapQuietBeforeRelease.
bool heap_service_quiet();

// The periodic check, run on a thread of `blocking` (of `threads` threads). When the threads'
// own caches hold more than the allowance and no request came in for a while (a burst is over),
// every pool thread hands its cache back: the check puts one job per other thread on the pool and
// all of them wait briefly for one another, so that no thread takes two; a thread busy with a
// long job is passed over this time. Then the free pages go back to the system, while it stays
// quiet.
void heap_check(boost::asio::thread_pool& blocking, std::size_t threads);

} // namespace quill::service
