// The stand-in community service's vault, record-sync and catalog paths (tests only). The vault
// keeps uploaded recordings in memory and serves them back with their digest; each upload gets a
// job that the record list shows "queued" once and then "complete" (or "failed"), and only then
// lists the record (the newest 10; the newest 5 jobs); the settings keep each member's switch
// (on until switched off) and count the listed records; record sync keeps
// manifests, revisions and content-addressed objects and names what an upload lacks; the
// catalog serves what the control file's "catalog" member lists. Switches come from the control
// file as for the other paths, keyed by the exact path or by the path with every UUID and every
// 64-digit name replaced by "*":
//   GET  /api/desktop/vault/                       {"service_enabled": false}, {"enabled": false}
//   POST /api/desktop/vault/records/               {"mode": "drop"} (no answer after the body),
//                                                  {"status": T}, {"job_id": T}, {"job_error": T}
//                                                  (the job fails with that code), the record's
//                                                  {"title", "track_name", "car_name",
//                                                  "lap_count"}
//   POST /api/desktop/vault/records/*/delete/      {"deleted_upper": true} (echoes the id in
//                                                  capitals)
//   any other vault path and GET of the list       {"body": V} (answers V with 200)
//   GET  /api/desktop/vault/records/*/download/    {"mode": "digest_mismatch" | "digest_upper" |
//                                                  "digest_63" | "chunked" | "short"}
//   POST /api/desktop/records/*/prepare/           {"missing": "too_many" | "repeat" | "upper" |
//                                                  "unknown"}
//   any  /api/desktop/records/...                  {"delay_ms": N}, {"mode": "error500" |
//                                                  "unauthorized"}, {"content_type": T}
//   GET  /api/catalog/*/download/                  {"mode": "short"} (one byte less)
// The control file's "catalog" member: {"items": [...], "data": {id: analysis data},
// "documents": {id: document text}}.
#pragma once

#include <boost/beast/http.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace standin {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Thrown to end the connection without any answer, once the request was read whole.
struct DropConnection : std::exception {};

// The path with every id and digest segment as "*": the control key that covers them all.
std::string pattern_of(const std::string& path);

// The answer for these paths, or none for any other path. `member` is the member id of a valid
// bearer token.
std::optional<Response> vault_routes(const Request& req, const std::string& path,
                                     std::optional<std::uint64_t> member,
                                     const std::string& control_file);

} // namespace standin
