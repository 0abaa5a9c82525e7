// Internals shared by the archive's own modules.
#pragma once

#include "archive/sqlite.hpp"

#include <chrono>
#include <filesystem>

namespace quill::archive::detail {

// The file's metadata can be read.
bool file_exists(const std::filesystem::path& path);

// No schema objects and user_version 0: what a first creation leaves when it fails before its
// commit, or an emptied file. Such a file counts as no archive yet.
Expected<bool> holds_no_database(Db& db);

// A connection with the archive's busy timeout and nothing else set.
Expected<Db> open_connection(const std::filesystem::path& path, Db::Mode mode);

// Milliseconds, with fraction, since `start` on the monotonic clock.
double elapsed_ms_since(std::chrono::steady_clock::time_point start);

} // namespace quill::archive::detail
