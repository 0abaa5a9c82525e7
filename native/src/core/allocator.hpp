// Process-wide heap settings, applied once at the start of each executable.
#pragma once

namespace quill::core {

// Builds link tcmalloc, for which these glibc settings are no-ops; sanitizer builds keep glibc's
// allocator. There, lap buffers of many thousands of JSON values copied and freed at every batch
// would otherwise go to fresh mappings and back to the kernel over and over; fixed thresholds
// keep them in the heap for reuse.
void tune_allocator();

} // namespace quill::core
