// Self-update: the release record at "/updates/beta/latest.json" on the update host names, per
// platform ("linux-x86_64" here), the package URL and its minisign signature. A release is
// installed only when the signature verifies with the built-in public key (Ed25519, plain "Ed"
// or pre-hashed "ED" with BLAKE2b-512, and the trusted comment's global signature); the new
// executable then replaces ours by one rename and the process starts it in its place. The update
// host and the public key are build settings, empty by default, so a build without them makes no
// request at all.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::desktop {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey; // base64 of a minisign public-key file (comment line and key line)
  std::optional<std::string> ca_file;
};

// QUILL_UPDATE_HOST and QUILL_UPDATE_PUBKEY from the build; QUILLSTEP_UPDATE_BASE_URL (https
// only), QUILLSTEP_UPDATE_PUBKEY and QUILLSTEP_UPDATE_CA_FILE override them for tests.
UpdaterSettings updater_settings_from_build();

bool updates_configured(const UpdaterSettings& settings);

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Dotted version comparison (numeric parts; a missing part counts as 0; pre-release suffixes
// after "-" are ignored): negative, zero or positive.
int version_compare(std::string_view a, std::string_view b);

// Verifies `data` against a minisign signature file's text with a base64 public-key file.
// Errors are sentences ("Invalid signature", "Unknown key", ...).
std::expected<void, std::string> minisign_verify(std::string_view data,
                                                 std::string_view signature_text,
                                                 std::string_view pubkey_base64);

// The check: {"version","notes","pub_date","raw"} when a newer release exists for this platform,
// null otherwise. 15 s at most.
std::expected<json::value, std::string> updater_check(const UpdaterSettings& settings,
                                                      std::string_view running_version);

// Downloads the newer release named by the check, verifies it and swaps `executable` for it
// (temporary file beside, then rename). Nothing is replaced when any step fails.
std::expected<void, std::string> updater_install(const UpdaterSettings& settings,
                                                 std::string_view running_version,
                                                 const std::filesystem::path& executable);

} // namespace quill::desktop
