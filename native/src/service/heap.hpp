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
// of them; true when it did.
bool heap_release_idle_memory(std::size_t allowance = kHeapIdleAllowance);

// Bytes the threads' own allocator caches hold together; nothing when the allocator keeps none.
std::optional<std::size_t> heap_thread_cache_bytes();

// Notes that a request came in. A thread whose cache was handed back starts again from a small
// one, so handing caches back while requests keep coming costs a sixth of the throughput of large
// answers; the check waits for a quiet moment instead.
void heap_note_activity();
// How long no request may have come in before the check hands caches back.
inline constexpr std::chrono::milliseconds kHeapQuietBeforeRelease{500};

// The periodic check, run on a thread of `blocking` (of `threads` threads). When the threads'
// own caches hold more than the allowance and no request came in for a while (a burst is over),
// every pool thread hands its cache back: the check puts one job per other thread on the pool and
// all of them wait briefly for one another, so that no thread takes two; a thread busy with a
// long job is passed over this time. Then the free pages go back to the system.
void heap_check(boost::asio::thread_pool& blocking, std::size_t threads);

} // namespace quill::service
