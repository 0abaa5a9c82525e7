// Scheduling priority of the calling thread (standing in for SetThreadPriority with
// THREAD_PRIORITY_BELOW_NORMAL). The service's blocking pool runs the local API's handlers, whose
// large reads and writes can keep every core busy; below the default priority they give way to
// the telemetry worker and the receiver, which must take each datagram within milliseconds.
#pragma once

namespace quill::platform {

// Lowers the calling thread below the default priority, once: later calls on the same thread
// change nothing. Threads it starts afterwards inherit the lower priority. A refusal by the
// system leaves the thread as it was (the work still runs, only without giving way).
void lower_current_thread_priority();

// The calling thread's priority as the system counts it (Linux: its nice value; larger is lower).
int current_thread_priority();

} // namespace quill::platform
