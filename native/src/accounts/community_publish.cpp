/*
 * Checks a publish request step by step and forwards its document to the community service. Query,
 * consent, stored sign-in, account match and document are tested in that order, and the first
 * failure decides the error, so nothing is sent until they have all passed. Title, description and
 * the other fields travel in the upstream query string, the document as the body.
 */
#include "accounts/community_publish.hpp"

#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/sign_in.hpp"
#include "core/text_length.hpp"

#include <charconv>

namespace quill::accounts {

namespace {

constexpr std::size_t kPublishBodyLimit = 16'777'216;

bool printable_header(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The first ";"-separated part, trimmed, is application/json in any letter case.
bool is_json_media_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = value->substr(0, value->find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  if (v.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

// Null means the parameter is absent, which differs from present but empty. The pointer refers
// into the request and is valid as long as its query map is unchanged.
const std::string* query_value(const ApiRequest& request, const std::string& name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? nullptr : &it->second;
}

} // namespace

// Works byte by byte, so a UTF-8 character becomes several escapes: the bytes C3 A9 give "%C3%A9",
// and "a b&c" gives "a+b%26c". The "=" written for each pair makes out non-empty, which is what
// places the "&" before the next one.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.' || c == '_' || c == '*') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

ApiResult community_publish_route(ArchiveState& state, const ApiRequest& request) {
  // 1-3. The query.
  const std::string* title = query_value(request, "title");
  if (!title || title->empty() || !core::text_within(*title, 100))
    return std::unexpected(api_error(422, "invalid_title"));
  const std::string* description = query_value(request, "description");
  if (description && !core::text_within(*description, 1000))
    return std::unexpected(api_error(422, "invalid_description"));
  const std::string* visibility = query_value(request, "visibility");
  if (visibility && *visibility != "public" && *visibility != "private" && *visibility != "link")
    return std::unexpected(api_error(422, "invalid_visibility"));
  // 4. Consent.
  auto consent = request.header("X-QuillStep-Public-Consent");
  // The match is exact, so "True" or "1" is no consent.
  if (!consent || !printable_header(*consent) || *consent != "true")
    return std::unexpected(api_error(400, "publication_consent_required"));
  // 5-6. The form fields.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"title", *title},
      {"description", description ? *description : std::string()},
      {"filename", "session.json"},
      {"visibility", visibility ? *visibility : std::string("public")}};
  if (const std::string* lap = query_value(request, "lap_number")) {
    std::string_view digits = *lap;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Requires the whole text to be one number that fits 64 bits. "+5" gives 5, while "+", "5x"
    // and an overflowing number are refused. The last test catches "+-5", which would read as -5
    // once the plus is removed.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (!lap->empty() && lap->front() == '+' && !digits.empty() && digits.front() == '-'))
      return std::unexpected(api_error(422, "invalid_lap_selection"));
    // Well-formed but out of range, as with "0" or "-3", gives 400, where malformed text gives
    // 422.
    if (number <= 0) return std::unexpected(api_error(400, "invalid_lap_selection"));
    // Written back from the number, so "+07" is sent as "7".
    fields.emplace_back("lap_number", std::to_string(number));
  }
  // 7-8. The stored sign-in, of the active profile's account.
  const auto token_file = state.data_folder / kCommunityTokenFile;
  // A sign-in that cannot be loaded ends here with 401, before the document is looked at.
  auto credential = credential_load(token_file);
  if (!credential) return std::unexpected(api_error(401, "unauthorized"));
  if (auto same = profile_require_same_account(state, *credential); !same)
    return std::unexpected(same.error());
  // 9-10. The document.
  if (!is_json_media_type(request.header("Content-Type")))
    return std::unexpected(api_error(415, "unsupported_media_type"));
  if (request.body.size() > kPublishBodyLimit)
    return std::unexpected(api_error(413, "import_too_large"));
  // 11-12. Upstream.
  const std::string path = "/api/desktop/publish/?" + form_urlencode(fields);
  // An owned copy, because the request takes the token as a view that must stay valid during the
  // call.
  const std::string token(credential->at("token").as_string());
  auto answer =
      community_request(path, token, std::string_view(request.body), true, kCommunityAnswerLimit);
  if (answer) return json::value(std::move(*answer));
  // The service no longer accepts this token, so the stored credential is deleted and later
  // publishes stop at the load above. If the deletion fails, its error replaces the 401.
  if (answer.error().status == 401) {
    if (auto deleted = credential_delete(token_file); !deleted)
      return std::unexpected(deleted.error());
    return std::unexpected(answer.error());
  }
  // Other failures get the same mapping as checked calls; the plain call was needed above to pass
  // the consent flag.
  return std::unexpected(community_map_missing_endpoint(std::move(answer.error())));
}

} // namespace quill::accounts
