/*
 * Fixes two glibc malloc thresholds for the whole process: 32 MiB for mmap, 64 MiB for trimming.
 */
#include "core/allocator.hpp"

#include <malloc.h>

namespace quill::core {

namespace {

constexpr int kMmapThresholdBytes = 32 << 20;
constexpr int kTrimThresholdBytes = 64 << 20;

} // namespace

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

} // namespace quill::core
