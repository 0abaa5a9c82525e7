// What a parent process sees of a migration run by the native host: one JSON line per progress
// report on standard output, and a watchdog that cancels the migration once the parent closes
// our standard input (or exits), so an abandoned migration never runs on unattended.
#pragma once

#include "core/json.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <unistd.h>

namespace quill::service {

// The migration's cancel flag: false at start, set once by the watchdog, read by the migration
// between its steps. Shared because the watchdog thread is detached and may outlive the run.
using MigrationCancelFlag = std::shared_ptr<std::atomic<bool>>;

// {"migration_progress": <progress>} in compact text with a line feed, members of the progress
// object in their own order.
std::string migration_progress_line(const json::value& progress);

// With `enabled`, writes the progress line to standard output in one write and flushes it. A
// write or flush that fails is ignored: the migration must go on when the parent stops reading.
// With `enabled` false nothing is written.
void migration_emit_progress(bool enabled, json::value progress);

// Thread body: reads `fd` (standard input unless a test passes its own) in pieces of up to 256
// bytes, discarding them, until the end of input or a read error, then sets `cancel`. Never
// clears the flag.
void migration_stdin_watchdog(const MigrationCancelFlag& cancel, int fd = STDIN_FILENO);

// Starts the watchdog on standard input as an unnamed, detached thread. Fails with the operating
// system's text when no thread can be created.
std::expected<void, std::string> migration_spawn_stdin_watchdog(MigrationCancelFlag cancel);

} // namespace quill::service
