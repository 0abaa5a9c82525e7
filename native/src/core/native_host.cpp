/*
 * Turns the command line into one of the host's modes and writes replies as JSON lines. The
 * arguments are first parsed in order into an options record; the checks after the loop then pick
 * the mode, so the order of those checks sets which option wins. Work from other modules is
 * reached through handler and mode slots, and a null slot becomes an error text. Errors travel
 * back as text to the caller, and nothing here exits the process.
 */
#include "core/native_host.hpp"

#include "core/dispatch.hpp"
#include "core/json.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

namespace quill::core {

namespace {

struct NativeHostOptions {
  std::optional<std::string> data_dir;
  bool no_receiver = false;
  std::optional<std::string> migrate_from;
  bool migration_progress = false;
  bool migration_parent_stdin = false;
  std::optional<json::value> receiver_config;
  bool native_core_info = false;
  bool experimental_native_host = false;
};

} // namespace

std::expected<void, std::string> emit_json_line(const json::value& v) {
  std::string line = json::write_compact(v);
  line.push_back('\n');
  errno = 0;
  // The flush belongs to the check: buffered output can be accepted by fwrite and fail only when
  // it reaches the pipe.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    // A short write may leave errno at the 0 set above, and EIO then stands in so the text never
    // reports success. errno is read before clearerr can touch it.
    int err = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return std::unexpected(std::generic_category().message(err));
  }
  return {};
}

namespace {

std::expected<void, std::string> print_voice_manifest() {
  auto manifest = op_handlers().voice_manifest_value;
  const json::value* value = manifest ? manifest() : nullptr;
  // Covers both an empty handler slot and a handler that answers null.
  if (!value)
    return std::unexpected(std::string("The built-in voice manifest is not part of this build"));
  return emit_json_line(*value);
}

// Service mode after the checks of the command line.
std::expected<void, std::string> run_service_mode(const NativeHostOptions& opt) {
  ServiceModeRequest request;
  request.data_dir = *opt.data_dir;
  // "--no-receiver" wins over a given "--receiver-config": the field stays empty. That config has
  // still been parsed, so malformed JSON fails even then.
  if (!opt.no_receiver) request.receiver_config = opt.receiver_config.value_or(json::object());
  auto mode = native_host_modes().service_mode;
  if (!mode) return std::unexpected(std::string("The embedded service is not part of this build"));
  return mode(request);
}

} // namespace

bool native_host_requested(std::span<const std::string_view> argv) {
  for (std::string_view a : argv)
    if (a == "--migrate-from" || a == "--voice-manifest" || a == "--native-core-info" ||
        a == "--experimental-native-host")
      return true;
  return false;
}

std::expected<void, std::string> native_host_main(std::span<const std::string_view> args) {
  NativeHostOptions opt;
  // An option with a value takes the next argument whatever it looks like; with none left, the
  // path options are unset again.
  auto next_value = [&](std::size_t& i) -> std::optional<std::string> {
    if (i + 1 >= args.size()) return std::nullopt;
    // Advances the caller's index, so the loop skips the value. With "--data-dir --no-receiver"
    // the folder becomes "--no-receiver" and the receiver stays on.
    return std::string(args[++i]);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--data-dir") {
      opt.data_dir = next_value(i);
    } else if (a == "--no-receiver") {
      opt.no_receiver = true;
    } else if (a == "--migrate-from") {
      opt.migrate_from = next_value(i);
    } else if (a == "--migration-progress") {
      opt.migration_progress = true;
    } else if (a == "--migration-parent-stdin") {
      opt.migration_parent_stdin = true;
    } else if (a == "--receiver-config") {
      auto text = next_value(i);
      if (!text) return std::unexpected(std::string("Missing receiver config"));
      auto parsed = json::parse(*text);
      if (!parsed) return std::unexpected(parsed.error());
      opt.receiver_config = std::move(*parsed);
    } else if (a == "--native-core-info") {
      opt.native_core_info = true;
    } else if (a == "--voice-manifest") {
      // Answers at once, so later arguments are not even checked, while a bad argument before it
      // still fails.
      return print_voice_manifest();
    } else if (a == "--experimental-native-host") {
      opt.experimental_native_host = true;
    } else {
      return std::unexpected("Unsupported argument: " + std::string(a));
    }
  }

  // Comes first among the checks, so "--native-core-info" needs neither a data folder nor the
  // experimental option.
  if (opt.native_core_info) {
    json::object request;
    request["op"] = "info";
    auto reply = core_dispatch_op(request);
    if (!reply) return std::unexpected(reply.error());
    return emit_json_line(*reply);
  }

  if (opt.migrate_from) {
    if (!opt.data_dir) return std::unexpected(std::string("--data-dir is required"));
    return std::unexpected(std::string("Data migration is not part of this build"));
  }

  if (!opt.experimental_native_host)
    return std::unexpected(std::string(
        "Native host is incomplete: use --experimental-native-host only for isolated contract "
        "tests"));
  // run_service_mode dereferences the folder without a test, so it must be set by here.
  if (!opt.data_dir) return std::unexpected(std::string("--data-dir is required"));
  return run_service_mode(opt);
}

} // namespace quill::core
