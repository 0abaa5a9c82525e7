// The native host's migration mode: runs the legacy data migration of a folder into a data
// directory for a parent process, with progress lines on standard output when asked for and
// cancellation when the parent closes standard input. The migration and the two service pieces
// live above the core and come in through the native host's mode slots.
#pragma once

#include "core/json.hpp"

#include <string>

namespace quill::core {

struct MigrationModeOptions {
  std::string source;
  std::string data_dir;
  bool progress = false;
  bool parent_stdin = false;
};

// The migration's result object, to be printed as the one result line, or the error text.
json::Result native_host_migration_mode(const MigrationModeOptions& options);

} // namespace quill::core
