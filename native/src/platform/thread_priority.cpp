#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quill::platform {

namespace {

// A nice value this much above the default weighs about a third as much with the scheduler:
// enough for the live threads to go first, while background work still gets its share of a
// machine that other programs keep busy.
constexpr int kBelowNormal = 5;

id_t current_thread_id() { return static_cast<id_t>(::syscall(SYS_gettid)); }

} // namespace

int current_thread_priority() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, current_thread_id());
  return errno == 0 ? nice : 0;
}

void lower_current_thread_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // On Linux a nice value set with a thread's id applies to that thread alone.
  (void)::setpriority(PRIO_PROCESS, current_thread_id(), current_thread_priority() + kBelowNormal);
}

} // namespace quill::platform
