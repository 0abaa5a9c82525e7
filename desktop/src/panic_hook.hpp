// The panic hook: every failure that ends a piece of work in some thread (an exception escaping
// a thread body or a pooled command, or the C++ terminate handler) becomes a pending
// "native_panic" incident and an "ERROR" line "Native panic: panicked at ...". Both writes only
// try their locks, so a failure inside a locked section never waits on itself.
#pragma once

#include <memory>
#include <string_view>

namespace quill::desktop {

class Diagnostics;
class Reports;

// Installs the hook for the whole process (thread failures and std::terminate); the terminate
// handler installed before it still runs afterwards.
void install_panic_hook(std::shared_ptr<Diagnostics> diagnostics, std::shared_ptr<Reports> reports);

// Reports one failure at `location` (a thread or place) with its message.
void panic_report(std::string_view location, std::string_view message);

} // namespace quill::desktop
