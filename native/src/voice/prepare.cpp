// Package preparation (a detached thread per accepted request), the voice status and the clean-up
// of hash folders the current manifest no longer names.
#include "voice/install.hpp"

#include "core/named_thread.hpp"
#include "platform/paths.hpp"

#include <fstream>
#include <set>

namespace quill::voice {

namespace fs = std::filesystem;

namespace {

// Prepares voice packages, reports their state per language and deletes runtime folders that are
// no longer named. A request marks its record "downloading" in state.packages and hands the work
// to a detached thread, which installs and then writes "ready" or "error". The status call reads
// the same records but checks them against the files on disk before it reports "ready".
// Installation and the clean-up thread both take install_lock, so folders are not deleted while
// one of these threads is installing.
json::object package_record(const char* status, int progress) {
  json::object r;
  r["status"] = status;
  r["progress"] = progress;
  return r;
}

// Used by the clean-up as well as the status: a runtime folder needed only by a language left out
// of this list is not kept and can be deleted.
constexpr const char* kStatusLanguages[] = {"ru", "en", "uk", "de", "es", "fr", "it", "pt"};

// Called with the entries of kStatusLanguages, so the last return covers en, es, fr, it and pt.
const char* license_of(std::string_view language) {
  if (language == "ru" || language == "uk") return "MIT";
  if (language == "de") return "GPL-3.0-or-later / CC0";
  return "Apache-2.0";
}

// Matches the 16-character hash prefix used for folder names. Uppercase digits are refused, so one
// hash has one spelling.
bool is_hex16(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == s.npos;
}

} // namespace

// Returns as soon as the work is handed over; success means accepted, not installed. The outcome
// appears later in the package record.
std::expected<void, ApiError> voice_prepare_package(const VoiceStateHandle& state,
                                                    std::string_view language) {
  const json::object* assets = json::get_object(voice_catalogue(), "assets");
  auto it = assets ? assets->find(language) : nullptr;
  if (!assets || it == assets->end() || !it->value().is_array())
    return std::unexpected(ApiError{422, "Unsupported language"});
  if (state->stop.load()) return std::unexpected(ApiError{503, "Voice preparation cancelled"});
  std::string key = voice_package_key(language);
  {
    // The check and the insert share one lock, so two simultaneous requests for a key cannot both
    // start a thread. A repeat during a download succeeds without new work, while a "ready" or
    // "error" record is overwritten and prepared again.
    auto packages = state->packages.lock();
    auto found = packages->find(key);
    if (found != packages->end() && json::get_string(found->second, "status") == "downloading")
      return {};
    packages->insert_or_assign(key, package_record("downloading", 0));
  }
  // The closure owns copies of the language, state handle and key, because the thread runs on
  // after this call and its string_view argument are gone.
  auto thread =
      core::NamedThread::spawn("", [language = std::string(language), state, key]() mutable {
        voice_prepare_thread(std::move(language), std::move(state), std::move(key));
      });
  if (!thread) {
    // Without a thread nothing would ever finish the record: say so instead of "downloading".
    state->packages.lock()->insert_or_assign(key, package_record("error", 0));
    state->log_line("ERROR", "Voice package preparation failed: " + thread.error());
    return std::unexpected(ApiError{503, "Voice preparation unavailable"});
  }
  thread->detach();
  return {};
}

// Installs run one at a time: a second package waits here while its record already says
// "downloading". The final record is written before install_lock is released.
void voice_prepare_thread(std::string language, VoiceStateHandle state, std::string key) {
  auto install = state->install_lock.lock();
  auto result = voice_install_package(*state, language);
  if (!result) state->log_line("ERROR", "Voice package preparation failed: " + result.error());
  state->packages.lock()->insert_or_assign(key, result ? package_record("ready", 100)
                                                       : package_record("error", 0));
}

// The byte count is what still has to be fetched, not the package size. With components of 10 and
// 20 bytes, the first installed, and a missing 5-byte model, it is 25.
json::value voice_status(VoiceState& state) {
  const bool p2 = json::get_int(state.manifest, "protocol") == 2;
  json::object packages;
  for (const char* language : kStatusLanguages) {
    std::uint64_t runtime_bytes = 0, model_bytes = 0;
    auto id = voice_runtime_hash(state, language);
    // An invalidated runtime counts as wholly missing, so the size of each component is added even
    // if its folder exists.
    bool invalidated = id && state.invalidated.lock()->contains(id->hash);
    if (id)
      for (const auto& c : id->components) {
        auto size = json::get_int(c, "size").value_or(0);
        auto sha = json::get_string(c, "sha256");
        // A component without a hash cannot be looked up, so it is counted as missing.
        if (invalidated || !sha || !voice_hash_installed(state, *sha, p2))
          runtime_bytes += static_cast<std::uint64_t>(size);
      }
    for (const auto& a : voice_language_assets(state, language)) {
      fs::path p = state.voices_folder / std::string(json::get_string(a, "name").value_or(""));
      if (!voice_asset_verified(state, p, a))
        model_bytes += static_cast<std::uint64_t>(json::get_int(a, "size").value_or(0));
    }
    // The record is copied so that the map is unlocked again before the file checks below; the
    // string views taken later point into this copy.
    std::optional<json::object> record;
    {
      auto map = state.packages.lock();
      auto it = map->find(voice_package_key(language));
      if (it != map->end()) record = it->second;
    }
    const json::value empty;
    auto status = record ? json::get_string(*record, "status") : std::nullopt;
    json::object out;
    // The files decide, not the record: a complete package is "ready" even with no record or after
    // an "error". A running download is excluded, so it is not announced as finished early.
    if (status != "downloading" && model_bytes == 0 && voice_runtime_installed(state, language)) {
      out["status"] = "ready";
      out["progress"] = 100;
    } else {
      std::string s = status ? std::string(*status) : "missing";
      // A "ready" record is stale once the files fail the checks above.
      if (s == "ready") s = "missing";
      out["status"] = s;
      const json::value* progress = record ? record->if_contains("progress") : nullptr;
      out["progress"] = progress ? *progress : json::value(0);
    }
    auto phase = record ? json::get_string(*record, "phase") : std::nullopt;
    out["phase"] = phase ? std::string(*phase) : std::string("models");
    out["bytes"] = runtime_bytes + model_bytes;
    out["license"] = license_of(language);
    packages[language] = std::move(out);
  }
  json::object status;
  status["voices"] = json::copy_member(voice_catalogue(), "voices");
  status["packages"] = std::move(packages);
  return status;
}

void voice_spawn_cleanup(const VoiceStateHandle& state) {
  if (json::get_bool(state->manifest, "native_models") == true) return;
  auto thread = core::NamedThread::spawn("", [state] { voice_cleanup_thread(state); });
  if (thread) thread->detach();
}

// Holding install_lock keeps a package from being installed while its folder is judged. A failure
// is only logged, and the folders left over can be taken by a later run.
void voice_cleanup_thread(const VoiceStateHandle& state) {
  auto install = state->install_lock.lock();
  if (auto r = voice_runtime_cleanup(*state); !r)
    state->log_line("WARNING", "Voice runtime cleanup deferred: " + r.error());
}

// Builds the set of prefixes to keep, then renames each obsolete folder to ".obsolete-<id>" and
// empties it. Deletion can stop at any entry; the quarantine name and its marker let a later run
// continue.
std::expected<void, std::string>
voice_runtime_cleanup(VoiceState& state, const std::function<bool()>& worker_running) {
  if (worker_running() || state.stop.load()) return {};
  std::set<std::string> keep;
  for (const char* language : kStatusLanguages) {
    auto id = voice_runtime_hash(state, language);
    // An unknown hash aborts before anything is deleted; otherwise a folder still in use would be
    // missing from the keep set and look obsolete.
    if (!id) return std::unexpected(id.error());
    keep.insert(id->hash.substr(0, 16));
    for (const auto& c : id->components) {
      auto sha = voice_entry_sha256(c);
      if (!sha) return std::unexpected(sha.error());
      keep.insert(sha->substr(0, 16));
    }
  }
  fs::path parent = state.voices_folder.parent_path();
  if (parent.empty()) return std::unexpected(std::string("Missing data directory"));
  auto root = platform::path_absolute_without_links(parent / "voice-runtime");
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return {};
  // The listing is completed first, since the loop below renames and removes entries of this same
  // directory.
  std::vector<fs::directory_entry> entries;
  {
    fs::directory_iterator it(*root, ec), end;
    if (ec) return std::unexpected(ec.message());
    for (; it != end; it.increment(ec))
      entries.push_back(*it);
    if (ec) return std::unexpected(ec.message());
  }
  constexpr std::string_view kObsolete = ".obsolete-";
  for (const auto& entry : entries) {
    // Stop and worker state can change during a long clean-up, so both are checked again before
    // each folder.
    if (auto s = voice_check_stop(state); !s) return s;
    if (worker_running()) return {};
    std::string name = entry.path().filename().string();
    if (name.size() <= 9) continue;
    std::string_view id = name;
    // Both "0123456789abcdef" and ".obsolete-0123456789abcdef" yield the same id, so an
    // interrupted quarantine is picked up again.
    if (id.starts_with(kObsolete)) id.remove_prefix(kObsolete.size());
    if (!is_hex16(id) || keep.contains(std::string(id))) continue;
    auto path = platform::path_absolute_without_links(entry.path());
    if (!path) return std::unexpected(path.error());
    // symlink_status looks at the entry itself, so a link to a directory is skipped.
    if (path->parent_path() != *root || !fs::is_directory(fs::symlink_status(*path, ec))) continue;
    auto marker_path = platform::path_absolute_without_links(*path / "installed.json");
    if (!marker_path) return std::unexpected(marker_path.error());
    std::ifstream in(*marker_path, std::ios::binary);
    if (!in) continue;
    std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The folder must carry a full 64-digit hash that begins with its own id. Anything else is
    // left untouched, as it cannot be identified as an installed runtime.
    if (marker.size() != 64 || marker.find_first_not_of("0123456789abcdef") != marker.npos ||
        !marker.starts_with(id))
      continue;
    if (auto files = voice_list_files(*path); !files) return std::unexpected(files.error());
    fs::path quarantine = *root / (std::string(kObsolete) + std::string(id));
    if (*path != quarantine) {
      // A leftover quarantine of the same id is handled as its own entry, and this folder waits
      // for a later run.
      if (fs::exists(fs::symlink_status(quarantine, ec))) continue;
      fs::rename(*path, quarantine, ec);
      if (ec) return std::unexpected(ec.message());
    }
    std::vector<fs::path> inside;
    {
      fs::directory_iterator it(quarantine, ec), end;
      if (ec) return std::unexpected(ec.message());
      for (; it != end; it.increment(ec))
        inside.push_back(it->path());
      if (ec) return std::unexpected(ec.message());
    }
    for (const auto& p : inside) {
      if (auto s = voice_check_stop(state); !s) return s;
      // The marker goes last: without it, a half-emptied quarantine would fail the marker check on
      // the next run and stay for good.
      if (p.filename() == "installed.json") continue;
      auto abs = platform::path_absolute_without_links(p);
      if (!abs) return std::unexpected(abs.error());
      if (!abs->has_parent_path() || abs->parent_path() != quarantine)
        return std::unexpected(std::string("Runtime cleanup escaped quarantine"));
      // remove_all does not follow links: a link inside is removed as itself.
      fs::remove_all(*abs, ec);
      if (ec) return std::unexpected(ec.message());
    }
    fs::remove(quarantine / "installed.json", ec);
    if (ec) return std::unexpected(ec.message());
    fs::remove(quarantine, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

} // namespace quill::voice
