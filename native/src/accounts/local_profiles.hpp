// The local profile store: which driver profiles share this data folder, which one is active,
// which is the guest, which community account each carries, under which ledger identity its
// progress is kept and where its data lives. The only reader and writer of `local-profiles.json`.
//
// The document is kept as read (members in order, unknown members included). Every change is
// made on a copy (a candidate) that is written whole and installed only after the write
// succeeded. The operations take no lock: the service keeps the document under its own mutex and
// calls them with it held.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::accounts {

inline constexpr std::string_view kLocalProfilesFile = "local-profiles.json";
inline constexpr std::string_view kLegacyProfileName = "Основной профиль";
inline constexpr std::string_view kGuestProfileName = "Гость";

struct LocalProfilesStore {
  std::filesystem::path data_folder;
  json::object document;
};

// Opens the store of `data_folder`; creates `local-profiles.json` from the single-profile data
// (progress document, stored credential) when it does not exist. Errors: the read or write
// error's text, "invalid_local_profiles", or the progress store's text.
std::expected<LocalProfilesStore, std::string>
local_profiles_open(const std::filesystem::path& data_folder);

// The validation rules of a document (true when it may be held).
bool local_profiles_valid(const json::value& document);

std::string local_profiles_active_id(const LocalProfilesStore& store);
std::expected<const json::object*, std::string> local_profile_find(const LocalProfilesStore& store,
                                                                   std::string_view id);
bool local_profile_is_guest(const LocalProfilesStore& store, std::string_view id);
std::expected<bool, std::string> local_profile_requires_account(const LocalProfilesStore& store,
                                                                std::string_view id);
// The folder is not created.
std::expected<std::filesystem::path, std::string>
local_profile_data_dir(const LocalProfilesStore& store, std::string_view id);
// {"active_id", "profiles": [LocalProfileView...]}.
json::object local_profiles_public_list(const LocalProfilesStore& store);

// Candidates: the guest exists (made when missing) and is active; after a logout additionally
// the profile that was active carries "requires_login" when it had an account or a legacy name.
// Fails only when no new profile id can be drawn.
std::expected<LocalProfilesStore, std::string>
local_profiles_ensure_guest(const LocalProfilesStore& store);
std::expected<LocalProfilesStore, std::string>
local_profiles_after_logout(const LocalProfilesStore& store);

// Writes the candidate's document to the store's own file and installs it.
std::expected<void, std::string> local_profiles_save(LocalProfilesStore& store,
                                                     const LocalProfilesStore& candidate);
std::expected<void, std::string> local_profiles_set_active(LocalProfilesStore& store,
                                                           std::string_view id);
// Validated before writing: a document the store could not open again is never written
// ("invalid_local_profiles").
std::expected<void, std::string> local_profiles_write_document(LocalProfilesStore& store,
                                                               json::object document);

std::size_t local_profiles_count_legacy(const json::array& profiles);
std::vector<std::string> progress_account_names(const json::object& progress_profiles);

// The stored name made from a community user name: control characters dropped, white space
// trimmed, the first 60 characters, `fallback` when nothing is left. The user name itself is
// kept unchanged elsewhere (`legacy_username`, `account.username`).
std::string local_profile_name_from_username(std::string_view username,
                                             std::string_view fallback);

// A fresh profile object {id, name, legacy false, ledger_identity "local:"+id,
// legacy_username null, account null} with a new id.
std::expected<json::object, std::string> local_profile_new(std::string_view name);

// Neither an account nor a legacy user name (null and absent alike).
bool local_profile_is_fresh(const json::object& profile);
// The profile with `id` inside a document, for changing a candidate; null when there is none.
json::object* local_profile_find_in(json::object& document, std::string_view id);

// A JSON integer other than 0 that fits an unsigned 64-bit number (the form of a member id).
std::optional<std::uint64_t> json_member_id(const json::value* v);
// A JSON integer of 0 or more.
std::optional<std::uint64_t> json_whole_number(const json::value* v);

} // namespace quill::accounts
