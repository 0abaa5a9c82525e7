/*
 * Carries one research action from the front end to the community service and turns the answer
 * into local state. An action first settles which credential speaks, the account's or a guest's,
 * then claims any guest participation left beside an account, and only then sends its own request.
 * The answered state is stored as the owner's policy before the local job counts are added to it.
 * That order matters, since the token, the owner key and the endpoint all follow from the
 * credential. The helpers above the entry point build and check requests and touch no files.
 */
#include "community/research_actions.hpp"

#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/local_profiles.hpp"
#include "accounts/sign_in.hpp"
#include "community/research_queue.hpp"
#include "platform/random.hpp"

namespace quill::community {

namespace {

namespace fs = std::filesystem;
using accounts::api_error;
using api::ApiResult;

constexpr std::size_t kAvailabilityLimit = 1'024;
// In Unix milliseconds, the last instant of the year 9999 UTC; as a bound it is inclusive.
constexpr std::int64_t kLastMillisecondOf9999 = 253'402'300'799'999;

ApiResult availability() {
  auto answer = accounts::community_request("/api/desktop/research/availability/", std::nullopt,
                                            std::nullopt, false, kAvailabilityLimit);
  if (!answer) return std::unexpected(accounts::community_map_missing_endpoint(answer.error()));
  return json::value(std::move(*answer));
}

// The state shown to a driver who takes no part. `service_enabled` is carried over as the service
// gave it, so a caller that needs it to be a boolean has to check that itself.
json::object not_enrolled(const json::value& availability) {
  json::object out;
  out["enabled"] = false;
  out["service_enabled"] = json::copy_member(availability, "service_enabled");
  out["invitation"] = "new";
  return out;
}

// A missing key, the string "true" or the number 1 all count as false.
bool json_true(const json::object& body, std::string_view key) {
  const json::value* v = body.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// Whole numbers only (a fraction or a number written with a fraction is refused).
std::optional<std::int64_t> whole_millis(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  // The bound is compared before the cast, so the value always fits a signed 64-bit integer.
  // Signed values pass unbounded, which leaves the range check to the caller.
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(kLastMillisecondOf9999))
    return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

// `body` without a value means a request with no body at all, which differs from the "{}" that an
// erase sends.
struct Outgoing {
  std::string path;
  std::optional<std::string> body;
};

// Builds a fresh body from the fields it has checked, so extra members sent by the front end never
// reach the service.
std::expected<Outgoing, ApiError> action_request(const std::string& action,
                                                 const json::object& body, bool with_account) {
  const ApiError invalid = api_error(400, "invalid_request");
  if (action == "research") return Outgoing{"/api/desktop/research/", std::nullopt};
  if (action == "research-erase") return Outgoing{"/api/desktop/research/erase/", "{}"};
  if (action == "research-update") {
    const json::value* enabled = body.if_contains("enabled");
    if (!enabled || !enabled->is_bool()) return std::unexpected(invalid);
    json::object out;
    out["enabled"] = enabled->as_bool();
    out["consent_version"] = 1;
    // Only a guest switching research on uses the guest endpoint. With `enabled` true and no
    // account the path ends in "guest/"; with an account, or with `enabled` false, it is the plain
    // one.
    const bool guest_enrolment = !with_account && enabled->as_bool();
    return Outgoing{guest_enrolment ? "/api/desktop/research/guest/" : "/api/desktop/research/",
                    json::write_compact(out)};
  }
  // The view points into `whole`, which must outlive it.
  const json::value whole(body);
  const auto decision = json::get_string(whole, "decision");
  if (action == "research-invitation") {
    if (!decision || (*decision != "shown" && *decision != "later" && *decision != "never"))
      return std::unexpected(invalid);
    json::object out;
    out["decision"] = *decision;
    return Outgoing{"/api/desktop/research/invitation/", json::write_compact(out)};
  }
  if (action == "research-invitation-import") {
    json::object out;
    if (decision && *decision == "never") {
      out["decision"] = "never";
    } else if (decision && *decision == "later") {
      const auto until = whole_millis(body.if_contains("until"));
      // Both ends are allowed: 0 and 253402300799999 pass, while -1 and 253402300800000 are
      // refused.
      if (!until || *until < 0 || *until > kLastMillisecondOf9999) return std::unexpected(invalid);
      out["decision"] = "later";
      out["until"] = *until;
    } else {
      return std::unexpected(invalid);
    }
    return Outgoing{"/api/desktop/research/invitation/import/", json::write_compact(out)};
  }
  return std::unexpected(api_error(404, "Not Found"));
}

} // namespace

// If either round fails the generator's error is returned, never a half-built token.
std::expected<std::string, std::string> research_guest_token() {
  std::string token(kResearchGuestTokenPrefix);
  for (int i = 0; i < 2; ++i) {
    auto hex = platform::random_uuid_v4_hex();
    if (!hex) return std::unexpected(hex.error());
    token += *hex;
  }
  return token;
}

std::optional<json::object> research_guest_credential_load(std::optional<json::object> given,
                                                           const fs::path& folder) {
  if (given) return given;
  return accounts::credential_load(folder / kResearchGuestFile);
}

ApiResult community_research_action(service::ArchiveState& state, const std::string& action,
                                    const json::object& body) {
  const fs::path folder = state.data_folder;
  // Answered before any credential is read, so asking never creates a guest or depends on an
  // account.
  if (action == "research-availability") {
    auto answer = availability();
    if (!answer) return answer;
    if (!json::get_bool(*answer, "service_enabled"))
      return std::unexpected(api_error(502, "invalid_community_response"));
    return answer;
  }
  // 1-3. The account credential, which must belong to the profile's account.
  const auto account = accounts::credential_load(folder / accounts::kCommunityTokenFile);
  // An import carries over a guest's answer, so with an account present it is refused before
  // anything is sent.
  if (action == "research-invitation-import" && account)
    return std::unexpected(api_error(409, "research_guest_only"));
  if (account)
    if (auto same = accounts::profile_require_same_account(state, *account); !same)
      return std::unexpected(same.error());
  // 4-6. The guest credential, made for an enrolment or an invitation answer.
  const fs::path guest_path = folder / kResearchGuestFile;
  // Loaded even when an account exists, because a guest credential found beside one is what
  // triggers the claim below.
  auto guest = accounts::credential_load(guest_path);
  if (!account && !guest) {
    // Reading, erasing or switching research off must not create a guest; those fall through to
    // the not-enrolled answer.
    const bool enrols = action == "research-invitation" || action == "research-invitation-import" ||
                        (action == "research-update" && json_true(body, "enabled"));
    if (enrols) {
      auto token = research_guest_token();
      if (!token) return std::unexpected(api_error(503, "secure_credential_store_unavailable"));
      if (auto saved = accounts::credential_save(guest_path, *token, "guest", std::nullopt); !saved)
        return std::unexpected(saved.error());
      guest = accounts::credential_load(guest_path);
    }
  }
  // With no credential there is no owner, so this returns without storing a policy or adding
  // `local_queue`.
  if (!account && !guest) {
    auto answer = availability();
    if (!answer) return answer;
    return not_enrolled(*answer);
  }
  // 7. Token and owner.
  std::string token, owner;
  if (account) {
    const auto member = accounts::json_whole_number(account->if_contains("member_id"));
    if (!member) return std::unexpected(api_error(401, "unauthorized"));
    token = std::string(account->at("token").as_string());
    // The owner key is the member number in decimal, so member 42 owns under "42".
    owner = std::to_string(*member);
  } else {
    token = std::string(guest->at("token").as_string());
    owner = std::string(kResearchGuestOwner);
  }
  // 8. The claim of a leftover guest participation.
  if (account && guest) {
    json::object claim_body;
    claim_body["guest_token"] = guest->at("token");
    auto claim = accounts::community_request_checked("/api/desktop/research/claim/", token,
                                                     json::write_compact(claim_body));
    if (!claim) return std::unexpected(claim.error());
    if (auto adopted = research_guest_adopt(folder, owner, json::value(std::move(*claim)));
        !adopted)
      return std::unexpected(adopted.error());
    if (auto deleted = accounts::credential_delete(guest_path); !deleted)
      return std::unexpected(deleted.error());
  }
  // 9-11. The action's own request.
  auto outgoing = action_request(action, body, account.has_value());
  if (!outgoing) return std::unexpected(outgoing.error());
  json::value research;
  // The body is passed as a view into `outgoing`, which has to stay alive until the call returns.
  auto answer = accounts::community_request_checked(
      outgoing->path, token,
      outgoing->body ? std::optional<std::string_view>(*outgoing->body) : std::nullopt);
  if (answer) {
    research = json::value(std::move(*answer));
  } else if (action == "research" && answer.error().status == 401 && !account) {
    auto open = accounts::community_request_checked("/api/desktop/research/availability/",
                                                    std::nullopt, std::nullopt, kAvailabilityLimit);
    if (!open) return std::unexpected(open.error());
    research = not_enrolled(json::value(std::move(*open)));
  } else {
    return std::unexpected(answer.error());
  }
  // 12-15. The state becomes the owner's policy and carries the local counts.
  if (!json::get_bool(research, "enabled") || !json::get_bool(research, "service_enabled"))
    return std::unexpected(api_error(502, "invalid_community_response"));
  // Stored before `local_queue` is added, so the policy is made from the service's state alone.
  if (auto stored = research_policy_store(folder, owner, research); !stored)
    return std::unexpected(stored.error());
  const auto generation = json::get_string(research, "generation");
  // `generation` is a view into `research`, so the counts are taken before that object is
  // modified.
  auto counts =
      research_queue_counts(folder, owner, generation ? *generation : std::string_view(""));
  if (!counts) return std::unexpected(counts.error());
  research.as_object()["local_queue"] = std::move(*counts);
  return research;
}

} // namespace quill::community
