/*
 * Carries one background pass from choosing a credential to recording the outcome of a job in the
 * queue. The pass settles folder, credential and owner from local state, lets the scan fill the
 * queue, asks the service for its view of the owner's research, and then takes one due job. What
 * these decisions rest on travels in a permit, which is compared with the current state after the
 * service's view arrives and twice more around building the file. The scan has to run before the
 * upload, because the upload takes its session object from the candidate list the scan filled.
 */
#include "community/research_worker.hpp"

#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/local_profiles.hpp"
#include "accounts/sign_in.hpp"
#include "archive/archive.hpp"
#include "community/research_actions.hpp"
#include "service/projections.hpp"
#include "sessions/values.hpp"

namespace quill::community {

namespace {

namespace fs = std::filesystem;
using accounts::api_error;
using PassResult = std::expected<json::object, ApiError>;

// The quiet ending of a pass: there was nothing to do, or the state changed so that going on is
// pointless. Callers see a success, not a reason.
PassResult nothing() { return json::object{}; }

// The permit check reloads the credential through this same choice, so a guest pass is compared
// with the guest file and an account pass with the account file.
fs::path credential_file(const fs::path& folder, bool guest) {
  return folder / (guest ? kResearchGuestFile : accounts::kCommunityTokenFile);
}

// A job with id "r1" gives "/api/desktop/research/records/r1/". The status query and the upload
// share this path.
std::string job_path(const ResearchJob& job) {
  return std::string(kResearchPathPrefix) + "records/" + job.id + "/";
}

// Without `upload` the request has no body and asks for the state of the job's record; with it,
// the same path receives the file's bytes. The permit's generation is sent both times.
ResearchResult research_job_request(const service::ServiceState& state,
                                    const ResearchWorkerServices& services,
                                    const std::string& token, const ResearchJob& job,
                                    const std::string& generation, std::optional<fs::path> upload) {
  ResearchRequest request;
  request.token = token;
  request.path = job_path(job);
  request.upload_file = std::move(upload);
  request.generation = generation;
  return research_upload_run(state.shutdown, request, services.limits);
}

// Sends no generation, since the answer is what tells the pass whether its local generation still
// holds.
ResearchResult research_call(const service::ServiceState& state,
                             const ResearchWorkerServices& services, const std::string& token) {
  ResearchRequest request;
  request.token = token;
  request.path = std::string(kResearchPathPrefix);
  return research_upload_run(state.shutdown, request, services.limits);
}

// The data folder of the archive state, read under its lock; none when it is poisoned.
std::optional<fs::path> archive_folder(const service::ServiceState& state) {
  auto archive = state.archive->lock();
  if (archive.poisoned()) return std::nullopt;
  return archive->data_folder;
}

// Asks for the record first, so a job whose earlier upload arrived while its answer was lost is
// not sent twice. The status of a returned error decides the job's fate in the pass: 404 and 413
// end it, "research_cancelled" leaves it untouched, and the rest is put off for later.
ResearchResult upload_session(const service::ServiceState& state,
                              const ResearchWorkerServices& services, const ResearchJob& job,
                              const ResearchPermit& permit,
                              const std::vector<json::object>& candidates) {
  const std::string token(permit.credential.at("token").as_string());
  // 1-3. The service may already hold the job's record.
  auto known = research_job_request(state, services, token, job, permit.generation, std::nullopt);
  if (known) {
    const json::value answer(*known);
    const auto status = json::get_string(answer, "status");
    const auto error = json::get_string(answer, "error");
    // Only these two errors of a failed record lead to a new upload. A record with status "failed"
    // and "upload_expired" is sent again; one that failed for another reason, or has another
    // status, is returned as the job's outcome.
    const bool redo = status && *status == "failed" && error &&
                      (*error == "upload_expired" || *error == "upload_failed");
    if (!redo) return known;
  } else if (known.error().status != 404) {
    // A 404 means that the service has no record yet and lets the upload go on. Another failure,
    // such as 503, stops here before a file is built.
    return known;
  }
  // 4-5.
  if (!research_upload_still_permitted(state, permit))
    return std::unexpected(api_error(503, "research_cancelled"));
  // Points into the caller's list, which must stay unchanged until the session is copied into the
  // document. If an id occurs twice, the last one wins.
  const json::object* session = nullptr;
  for (const json::object& c : candidates)
    if (const json::value* id = c.if_contains("session_id");
        id && id->is_string() && id->as_string() == job.session)
      session = &c;
  // A session that is no longer among the candidates gives a local 404, which the pass treats as
  // final, just like one from the service.
  if (!session) return std::unexpected(api_error(404, "session_or_lap_not_found"));
  // 6-7. The lap record from a read snapshot of the archive.
  auto snapshot = archive::archive_open_snapshot(permit.folder / "player_runs.sqlite3");
  if (!snapshot) return std::unexpected(api_error(500, "export_read_failed"));
  auto lap = archive::archive_read_legacy_lap(*snapshot, job.session, job.lap);
  if (!lap) return std::unexpected(api_error(500, "export_read_failed"));
  const auto partial = json::get_bool(*lap, "is_partial");
  // Only an explicit false lets the lap through: a missing or non-boolean `is_partial` counts as
  // partial.
  if (!lap->is_object() || !partial || *partial)
    return std::unexpected(api_error(404, "session_or_lap_not_found"));
  // 8-9. The upload document: the session's publishable members and this one lap.
  json::object lap_record = std::move(lap->as_object());
  json::erase_keep_order(lap_record, "trace_points");
  json::object document = *session;
  json::array laps;
  laps.emplace_back(std::move(lap_record));
  document["laps"] = std::move(laps);
  service::session_keep_publish_keys(document);
  // Set after the key filter, so the member is present whatever the filter keeps, and the
  // archive's own id does not stay in it.
  document["session_id"] = "research";
  if (!services.record_export_temp_file)
    return std::unexpected(api_error(500, "export_write_failed"));
  // The snapshot the lap was read from moves along with the document, so the writer works on the
  // same state of the archive. The real session id is passed separately because the document no
  // longer carries it.
  auto file = services.record_export_temp_file(job.session, std::move(document),
                                               std::move(*snapshot), permit.folder);
  if (!file) return std::unexpected(file.error());
  // 10-11. The file is removed when `file` goes, whatever the outcome.
  if (!research_upload_still_permitted(state, permit))
    return std::unexpected(api_error(503, "research_cancelled"));
  return research_job_request(state, services, token, job, permit.generation, file->path());
}

// Sends the guest's token under the account's bearer token and stores the answer under the
// account's owner. Until the last step the guest file stays in place, so after a failure or a
// profile change a later account pass finds it and claims again.
PassResult claim(const service::ServiceState& state, const ResearchWorkerServices& services,
                 const fs::path& folder, const json::object& account, const json::object& guest,
                 const std::string& owner) {
  json::object body;
  body["guest_token"] = guest.at("token");
  ResearchRequest request;
  request.token = std::string(account.at("token").as_string());
  request.path = std::string(kResearchPathPrefix) + "claim/";
  request.json_body = json::write_compact(body);
  auto answer = research_upload_run(state.shutdown, request, services.limits);
  if (!answer) return std::unexpected(answer.error());
  // No lock was held during the request, so gate, shutdown, folder and account token are checked
  // again before the answer is stored. The gate stays held to the end of the function and covers
  // both the adoption and the deletion.
  auto gate = state.profile_gate->try_read();
  if (!gate || gate->poisoned()) return std::unexpected(api_error(409, "profile_busy"));
  if (state.shutdown.is_shutting_down()) return nothing();
  {
    auto archive = state.archive->lock();
    if (archive.poisoned()) return std::unexpected(api_error(500, "state_unavailable"));
    if (archive->data_folder != folder) return nothing(); // another profile meanwhile
  }
  const auto now = accounts::credential_load(credential_file(folder, false));
  if (!now || json::copy_member(json::value(*now), "token") != account.at("token"))
    return nothing();
  if (auto adopted = research_guest_adopt(folder, owner, json::value(std::move(*answer))); !adopted)
    return std::unexpected(adopted.error());
  // Deletion has to come last: with the file gone first, a failed adoption would leave no guest
  // token to claim with.
  if (auto deleted = accounts::credential_delete(credential_file(folder, true)); !deleted)
    return std::unexpected(deleted.error());
  return nothing();
}

} // namespace

// Whatever cannot be looked up counts as a no, be it a busy gate, a poisoned lock, a missing
// credential or a policy error, so false may be temporary. Of the credential only the token is
// compared; its other members may change.
bool research_upload_still_permitted(const service::ServiceState& state,
                                     const ResearchPermit& permit) {
  if (state.shutdown.is_shutting_down()) return false;
  auto gate = state.profile_gate->try_read();
  if (!gate || gate->poisoned()) return false;
  const auto folder = archive_folder(state);
  if (!folder || *folder != permit.folder) return false;
  const auto credential = accounts::credential_load(credential_file(permit.folder, permit.guest));
  if (!credential || json::copy_member(json::value(*credential), "token") !=
                         json::copy_member(json::value(permit.credential), "token"))
    return false;
  auto policy = research_policy_active(permit.folder, permit.owner);
  return policy && *policy && (*policy)->generation == permit.generation;
}

PassResult research_worker_scan(const service::ServiceState& state, const fs::path& folder,
                                const std::string& owner, const ResearchPolicy& policy,
                                std::vector<json::object>& candidates) {
  auto listed = research_candidate_sessions(folder, policy.since);
  if (!listed) return std::unexpected(listed.error());
  candidates = std::move(*listed);
  auto scanned = research_scanned_sessions(folder, owner, policy.generation);
  if (!scanned) return std::unexpected(scanned.error());
  bool closed_marked = false;
  for (const json::object& candidate : candidates) {
    // Shutdown returns the same empty object as a finished scan, which is why the pass tests for
    // shutdown again afterwards.
    if (state.shutdown.is_shutting_down()) return nothing();
    const json::value whole(candidate);
    const auto status = json::get_string(whole, "status");
    // Every other status, a missing one included, counts as open. Open sessions are not marked, so
    // each pass hands their laps to the queue again and new laps get in.
    const bool closed = status && (*status == "finished" || *status == "interrupted");
    if (!research_session_eligible(candidate, policy.since)) continue;
    const std::string id(candidate.at("session_id").as_string());
    // With unscanned, eligible sessions A (closed), B (closed) and C (open), this pass queues A
    // and C and marks A; B is skipped. The next pass finds A among the scanned ones and takes B.
    if (scanned->contains(id) || (closed && closed_marked)) continue;
    auto laps = research_session_laps(folder, id);
    if (!laps) return std::unexpected(laps.error());
    if (auto queued = research_job_enqueue_laps(folder, owner, policy.generation, id, *laps);
        !queued)
      return std::unexpected(queued.error());
    if (closed) {
      // Marked only once the laps are queued: marked earlier, a failed enqueue would leave the
      // session skipped with its laps missing.
      if (auto marked = research_scanned_mark(folder, owner, policy.generation, id); !marked)
        return std::unexpected(marked.error());
      closed_marked = true;
    }
  }
  return nothing();
}

PassResult research_worker_pass(const service::ServiceState& state,
                                const ResearchWorkerServices& services) {
  // 1-7. Who acts, in which folder, read under short locks.
  fs::path folder;
  json::object credential;
  bool guest = false;
  {
    // Gate and engine are only tried, so a busy profile or engine ends the pass with 409 instead
    // of making it wait. The engine lock is given back before the archive lock is taken.
    auto gate = state.profile_gate->try_read();
    if (!gate || gate->poisoned()) return std::unexpected(api_error(409, "profile_busy"));
    if (state.shutdown.is_shutting_down()) return nothing();
    {
      auto engine = state.telemetry->try_lock();
      if (!engine || engine->poisoned()) return std::unexpected(api_error(409, "recording_active"));
      if (sessions::json_truthy(json::member_or_null((*engine)->engine.replay, "active")))
        return nothing();
    }
    auto archive = state.archive->lock();
    if (archive.poisoned()) return std::unexpected(api_error(500, "state_unavailable"));
    folder = archive->data_folder;
    auto account = accounts::credential_load(credential_file(folder, false));
    if (account) {
      // An account credential that fails this check ends the pass; it does not fall back to the
      // guest credential.
      if (auto same = accounts::profile_require_same_account(*archive, *account); !same)
        return std::unexpected(same.error());
      credential = std::move(*account);
    } else if (auto g = research_guest_credential_load(std::nullopt, folder)) {
      credential = std::move(*g);
      guest = true;
    } else {
      return nothing();
    }
  }
  // 8. The owner follows the file the credential came from, never the token's look.
  std::string owner(kResearchGuestOwner);
  if (!guest) {
    // The owner is the number's decimal text, so 42 becomes "42". Without a whole number the pass
    // stops before anything is queued under a wrong owner.
    const auto member = accounts::json_whole_number(credential.if_contains("member_id"));
    if (!member) return std::unexpected(api_error(401, "unauthorized"));
    owner = std::to_string(*member);
    // 9. A leftover guest participation is claimed first, and nothing else happens this pass.
    if (auto leftover = accounts::credential_load(credential_file(folder, true)))
      return claim(state, services, folder, credential, *leftover, owner);
  }
  // 10-11.
  auto policy = research_policy_active(folder, owner);
  if (!policy) return std::unexpected(policy.error());
  // Two levels: an error above means the policy could not be determined, an empty value here that
  // none is active, which is no failure.
  if (!*policy) return nothing();
  std::vector<json::object> candidates;
  if (auto scanned = research_worker_scan(state, folder, owner, **policy, candidates);
      !scanned || state.shutdown.is_shutting_down())
    return scanned;
  // 12-15. The service's view of the owner's research.
  const std::string token(credential.at("token").as_string());
  auto research = research_call(state, services, token);
  if (!research) return std::unexpected(research.error());
  const ResearchPermit permit{folder, owner, guest, credential, (*policy)->generation};
  if (!research_upload_still_permitted(state, permit)) return nothing();
  const json::value view(*research);
  // A missing or non-boolean member is unequal to true, so only an explicit true goes on. A
  // service that is switched off leaves the local policy as it is.
  if (json::get_bool(view, "service_enabled") != std::optional<bool>(true)) return nothing();
  const auto generation = json::get_string(view, "generation");
  if (json::get_bool(view, "enabled") != std::optional<bool>(true) || !generation ||
      *generation != permit.generation) {
    // If the local generation is "g1" and the service reports "g2", the policy is refreshed from
    // the answer and the pass ends. Jobs are taken only in a pass where both agree.
    if (auto refreshed = research_policy_refresh(folder, owner, permit.generation, view);
        !refreshed)
      return std::unexpected(refreshed.error());
    return nothing();
  }
  // 16-17. One job.
  auto job = research_job_next_due(folder, owner, permit.generation);
  if (!job) return std::unexpected(job.error());
  if (!*job) return nothing();
  auto outcome = upload_session(state, services, **job, permit, candidates);
  if (outcome) {
    // The outcome may come from the status query alone; it is recorded in the same way as the
    // answer to an upload.
    if (auto applied = research_job_apply_answer(folder, **job, *outcome); !applied)
      return std::unexpected(applied.error());
    return std::move(*outcome);
  }
  const ApiError failure = outcome.error();
  // Says nothing about the job itself, so neither a failure nor a retry is recorded for it.
  if (failure.code == "research_cancelled") return std::unexpected(failure);
  // These end the job: an answer in the form of the service's own is put together and applied like
  // a real one. A partial lap, for instance, is recorded as "failed" with
  // "session_or_lap_not_found", while a 500 "export_read_failed" goes to the retry below.
  if (failure.status == 404 || failure.status == 413) {
    json::object failed;
    failed["record_id"] = (*job)->id;
    failed["status"] = "failed";
    failed["error"] = failure.code;
    if (auto applied = research_job_apply_answer(folder, **job, failed); !applied)
      return std::unexpected(applied.error());
    return std::unexpected(failure);
  }
  if (auto retried = research_job_retry_later(folder, **job, failure.code); !retried)
    return std::unexpected(retried.error());
  return std::unexpected(failure);
}

} // namespace quill::community
