/*
 * Carries one HTTP exchange with the community service from path check to JSON object or error.
 * The request core fills an Exchange on its stack through two libcurl callbacks, one noting the
 * content type and one collecting a bounded body, and judges the result after the transfer ends.
 * The order of those judgements decides which error a caller sees. The callers above it read the
 * endpoint afresh, make a new client, parse the body, and in the checked form remap error
 * statuses.
 */
#include "accounts/community_client.hpp"

#include "core/uuid_text.hpp"

#include <cstdlib>

#ifndef QUILLSTEP_COMMUNITY_BASE_URL
#define QUILLSTEP_COMMUNITY_BASE_URL ""
#endif

namespace quill::accounts {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool is_invalid_code_for(CommunityMode mode) { return mode == CommunityMode::Catalog; }

// The status is the caller's choice, while the code follows the mode, so a catalog caller sees
// catalog codes for the same failure.
ApiError invalid_answer(CommunityMode mode, std::uint16_t status) {
  return api_error(status, is_invalid_code_for(mode) ? "catalog_invalid_response"
                                                     : "invalid_community_response");
}

ApiError unavailable(CommunityMode mode) {
  return community_unavailable_error(mode == CommunityMode::Catalog ? "catalog_unavailable"
                                                                    : "community_unavailable");
}

// Step 1 of the request core: which paths may be asked for.
bool path_accepted(const CommunityRequest& r) {
  const std::string_view p = r.path;
  bool accepted = false;
  // Community mode, a token or a body restricts the path to "/api/". The other form needs at least
  // 24 characters, 18 of prefix and 6 of suffix, so that the two cannot overlap and size - 24
  // cannot wrap. With a 36-character id the path is 60 long and substr(18, 36) is the id.
  if (r.mode == CommunityMode::Community || r.token || r.body || p.size() < 18) {
    accepted = p.size() >= 5 && starts_with(p, "/api/");
  } else if (starts_with(p, "/session-analysis/") && p.size() >= 24 &&
             p.substr(p.size() - 6) == "/data/" &&
             core::uuid_canonical_text(p.substr(18, p.size() - 24))) {
    accepted = true;
  } else {
    accepted = starts_with(p, "/api/");
  }
  return accepted && p.find('\\') == std::string_view::npos;
}

// The content type judged by the request core: characters other than visible ASCII and tab make
// it empty; cut at ";", trimmed, ASCII letters folded.
std::string media_type(std::string_view raw) {
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char. As an
  // example, " Application/JSON; charset=utf-8" comes out as "application/json".
  for (unsigned char c : raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  std::string_view v = raw.substr(0, raw.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Exchange {
  CURL* curl = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool over_limit = false;
  std::optional<std::string> content_type; // of the last answer head
};

// libcurl calls this once per header line, status lines included. Clearing the type at a status
// line keeps the type of an interim head from being taken for the final one's. A return value
// other than size * n would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (starts_with(line, "HTTP/")) {
    ex->content_type.reset(); // a new answer head
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Within one head the first Content-Type wins; repeats are ignored.
    if (name == "content-type" && !ex->content_type) {
      std::string_view value = line.substr(colon + 1);
      // The line end has to go, since media_type rejects control characters and would give an
      // empty type. The blank after the colon stays and is trimmed there.
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
      ex->content_type = std::string(value);
    }
  }
  return size * n;
}

// Keeps the body at or below the limit while the transfer runs, so room is at least 1. With a
// limit of 65,536 and 65,000 bytes held, room is 537: a chunk of 536 fills the limit exactly and
// passes, while one of 1,000 is cut to 537 and sets over_limit.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  std::size_t limit = ex->limit;
  if (status >= 400 && limit > kCommunityAnswerLimit) limit = kCommunityAnswerLimit;
  // Never more than limit + 1 bytes are taken in: one byte past the limit is proof enough.
  const std::size_t room = limit + 1 - ex->body.size();
  if (len >= room) {
    ex->body.append(data, room);
    ex->over_limit = true;
    return 0; // stops the transfer
  }
  ex->body.append(data, len);
  return len;
}

} // namespace

ApiError api_error(std::uint16_t status, std::string_view code) {
  return ApiError{status, std::string(code)};
}

ApiError community_unavailable_error(std::string_view code) { return api_error(502, code); }
ApiError catalog_invalid_response_error() { return api_error(502, "catalog_invalid_response"); }
ApiError vault_transfer_uncertain_error() { return api_error(502, "vault_transfer_uncertain"); }

CommunityEndpoint community_endpoint() {
  CommunityEndpoint endpoint;
  endpoint.base_url = QUILLSTEP_COMMUNITY_BASE_URL;
  // A variable that is set wins even if its text is unusable: a non-https value then leaves no
  // address, not the build setting.
  if (const char* env = std::getenv("QUILLSTEP_COMMUNITY_BASE_URL")) endpoint.base_url = env;
  if (!starts_with(endpoint.base_url, "https://")) endpoint.base_url.clear();
  // Request paths begin with a slash and are appended as they are, so a trailing one here would be
  // doubled.
  while (!endpoint.base_url.empty() && endpoint.base_url.back() == '/')
    endpoint.base_url.pop_back();
  if (const char* ca = std::getenv("QUILLSTEP_COMMUNITY_CA_FILE"); ca && *ca)
    endpoint.ca_file = ca;
  return endpoint;
}

std::expected<CommunityClient, ApiError>
community_http_client(std::chrono::milliseconds total_limit,
                      const std::optional<std::string>& ca_file) {
  platform::HttpClientOptions options;
  options.total_limit = total_limit;
  options.stall_limit = std::chrono::seconds{0}; // the total limit bounds the whole exchange
  options.ca_file = ca_file;
  auto handle = platform::http_client(options);
  if (!handle) return std::unexpected(community_unavailable_error());
  curl_easy_setopt(handle->get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  return CommunityClient{std::move(*handle)};
}

std::expected<CommunityRawAnswer, ApiError>
community_build_request(CommunityClient& client, std::string_view base,
                        const CommunityRequest& request) {
  const CommunityMode mode = request.mode;
  // 1. Path.
  if (!path_accepted(request)) return std::unexpected(api_error(502, "invalid_community_response"));
  // 2-4. URL, method and headers. Nothing is sent without a configured service or when a header
  // value could break the request apart.
  if (base.empty()) return std::unexpected(unavailable(mode));
  platform::CurlHeaderList headers;
  bool ok = headers.add("Accept: application/json") &&
            headers.add(std::string("User-Agent: ") +
                        (mode == CommunityMode::Community ? "QuillStep Desktop" : "QuillStep"));
  if (request.token) {
    if (!platform::http_header_value_safe(*request.token)) return std::unexpected(unavailable(mode));
    ok = ok && headers.add("Authorization: Bearer " + std::string(*request.token));
  }
  if (request.body) ok = ok && headers.add("Content-Type: application/json");
  if (request.public_consent) ok = ok && headers.add("X-QuillStep-Public-Consent: true");
  // No "Expect: 100-continue" round before a larger body.
  ok = ok && headers.add("Expect:");
  if (!ok) return std::unexpected(unavailable(mode));

  CURL* c = client.handle.get();
  const std::string url = std::string(base) + std::string(request.path);
  Exchange ex;
  ex.curl = c;
  ex.limit = request.limit;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body hold any bytes and need no terminator. libcurl does not copy
    // POSTFIELDS, so the caller's body must stay alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  // 5. Send.
  const CURLcode rc = curl_easy_perform(c);
  // The status stays 0 when no answer head arrived, as after a failed connection, and that counts
  // as unavailable.
  long status_code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_code);
  if (status_code <= 0 || status_code > 999) return std::unexpected(unavailable(mode));
  const auto status = static_cast<std::uint16_t>(status_code);
  // A judgement on a failed answer keeps its status, but a success status must not label an error:
  // an HTML page with 200 becomes 502, one with 404 stays 404.
  const std::uint16_t error_status = status >= 400 ? status : 502;
  // 6. Content type.
  if (!ex.content_type || media_type(*ex.content_type) != "application/json")
    return std::unexpected(invalid_answer(mode, error_status));
  // 7. Redirects are answers, never followed.
  if (status >= 300 && status <= 399) return std::unexpected(unavailable(mode));
  // 8. Body.
  if (ex.over_limit) return std::unexpected(invalid_answer(mode, error_status));
  // Tested after over_limit because on_body stops an oversized transfer by returning 0, which
  // libcurl also reports as a failure; the other order would call such an answer unavailable.
  if (rc != CURLE_OK) return std::unexpected(unavailable(mode));
  return CommunityRawAnswer{status, std::move(ex.body)};
}

std::expected<CommunityAnswer, ApiError> community_error_from_answer(std::uint16_t status,
                                                                     std::string_view body) {
  // Unparsable text gives 502 whatever the status was, so a 404 with broken JSON does not reach
  // the missing-endpoint mapping as a 404.
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(api_error(502, "invalid_community_response"));
  if (status < 400) {
    if (!parsed->is_object()) return std::unexpected(api_error(502, "invalid_community_response"));
    return std::move(parsed->as_object());
  }
  // The service's own detail text becomes the error code, which is how "vault_record_not_found"
  // reaches the mapping below.
  if (auto detail = json::get_string(*parsed, "detail")) return std::unexpected(api_error(status, *detail));
  return std::unexpected(api_error(status, "community_request_failed"));
}

std::expected<CommunityAnswer, ApiError>
community_request(std::string_view path, std::optional<std::string_view> token,
                  std::optional<std::string_view> body, bool public_consent, std::size_t limit) {
  const CommunityEndpoint endpoint = community_endpoint();
  auto client = community_http_client(kCommunityTimeLimit, endpoint.ca_file);
  if (!client) return std::unexpected(client.error());
  CommunityRequest request{path, token, body, public_consent, limit, CommunityMode::Community};
  auto raw = community_build_request(*client, endpoint.base_url, request);
  if (!raw) return std::unexpected(raw.error());
  return community_error_from_answer(raw->status, raw->body);
}

// A 404 for a vault record is a real answer and passes; another 404 becomes 409. Other 4xx
// statuses and 507 pass unchanged. The rest turn into 502 with the code kept, so a 500 or 503 does
// not look like a failure of this program.
ApiError community_map_missing_endpoint(ApiError error) {
  if (error.status == 404) {
    if (error.code == "vault_record_not_found") return error;
    return api_error(409, "website_update_required");
  }
  if (error.status == 507 || (error.status >= 400 && error.status <= 499)) return error;
  error.status = 502;
  return error;
}

std::expected<CommunityAnswer, ApiError>
community_request_checked(std::string_view path, std::optional<std::string_view> token,
                          std::optional<std::string_view> body, std::size_t limit) {
  // Consent is fixed to false here, so a call that needs the consent header has to use
  // community_request directly.
  auto answer = community_request(path, token, body, false, limit);
  if (!answer) return std::unexpected(community_map_missing_endpoint(std::move(answer.error())));
  return answer;
}

std::expected<CommunityAnswer, ApiError> community_sign_out_call(std::string_view token) {
  return community_request_checked("/api/desktop/logout/", token, std::string_view("{}"));
}

} // namespace quill::accounts
