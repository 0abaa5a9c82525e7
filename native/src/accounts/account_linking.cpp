/*
 * Places a community account on one of the local profiles. The sign-in path edits a copy of the
 * store, picks the receiving profile and returns the copy with that profile active; the attach
 * path locks the store, compares the account with the profile owning the archive and saves the
 * result itself. Both validate the service's answer with the same check and finish in the same
 * link writer. Refusals travel as short code strings until the reply form gives them an HTTP
 * status.
 */
#include "accounts/account_linking.hpp"

#include "accounts/profile_routes.hpp"
#include "core/compat.hpp"

namespace quill::accounts {

namespace {

struct Account {
  std::uint64_t member_id = 0;
  std::string username;
};

// Gives nothing unless the answer is an object with a member id and a non-empty string user name,
// so callers past this check can write both into a link untested.
std::optional<Account> account_usable(const json::value& account) {
  if (!account.is_object()) return std::nullopt;
  auto member = json_member_id(account.as_object().if_contains("member_id"));
  const json::value* username = account.as_object().if_contains("username");
  if (!member || !username || !username->is_string() || username->as_string().empty())
    return std::nullopt;
  return Account{*member, std::string(username->as_string())};
}

// A missing, null or unreadable account gives an empty optional, which never equals a number, so
// callers can compare the result with a member id directly.
std::optional<std::uint64_t> account_member(const json::object& p) {
  const json::value* account = p.if_contains("account");
  if (!account || !account->is_object()) return std::nullopt;
  return json_whole_number(account->as_object().if_contains("member_id"));
}

// The first profile holding the member id, else the first legacy match of the user name.
json::object* holder_of(json::array& profiles, const Account& account) {
  for (json::value& p : profiles)
    if (account_member(p.as_object()) == account.member_id) return &p.as_object();
  // The id search has to finish first: a profile linked by id beats an earlier one that merely has
  // the old user name. Folding lets "Quill" match "quill".
  const std::string folded = core::casefold_text(account.username);
  for (json::value& p : profiles) {
    const json::object& o = p.as_object();
    const json::value* acc = o.if_contains("account");
    const json::value* legacy = o.if_contains("legacy_username");
    if ((!acc || acc->is_null()) && legacy && legacy->is_string() &&
        core::casefold_text(legacy->as_string()) == folded)
      return &p.as_object();
  }
  return nullptr;
}

// Replaces the whole account object, so other members in it are lost. Clearing the old user name
// takes the profile out of later name matching; from then on its member id decides.
void write_link(json::object& profile, const Account& account) {
  json::object link;
  link["member_id"] = account.member_id;
  link["username"] = account.username;
  profile["account"] = std::move(link);
  profile["legacy_username"] = nullptr;
}

} // namespace

std::expected<LocalProfilesStore, std::string>
local_profiles_link_login(const LocalProfilesStore& store, const json::value& account_answer,
                          bool bind_profile, std::optional<std::string_view> claimed_profile_id) {
  // 1. The account.
  auto account = account_usable(account_answer);
  if (!account) return std::unexpected(std::string("invalid_community_response"));
  LocalProfilesStore copy = store;
  json::array& profiles = copy.document["profiles"].as_array();
  // 2. Its holder.
  json::object* holder = holder_of(profiles, *account);
  // 3. The target.
  const std::string target_id =
      claimed_profile_id ? std::string(*claimed_profile_id) : local_profiles_active_id(store);
  json::object* target = local_profile_find_in(copy.document, target_id);
  if (!target) return std::unexpected(std::string("profile_not_found"));
  // Read before anything is changed. A claimed profile must be fresh and bind_profile set. Without
  // a claim, a target that is not fresh is no error: the account goes to its holder, or to a new
  // profile if it has none.
  const bool target_fresh = local_profile_is_fresh(*target);
  // 4-5.
  if (claimed_profile_id && (!bind_profile || !target_fresh))
    return std::unexpected(std::string("profile_link_confirmation_required"));
  if (bind_profile && target_fresh && holder && holder != target)
    return std::unexpected(std::string("account_has_local_profile"));
  // 6. Who receives the account.
  json::object* receiver = holder;
  if (!receiver && bind_profile && target_fresh) receiver = target;
  if (!receiver) {
    auto made = local_profile_new(local_profile_name_from_username(account->username,
                                                                   kLegacyProfileName));
    if (!made) return std::unexpected(made.error());
    // push_back may move the array's elements and leave earlier pointers into it dangling, so the
    // receiver is taken afterwards and target is not used again.
    profiles.push_back(std::move(*made));
    receiver = &profiles.back().as_object();
  }
  // 7. The link, the guest that stops being one, the active profile.
  write_link(*receiver, *account);
  (*receiver)["requires_login"] = false;
  const json::value receiver_id = receiver->at("id");
  if (const json::value* guest = copy.document.if_contains("guest_id");
      guest && guest->is_string() && *guest == receiver_id)
    copy.document["guest_id"] = nullptr;
  copy.document["active"] = receiver_id;
  return copy;
}

std::expected<void, std::string> local_profile_link_account(const service::ArchiveState& owner,
                                                            const json::value& account_answer,
                                                            bool link_confirmation,
                                                            bool refresh) {
  auto locked = lock_store(owner.profile_store, owner.profile_store_dir);
  if (!locked) return std::unexpected(std::string("state_unavailable"));
  LocalProfilesStore& store = ***locked;
  auto account = account_usable(account_answer);
  if (!account) return std::unexpected(std::string("invalid_community_response"));
  // The lock lasts until return, so checks and write see the same store. Edits go into a copy, and
  // a refusal below leaves the store's document as it was.
  json::object document = store.document;
  json::array& profiles = document["profiles"].as_array();
  json::object* target = local_profile_find_in(document, owner.active_profile_id);
  if (!target) return std::unexpected(std::string("profile_not_found"));
  for (json::value& p : profiles)
    if (&p.as_object() != target && account_member(p.as_object()) == account->member_id)
      return std::unexpected(std::string("account_has_local_profile"));
  const json::value* legacy = target->if_contains("legacy_username");
  // For a linked profile the id decides, whatever the flags say: the same id with a new user name
  // passes and updates the name, a different id is refused.
  if (auto member = account_member(*target)) {
    if (*member != account->member_id)
      return std::unexpected(std::string("profile_account_mismatch"));
  } else if (legacy && legacy->is_string()) {
    // With refresh set, a profile whose old name is "pen" accepts an account now called "quill";
    // without it that is a mismatch.
    if (!refresh &&
        core::casefold_text(legacy->as_string()) != core::casefold_text(account->username))
      return std::unexpected(std::string("profile_account_mismatch"));
  } else if (!link_confirmation) {
    return std::unexpected(std::string("profile_link_confirmation_required"));
  }
  write_link(*target, *account);
  // Linking an identical account again changes nothing, and the write is skipped.
  if (document == store.document) return {};
  return local_profiles_write_document(store, std::move(document));
}

std::expected<void, core::ApiError>
local_profiles_community_reply(const service::ArchiveState& state, const json::value& account,
                               bool link_confirmation, bool refresh) {
  if (!state.profile_store) return {};
  auto linked = local_profile_link_account(state, account, link_confirmation, refresh);
  if (linked) return {};
  const std::uint16_t status = linked.error() == "invalid_community_response" ? 502 : 409;
  return std::unexpected(core::ApiError{status, linked.error()});
}

std::expected<json::value, std::string>
local_profile_ledger_identity(const service::ArchiveState& owner) {
  if (!owner.profile_store) return json::value(nullptr);
  auto locked = lock_store(owner.profile_store, owner.profile_store_dir);
  if (!locked) return std::unexpected(std::string("state_unavailable"));
  auto profile = local_profile_find(***locked, owner.active_profile_id);
  if (!profile) return std::unexpected(profile.error());
  const json::value* ledger = (*profile)->if_contains("ledger_identity");
  // Returned as a copy, because the profile belongs to the store and the lock ends with this
  // function.
  return ledger ? *ledger : json::value(nullptr);
}

} // namespace quill::accounts
