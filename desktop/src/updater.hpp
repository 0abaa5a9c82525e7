// Self-update: the release record at "/updates/beta/latest.json" on the update host names, per
// platform ("linux-x86_64" here), the package URL and its minisign signature. A release is
// installed only when the signature verifies with the built-in public key (Ed25519, plain "Ed"
// or pre-hashed "ED" with BLAKE2b-512, and the trusted comment's global signature); the new
// executable then replaces ours by one rename and the process starts it in its place. The front end
// drives the steps one by one (check, download, stop of the backend, install) and holds each
// found release by a number. The update
// host and the public key are build settings, empty by default, so a build without them makes no
// request at all.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// A newer release the check found: the record as served, and this platform's package.
struct Release {
  json::value raw;
  std::string version;
  std::string url;
  std::string signature;
};

// The check: the newer release for this platform, none when the record's version is not newer
// than `running_version`. `limit` bounds the whole exchange.
std::expected<std::optional<Release>, std::string> updater_check(const UpdaterSettings& settings,
                                                                 std::string_view running_version,
                                                                 std::chrono::milliseconds limit);

// What a download reports while it runs: the announced length once (none when the host gave
// none), then the lengths of the pieces as they arrive, then the end of the transfer.
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> total)> started;
  std::function<void(std::uint64_t piece)> progress;
  std::function<void()> finished;
};

// Downloads the release's package; answers its bytes only when its signature verifies with the
// settings' key (the minisign texts otherwise, such as "Invalid signature").
std::expected<std::string, std::string> updater_download(const UpdaterSettings& settings,
                                                         const Release& release,
                                                         const DownloadEvents& events);

// Swaps `executable` for `package` by one rename (temporary file beside it); nothing is replaced
// when a step fails. A running executable may be replaced so: the process keeps its old file.
std::expected<void, std::string> updater_replace_executable(const std::filesystem::path& executable,
                                                            std::string_view package);

// The releases the front end holds by number between the check, the download, the installation
// and their release.
class UpdateResources {
public:
  std::uint64_t add(Release release);
  std::optional<Release> release(std::uint64_t rid) const;
  // False when `rid` was released meanwhile.
  bool set_package(std::uint64_t rid, std::string package);
  // The verified package of a downloaded release, null when there is none.
  std::shared_ptr<const std::string> package(std::uint64_t rid) const;
  void close(std::uint64_t rid);

private:
  struct Entry {
    Release release;
    std::shared_ptr<const std::string> package;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

} // namespace quill::desktop
