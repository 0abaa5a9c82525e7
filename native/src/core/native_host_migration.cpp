#include "core/native_host_migration.hpp"

namespace quill::core {

json::Result native_host_migration_mode(const MigrationModeOptions& options) {
  const MigrationHooks& hooks = migration_hooks();
  if (!hooks.run || !hooks.emit_progress || !hooks.watch_stdin)
    return std::unexpected(std::string("Data migration is not part of this build"));
  // Shared with the watchdog thread, which is detached and may outlive the run.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (options.parent_stdin)
    if (auto started = hooks.watch_stdin(cancel); !started) return std::unexpected(started.error());
  const bool progress = options.progress;
  auto sink = [&hooks, progress](json::value record) {
    hooks.emit_progress(progress, std::move(record));
  };
  return hooks.run(options.source, options.data_dir, *cancel, sink);
}

} // namespace quill::core
