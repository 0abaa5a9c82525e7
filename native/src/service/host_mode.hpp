// The embedded service run in the foreground of a process: the native host's service mode (a
// parent process reads the ready line and stops us through standard input).
#pragma once

#include "core/native_host.hpp"
#include "service/embedded.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quill::service {

// Reads `fd` line by line (a carriage return before the newline is dropped) until its end, a
// read error, a line that is not UTF-8, or a line that is exactly "shutdown" once white space
// is trimmed from both ends. Case matters; other lines are ignored.
void read_until_shutdown_line(int fd);

// The native host's service mode: start, print {"port","token"}, wait for standard input (or
// SIGINT/SIGTERM) to stop, stop. Log lines go to standard error as "LEVEL message".
std::expected<void, std::string> native_host_service_mode(const core::ServiceModeRequest& request);

// The receiver settings of a desktop start, from GT7_DESKTOP_SMOKE_TEST: unset (or not text) gives
// the receiver's defaults {}; "udp" listens on 127.0.0.1 at a port of the system's choosing
// without console discovery; any other value runs without the receiver.
std::optional<json::value> smoke_test_receiver_config(const char* smoke_test);

} // namespace quill::service
