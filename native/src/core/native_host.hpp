// The core without a window: the native host reads its own command line and runs one of four
// modes (the "info" reply, the built-in voice manifest, migration of legacy data, or the embedded
// service for a parent process). Output lines are compact JSON on standard output.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill::core {

// True when the process's command line (program path included) asks for the native host: some
// argument is exactly "--migrate-from", "--voice-manifest", "--native-core-info" or
// "--experimental-native-host".
bool native_host_requested(std::span<const std::string_view> argv);

// Writes `v` as one compact JSON line to standard output and flushes it, so a parent reading line
// by line sees it at once. A closed pipe is reported (SIGPIPE is ignored), not fatal.
std::expected<void, std::string> emit_json_line(const json::value& v);

// What service mode hands to the embedded service module.
struct ServiceModeRequest {
  std::string data_dir;
  // None runs without the UDP receiver ("--no-receiver"); otherwise the "--receiver-config"
  // value, or an empty object without that option.
  std::optional<json::value> receiver_config;
};

// The modes that higher modules run for the native host, bound in lib/modules.cpp; a null slot
// means that module is not built yet.
struct NativeHostModes {
  // Starts the embedded service, prints the ready line, reads standard input until "shutdown"
  // or its end, and stops the service; the stop's outcome is the result.
  std::expected<void, std::string> (*service_mode)(const ServiceModeRequest& request) = nullptr;
};
const NativeHostModes& native_host_modes();

// Runs the native host on the arguments after the program path. Success, or the error text that
// the process entry writes after "Embedded service: ".
std::expected<void, std::string> native_host_main(std::span<const std::string_view> args);

} // namespace quill::core
