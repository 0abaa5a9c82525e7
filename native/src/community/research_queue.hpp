// The research queue: the local bookkeeping behind research uploads, in `research-queue.sqlite3`
// of a profile's data folder. Per research owner ("guest", or an account's member id in decimal)
// it keeps the policy (consent generation, enabled, since when), the sessions already scanned
// under a generation, and one job per lap to upload. It also reads the candidate sessions and
// their complete laps from the profile's run archive, read-only.
//
// Every operation opens its own connection (5 s busy timeout) and closes it again; concurrent
// callers are ordered by SQLite's file locking. Every failure is 503
// "research_queue_unavailable"; the database error is never passed on, and a damaged file is
// never repaired or replaced.
#pragma once

#include "archive/sqlite.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quill::community {

using core::ApiError;

inline constexpr std::string_view kResearchQueueFile = "research-queue.sqlite3";
inline constexpr std::string_view kResearchGuestOwner = "guest";

ApiError research_queue_error();

template <class T> using QueueResult = std::expected<T, ApiError>;

struct ResearchJob {
  std::string id; // lower-case hyphenated UUID
  std::string session;
  std::int64_t lap = 0;
  friend bool operator==(const ResearchJob&, const ResearchJob&) = default;
};

struct ResearchPolicy {
  std::string generation;
  std::string since;
};

// A `since` instant in its one stored form: nine fraction digits and "Z".
std::string research_since_text(std::chrono::system_clock::time_point t);

QueueResult<archive::Db> research_queue_open(const std::filesystem::path& folder);

// `state`: the service's research state object (`enabled` must be a boolean; when true
// `generation` must be a UUID text).
QueueResult<void> research_policy_store(const std::filesystem::path& folder, std::string_view owner,
                                        const json::value& state);
QueueResult<void> research_policy_refresh(const std::filesystem::path& folder,
                                          std::string_view owner, std::string_view expected,
                                          const json::value& state);
// None without the database file (which is then not created) or without an enabled policy.
QueueResult<std::optional<ResearchPolicy>>
research_policy_active(const std::filesystem::path& folder, std::string_view owner);
QueueResult<void> research_guest_adopt(const std::filesystem::path& folder, std::string_view owner,
                                       const json::value& state);

QueueResult<json::object> research_queue_counts(const std::filesystem::path& folder,
                                                std::string_view owner,
                                                std::string_view generation);
QueueResult<std::set<std::string>> research_scanned_sessions(const std::filesystem::path& folder,
                                                             std::string_view owner,
                                                             std::string_view generation);
QueueResult<void> research_scanned_mark(const std::filesystem::path& folder, std::string_view owner,
                                        std::string_view generation, std::string_view session);
QueueResult<void> research_job_enqueue(const std::filesystem::path& folder, std::string_view owner,
                                       std::string_view generation, std::string_view session,
                                       std::int64_t lap);
// The same for several laps of one session over one connection, in one transaction: all of them
// are queued or, on a failure, none.
QueueResult<void> research_job_enqueue_laps(const std::filesystem::path& folder,
                                            std::string_view owner, std::string_view generation,
                                            std::string_view session,
                                            const std::vector<std::int64_t>& laps);
QueueResult<std::optional<ResearchJob>> research_job_next_due(const std::filesystem::path& folder,
                                                              std::string_view owner,
                                                              std::string_view generation);
QueueResult<void> research_job_retry_later(const std::filesystem::path& folder,
                                           const ResearchJob& job, std::string_view error);
QueueResult<void> research_job_apply_answer(const std::filesystem::path& folder,
                                            const ResearchJob& job, const json::object& answer);

// The retry delay after a failure when `attempts` failures were stored before it.
std::int64_t research_retry_delay_s(std::int64_t attempts);

// The archive's sessions that started at or after `since`, newest first, each with the
// candidate members only.
QueueResult<std::vector<json::object>>
research_candidate_sessions(const std::filesystem::path& folder, std::string_view since);
bool research_session_eligible(const json::object& candidate, std::string_view since);
QueueResult<std::vector<std::int64_t>> research_session_laps(const std::filesystem::path& folder,
                                                             std::string_view session_id);

} // namespace quill::community
