// The desktop's client of the community web service. Every call goes through one request core
// that checks the path, sends a fixed set of headers with a fresh client (total time limit, no
// redirects, verified TLS) and judges the answer by content type, status and size before any
// caller sees it. On top sit `community_request` (the answer as a JSON object or an `ApiError`)
// and its checked form, which turns a missing endpoint (404) into "website_update_required".
//
// The service's address is a build setting (QUILLSTEP_COMMUNITY_BASE_URL in CMake, empty in the
// product until a service exists: every call then fails with 502 before anything is sent); the
// environment variable of the same name overrides it with an https origin, and
// QUILLSTEP_COMMUNITY_CA_FILE names the CA that verifies that origin (tests against the stand-in
// on 127.0.0.1).
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"
#include "platform/https.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quill::accounts {

using core::ApiError;

ApiError api_error(std::uint16_t status, std::string_view code);


// The fixed 502 errors: with a code ("community_unavailable", "catalog_unavailable"), the
// catalog's invalid answer and the uncertain vault transfer. The underlying error is dropped.
ApiError community_unavailable_error(std::string_view code = "community_unavailable");
ApiError catalog_invalid_response_error();
ApiError vault_transfer_uncertain_error();

// What the request core hands back when the exchange itself worked.
struct CommunityRawAnswer {
  std::uint16_t status = 0;
  std::string body;
};
// The JSON object of an answer whose status was below 400.
using CommunityAnswer = json::object;

enum class CommunityMode { Community, Catalog };

// Where calls go: the base address (an https origin without a trailing slash, or empty when no
// service is configured) and the CA file that verifies it, if any.
struct CommunityEndpoint {
  std::string base_url;
  std::optional<std::string> ca_file;
};
// The build setting, overridden by the environment; read at every call. A base address that is
// not https is treated as none.
CommunityEndpoint community_endpoint();

// A new client for one request, with `total_limit` for the whole exchange. 502
// "community_unavailable" when it cannot be made.
struct CommunityClient {
  platform::CurlHandle handle;
};
std::expected<CommunityClient, ApiError>
community_http_client(std::chrono::milliseconds total_limit,
                      const std::optional<std::string>& ca_file);

struct CommunityRequest {
  std::string_view path;
  std::optional<std::string_view> token;
  std::optional<std::string_view> body; // JSON text bytes; POST when given, GET otherwise
  bool public_consent = false;
  std::size_t limit = 65'536;
  CommunityMode mode = CommunityMode::Community;
};

// Sends one request to `base` + path and reads at most limit + 1 bytes of the answer (the limit
// of an answer with status 400 or more is at most 65,536). Header values that hold control bytes
// fail unsent with 502 "community_unavailable", like an empty base address.
std::expected<CommunityRawAnswer, ApiError>
community_build_request(CommunityClient& client, std::string_view base,
                        const CommunityRequest& request);

std::expected<CommunityAnswer, ApiError> community_error_from_answer(std::uint16_t status,
                                                                     std::string_view body);

inline constexpr std::chrono::milliseconds kCommunityTimeLimit{20'000};
inline constexpr std::size_t kCommunityAnswerLimit = 65'536;

std::expected<CommunityAnswer, ApiError>
community_request(std::string_view path, std::optional<std::string_view> token,
                  std::optional<std::string_view> body, bool public_consent, std::size_t limit);

ApiError community_map_missing_endpoint(ApiError error);

std::expected<CommunityAnswer, ApiError>
community_request_checked(std::string_view path, std::optional<std::string_view> token,
                          std::optional<std::string_view> body,
                          std::size_t limit = kCommunityAnswerLimit);

// POST "/api/desktop/logout/" with the token and the body "{}"; the callers ignore its outcome.
std::expected<CommunityAnswer, ApiError> community_sign_out_call(std::string_view token);

} // namespace quill::accounts
