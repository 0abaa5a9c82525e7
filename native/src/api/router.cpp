/*
 * Turns one API request into a call of a handler slot or a local function and gives back its JSON
 * or an ApiError. A request passes the raw-body routes first, then the run edits, then the body
 * check, the tables for GET and POST and last the community actions; what matches nowhere is not
 * found. The order decides which error a bad request gets, since a malformed body is reported
 * before an unknown path. Ids and lap numbers are decoded only after their route has matched.
 */
#include "api/router.hpp"

#include "api/edits.hpp"
#include "api/errors.hpp"
#include "api/run_get.hpp"
#include "api/segments.hpp"
#include "core/integer_text.hpp"
#include "core/text_length.hpp"
#include "service/helpers.hpp"

#include <array>

namespace quill::api {

namespace {

using Segments = std::vector<std::string_view>;

// A route pattern: fixed segments, with "{id}" taking any segment and "{n}" a lap number.
bool matches(const Segments& segs, std::initializer_list<std::string_view> pattern) {
  // The counts must be equal, so a pattern never matches as a mere prefix: "api/runs/{id}" does
  // not take "api/runs/x/laps/2".
  if (segs.size() != pattern.size()) return false;
  std::size_t i = 0;
  for (std::string_view p : pattern) {
    const std::string_view s = segs[i++];
    if (s.empty()) return false;
    // "{n}" is not checked for digits here. A lap segment "abc" still matches, and
    // run_edit_request then answers with the lap number error instead of not found.
    if (p != "{id}" && p != "{n}" && p != s) return false;
  }
  return true;
}

std::string query_or(const ApiRequest& r, const std::string& key, std::string fallback = {}) {
  // The fallback stands in only for an absent key. A key given without text yields the empty
  // string, so an empty "scope" is refused and not read as "own".
  auto it = r.query.find(key);
  return it == r.query.end() ? fallback : it->second;
}

ApiResult not_found() { return std::unexpected(not_found_error()); }

// The body rule: empty is {}, otherwise a JSON object.
std::expected<json::object, ApiError> body_object(const std::string& body) {
  if (body.empty()) return json::object{};
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(invalid_json_error(parsed.error()));
  if (!parsed->is_object()) return std::unexpected(object_required_error());
  return std::move(parsed->as_object());
}

ApiResult wrap_progression(ApiResult value, ArchiveState& state) {
  // Errors go out as they are; only a good answer is put under "progression".
  if (!value) return value;
  json::object out;
  out["progression"] = progression_attach_track_previews(state, std::move(*value));
  return out;
}

ApiResult run_list(const ApiHandlers& h, ArchiveState& state, const ApiRequest& r) {
  const bool summary = text_is_true(query_or(r, "summary"));
  ApiResult runs = call_slot(h.runs_list_payload, state, summary);
  if (!runs) return runs;
  json::object out;
  out["runs"] = std::move(*runs);
  // Stays null for a full list, when the caller opts out, when the slot is unbound, and when the
  // snapshot fails: the runs are still answered then, and the snapshot's error is dropped.
  out["progression"] = nullptr;
  out["ts"] = service::now_unix_ms();
  auto include = r.query.find("include_progress");
  if (summary && (include == r.query.end() || text_is_not_false(include->second)) &&
      h.progression_route) {
    if (auto p = h.progression_route(state, "snapshot", json::object{}))
      out["progression"] = progression_attach_track_previews(state, std::move(*p));
  }
  return out;
}

ApiResult catalog_list(const ApiHandlers& h, const ApiRequest& r) {
  std::int64_t page = 1;
  if (auto it = r.query.find("page"); it != r.query.end()) {
    auto parsed = core::parse_signed_integer(it->second);
    // Pages 1 to 100000 pass; 0, 100001 and "abc" get the same error. Without the parameter the
    // first page is asked for.
    if (!parsed || *parsed < 1 || *parsed > 100'000) return std::unexpected(invalid_page_error());
    page = *parsed;
  }
  const std::string q = query_or(r, "q"), track = query_or(r, "track"), car = query_or(r, "car");
  if (!core::text_within(q, 120) || !core::text_within(track, 160) || !core::text_within(car, 160))
    return std::unexpected(ApiError{422, "invalid_query"});
  // Tested by hand because every error after the call is turned into "catalog unavailable", which
  // would hide an unbound slot. Bad parameters are reported before this.
  if (!h.catalog_list) return not_found();
  auto answer = h.catalog_list(page, q, track, car);
  if (!answer) return std::unexpected(catalog_unavailable_error(answer.error().code));
  return answer;
}

ApiResult category_best(const ApiHandlers& h, ArchiveState& state, const std::string& id,
                        const ApiRequest& r) {
  auto it = r.query.find("lap_number");
  // A missing and an unreadable lap number both end up as no value, so one check below covers them
  // together with 0 and negative numbers.
  std::optional<std::int64_t> lap =
      it == r.query.end() ? std::nullopt : core::parse_signed_integer(it->second);
  if (!lap || *lap <= 0) return std::unexpected(invalid_lap_number_error());
  const std::string scope = query_or(r, "scope", "own");
  if (scope != "own" && scope != "all") return std::unexpected(ApiError{422, "invalid_scope"});
  return call_slot(h.category_best_route, state, id, *lap, scope);
}

ApiResult with_run(ApiResult run) {
  if (!run) return run;
  json::object out;
  out["run"] = std::move(*run);
  out["ts"] = service::now_unix_ms();
  return out;
}

// The community actions by (method, segments after "api/community").
constexpr std::array<std::array<std::string_view, 3>, 15> kCommunityActions = {{
    {"GET", "account", "account"},
    {"GET", "vault", "vault"},
    {"GET", "research", "research"},
    {"GET", "vault/records", "vault-records"},
    {"GET", "research/availability", "research-availability"},
    {"POST", "vault", "vault-update"},
    {"POST", "login", "login"},
    {"POST", "logout", "logout"},
    {"POST", "research", "research-update"},
    {"POST", "progress", "progress"},
    {"POST", "vault/delete", "vault-delete"},
    {"POST", "research/erase", "research-erase"},
    {"POST", "research/invitation", "research-invitation"},
    {"POST", "research/invitation/import", "research-invitation-import"},
    {"", "", ""},
}};

// Joins the segments after "api/community" with slashes and looks the result up with the method:
// POST on "api/community/vault/delete" gives "vault-delete". The view returned points at the
// table's literals, so it stays valid after the request is gone.
std::optional<std::string_view> community_action(std::string_view method, const Segments& segs) {
  if (segs.size() < 3 || segs[0] != "api" || segs[1] != "community") return std::nullopt;
  std::string rest;
  for (std::size_t i = 2; i < segs.size(); ++i) {
    // An empty segment, as from a doubled slash, matches no action, in line with the rule in
    // matches.
    if (segs[i].empty()) return std::nullopt;
    if (i > 2) rest += '/';
    rest += segs[i];
  }
  // The blank last row is passed over by its empty method.
  for (const auto& [m, path, action] : kCommunityActions)
    if (!m.empty() && m == method && path == rest) return action;
  return std::nullopt;
}

// A session id segment, decoded; an undecodable one is a session no table knows.
std::expected<std::string, ApiError> session_id(std::string_view segment,
                                                std::string_view not_found_code) {
  auto id = decode_session_id_segment(segment);
  if (!id) return std::unexpected(ApiError{404, std::string(not_found_code)});
  return std::move(*id);
}

} // namespace

// Reads no state: the telemetry values are fixed to "not connected", and only "ts" differs between
// calls.
json::object static_health_answer() {
  json::object telemetry;
  telemetry["connected"] = false;
  telemetry["receiver_running"] = false;
  telemetry["recent_interruptions"] = json::array{};
  telemetry["playstation_ip"] = nullptr;
  telemetry["last_received_packet_size"] = nullptr;
  telemetry["last_received_packet_age_s"] = nullptr;
  telemetry["requested_packet_format"] = "C";
  telemetry["received_packet_format"] = nullptr;
  telemetry["packet_size"] = nullptr;
  telemetry["last_sample_age_s"] = nullptr;
  telemetry["steering_available"] = false;
  telemetry["steering_deg"] = nullptr;
  telemetry["wheel_rotation_rad"] = nullptr;
  json::object out;
  out["ok"] = true;
  out["service"] = "telemetry_service";
  out["ts"] = service::now_unix_ms();
  out["native_host_experimental"] = true;
  out["telemetry"] = std::move(telemetry);
  return out;
}

// The result has three outcomes: no value means the request is not a run edit and the caller goes
// on matching; an error means it is one but is refused; otherwise it holds the decoded edit.
std::optional<std::expected<RunEditRequest, ApiError>> run_edit_request(const ApiRequest& r) {
  const std::string_view method = r.method;
  const Segments segs = path_segments(r.path);
  std::string_view action;
  if (method == "POST" && matches(segs, {"api", "runs", "{id}", "reference"}))
    action = "reference";
  else if (method == "PUT" && matches(segs, {"api", "runs", "{id}", "favorite"}))
    action = "favorite";
  else if (method == "PATCH" && matches(segs, {"api", "runs", "{id}"}))
    action = "rename";
  else if (method == "DELETE" && matches(segs, {"api", "runs", "{id}"}))
    action = "delete";
  else if (method == "DELETE" && matches(segs, {"api", "runs", "{id}", "laps", "{n}"}))
    action = "lap_delete";
  else
    return std::nullopt;
  using Found = std::expected<RunEditRequest, ApiError>;
  // The body is checked before the lap number and the id, so a DELETE with broken JSON gets the
  // JSON error even when its lap number is wrong too.
  auto body = body_object(r.body);
  if (!body) return Found(std::unexpected(body.error()));
  std::optional<std::int64_t> lap;
  if (action == "lap_delete") {
    // Segment 4 is the "{n}" of "api/runs/{id}/laps/{n}". Text that is no integer stops here,
    // while 0 or -1 parses and is left to the check below.
    auto parsed = core::parse_signed_integer(segs[4]);
    if (!parsed) return Found(std::unexpected(invalid_lap_number_error()));
    lap = *parsed;
  }
  // A lap number below 1 is refused before the id is read, whatever the id.
  if (auto lap_ok = session_edit_lap_check(action, lap); !lap_ok)
    return Found(std::unexpected(lap_ok.error()));
  // The code for an id that cannot be decoded follows the action, so that a lap delete speaks of
  // the lap and the other edits of the session.
  const std::string_view missing = action == "lap_delete"  ? "lap_not_found"
                                   : action == "reference" ? "session_or_lap_not_found"
                                                           : "session_not_found";
  auto id = session_id(segs[2], missing);
  if (!id) return Found(std::unexpected(id.error()));
  return Found(RunEditRequest{std::move(*id), action, std::move(*body), lap});
}

ApiResult api_dispatch_segments(const ApiHandlers& h, ArchiveState& state, const ApiRequest& r) {
  const std::string_view method = r.method;
  // 1. The raw-body routes, on the exact path only.
  if (method == "POST") {
    // These routes take the body as raw text and must come before body_object, which would refuse
    // anything but a JSON object. A path that differs at all, even by a trailing slash, falls
    // through to the steps below.
    if (r.path == "/api/runs/import")
      return call_slot(h.run_import_route, state, r.body, query_or(r, "filename", "session.json"),
                       std::optional<CatalogItem>{});
    if (r.path == "/api/runs/inspect")
      return call_slot(h.run_inspect_route, state, r.body, query_or(r, "filename"));
    if (r.path == "/api/community/publish") return call_slot(h.community_publish_route, state, r);
  }
  // The run edits, which apply the body rule themselves.
  if (auto edit = run_edit_request(r)) {
    // The request is known to be an edit here, so its error ends the dispatch and is not replaced
    // by a later "not found".
    if (!*edit) return std::unexpected(edit->error());
    return session_edit(state, (*edit)->session_id, (*edit)->action, (*edit)->body,
                        (*edit)->lap_number);
  }
  // 2. The body rule, before any matching.
  auto body = body_object(r.body);
  // Holds for every method and for unknown paths too: a GET with a broken body fails here even
  // though most GET routes ignore the body.
  if (!body) return std::unexpected(body.error());
  // 3-4. Segments and the table.
  const Segments segs = path_segments(r.path);
  if (method == "GET") {
    if (matches(segs, {"health"})) return static_health_answer();
    if (matches(segs, {"api", "runs"})) return run_list(h, state, r);
    if (matches(segs, {"api", "catalog"})) return catalog_list(h, r);
    if (matches(segs, {"api", "progression"}))
      return wrap_progression(call_slot(h.progression_route, state, "snapshot", *body), state);
    // Takes just the data folder, not the state. The flag is false here and true for the POST on
    // the same path, and is the one argument besides the body that tells the two apart.
    if (matches(segs, {"api", "training-tasks"}))
      return call_slot(h.training_tasks_route, state.data_folder, false, *body);
    if (matches(segs, {"api", "runs", "{id}"})) {
      auto id = session_id(segs[2], "session_not_found");
      if (!id) return std::unexpected(id.error());
      return with_run(run_get(state, *id));
    }
    if (matches(segs, {"api", "runs", "{id}", "category-best"})) {
      auto id = session_id(segs[2], "session_not_found");
      if (!id) return std::unexpected(id.error());
      return category_best(h, state, *id, r);
    }
  } else if (method == "POST") {
    if (matches(segs, {"api", "training-tasks"}))
      return call_slot(h.training_tasks_route, state.data_folder, true, *body);
    if (matches(segs, {"api", "progression", "goal"}))
      return wrap_progression(call_slot(h.progression_route, state, "start_goal", *body), state);
    if (matches(segs, {"api", "progression", "profile"})) {
      // A body that names none of the presentation's members would store the defaults over
      // the driver's choice; it is refused as the progress store refuses a presentation it
      // cannot use, and nothing is written.
      if (!body->contains("title") && !body->contains("frame") && !body->contains("pinned"))
        return std::unexpected(ApiError{400, "invalid_presentation"});
      // The check above looks at names only: a body with "pinned" set to null passes and is left
      // to the store to judge.
      return wrap_progression(call_slot(h.progression_route, state, "set_presentation", *body),
                              state);
    }
    // The record id is handed on as the segment stands, without the decoding that session ids get.
    if (matches(segs, {"api", "community", "records", "{id}"}))
      return call_slot(h.record_sync_route, state, std::string(segs[3]), *body);
  }
  // Outside the method branches because the table carries its own methods. A GET or POST that
  // matched nothing above arrives here, and so does a method without a branch, which finds no row
  // and ends as not found.
  if (auto action = community_action(method, segs))
    return call_slot(h.community_account_action, state, std::string(*action), *body);
  return not_found();
}

} // namespace quill::api
