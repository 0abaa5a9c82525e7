/*
 * Reads, checks and replaces the training task document of one profile. Both directions go through
 * load, which parses the file and runs training_task_is_valid on each stored task; a save then
 * compares revisions, checks the new list with the same function and writes it whole under the
 * next revision. Because the rules are shared, tightening one also makes documents stored earlier
 * unreadable if they break it. Failures come back as an HTTP-style status with a fixed code.
 */
#include "progress/training_tasks.hpp"

#include "accounts/json_file.hpp"
#include "core/uuid_text.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <set>
#include <string>

namespace quill::progress {
namespace {

using core::ApiError;
using json::value;

constexpr std::size_t kMinTracePoints = 16;
constexpr std::size_t kMaxTracePoints = 10'000;

std::unexpected<ApiError> api_fail(std::uint16_t status, const char* code) {
  return std::unexpected(ApiError{status, code});
}

const value& member(const value& v, std::string_view key) { return json::member_or_null(v, key); }
// member returns a reference into its argument, so passing a temporary would leave it dangling;
// the deleted overload turns that into a compile error.
const value& member(const value&&, std::string_view key) = delete;

bool is_integer(const value& v) { return v.is_int64() || v.is_uint64(); }
// Whole numbers may be held signed or unsigned. A double such as 3.0 is not taken as an integer.
bool is_non_negative_integer(const value& v) {
  return v.is_uint64() || (v.is_int64() && v.get_int64() >= 0);
}
double number(const value& v) { return v.to_number<double>(); }
bool is_finite_number(const value& v) { return v.is_number() && std::isfinite(number(v)); }
// The limit counts bytes, so letters outside ASCII use up more than one each.
bool is_short_text(const value& v) {
  return v.is_string() && !v.get_string().empty() && v.get_string().size() <= 999;
}
bool is_uuid_text(const value& v) { return v.is_string() && core::uuid_canonical_text(v.get_string(), core::UrnPrefix::lower_case); }
bool is_version_one(const value& v) { return is_integer(v) && number(v) == 1; }

// Reads exactly n digits from position at, checking the length before touching the text: in
// "07:45", position 3 and n 2 give 45. After a failure out may hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A full RFC 3339 date-time: date, "T", "t" or a blank, time with an optional fraction, then
// "Z", "z" or a numeric offset; nothing else.
bool is_rfc3339_date_time(const value& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_string();
  int year, month, day, hour, minute, second;
  // The size test stands right after the year so that the fixed positions up to 18 exist before
  // they are indexed; 20 is the 19 characters of date and time plus at least a "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  // Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])))
      ++at;
    if (at == start) return false;
  }
  std::string_view rest = s.substr(at);
  if (rest == "Z" || rest == "z") return true;
  int oh, om;
  // The length is tested first, so the indexing stays within the text: "+05:30" passes, "+0530"
  // does not.
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2, oh) &&
         rest[3] == ':' && digits(rest, 4, 2, om) && oh <= 23 && om <= 59;
}

bool finite_non_negative_member(const value& obj, std::string_view key) {
  const value& v = member(obj, key);
  return is_finite_number(v) && number(v) >= 0;
}

// The coaching count must lie between 3 and the baseline's own count, both included: with a
// baseline of 8, 5 passes while 2 and 9 fail.
bool coaching_count_within_baseline(const value& task, const value& count) {
  const value& baseline = member(member(task, "baseline"), "count");
  return is_non_negative_integer(count) && number(count) >= 3 &&
         is_non_negative_integer(baseline) && number(baseline) >= number(count);
}

// Tasks without coaching are valid. Otherwise the coaching must name the same practice as its
// task; before may be negative, target and spread may not.
bool training_coaching_is_valid(const value& task) {
  const value* coaching = json::get(task, "coaching");
  if (!coaching) return true;
  return is_version_one(member(*coaching, "version")) &&
         member(*coaching, "practice") == member(task, "practice") &&
         is_finite_number(member(*coaching, "before")) &&
         finite_non_negative_member(*coaching, "target") &&
         finite_non_negative_member(*coaching, "spread") &&
         coaching_count_within_baseline(task, member(*coaching, "count"));
}

// Requires 0 <= start < end <= 1 and progress within start and end, so a turn from 0.98 to 0.02 is
// refused. The negated comparison also refuses NaN.
bool turn_is_valid(const value& turn) {
  const value& label = member(turn, "label");
  const value& start = member(turn, "start");
  const value& end = member(turn, "end");
  const value& progress = member(turn, "progress");
  if (!label.is_string() || !start.is_number() || number(start) < 0 || !is_short_text(label) ||
      !end.is_number() || !(number(end) > number(start)) || number(end) > 1)
    return false;
  return progress.is_number() && number(start) <= number(progress) &&
         number(progress) <= number(end);
}

bool practice_is_known(const value& v) {
  if (!v.is_string()) return false;
  for (std::string_view p : {"coast", "repeat", "apex-speed", "early-brake", "late-throttle"})
    if (v.get_string() == p) return true;
  return false;
}

bool baseline_is_valid(const value& b) {
  const value& time = member(b, "time");
  const value& count = member(b, "count");
  return is_finite_number(time) && number(time) > 0 && is_finite_number(member(b, "exitSpeed")) &&
         is_non_negative_integer(count) && number(count) >= 3 &&
         is_short_text(member(b, "sessionId"));
}

bool reference_is_valid(const value& r) {
  const value& run = member(r, "run");
  const value& lap = member(r, "lap");
  const value& car_id = member(run, "car_id");
  const value& lap_time = member(lap, "lap_time_s");
  const json::array* trace = json::get_array(lap, "trace_points");
  return is_short_text(member(run, "session_id")) && is_short_text(member(run, "track_name")) &&
         is_finite_number(car_id) && number(car_id) > 0 && is_finite_number(lap_time) &&
         number(lap_time) > 0 && trace && trace->size() >= kMinTracePoints &&
         trace->size() <= kMaxTracePoints;
}

bool watermark_is_valid(const value& w) {
  if (!w.is_object()) return false;
  for (const auto& m : w.get_object())
    if (!is_non_negative_integer(m.value())) return false;
  return true;
}

bool is_active(const value& task) {
  const value* completed = json::get(task, "completedAt");
  return !completed || completed->is_null();
}

enum class ReadFailure { Unavailable };

// The file's bytes; none when it (or its folder) does not exist.
std::expected<std::optional<std::string>, ReadFailure> read_file(const std::filesystem::path& p) {
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A file that isn't there is the normal state before the first save. Other errors must not
    // look the same, or a save would replace an unreadable list as if it were empty.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(ReadFailure::Unavailable);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure::Unavailable);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<json::object, ApiError> load(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return api_fail(500, "training_storage_unavailable");
  if (!*bytes) return json::object{{"revision", 0}, {"tasks", json::array{}}};
  auto parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return api_fail(500, "training_storage_corrupt");
  const value& revision = member(*parsed, "revision");
  const json::array* tasks = json::get_array(*parsed, "tasks");
  if (!is_non_negative_integer(revision) || !tasks) return api_fail(500, "training_storage_corrupt");
  // One bad task makes the whole document corrupt; nothing is skipped.
  for (const value& task : *tasks)
    if (!training_task_is_valid(task)) return api_fail(500, "training_storage_corrupt");
  return std::move(parsed->get_object());
}

// Needs a document from load, which has proved that the revision is a non-negative integer.
std::uint64_t revision_of(const json::object& doc) {
  return doc.at("revision").to_number<std::uint64_t>();
}

} // namespace

bool training_task_is_valid(const value& task) {
  const value* completed = json::get(task, "completedAt");
  return is_version_one(member(task, "version")) && is_uuid_text(member(task, "id")) &&
         (!completed || completed->is_null() || is_rfc3339_date_time(*completed)) &&
         turn_is_valid(member(task, "turn")) && is_rfc3339_date_time(member(task, "createdAt")) &&
         practice_is_known(member(task, "practice")) &&
         baseline_is_valid(member(task, "baseline")) &&
         reference_is_valid(member(task, "reference")) &&
         watermark_is_valid(member(task, "watermark")) && training_coaching_is_valid(task);
}

std::expected<json::value, ApiError>
training_tasks_route(const std::filesystem::path& profile_folder, bool save,
                     const json::object& body) {
  const std::filesystem::path file = profile_folder / "training-tasks.json";
  // A save loads too, for the current revision and so that a document which fails to load is never
  // overwritten.
  auto stored = load(file);
  if (!stored) return std::unexpected(stored.error());
  if (!save) return value(std::move(*stored));

  const std::uint64_t revision = revision_of(*stored);
  const value* given = body.if_contains("revision");
  // A missing or malformed revision is answered like a stale one. If two clients read revision 7,
  // the first save stores 8 and a later one still sending 7 gets 409.
  if (!given || !is_non_negative_integer(*given) || given->to_number<std::uint64_t>() != revision)
    return api_fail(409, "training_revision_changed");
  const value* tasks = body.if_contains("tasks");
  if (!tasks || !tasks->is_array()) return api_fail(422, "invalid_training_tasks");
  if (tasks->get_array().size() > kMaxTrainingTasks) return api_fail(413, "training_storage_limit");
  // Measures the body written out again in compact form, so spaces in the request don't count but
  // members besides revision and tasks do.
  if (json::write_compact(body).size() > kMaxTrainingBodyBytes)
    return api_fail(413, "training_storage_limit");
  // The views point into the body's strings, which outlive this set.
  std::set<std::string_view> ids;
  std::size_t active = 0;
  for (const value& task : tasks->get_array()) {
    const value& id = member(task, "id");
    // The id is checked first because get_string needs a string; insert reports false for an id
    // already in the list.
    if (!is_uuid_text(id) || !ids.insert(id.get_string()).second ||
        !is_version_one(member(task, "version")) || !member(task, "reference").is_object() ||
        !member(task, "baseline").is_object() || !member(task, "watermark").is_object() ||
        !training_task_is_valid(task))
      return api_fail(422, "invalid_training_tasks");
    if (is_active(task)) ++active;
  }
  if (active > 1) return api_fail(422, "one_active_training_task");
  // A stored revision of 2^64 - 1 has no successor; the list is then full for good.
  if (revision == UINT64_MAX) return api_fail(500, "training_save_failed");
  // Only these two members are stored; anything else in the body is left out. The reply is the
  // same document that was written.
  json::object doc{{"revision", revision + 1}, {"tasks", *tasks}};
  if (!accounts::write_json_file_atomic(file, doc)) return api_fail(500, "training_save_failed");
  return value(std::move(doc));
}

} // namespace quill::progress
