#include "api/dispatch.hpp"

#include "api/answer_cache.hpp"
#include "api/archive_copy.hpp"
#include "api/edits.hpp"
#include "api/errors.hpp"
#include "api/router.hpp"
#include "api/run_get.hpp"
#include "api/run_list.hpp"
#include "api/segments.hpp"
#include "api/snapshots.hpp"
#include "core/uuid_text.hpp"
#include "service/helpers.hpp"

#include <optional>

namespace quill::api {

namespace {

ApiResult not_found() { return std::unexpected(not_found_error()); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

const std::string* query_value(const ApiRequest& r, const std::string& key) {
  auto it = r.query.find(key);
  return it == r.query.end() ? nullptr : &it->second;
}

bool summary_requested(const ApiRequest& r) {
  const std::string* v = query_value(r, "summary");
  return v && text_is_true(*v);
}

// An absent "include_progress" asks for the progression part.
bool progress_requested(const ApiRequest& r) {
  const std::string* v = query_value(r, "include_progress");
  return !v || text_is_not_false(*v);
}

// The community client's mutex, held while a community or progression request runs; a service
// without a community client takes nothing.
struct CommunityHold {
  std::optional<core::PoisonLock<std::shared_ptr<void>>::Guard> guard;
  bool poisoned = false;
};
CommunityHold hold_community(const ServiceState& state) {
  CommunityHold hold;
  if (!state.community_client) return hold;
  hold.guard.emplace(state.community_client->lock());
  hold.poisoned = hold.guard->poisoned();
  return hold;
}
// As hold_community without waiting: `held` says whether the mutex is held (or there is none).
struct CommunityTry {
  CommunityHold hold;
  bool held = true;
};
CommunityTry try_hold_community(const ServiceState& state) {
  CommunityTry attempt;
  if (!state.community_client) return attempt;
  if (auto guard = state.community_client->try_lock()) {
    attempt.hold.poisoned = guard->poisoned();
    attempt.hold.guard.emplace(std::move(*guard));
  } else {
    attempt.held = false;
    attempt.hold.poisoned = state.community_client->is_poisoned();
  }
  return attempt;
}

const CompactLapBuilder& compact_builder(const ApiHandlers& h) {
  static const CompactLapBuilder none;
  return h.progression_compact_lap_rows ? h.progression_compact_lap_rows : none;
}

ApiResult routed_on(const ApiHandlers& h, const ApiRequest& r, ArchiveState& state) {
  return api_dispatch_segments(h, state, r);
}

// Rows 20-22: the router on a progression copy, merged back without lap lists.
ApiResult progression_copy_route(const ApiHandlers& h, const ServiceState& state,
                                 const ApiRequest& r) {
  return archive_progression_read(*state.archive, compact_builder(h), {},
                                  [&](ArchiveState& copy) { return routed_on(h, r, copy); });
}

// A non-empty body must be a JSON object; it is not used further.
ApiCheck body_is_object(const ApiRequest& r) {
  if (r.body.empty()) return {};
  auto parsed = json::parse(r.body);
  if (!parsed) return std::unexpected(invalid_json_error(parsed.error()));
  if (!parsed->is_object()) return std::unexpected(object_required_error());
  return {};
}

// The progression snapshot of row 19 on a working copy: without the community client's mutex
// (`may_write` false) it writes nothing.
ApiResult progression_snapshot_on(const ApiHandlers& h, ArchiveState& copy, bool may_write) {
  if (may_write) return call_slot(h.progression_route, copy, "snapshot", json::object{});
  return call_slot(h.progression_snapshot_unsaved, copy);
}

// Row 19: the summary run list on the real state, the progression snapshot on a copy.
ApiResult run_list_with_progression(const ApiHandlers& h, const ServiceState& state,
                                    const ApiRequest& r, bool may_write) {
  if (auto checked = body_is_object(r); !checked) return std::unexpected(checked.error());
  json::value runs;
  json::value progression = nullptr;
  auto answer = archive_progression_read(
      *state.archive, compact_builder(h),
      [&](ArchiveState& real) -> ApiResult {
        ApiResult list = call_slot(h.runs_list_payload, real, true);
        if (list) runs = std::move(*list);
        return list;
      },
      [&](ArchiveState& copy) -> ApiResult {
        if (auto p = progression_snapshot_on(h, copy, may_write))
          progression = progression_attach_track_previews(copy, std::move(*p));
        return json::value(nullptr);
      });
  if (!answer) return answer;
  json::object out;
  out["runs"] = std::move(runs);
  out["progression"] = std::move(progression);
  out["ts"] = service::now_unix_ms();
  return out;
}

// A successful change advances the live state's change counter (a poisoned runtime skips it).
void count_change(const ServiceState& state, const ApiResult& answer, const ApiRequest& r) {
  if (answer && r.method != "GET" && state.telemetry) {
    auto runtime = state.telemetry->lock();
    if (!runtime.poisoned()) ++runtime->change_counter;
  }
}

// Row 27 and the last try of a working-copy read: the router on the real state.
ApiResult locked_route(const ApiHandlers& h, const ServiceState& state, const ApiRequest& r) {
  const auto route = [&](ArchiveState& real) { return routed_on(h, r, real); };
  ApiResult answer;
  if (auto edit = r.method == "GET" ? std::nullopt : run_edit_request(r)) {
    // A run edit writes the archive at once, with the mutex held only around that write.
    answer = *edit ? session_edit_in_steps(*state.archive, (*edit)->session_id, (*edit)->action,
                                           (*edit)->body, (*edit)->lap_number)
                   : ApiResult(std::unexpected(edit->error()));
  } else {
    // Another changing request may write the archive too.
    answer = r.method == "GET" ? archive_locked_read(*state.archive, route)
                               : archive_locked_write(*state.archive, route);
  }
  count_change(state, answer, r);
  return answer;
}

// POST /api/runs/import: the import stages the file and searches for a duplicate without the
// archive lock, which it takes itself for the short final steps, so the telemetry worker (which
// takes that lock for every sample) never waits for a file being read.
ApiResult import_route(const ApiHandlers& h, const ServiceState& state, const ApiRequest& r) {
  if (!h.run_import_unlocked) return locked_route(h, state, r);
  auto name = r.query.find("filename");
  ApiResult answer = h.run_import_unlocked(
      *state.archive, r.body, name == r.query.end() ? std::string("session.json") : name->second,
      std::nullopt);
  count_change(state, answer, r);
  return answer;
}

// Rows 25-26.
ApiResult archive_request_working_copy(const ApiHandlers& h, const ServiceState& state,
                                       const ApiRequest& r) {
  if (r.method == "GET" && r.path == "/api/runs" && summary_requested(r))
    return archive_locked_read(*state.archive,
                               [&](ArchiveState& real) { return routed_on(h, r, real); });
  std::optional<std::string> filter;
  if (r.method == "GET") {
    const auto segs = path_segments(r.path);
    if (segs.size() == 3 && segs[0] == "api" && segs[1] == "runs") {
      auto id = decode_session_id_segment(segs[2]);
      filter = id ? std::move(*id) : std::string(segs[2]);
    }
  }
  if (auto answer = archive_copy_attempts(
          *state.archive, filter, [&](ArchiveState& copy) { return routed_on(h, r, copy); }))
    return std::move(*answer);
  return locked_route(h, state, r);
}

// Rows 23-24: the publication id segment as a UUID.
std::expected<std::string, ApiError> publication_id(std::string_view segment) {
  auto id = core::uuid_canonical_text(segment);
  if (!id) return std::unexpected(invalid_publication_id_error());
  return std::move(*id);
}

ApiResult catalog_import(const ApiHandlers& h, const ServiceState& state, std::string_view seg) {
  auto id = publication_id(seg);
  if (!id) return std::unexpected(id.error());
  if (!h.catalog_download || !h.run_import_route) return not_found();
  auto download = h.catalog_download(state, *id);
  if (!download) return std::unexpected(catalog_unavailable_error(download.error().code));
  auto& [bytes, item] = *download;
  ApiResult imported = h.run_import_unlocked
                           ? h.run_import_unlocked(*state.archive, bytes, *id + ".json",
                                                   std::optional<CatalogItem>(item))
                           : archive_locked_read(*state.archive, [&](ArchiveState& real) {
                               return h.run_import_route(real, bytes, *id + ".json",
                                                         std::optional<CatalogItem>(item));
                             });
  if (!imported) return imported;
  json::object out;
  out["run"] = json::copy_member(*imported, "run");
  return out;
}

// The progression snapshot with its track previews as text: the one kept for the state's key,
// else read on a progression copy (as rows 19 to 21 read it) and kept for the state the copy was
// taken from, with the file stamps the read left behind.
std::expected<AnswerText, ApiError>
progression_text(const ApiHandlers& h, const ServiceState& state, bool may_write = true) {
  std::shared_ptr<void> cache_identity;
  ArchiveAnswerKey copied_from;
  {
    auto guard = state.archive->lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    if (auto key = progression_answer_key(*guard))
      if (AnswerText text = progression_text_find(*guard, *key)) return text;
  }
  ApiResult answer = archive_progression_read(
      *state.archive, compact_builder(h),
      [&](ArchiveState& real) -> ApiResult {
        copied_from = archive_answer_key(real);
        cache_identity = real.answer_cache;
        return json::value(nullptr);
      },
      [&](ArchiveState& copy) -> ApiResult {
        auto p = progression_snapshot_on(h, copy, may_write);
        if (!p) return p;
        return progression_attach_track_previews(copy, std::move(*p));
      });
  if (!answer) return std::unexpected(answer.error());
  AnswerText text = std::make_shared<const std::string>(json::write_compact(*answer));
  // Read without writing: what the progress file does not hold yet is not kept either.
  if (!may_write) return text;
  auto guard = state.archive->lock();
  if (!guard.poisoned() && guard->answer_cache == cache_identity)
    if (auto key = progression_answer_key(*guard)) {
      key->archive = copied_from;
      progression_text_keep(*guard, *key, text);
    }
  return text;
}

// The rows that answer from the finished answers: the summary run list without progression
// (row 5, and row 25's summary form with a body), with progression (row 19) and GET
// "/api/progression" with an empty body (row 21). Nothing for every other request.
std::optional<std::expected<ApiAnswer, ApiError>>
cached_text(const ApiHandlers& h, const ServiceState& state, const ApiRequest& r) {
  if (!h.cached_answers || r.method != "GET") return std::nullopt;
  const auto failed = [](const ApiError& e) {
    return std::expected<ApiAnswer, ApiError>(std::unexpected(e));
  };
  // GET api/runs/{id}, as the router would reach it on a working copy: the body rule, then the id.
  if (r.path.starts_with("/api/runs") && !r.path.ends_with("/telemetry")) {
    const auto segs = path_segments(r.path);
    if (segs.size() == 3 && segs[0] == "api" && segs[1] == "runs" && !segs[2].empty()) {
      if (auto checked = body_is_object(r); !checked) return failed(checked.error());
      auto id = decode_session_id_segment(segs[2]);
      if (!id) return failed(ApiError{404, "session_not_found"});
      auto run = run_get_text(*state.archive, *id);
      if (!run) return failed(run.error());
      return run_answer_pieces(**run);
    }
  }
  // The whole list, read from its kept entries (run_list.hpp), after the router's body rule.
  if (r.path == "/api/runs" && !summary_requested(r)) {
    if (auto checked = body_is_object(r); !checked) return failed(checked.error());
    auto list = runs_full_list_pieces(*state.archive);
    if (!list) return failed(list.error());
    return std::move(*list);
  }
  if (r.path == "/api/runs" && summary_requested(r) && !progress_requested(r)) {
    if (r.body.empty()) return service_snapshot_runs_text(state);
    if (auto checked = body_is_object(r); !checked) return failed(checked.error());
    auto list = runs_summary_text(*state.archive);
    if (!list) return failed(list.error());
    return runs_answer_text(**list, "null");
  }
  const bool with_runs = r.path == "/api/runs" && summary_requested(r);
  if (!with_runs && !(r.path == "/api/progression" && r.body.empty())) return std::nullopt;
  if (with_runs) {
    // The local list never waits for the network: a community call holds the client's mutex
    // for as long as the web service takes to answer. While it does, the progression part is
    // read without writing the progress document.
    auto community = try_hold_community(state);
    if (community.hold.poisoned) return failed(state_unavailable_error());
    if (auto checked = body_is_object(r); !checked) return failed(checked.error());
    auto progression = progression_text(h, state, community.held);
    auto list = runs_summary_text(*state.archive);
    if (!list) return failed(list.error());
    return runs_answer_text(**list, progression ? std::string_view(**progression) : "null");
  }
  auto community = hold_community(state);
  if (community.poisoned) return failed(state_unavailable_error());
  auto progression = progression_text(h, state);
  if (!progression) return failed(progression.error());
  return "{\"progression\":" + **progression + "}";
}

// Rows 5 onwards, with the gate held.
ApiResult gated(const ApiHandlers& h, const ServiceState& state, const ApiRequest& r) {
  const std::string_view m = r.method, p = r.path;
  const bool get = m == "GET", post = m == "POST";
  if (get && r.body.empty()) {
    if ((p == "/api/runs" && summary_requested(r) && !progress_requested(r)) || p == "/health" ||
        p == "/api/recording/replay")
      return call_slot(h.service_snapshot_route, state, r);
  }
  auto inline_route = [&](std::string_view name) {
    return call_slot(h.inline_control_route, state, name, r);
  };
  if (p == "/api/telemetry/relay") return inline_route("relay");
  if (p == "/api/obs/control") return call_slot(h.obs_route, state, r);
  if (p == "/api/recording/preferences") return inline_route("recording_preferences");
  if (p == "/api/obs") return call_slot(h.obs_route, state, r);
  if (starts_with(p, "/api/obs/control/")) return call_slot(h.obs_route, state, r);
  if (get && p == "/health") return inline_route("health");
  if (get && p == "/api/recording/replay") return inline_route("replay_status");
  if (post && p == "/api/recording/replay/start") return inline_route("replay_start");
  if (post && p == "/api/recording/replay/stop") return inline_route("replay_stop");
  if (post && p == "/api/runs/new") return inline_route("runs_new");
  if (post && (p == "/api/community/vault/upload" || p == "/api/community/vault/restore"))
    return call_slot(h.vault_upload_route, state, r);
  if (get && p == "/api/runs" && summary_requested(r) && progress_requested(r)) {
    // The local list never waits for the network: a community call holds the client's mutex
    // for as long as the web service takes to answer. While it does, the progression part is
    // read without writing the progress document.
    auto community = try_hold_community(state);
    if (community.hold.poisoned) return std::unexpected(state_unavailable_error());
    return run_list_with_progression(h, state, r, community.held);
  }
  if (starts_with(p, "/api/community/") || starts_with(p, "/api/progression")) {
    auto community = hold_community(state);
    if (community.poisoned) return std::unexpected(state_unavailable_error());
    return progression_copy_route(h, state, r);
  }
  if (get && p == "/api/catalog") return progression_copy_route(h, state, r);
  const auto segs = path_segments(p);
  if (segs.size() == 4 && segs[0] == "api" && segs[1] == "catalog") {
    if (get && segs[3] == "preview") {
      auto id = publication_id(segs[2]);
      if (!id) return std::unexpected(id.error());
      return call_slot(h.catalog_preview, state, *id);
    }
    if (post && segs[3] == "import") return catalog_import(h, state, segs[2]);
  }
  if (get && starts_with(p, "/api/runs") &&
      !(p.size() > std::string_view("/api/runs").size() && p.ends_with("/telemetry")))
    return archive_request_working_copy(h, state, r);
  if (post && p == "/api/runs/inspect") return archive_request_working_copy(h, state, r);
  if (post && p == "/api/runs/import") return import_route(h, state, r);
  return locked_route(h, state, r);
}

} // namespace

ApiResult api_dispatch(const ApiHandlers& h, const ServiceState& state, const ApiRequest& r) {
  auto answer = api_dispatch_answer(h, state, r);
  if (!answer) return std::unexpected(answer.error());
  if (auto* value = std::get_if<json::value>(&*answer)) return std::move(*value);
  auto parsed = json::parse(api_answer_text(*answer));
  if (!parsed) return std::unexpected(ApiError{500, "internal_error"});
  return std::move(*parsed);
}

std::string api_answer_text(const ApiAnswer& answer) {
  if (const auto* text = std::get_if<std::string>(&answer)) return *text;
  if (const auto* pieces = std::get_if<service::SharedPieces>(&answer))
    return service::shared_pieces_join(*pieces);
  return json::write_compact(std::get<json::value>(answer));
}

std::expected<ApiAnswer, ApiError>
api_dispatch_answer(const ApiHandlers& h, const ServiceState& state, const ApiRequest& r) {
  const auto lift = [](ApiResult result) -> std::expected<ApiAnswer, ApiError> {
    if (!result) return std::unexpected(result.error());
    return ApiAnswer(std::move(*result));
  };
  const std::string_view p = r.path;
  if (p == "/api/local-profiles" || p == "/api/local-profiles/activate")
    return lift(call_slot(h.local_profiles_route, state, r));
  if (state.local_profiles && r.method == "POST") {
    if (p == "/api/community/login") return lift(call_slot(h.community_sign_in_route, state, r));
    if (p == "/api/community/logout") return lift(call_slot(h.community_sign_out_route, state, r));
  }
  std::optional<service::ProfileGate::ReadGuard> gate;
  if (state.profile_gate) {
    gate.emplace(state.profile_gate->read());
    if (gate->poisoned()) return std::unexpected(state_unavailable_error());
  }
  if (h.check_request_profile)
    if (auto checked = h.check_request_profile(state, r); !checked)
      return std::unexpected(checked.error());
  if (!state.archive) return std::unexpected(state_unavailable_error());
  if (auto text = cached_text(h, state, r)) return std::move(*text);
  return lift(gated(h, state, r));
}

} // namespace quill::api
