// The research worker: one pass every period of the service's research tick. While the active
// profile's owner has an enabled research policy, a pass scans the profile's run archive for
// complete laps of the driver's own live sessions into the research queue and uploads at most one
// of them, as a recording file holding that one lap. With an account and a leftover research
// guest credential a pass only claims the guest's research for the account.
//
// The owner is decided by the credential file a pass acts with: `community-token.dpapi` makes
// the account's member id the owner, `research-guest.dpapi` the research guest. Locks are held
// only briefly and never across a request; a permit check before and after building the upload
// stops a pass from uploading once the profile, the credential or the consent changed. A pass
// writes nothing to the log and sends no event.
#pragma once

#include "archive/sqlite.hpp"
#include "community/research_queue.hpp"
#include "community/research_runner.hpp"
#include "core/temp_file.hpp"
#include "service/state.hpp"

#include <functional>

namespace quill::community {

struct ResearchWorkerServices {
  // Writes the upload document as a recording file in `folder` (the session id names the
  // archive's session), using the open read snapshot; the file is removed when dropped.
  std::function<std::expected<core::TempFile, ApiError>(const std::string& session_id,
                                                        json::object document, archive::Db snapshot,
                                                        const std::filesystem::path& folder)>
      record_export_temp_file;
  ResearchRunnerLimits limits;
};

// What an upload must still match when it is sent.
struct ResearchPermit {
  std::filesystem::path folder;
  std::string owner;
  bool guest = false; // the pass acts with the research guest credential
  json::object credential;
  std::string generation;
};

bool research_upload_still_permitted(const service::ServiceState& state,
                                     const ResearchPermit& permit);

// The scan of a pass: lists the archive's sessions since the policy's start into `candidates`
// (newest first) and enqueues the complete laps of every open eligible session and of at most
// one closed one not scanned before, which is then marked. An empty object, or the failure.
std::expected<json::object, ApiError> research_worker_scan(const service::ServiceState& state,
                                                           const std::filesystem::path& folder,
                                                           const std::string& owner,
                                                           const ResearchPolicy& policy,
                                                           std::vector<json::object>& candidates);

// One pass. The result is an empty object, the record answer of the job handled, or the reason
// the pass stopped; callers other than tests ignore it.
std::expected<json::object, ApiError> research_worker_pass(const service::ServiceState& state,
                                                           const ResearchWorkerServices& services);

} // namespace quill::community
