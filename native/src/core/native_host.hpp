// The core without a window: the native host reads its own command line and runs one of four
// modes (the "info" reply, the built-in voice manifest, migration of legacy data, or the embedded
// service for a parent process). Output lines are compact JSON on standard output.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quill::core {

// True when the process's command line (program path included) asks for the native host: some
// argument is exactly "--migrate-from", "--voice-manifest", "--native-core-info" or
// "--experimental-native-host".
bool native_host_requested(std::span<const std::string_view> argv);

// Runs the native host on the arguments after the program path. Success, or the error text that
// the process entry writes after "Embedded service: ".
std::expected<void, std::string> native_host_main(std::span<const std::string_view> args);

} // namespace quill::core
