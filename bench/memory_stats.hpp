// Memory figures of the running benchmark process, read from /proc/self: the resident size and
// its high-water mark, which can be started afresh before the step being weighed.
#pragma once

#include <gperftools/malloc_extension_c.h>

#include <fstream>
#include <string>

namespace quill::bench {

// A line "<name> <kB> kB" of /proc/self/status (or of another process's), in MB.
inline double status_mb(const std::string& name, int pid = 0) {
  std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == name + ":") {
      double kb = 0.0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0.0;
}

inline double resident_mb() { return status_mb("VmRSS"); }

// Hands the memory the allocator keeps free back to the system, so that a step reusing it still
// shows in the resident size.
inline void release_free_memory() { MallocExtension_ReleaseFreeMemory(); }

// Starts a new high-water mark of the resident size (read back as "VmHWM").
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace quill::bench
