/*
 * Checks that the needed mode slots are filled, starts the standard input watch if asked for, then
 * runs the migration on the calling thread. The watch comes first, so cancellation can already be
 * seen when the run begins.
 */
#include "core/native_host_migration.hpp"

#include "core/native_host.hpp"

#include <atomic>
#include <memory>

namespace quill::core {

json::Result native_host_migration_mode(const MigrationModeOptions& options) {
  const NativeHostModes& modes = native_host_modes();
  if (!modes.migration_run || !modes.migration_emit_progress || !modes.migration_watch_stdin)
    return std::unexpected(std::string("Data migration is not part of this build"));
  // Shared with the watchdog thread, which is detached and may outlive the run.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (options.parent_stdin)
    if (auto started = modes.migration_watch_stdin(cancel); !started)
      return std::unexpected(started.error());
  const bool progress = options.progress;
  auto emit = modes.migration_emit_progress;
  // Captures by value, so the sink holds no reference to this call's locals.
  auto sink = [emit, progress](json::value record) { emit(progress, std::move(record)); };
  return modes.migration_run(options.source, options.data_dir, *cancel, sink);
}

} // namespace quill::core
