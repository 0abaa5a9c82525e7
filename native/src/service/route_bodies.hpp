// The blocking route bodies: the record download, the lap telemetry and the engineer routes. The
// local API's request frame runs each as one job on the blocking pool and sends its answer as it
// stands. Each holds the profile gate for reading while it needs the profile's state (the
// download until its export document is built, the lap telemetry until the lap is read, the
// engineer for the whole request, a synthesis included) and checks the request's profile header
// inside it.
//
// The session segment arrives as the client wrote it and is percent-decoded here, once, as UTF-8:
// an id holding a blank, "%", "#", "?", "/" or letters outside ASCII can be exported, and a bad
// escape is a session that does not exist (404 "session_or_lap_not_found").
//
// The work itself belongs to later modules and is passed in; a body whose service is missing
// answers 501 {"detail":"not_implemented"} after its own checks.
#pragma once

#include "core/api_error.hpp"
#include "core/temp_file.hpp"
#include "service/modules.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::service {

using core::ApiError;

inline constexpr std::size_t kDownloadChunk = 65'536;

struct RouteBodyServices {
  RequestProfileCheck check_request_profile; // empty: passes
  // One session id segment decoded; nothing for a malformed escape or bytes that are not UTF-8.
  std::function<std::optional<std::string>(std::string_view segment)> decode_id_segment;
  // The session's export document (all laps, or those numbered `lap_number`), opaque here, ready
  // to be written; taken under the profile gate.
  std::function<std::expected<std::shared_ptr<void>, ApiError>(
      const ServiceState&, const std::string& session_id, std::optional<std::int64_t> lap_number)>
      session_export_document;
  // Writes the document as a recording into a new ".record-export-" file, open at its first byte.
  std::function<std::expected<core::TempFile, ApiError>(const std::string& session_id,
                                                        std::shared_ptr<void> document)>
      record_export_temp_file;
  // The lap with its full telemetry, as finished JSON text.
  std::function<std::expected<std::shared_ptr<const std::string>, ApiError>(
      const ServiceState&, const std::string& session_id, std::int64_t lap_number)>
      lap_telemetry_route;
  // The voice engineer's three answers, complete (status, headers, body).
  std::function<HttpResponse(const ServiceState&)> engineer_voices;
  std::function<HttpResponse(const ServiceState&, const std::string& body)> engineer_speak;
  std::function<HttpResponse(const ServiceState&, const std::string& language)> engineer_packages;
};

// The set the product runs with (native/src/lib/modules.cpp).
RouteBodyServices route_body_services(RequestProfileCheck check_request_profile);

// The error answer {"detail": code}; a status outside 100..999 is sent as 500.
HttpResponse route_error_response(const ApiError& error);

// GET api/runs/{session}/laps/{lap}/telemetry. `lap_number` is the frame's reading of the lap
// segment; the body is the request's (empty, or a JSON object whose content is ignored).
HttpResponse lap_telemetry_blocking(const RouteBodyServices& services, const ServiceState& state,
                                    const std::string& session_segment,
                                    const std::expected<std::int64_t, std::string>& lap_number,
                                    const RequestHeaders& headers, const std::string& body);

// GET api/runs/{session}/record with the query's `lap_number`; the answer streams the written
// recording in chunks of 64 KiB and removes its file at the end or when dropped.
HttpResponse record_download_route(const RouteBodyServices& services, const ServiceState& state,
                                   const std::string& session_segment,
                                   const std::map<std::string, std::string>& query,
                                   const RequestHeaders& headers);

// Any method on a path beginning "/api/engineer/"; `segments` is the path without its leading
// and trailing "/" split at "/", nothing decoded.
HttpResponse engineer_route(const RouteBodyServices& services, const ServiceState& state,
                            const std::string& method, const std::vector<std::string>& segments,
                            const RequestHeaders& headers, const std::string& body);

// The download stream over an open, rewound temporary file: chunks of at most `chunk` bytes,
// one read each; the file is removed at the end, on a failed read, or when the stream goes.
std::shared_ptr<BodyStream> record_download_stream(core::TempFile file,
                                                   std::size_t chunk = kDownloadChunk);

} // namespace quill::service
