// Incidents and crash reports. At most one incident is pending (`pending-incident.json`); its
// report (`pending-report.json`) is built once at the first preview from the redacted tails of the
// application log, and leaves the computer only with the user's consent. The same store keeps
// the `active-run` marker by which the next start recognises an unclean exit. Files are written
// whole (temporary file beside, then rename) and private to the user (0600). Failures are codes
// beginning "report_".
#pragma once

#include "core/poison_lock.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::desktop {

inline constexpr std::size_t kReportLimit = 262'144;
inline constexpr std::size_t kLogTailBytes = 73'728;
inline constexpr std::size_t kUploadReplyLimit = 8'192;

struct Incident {
  std::string id;
  std::string kind;
};

// The six kinds an incident may have.
bool incident_kind_known(std::string_view kind);

// Where reports go: the diagnostics endpoint's full URL (empty: not configured, nothing is sent)
// and, for tests against a stand-in, a CA file that replaces the system's trust store.
struct UploadTarget {
  std::string url;
  std::optional<std::string> ca_file;
};

// The build setting QUILL_DIAGNOSTICS_HOST (empty by default) with the path
// "/api/desktop/diagnostics/"; QUILLSTEP_DIAGNOSTICS_BASE_URL (https only) and
// QUILLSTEP_DIAGNOSTICS_CA_FILE override it for tests.
UploadTarget upload_target_from_build();

// Writes `bytes` so readers see the old or the new whole file: "report_directory_missing" for a
// path without a parent folder, "report_write_failed" for any other failure.
std::expected<void, std::string> crash_write_file(const std::filesystem::path& path,
                                                  std::string_view bytes);

// Reads a stored report: "report_not_found", "report_read_failed", "report_too_large".
std::expected<std::string, std::string> crash_read_report(const std::filesystem::path& path);

// POSTs the report: "report_network_failed", "report_rate_limited", "report_server_unavailable".
std::expected<void, std::string> crash_upload_report(std::string_view report, std::string_view id,
                                                     const UploadTarget& target);

class Reports {
public:
  explicit Reports(std::filesystem::path logs_folder) : folder_(std::move(logs_folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // Start of a run: an "unclean_exit" incident when the marker was left behind, then the marker
  // is written again. A failure code is the result (the start logs it and goes on).
  std::optional<std::string> begin_run();
  std::expected<void, std::string> clear_active_run();
  std::expected<void, std::string> write_active_run();
  // Records a pending incident unless one is pending, the kind is unknown or the lock is busy.
  void record_incident(std::string_view kind);
  std::optional<Incident> pending_incident() const;
  std::expected<std::string, std::string> build_report(std::string_view id,
                                                       std::string_view version);
  std::expected<std::string, std::string> send_report(std::string_view id, bool consent,
                                                      const UploadTarget& target);
  std::expected<void, std::string> dismiss(std::string_view id);

  // For tests of the poisoned state.
  core::PoisonLock<>& lock_for_tests() { return lock_; }

private:
  std::filesystem::path folder_;
  core::PoisonLock<> lock_;
};

} // namespace quill::desktop
