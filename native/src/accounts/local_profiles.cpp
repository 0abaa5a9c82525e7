/*
 * Keeps the list of local profiles as one JSON document, held in memory by a store and on disk in
 * one file. Opening reads that file, or builds a first document from the older single-profile
 * data, then validates it and records a guest choice if it has none. Changes are prepared on a
 * copy, which is validated, written to disk and only then moved into the store, so memory does not
 * run ahead of the file. Several readers rely on that validation and take members such as
 * `profiles`, `active` and `id` without testing for them.
 */
#include "accounts/local_profiles.hpp"

#include "accounts/credential_writers.hpp"
#include "accounts/credentials.hpp"
#include "accounts/json_file.hpp"
#include "core/compat.hpp"
#include "core/strip_text.hpp"
#include "core/temp_file.hpp"
#include "core/text_length.hpp"
#include "core/utf8.hpp"
#include "core/uuid_text.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "progress/profile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quill::accounts {

namespace {

constexpr std::string_view kProgressFile = "pilot-progress.json";
constexpr std::string_view kProgressBackupFile = "pilot-progress.before-local-profiles.json";

// Covers both Unicode control ranges: below 0x20, and 0x7F to 0x9F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool null_or_absent(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return !v || v->is_null();
}

// A stored name: after trimming, 1 to 60 characters, none of them a control character.
bool name_valid(const json::value* v) {
  if (!v || !v->is_string()) return false;
  std::string_view trimmed = core::trim_unicode_white_space(v->as_string());
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    // The decoder moves `i` past what it read. The count is therefore of code points, not bytes,
    // and text that does not decode makes the name invalid.
    auto cp = core::utf8_next_code_point(trimmed, i);
    if (!cp || is_control(*cp)) return false;
    ++count;
  }
  return count >= 1 && count <= 60;
}

// Accepts an id only if it already equals its canonical form, so the rest of the code can compare
// ids as plain text.
bool id_valid(const json::value* v) {
  if (!v || !v->is_string()) return false;
  auto canonical = core::uuid_canonical_text(v->as_string());
  return canonical && *canonical == std::string_view(v->as_string());
}

// Needs a document whose `profiles` is an array: on a missing key, `[]` would insert a null
// member, while the const form below throws.
json::array& profiles_of(json::object& doc) { return doc["profiles"].as_array(); }
const json::array& profiles_of(const json::object& doc) { return doc.at("profiles").as_array(); }

// The operating system's text for a read that failed for another reason than a missing file.
std::expected<std::optional<std::string>, std::string> read_if_exists(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // An empty value means no file, which local_profiles_open takes as the signal to migrate.
    // Other errors have to stay errors, or an unreadable list would be replaced by a new one.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::generic_category().message(errno));
  }
  auto bytes = platform::read_all(fd.get());
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// Keeps the progress document as it was before profiles existed: copied once, never replaced.
std::expected<void, std::string> back_up_progress(const std::filesystem::path& folder) {
  const auto source = folder / kProgressFile;
  const auto backup = folder / kProgressBackupFile;
  std::error_code ec;
  if (!std::filesystem::exists(source, ec) || std::filesystem::exists(backup, ec)) return {};
  auto bytes = read_if_exists(source);
  if (!bytes) return std::unexpected(bytes.error());
  // The file can disappear between the existence test and the read; then there is nothing to keep.
  if (!*bytes) return {};
  auto temp = core::TempFile::create(folder, 0600);
  if (!temp) return std::unexpected(temp.error());
  if (auto written = platform::write_all(temp->fd(), **bytes); !written)
    return std::unexpected(written.error());
  // The bytes are synced before the backup gets its final name, so the name does not appear ahead
  // of its content.
  if (auto synced = temp->sync(); !synced) return synced;
  return temp->publish_noreplace(backup);
}

// A missing flag or one that is not a boolean counts as false.
bool is_legacy(const json::object& p) {
  const json::value* v = p.if_contains("legacy");
  return v && v->is_bool() && v->as_bool();
}

// Which profile the first open designates as guest; null for none.
json::value designate_guest(const json::object& doc) {
  const json::array& profiles = profiles_of(doc);
  const json::value& active = doc.at("active");
  // Fresh profiles are tried in order: the active one, the legacy one, then the first in the list.
  // If the active profile has an account and the legacy one has a `legacy_username`, a fresh third
  // profile is chosen.
  for (const json::value& p : profiles)
    if (p.as_object().at("id") == active && local_profile_is_fresh(p.as_object())) return active;
  for (const json::value& p : profiles)
    if (is_legacy(p.as_object()) && local_profile_is_fresh(p.as_object())) return p.as_object().at("id");
  for (const json::value& p : profiles)
    if (local_profile_is_fresh(p.as_object())) return p.as_object().at("id");
  return nullptr;
}

// The document made from the single-profile data of earlier versions.
std::expected<json::object, std::string> migrate(const std::filesystem::path& folder) {
  json::object request;
  request["op"] = "load_progress";
  request["path"] = (folder / kProgressFile).string();
  auto progress = progress::profile_dispatch(request);
  if (!progress) return std::unexpected(progress.error());
  auto credential = credential_load(folder / kCommunityTokenFile);
  std::vector<std::string> names;
  if (const json::object* profiles = json::get_object(*progress, "profiles"))
    names = progress_account_names(*profiles);
  std::optional<std::string> username;
  if (credential) {
    // credential_load returns only objects that have `username`, so `at` finds it; the text may
    // still be empty.
    const json::value& u = credential->at("username");
    if (u.is_string() && !u.as_string().empty()) username = std::string(u.as_string());
  }
  // The saved credential decides first. Without it, the progress data gives the name only when it
  // holds exactly one account; with two, the choice would be arbitrary, so the profile stays
  // without a user name.
  if (!username && names.size() == 1) username = names.front();
  auto id = platform::random_uuid_v4();
  if (!id) return std::unexpected(id.error());
  json::object profile;
  profile["id"] = *id;
  // The display name may be cleaned and shortened, while `legacy_username` below keeps the user
  // name unchanged.
  profile["name"] = username ? local_profile_name_from_username(*username, kLegacyProfileName)
                             : std::string(kLegacyProfileName);
  profile["legacy"] = true;
  // Case is folded so that spellings differing only in case share one identity: "Pilot" gives
  // "account:pilot".
  profile["ledger_identity"] = username ? "account:" + core::casefold_text(*username) : "guest";
  if (username)
    profile["legacy_username"] = *username;
  else
    profile["legacy_username"] = nullptr;
  profile["account"] = nullptr;
  json::object doc;
  doc["version"] = 1;
  doc["active"] = *id;
  doc["profiles"] = json::array{std::move(profile)};
  if (!local_profiles_valid(doc)) return std::unexpected(std::string("invalid_local_profiles"));
  // The backup has to come before the profile document. Once that document exists, later opens no
  // longer migrate, so a backup that failed after it would not be tried again; in this order the
  // next open repeats the whole migration.
  if (auto copied = back_up_progress(folder); !copied) return std::unexpected(copied.error());
  if (auto written = write_json_file_atomic(folder / kLocalProfilesFile, doc); !written)
    return std::unexpected(written.error());
  return doc;
}

} // namespace

// Makes a user name fit the rule for stored names: bytes that do not decode and control characters
// are dropped, then the rest is trimmed and cut to 60 code points. The fallback is returned as
// given when nothing remains.
std::string local_profile_name_from_username(std::string_view username,
                                             std::string_view fallback) {
  std::string kept;
  for (std::size_t i = 0; i < username.size();) {
    const std::size_t start = i;
    auto cp = core::utf8_next_code_point(username, i);
    if (cp && !is_control(*cp)) kept.append(username.substr(start, i - start));
  }
  std::string_view trimmed = core::trim_unicode_white_space(kept);
  std::size_t end = 0;
  for (std::size_t count = 0; end < trimmed.size() && count < 60; ++count)
    core::utf8_next_code_point(trimmed, end);
  // The cut can leave a space at the end, hence the second trim: 59 letters, a space and another
  // letter are cut after the space and end as 59 letters.
  std::string name(core::trim_unicode_white_space(trimmed.substr(0, end)));
  if (name.empty()) return std::string(fallback);
  return name;
}

// Fresh means tied to no account, neither a current one nor one carried over from the
// single-profile data. The guest rules and the login mark depend on this test.
bool local_profile_is_fresh(const json::object& p) {
  return null_or_absent(p, "account") && null_or_absent(p, "legacy_username");
}

// Tolerates a document that was not validated. The pointer leads into `document` and is lost when
// its `profiles` array grows or is replaced.
json::object* local_profile_find_in(json::object& document, std::string_view id) {
  json::value* profiles = document.if_contains("profiles");
  if (!profiles || !profiles->is_array()) return nullptr;
  for (json::value& p : profiles->as_array()) {
    if (!p.is_object()) continue;
    const json::value* pid = p.as_object().if_contains("id");
    if (pid && pid->is_string() && pid->as_string() == id) return &p.as_object();
  }
  return nullptr;
}

std::optional<std::uint64_t> json_member_id(const json::value* v) {
  auto n = json_whole_number(v);
  // Zero is not accepted as a member id, though json_whole_number lets it through.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> json_whole_number(const json::value* v) {
  if (!v) return std::nullopt;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, while values
  // set from unsigned variables are uint64, so both kinds must be read. Negative numbers and
  // doubles such as 5.0 give none.
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::size_t local_profiles_count_legacy(const json::array& profiles) {
  std::size_t n = 0;
  for (const json::value& p : profiles)
    if (p.is_object() && is_legacy(p.as_object())) ++n;
  return n;
}

std::vector<std::string> progress_account_names(const json::object& progress_profiles) {
  constexpr std::string_view prefix = "account:";
  std::vector<std::string> names;
  for (const auto& member : progress_profiles) {
    std::string_view key = member.key();
    // The key must be longer than the prefix: "account:ann" gives "ann", while a bare "account:"
    // gives nothing.
    if (key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix)
      names.emplace_back(key.substr(prefix.size()));
  }
  return names;
}

// The gate for every document that is opened or written here. The shape checks come first because
// the later loops use `as_object` on each entry without asking again.
bool local_profiles_valid(const json::value& document) {
  if (!document.is_object()) return false;
  const json::object& doc = document.as_object();
  const json::array* profiles = json::get_array(document, "profiles");
  if (!profiles) return false;
  const json::value* version = doc.if_contains("version");
  if (!version || json::as_int(*version) != 1) return false;
  if (profiles->empty()) return false;
  for (const json::value& p : *profiles)
    if (!p.is_object()) return false;
  // Exactly one legacy profile is required because local_profile_data_dir gives it the root data
  // folder; two would share the same files.
  if (local_profiles_count_legacy(*profiles) != 1) return false;
  // These views point into the document, which stays unchanged during the check.
  std::vector<std::string_view> ids;
  std::vector<std::uint64_t> members;
  for (const json::value& pv : *profiles) {
    const json::object& p = pv.as_object();
    const json::value* id = p.if_contains("id");
    if (!id_valid(id)) return false;
    for (std::string_view seen : ids)
      if (seen == id->as_string()) return false;
    ids.push_back(id->as_string());
    if (!name_valid(p.if_contains("name"))) return false;
    const json::value* ledger = p.if_contains("ledger_identity");
    if (!ledger || !ledger->is_string() || ledger->as_string().empty()) return false;
    const json::value* account = p.if_contains("account");
    // Any number of profiles may be without an account, but two accounts must not carry the same
    // member id.
    if (account && !account->is_null()) {
      if (!account->is_object()) return false;
      auto member = json_member_id(account->as_object().if_contains("member_id"));
      if (!member) return false;
      for (std::uint64_t seen : members)
        if (seen == *member) return false;
      members.push_back(*member);
      const json::value* username = account->as_object().if_contains("username");
      if (!username || !username->is_string()) return false;
    }
  }
  const json::value* active = doc.if_contains("active");
  if (!active || !active->is_string()) return false;
  // The active id must belong to a listed profile; this is the single way to a true result.
  for (std::string_view id : ids)
    if (id == active->as_string()) return true;
  return false;
}

std::expected<LocalProfilesStore, std::string>
local_profiles_open(const std::filesystem::path& data_folder) {
  const auto path = data_folder / kLocalProfilesFile;
  auto bytes = read_if_exists(path);
  if (!bytes) return std::unexpected(bytes.error());
  json::object doc;
  if (!*bytes) {
    // The migration has already written its document, still without `guest_id`, which the step
    // below adds with a second write. If that write fails, the next open finds the file and
    // completes it.
    auto migrated = migrate(data_folder);
    if (!migrated) return std::unexpected(migrated.error());
    doc = std::move(*migrated);
  } else {
    auto parsed = json::parse_strict(**bytes);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("invalid_local_profiles"));
    doc = std::move(parsed->as_object());
  }
  if (!local_profiles_valid(doc)) return std::unexpected(std::string("invalid_local_profiles"));
  // Tests for the key, not its value: a stored null means that no profile qualified, and the
  // choice is not made again on later opens.
  if (!doc.contains("guest_id")) {
    doc["guest_id"] = designate_guest(doc);
    if (auto written = write_json_file_atomic(path, doc); !written)
      return std::unexpected(written.error());
  }
  return LocalProfilesStore{data_folder, std::move(doc)};
}

std::string local_profiles_active_id(const LocalProfilesStore& store) {
  const json::value* active = store.document.if_contains("active");
  return active && active->is_string() ? std::string(active->as_string()) : std::string();
}

// The pointer leads into the store's own document, so it must not be kept across
// local_profiles_write_document, which replaces that document.
std::expected<const json::object*, std::string> local_profile_find(const LocalProfilesStore& store,
                                                                   std::string_view id) {
  // Read in place: the object-taking getter would look into a temporary copy of the document.
  const json::value* list = store.document.if_contains("profiles");
  if (list && list->is_array())
    for (const json::value& p : list->as_array()) {
      if (!p.is_object()) continue;
      const json::value* pid = p.as_object().if_contains("id");
      if (pid && pid->is_string() && pid->as_string() == id) return &p.as_object();
    }
  return std::unexpected(std::string("profile_not_found"));
}

// The stored `guest_id` alone is not enough: a profile that has since gained an account stops
// being the guest, even though the id still names it.
bool local_profile_is_guest(const LocalProfilesStore& store, std::string_view id) {
  const json::value* guest = store.document.if_contains("guest_id");
  if (!guest || !guest->is_string() || guest->as_string() != id) return false;
  auto profile = local_profile_find(store, id);
  return profile && local_profile_is_fresh(**profile);
}

std::expected<bool, std::string> local_profile_requires_account(const LocalProfilesStore& store,
                                                                std::string_view id) {
  auto profile = local_profile_find(store, id);
  if (!profile) return std::unexpected(profile.error());
  // A profile without any account is usable as it is only when it is the guest.
  return local_profile_is_fresh(**profile) && !local_profile_is_guest(store, id);
}

std::expected<std::filesystem::path, std::string>
local_profile_data_dir(const LocalProfilesStore& store, std::string_view id) {
  auto profile = local_profile_find(store, id);
  if (!profile) return std::unexpected(profile.error());
  // The legacy profile keeps using the root folder, where the older single-profile files lie, so
  // they need not be moved. Others get a folder named by their id, which matched a listed profile
  // and is therefore canonical UUID text in a validated store.
  if (is_legacy(**profile)) return store.data_folder;
  return store.data_folder / "profiles" / std::string(id);
}

json::object local_profiles_public_list(const LocalProfilesStore& store) {
  json::array views;
  for (const json::value& pv : profiles_of(store.document)) {
    const json::object& p = pv.as_object();
    const std::string_view id = p.at("id").as_string();
    const bool guest = local_profile_is_guest(store, id);
    json::object view;
    view["id"] = p.at("id");
    const json::value& account = json::member_or_null(pv, "account");
    const json::value& legacy_name = json::member_or_null(pv, "legacy_username");
    // The first match gives the shown name: empty for the guest, then the account's user name,
    // then the legacy user name, then the stored name. A profile stored as "Home" with the account
    // "ann" is listed as "ann".
    if (guest)
      view["name"] = "";
    else if (auto u = json::get_string(account, "username"))
      view["name"] = *u;
    else if (legacy_name.is_string())
      view["name"] = legacy_name;
    else
      view["name"] = json::member_or_null(pv, "name");
    view["primary"] = json::member_or_null(pv, "legacy");
    view["account"] = account;
    view["legacy_account"] = legacy_name;
    view["guest"] = guest;
    view["requires_account"] = local_profile_is_fresh(p) && !guest;
    const json::value& requires_login = json::member_or_null(pv, "requires_login");
    // A missing mark is sent as false, so the reader gets a boolean in either case.
    view["requires_login"] = requires_login.is_bool() && requires_login.as_bool();
    views.push_back(std::move(view));
  }
  json::object list;
  list["active_id"] = store.document.at("active");
  list["profiles"] = std::move(views);
  return list;
}

// Only builds the object. The name is not checked here; a bad one is refused when the document
// holding the profile is validated for writing.
std::expected<json::object, std::string> local_profile_new(std::string_view name) {
  auto id = platform::random_uuid_v4();
  if (!id) return std::unexpected(id.error());
  json::object profile;
  profile["id"] = *id;
  profile["name"] = name;
  // Must be false, since the document allows a single legacy profile and migration has already
  // made it.
  profile["legacy"] = false;
  profile["ledger_identity"] = "local:" + *id;
  profile["legacy_username"] = nullptr;
  profile["account"] = nullptr;
  return profile;
}

// Returns a changed copy with the guest active and writes nothing; the caller has to pass it to
// local_profiles_save for the switch to take effect.
std::expected<LocalProfilesStore, std::string>
local_profiles_ensure_guest(const LocalProfilesStore& store) {
  LocalProfilesStore copy = store;
  std::string guest_id;
  const json::value* guest = store.document.if_contains("guest_id");
  // An existing guest is reused while it is still fresh. Otherwise a new profile is added and
  // `guest_id` moves to it, and the former guest stays in the list as an ordinary profile.
  if (guest && guest->is_string() && local_profile_is_guest(store, guest->as_string())) {
    guest_id = std::string(guest->as_string());
  } else {
    auto profile = local_profile_new(kGuestProfileName);
    if (!profile) return std::unexpected(profile.error());
    guest_id = std::string(profile->at("id").as_string());
    profiles_of(copy.document).push_back(std::move(*profile));
    copy.document["guest_id"] = guest_id;
  }
  copy.document["active"] = guest_id;
  return copy;
}

std::expected<LocalProfilesStore, std::string>
local_profiles_after_logout(const LocalProfilesStore& store) {
  auto copy = local_profiles_ensure_guest(store);
  if (!copy) return copy;
  // Read from the original store, because in the copy the active id is already the guest's.
  const std::string was_active = local_profiles_active_id(store);
  if (json::object* p = local_profile_find_in(copy->document, was_active);
      p && (!null_or_absent(*p, "account") || !null_or_absent(*p, "legacy_username")))
    (*p)["requires_login"] = true;
  return copy;
}

std::expected<void, std::string> local_profiles_write_document(LocalProfilesStore& store,
                                                               json::object document) {
  // Validation comes before the write and the write before the assignment, so a refused document
  // or a failed write leaves the store as it was.
  if (!local_profiles_valid(document)) return std::unexpected(std::string("invalid_local_profiles"));
  if (auto written = write_json_file_atomic(store.data_folder / kLocalProfilesFile, document);
      !written)
    return written;
  store.document = std::move(document);
  return {};
}

std::expected<void, std::string> local_profiles_save(LocalProfilesStore& store,
                                                     const LocalProfilesStore& candidate) {
  // Takes only the candidate's document; the target folder remains the one of `store`.
  return local_profiles_write_document(store, candidate.document);
}

std::expected<void, std::string> local_profiles_set_active(LocalProfilesStore& store,
                                                           std::string_view id) {
  // Looked up first so that an unknown id is reported as "profile_not_found"; validation would
  // refuse it too, but as "invalid_local_profiles".
  if (auto found = local_profile_find(store, id); !found) return std::unexpected(found.error());
  json::object document = store.document;
  document["active"] = id;
  return local_profiles_write_document(store, std::move(document));
}

} // namespace quill::accounts
