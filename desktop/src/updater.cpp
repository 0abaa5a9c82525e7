/*
 * Finds, fetches and installs a newer release of the application. updater_check reads a JSON
 * release record from the first endpoint and yields a Release only when its version is higher than
 * the running one. updater_download collects the package in memory and returns it only after
 * minisign_verify accepts it against the key in the settings, and updater_replace_executable
 * writes such bytes to the executable's path. UpdateResources can hold a release and its package
 * under a numeric id between these steps, behind a mutex. The steps do not call one another, so
 * the caller has to keep their order.
 */
#include "desktop/src/updater.hpp"

#include "core/base64.hpp"
#include "core/atomic_file.hpp"
#include "platform/https.hpp"
#include "platform/https_request.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#ifndef QUILL_UPDATE_HOST
#define QUILL_UPDATE_HOST ""
#endif
#ifndef QUILL_UPDATE_PUBKEY
#define QUILL_UPDATE_PUBKEY ""
#endif

namespace quill::desktop {

namespace {

constexpr std::string_view kUpdatePath = "/updates/beta/latest.json";
// One MiB for the release record and, below, one GiB for the package, which is held in memory as a
// whole.
constexpr std::size_t kReleaseRecordLimit = 1'048'576;
constexpr std::size_t kPackageLimit = 1'073'741'824;

// Empty lines are dropped and a closing carriage return is cut, so "a\r\n\nb" gives "a" and "b".
// The fixed line indexes in minisign_verify therefore count non-empty lines.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos
                                                                     : nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// A minisign file given either as its text or as the base64 of its text.
std::string minisign_file_text(std::string_view given) {
  if (given.find("untrusted comment:") != std::string_view::npos) return std::string(given);
  std::string compact;
  // Line breaks and spaces are taken out so that wrapped base64 is decoded as one run.
  for (char c : given)
    if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  auto decoded = core::base64_decode(compact);
  // Input that is neither form is passed on unchanged; the line and length checks in
  // minisign_verify then decide about it.
  if (!decoded) return std::string(given);
  return std::string(decoded->begin(), decoded->end());
}

std::optional<std::vector<std::uint8_t>> b64(std::string_view text) {
  auto d = core::base64_decode(text);
  if (!d) return std::nullopt;
  return std::move(*d);
}

} // namespace

// A non-empty base URL in the environment replaces the build's settings as a whole: the built-in
// host and key are not mixed in. If that URL does not begin with https, the endpoint list stays
// empty and updates_configured answers false.
UpdaterSettings updater_settings_from_build() {
  UpdaterSettings s;
  if (const char* base = std::getenv("QUILLSTEP_UPDATE_BASE_URL"); base && *base) {
    std::string b(base);
    if (b.rfind("https://", 0) == 0) {
      while (!b.empty() && b.back() == '/') b.pop_back();
      // Closing slashes were cut from the base because kUpdatePath begins with one.
      s.endpoints.push_back(b + std::string(kUpdatePath));
    }
    if (const char* key = std::getenv("QUILLSTEP_UPDATE_PUBKEY")) s.pubkey = key;
    if (const char* ca = std::getenv("QUILLSTEP_UPDATE_CA_FILE"); ca && *ca) s.ca_file = ca;
    return s;
  }
  std::string_view host = QUILL_UPDATE_HOST;
  if (!host.empty()) s.endpoints.push_back("https://" + std::string(host) + std::string(kUpdatePath));
  s.pubkey = QUILL_UPDATE_PUBKEY;
  return s;
}

bool updates_configured(const UpdaterSettings& settings) {
  return !settings.pubkey.empty() && !settings.endpoints.empty();
}

// Compares numerically part by part, so "v1.10.0" is higher than "1.9.3" because 10 is greater
// than 9. The result is -1, 0 or 1.
int version_compare(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    // Whatever follows the first "-" or "+" is ignored: "1.3.0-beta.2" and "1.3.0" compare as
    // equal.
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<long> out;
    std::size_t pos = 0;
    while (pos <= v.size()) {
      std::size_t dot = v.find('.', pos);
      std::string_view p = v.substr(pos, dot == std::string_view::npos ? v.npos : dot - pos);
      // strtol gives 0 for a part that has no leading number, so odd text does not fail but counts
      // as zero.
      out.push_back(std::strtol(std::string(p).c_str(), nullptr, 10));
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // Missing parts count as zero, which makes "1.2" equal to "1.2.0".
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Makes two checks with the same key: one signature over the data, and a second over the first
// signature together with the trusted comment. Both must hold. Key and signature may each be given
// as the file's text or as base64 of that text.
std::expected<void, std::string> minisign_verify(std::string_view data,
                                                 std::string_view signature_text,
                                                 std::string_view pubkey_base64) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected(std::string("Cryptography unavailable"));
  auto key_lines = text_lines(minisign_file_text(pubkey_base64));
  if (key_lines.size() < 2) return std::unexpected(std::string("Invalid public key"));
  auto key = b64(key_lines[1]);
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte Ed25519 public key,
  // which is why the key is read from offset 10 below.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
    return std::unexpected(std::string("Invalid public key"));
  auto sig_lines = text_lines(minisign_file_text(signature_text));
  if (sig_lines.size() < 4) return std::unexpected(std::string("Invalid signature"));
  auto sig = b64(sig_lines[1]);
  // The 74 bytes are a 2-byte algorithm mark, an 8-byte key id and a 64-byte signature.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E')
    return std::unexpected(std::string("Invalid signature"));
  // "ED" means that the signature covers the 64-byte BLAKE2b hash of the data, "Ed" that it covers
  // the data itself. The message has to be built to match, or a good signature fails.
  const bool prehashed = (*sig)[1] == 'D';
  if (!prehashed && (*sig)[1] != 'd') return std::unexpected(std::string("Invalid signature"));
  // Comparing the key ids first gives a signature made with another key its own error text.
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0)
    return std::unexpected(std::string("Unknown key"));
  const unsigned char* pk = key->data() + 10;
  const unsigned char* signature = sig->data() + 10;
  std::vector<unsigned char> message;
  if (prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
  } else {
    message.assign(data.begin(), data.end());
  }
  if (crypto_sign_verify_detached(signature, message.data(), message.size(), pk) != 0)
    return std::unexpected(std::string("Invalid signature"));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines[2].rfind(kTrusted, 0) != 0)
    return std::unexpected(std::string("Invalid signature"));
  // The second signature covers the comment without its prefix, so the prefix must be cut before
  // the message is put together.
  std::string trusted = sig_lines[2].substr(kTrusted.size());
  auto global = b64(sig_lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("Invalid signature"));
  std::vector<unsigned char> global_msg(signature, signature + 64);
  global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), global_msg.data(), global_msg.size(), pk) != 0)
    return std::unexpected(std::string("Invalid signature"));
  return {};
}

// Has three outcomes: an error, an empty optional when there is nothing newer, or the release to
// offer. Only the first endpoint is asked.
std::expected<std::optional<Release>, std::string> updater_check(const UpdaterSettings& settings,
                                                                 std::string_view running,
                                                                 std::chrono::milliseconds limit) {
  if (!updates_configured(settings)) return std::unexpected(std::string("Updates are not configured"));
  // The client counts whole seconds; a part of one is one more.
  const long seconds = std::max<long>(1, static_cast<long>((limit.count() + 999) / 1000));
  platform::HttpsRequest request;
  request.url = settings.endpoints.front();
  request.connect_timeout_s = seconds;
  request.total_timeout_s = seconds;
  request.max_body = kReleaseRecordLimit;
  request.ca_file = settings.ca_file;
  auto reply = platform::https_request(request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("Update server answered " + std::to_string(reply->status));
  // Tested before parsing, so an over-long record gets its own error and not one about JSON.
  if (reply->body_over) return std::unexpected(std::string("Release record too large"));
  auto parsed = json::parse(reply->body);
  if (!parsed || !parsed->is_object())
    return std::unexpected(std::string("Release record is not a JSON object"));
  auto version = json::get_string(*parsed, "version");
  if (!version) return std::unexpected(std::string("Release record has no version"));
  // Decided before the platform entry is looked up, so a record that is not newer gives no error
  // even if it lacks a package for this platform.
  if (version_compare(*version, running) <= 0) return std::optional<Release>{};
  const auto* platforms = json::get_object(*parsed, "platforms");
  const json::value* entry = platforms ? platforms->if_contains(kUpdatePlatform) : nullptr;
  auto url = entry ? json::get_string(*entry, "url") : std::nullopt;
  auto signature = entry ? json::get_string(*entry, "signature") : std::nullopt;
  if (!url || !signature)
    return std::unexpected("Release has no package for " + std::string(kUpdatePlatform));
  return std::optional<Release>(
      Release{*parsed, std::string(*version), std::string(*url), std::string(*signature)});
}

std::expected<std::string, std::string> updater_download(const UpdaterSettings& settings,
                                                         const Release& release,
                                                         const DownloadEvents& events) {
  std::string package;
  bool too_large = false;
  // Pieces are reported in steps of at least this much, so a large package does not flood the
  // page with events; the lengths still add up to the whole.
  constexpr std::uint64_t kReportStep = 256 * 1024;
  std::uint64_t unreported = 0;
  auto got = platform::https_get(
      release.url, "QuillStep-Updater", 0,
      [&](std::string_view block) {
        // Tested before the append, so the package in memory does not grow past the limit.
        if (package.size() + block.size() > kPackageLimit) {
          too_large = true;
          return false;
        }
        package.append(block);
        unreported += block.size();
        // With blocks of 100 KiB the third one brings the sum to 300 KiB, which is reported in one
        // event. The callback gets the bytes since the last event, not a running total.
        if (unreported >= kReportStep) {
          if (events.progress) events.progress(unreported);
          unreported = 0;
        }
        return true;
      },
      settings.ca_file,
      [&](std::optional<std::uint64_t> total) {
        if (events.started) events.started(total);
      });
  // Looked at before the transfer's own result, so a stop caused by the limit is reported as such.
  if (too_large) return std::unexpected(std::string("Update package too large"));
  if (!got) return std::unexpected(got.error().text);
  if (unreported > 0 && events.progress) events.progress(unreported);
  // Tells only that the transfer has ended. The signature check comes afterwards and can still
  // turn the package down.
  if (events.finished) events.finished();
  if (auto v = minisign_verify(package, release.signature, settings.pubkey); !v)
    return std::unexpected(v.error());
  return package;
}

// Writes the bytes as given, since the signature is checked in updater_download. Mode 0755 lets
// the new file be executed.
std::expected<void, std::string> updater_replace_executable(const std::filesystem::path& executable,
                                                            std::string_view package) {
  return core::write_file_atomic(executable, package, 0755);
}

std::uint64_t UpdateResources::add(Release release) {
  std::lock_guard lock(mutex_);
  // Ids only count up, so the id of a closed entry is not handed out again by later calls. The
  // package pointer stays null until set_package.
  const std::uint64_t rid = next_++;
  entries_.emplace(rid, Entry{std::move(release), nullptr});
  return rid;
}

std::optional<Release> UpdateResources::release(std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy made under the lock, which stays usable after the entry is closed.
  return it->second.release;
}

bool UpdateResources::set_package(std::uint64_t rid, std::string package) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  // The entry may have been closed while its package was being fetched; the bytes are then dropped
  // and the caller gets false.
  if (it == entries_.end()) return false;
  it->second.package = std::make_shared<const std::string>(std::move(package));
  return true;
}

std::shared_ptr<const std::string> UpdateResources::package(std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  // Null stands both for an unknown id and for a package not yet set. The shared pointer keeps the
  // bytes alive for its holder even if the entry is closed meanwhile.
  return it == entries_.end() ? nullptr : it->second.package;
}

void UpdateResources::close(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  // Closing an unknown or already closed id does nothing.
  entries_.erase(rid);
}

} // namespace quill::desktop
