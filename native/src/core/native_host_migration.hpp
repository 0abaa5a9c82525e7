// The native host's migration mode: runs the legacy data migration of a folder into a data
// directory for a parent process, with progress lines on standard output when asked for and
// cancellation when the parent closes standard input. The migration and the two service pieces
// live above the core; the library's module list hands them in as hooks.
#pragma once

#include "core/json.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quill::core {

struct MigrationHooks {
  // Runs the migration of `source` into `destination`: the result object or the error text.
  std::function<json::Result(const std::string& source, const std::string& destination,
                             const std::atomic<bool>& cancel,
                             const std::function<void(json::value)>& sink)>
      run;
  // Writes one progress line when `enabled`.
  std::function<void(bool enabled, json::value progress)> emit_progress;
  // Starts the detached thread that sets the flag at the end of standard input.
  std::function<std::expected<void, std::string>(std::shared_ptr<std::atomic<bool>> cancel)>
      watch_stdin;
};

// Filled once by the library's module list (lib/modules.cpp); empty members are not built yet.
const MigrationHooks& migration_hooks();

struct MigrationModeOptions {
  std::string source;
  std::string data_dir;
  bool progress = false;
  bool parent_stdin = false;
};

// The migration's result object, to be printed as the one result line, or the error text.
json::Result native_host_migration_mode(const MigrationModeOptions& options);

} // namespace quill::core
