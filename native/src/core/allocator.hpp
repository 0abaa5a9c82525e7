// Process-wide heap settings, applied once at the start of each executable.
#pragma once

namespace quill::core {

// The engine keeps lap buffers of many thousands of JSON values that are copied and freed at
// every batch and lap. With glibc's sliding mmap threshold those blocks go to fresh mappings and
// back to the kernel over and over (page faults and zeroing on every copy); fixed thresholds
// keep them in the heap for reuse.
void tune_allocator();

} // namespace quill::core
