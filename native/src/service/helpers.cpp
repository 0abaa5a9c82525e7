/*
 * Reads clocks and file metadata, forwards archive operations to the handler in the core's
 * dispatch table, and decides whether an archived row counts as a category best. The functions
 * keep no state between calls, and the one shared object, the pending slot, is reached through its
 * own lock. Archive and file failures come back as error values for the caller to handle.
 */
#include "service/helpers.hpp"

#include "core/compat.hpp"
#include "core/dispatch.hpp"
#include "core/strip_text.hpp"
#include "core/time_text.hpp"
#include "progression/categories.hpp"
#include "sessions/values.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace quill::service {

namespace {

std::chrono::system_clock::time_point from_timespec(const struct timespec& ts) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

} // namespace

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string now_rfc3339_micros() {
  return core::rfc3339_micros_text(std::chrono::system_clock::now());
}

std::string format_iso_seconds() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, so threads formatting at the same time do not share
  // localtime's static buffer.
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

json::Result archive_call(const std::filesystem::path& archive, std::string_view op,
                          json::object args) {
  const std::string& path_text = archive.native();
  if (!core::is_valid_utf8(path_text))
    return std::unexpected(std::string("Archive path is not valid UTF-8"));
  args["op"] = op;
  args["path"] = path_text;
  // The table is read on each call, and an empty handler becomes an error here because calling it
  // would not.
  auto handler = core::op_handlers().archive_op;
  if (!handler) return std::unexpected(std::string("Unknown operation"));
  return handler(json::value(std::move(args)));
}

bool category_best_candidate(const CategoryBestReference& reference, std::string_view session_id,
                             const json::value& row) {
  auto track = json::get_string(row, "track_name");
  // A row without a track name gets an empty key, so it matches only an empty reference key; "
  // Monza " becomes "monza".
  const std::string key =
      core::casefold_text(core::trim_unicode_white_space(track ? *track : std::string_view()));
  const json::value category =
      progression::normalize_car_category(json::member_or_null(row, "car_category"));
  if (key != reference.track_key || category != reference.category) return false;
  if (reference.scope == "all") return true;
  if (sessions::json_truthy(json::get(row, "imported_at"))) return false;
  if (session_id.starts_with("import-")) return false;
  // From here a row without a source still counts as live, while a present source must be exactly
  // the string "live".
  const json::value* source = json::get(row, "recording_source");
  if (!source) return true;
  return source->is_string() && source->get_string() == "live";
}

std::expected<std::optional<FileStamp>, std::string>
file_metadata_or_error(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_CTIME,
              &sx) != 0) {
    const int err = errno;
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either.
    if (err == ENOENT || err == ENOTDIR) return std::optional<FileStamp>();
    return std::unexpected(std::generic_category().message(err));
  }
  auto to_tp = [](const struct statx_timestamp& t) {
    struct timespec ts {
      static_cast<std::time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)
    };
    return from_timespec(ts);
  };
  FileStamp stamp;
  stamp.size = sx.stx_size;
  stamp.modified = to_tp(sx.stx_mtime);
  // Asking for the birth time does not guarantee it; the returned mask tells whether the file
  // system filled it in.
  stamp.created = (sx.stx_mask & STATX_BTIME) ? to_tp(sx.stx_btime) : to_tp(sx.stx_ctime);
  return std::optional<FileStamp>(stamp);
}

void worker_clear_pending_value(PendingValueSlot& slot) {
  auto guard = slot.lock();
  if (guard.poisoned()) return;
  guard->reset();
}

} // namespace quill::service
