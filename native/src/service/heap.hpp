// The allocator's idle memory. A burst of large answers leaves the allocator holding pages it no
// longer uses; handing them back once the burst is over brings the resident size back near its
// idle size. The service checks once in a while, off every request's and the worker's path.
#pragma once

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

} // namespace quill::service
