// The desktop commands: the front end's named requests with camelCase JSON arguments, answered
// with a JSON value (raw bytes for `external_file_read`) or a failure text. The dispatcher checks
// the name, extracts the arguments, applies the main-window test and runs the command; whether a
// command runs on the event-loop thread or on the pool is `command_execution`'s answer, and the
// window layer honours it. The shell's shared objects live in `DesktopContext`.
#pragma once

#include "core/json.hpp"
#include "desktop/src/crash_reports.hpp"
#include "desktop/src/data_location.hpp"
#include "desktop/src/diagnostics.hpp"
#include "desktop/src/open_files.hpp"
#include "desktop/src/supervisor.hpp"
#include "desktop/src/updater.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::desktop {

// The modal save dialog: the chosen path, or none when the user cancelled. `recording_filter`
// asks for the "QuillStep recording" (*.quillstep) filter.
using SaveDialog = std::function<std::optional<std::filesystem::path>(
    std::string_view suggested_name, bool recording_filter)>;
// Opens a web address in the system's browser.
using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

struct RecordExportRequest {
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::string> profile_id;
  std::string session_id;
  std::optional<std::int64_t> lap_number;
  std::filesystem::path path;
};
// The export of a recording through the running service (its error codes pass through).
using RecordExporter = std::function<std::expected<void, std::string>(const RecordExportRequest&)>;

struct DesktopContext {
  explicit DesktopContext(SupervisorDeps deps) : backend(std::move(deps)) {}
  OpenFiles open_files;
  BackendState backend;
  MigrationState migration;
  // Registered by the normal start once the logs folder exists.
  std::atomic<std::shared_ptr<Diagnostics>> diagnostics;
  std::atomic<std::shared_ptr<Reports>> reports;
  UploadTarget upload_target;
  UpdaterSettings updater;
  UpdateResources updates;
  SaveDialog save_dialog;
  Opener opener;
  RecordExporter export_record;
  // The running executable, which an installed update replaces.
  std::function<std::expected<std::filesystem::path, std::string>()> executable_path;
  // After an installed update: ends the application in order and starts the new executable at
  // `path` in this process's place.
  std::function<void(const std::filesystem::path& path)> restart_after_update;

  // A "desktop" line; a failure goes to standard error as "Cannot write diagnostics: ...".
  void log_desktop(std::string_view level, std::string_view message);
};

enum class CommandExecution { Unknown, Immediate, Pooled };
CommandExecution command_execution(std::string_view name);

// Every name of the command table, the framework services' names included.
std::vector<std::string_view> command_names();

// Sends one event to a callback channel that the calling page passed among a command's
// arguments (as {"__channel": id}); the window layer hands a channel's events over in the order
// they were sent, all of them before the command's answer.
using ChannelSend = std::function<void(std::uint64_t channel, json::value event)>;

// The answer of a pooled command whose work failed unexpectedly (the table's last column).
std::string command_task_failure(std::string_view name, std::string_view what);

// Runs one command for the window labelled `label`. Never throws past this point is the window
// layer's job; this function lets a command's unexpected exception escape so the pool can answer
// the task-failure text.
std::expected<json::value, std::string> run_command(DesktopContext& ctx, std::string_view name,
                                                    const json::value& args,
                                                    std::string_view label,
                                                    const ChannelSend& send = {});

// `external_file_read`: the queue test on the calling thread, then the file's bytes.
std::expected<std::string, std::string> external_file_read(DesktopContext& ctx, std::uint64_t id,
                                                           std::string_view label);

// The opener's rule: only http and https addresses, never with a chosen program.
std::expected<void, std::string> opener_check(const json::value& args);

} // namespace quill::desktop
