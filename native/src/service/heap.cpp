#include "service/heap.hpp"

#include <malloc.h>

// The service links tcmalloc except in sanitizer builds, whose allocator brings its own; its
// extension calls are looked up weakly so that either build links, and glibc's are used otherwise.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, std::size_t* value)
    __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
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

bool heap_release_idle_memory(std::size_t allowance) {
  const auto idle = heap_free_bytes();
  if (!idle || *idle <= allowance) return false;
  if (MallocExtension_ReleaseFreeMemory)
    MallocExtension_ReleaseFreeMemory();
  else
    malloc_trim(0);
  return true;
}

} // namespace quill::service
