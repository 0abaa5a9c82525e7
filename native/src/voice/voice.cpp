/*
 * Loads the built-in voice documents, checks a manifest and works on the shared state made from
 * it. A manifest passes through voice_manifest_validate, which runs the component check on each
 * download entry and only then moves the manifest into a new VoiceState. The built-in manifest and
 * catalogue are function-local statics, so they are parsed on first use and handed out as
 * read-only references or pointers that stay valid afterwards. Work on the state takes a lock just
 * long enough to read or change one slot or cache; killing a process and hashing a file happen
 * outside it.
 */
#include "voice/voice.hpp"

#include "core/digest.hpp"
#include "core/embedded.hpp"
#include "platform/process.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// The build packs the speech worker into the runtime archives and only then knows their digests,
// so the manifest is linked into the programs that carry it (quillstep, quillstep-op, tests) as
// its own object, and not into the core library that the worker itself is built from.
extern "C" {
// Weak symbols let a program link without the manifest object; their addresses are then null,
// which voice_manifest_value tests before reading.
extern const char quill_voice_manifest_begin[] __attribute__((weak));
extern const char quill_voice_manifest_end[] __attribute__((weak));
}

namespace quill::voice {

namespace {

// The one language-to-engine table a protocol 2 manifest may carry; voice_manifest_validate
// compares its "languages" with this.
const json::value& fixed_languages() {
  static const json::value v = [] {
    json::object o;
    for (const char* l : {"ru", "uk"})
      o[l] = "silero";
    for (const char* l : {"en", "es", "fr", "it", "pt"})
      o[l] = "kokoro";
    o["de"] = "piper";
    return json::value(std::move(o));
  }();
  return v;
}

// Member order does not matter. Keys are unique within an object, so equal sizes plus a match for
// each member of a leave no room for extra members in b.
bool same_members(const json::object& a, const json::object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& m : a) {
    auto it = b.find(m.key());
    if (it == b.end() || it->value() != m.value()) return false;
  }
  return true;
}

bool positive_int(const json::value& entry, std::string_view key) {
  auto v = json::get_int(entry, key);
  return v && *v > 0;
}

} // namespace

// The descriptor has a single owner: the source is left with -1, so its destructor does not close
// what this record now holds.
WorkerRecord::WorkerRecord(WorkerRecord&& o) noexcept
    : lines(std::move(o.lines)), runtime_hash(std::move(o.runtime_hash)), child(std::move(o.child)),
      input(std::exchange(o.input, -1)) {}

WorkerRecord& WorkerRecord::operator=(WorkerRecord&& o) noexcept {
  // Without this test, assigning a record to itself would close its own descriptor.
  if (this != &o) {
    // The old descriptor must be closed before it is overwritten, or it would leak.
    if (input >= 0) ::close(input);
    lines = std::move(o.lines);
    runtime_hash = std::move(o.runtime_hash);
    child = std::move(o.child);
    input = std::exchange(o.input, -1);
  }
  return *this;
}

// The body runs before the members are destroyed, so the worker's input is closed before this
// record lets go of its child.
WorkerRecord::~WorkerRecord() {
  if (input >= 0) ::close(input);
}

// The default sink writes to standard error. It builds the whole line first and passes it in one
// fwrite, so that lines from different threads do not mix.
VoiceState::VoiceState(std::filesystem::path folder, json::value validated_manifest)
    : voices_folder(std::move(folder)), manifest(std::move(validated_manifest)),
      log(std::make_shared<const LogSink>([](std::string_view level, std::string_view message) {
        std::string line = std::string(level) + " " + std::string(message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      })) {}

void VoiceState::log_line(std::string_view level, std::string_view message) const {
  // Both the pointer and the function may be empty, and calling an empty std::function would
  // throw.
  if (log && *log) (*log)(level, message);
}

const json::value* voice_manifest_value() {
  static const std::optional<json::value> manifest = []() -> std::optional<json::value> {
    if (!&quill_voice_manifest_begin || !&quill_voice_manifest_end) return std::nullopt;
    // The length comes from the distance between the two symbols, so the text needs no terminating
    // zero.
    std::string_view text(
        quill_voice_manifest_begin,
        static_cast<std::size_t>(quill_voice_manifest_end - quill_voice_manifest_begin));
    auto parsed = json::parse(text);
    if (!parsed) std::abort(); // the build wrote it: a text that does not parse is a build fault
    return std::move(*parsed);
  }();
  return manifest ? &*manifest : nullptr;
}

json::value voice_embedded_json(std::string_view name) {
  auto text = core::embedded_file(name);
  if (!text) std::abort();
  auto parsed = json::parse(*text);
  if (!parsed) std::abort();
  return std::move(*parsed);
}

const json::value& voice_catalogue() {
  static const json::value catalogue = voice_embedded_json("voice-catalogue.json");
  return catalogue;
}

// Takes the first entry that has both this id and a language.
std::optional<std::string> voice_catalogue_language(std::string_view voice_id) {
  if (const json::array* voices = json::get_array(voice_catalogue(), "voices"))
    for (const auto& v : *voices)
      if (json::get_string(v, "id") == voice_id)
        if (auto lang = json::get_string(v, "language")) return std::string(*lang);
  return std::nullopt;
}

// Accepts exactly 64 lower-case hexadecimal digits. Upper case is refused, so a digest has one
// spelling and can be compared as text.
std::expected<std::string, std::string> voice_entry_sha256(const json::value& entry) {
  auto sha = json::get_string(entry, "sha256");
  if (!sha || sha->size() != 64 ||
      sha->find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::unexpected(std::string("Invalid voice identity"));
  return std::string(*sha);
}

// Checks one download entry: its digest, its address, its two sizes and, for protocol 2, its file
// name. The manifest is passed along only for its protocol number.
std::expected<void, std::string> voice_component_check(const json::value& manifest,
                                                       const json::value& entry) {
  auto sha = voice_entry_sha256(entry);
  if (!sha) return std::unexpected(sha.error());
  auto url_text = json::get_string(entry, "url");
  if (!url_text) return std::unexpected(std::string("Missing voice URL"));
  auto url = boost::urls::parse_uri(*url_text);
  if (!url) return std::unexpected(url.error().message());
  const std::string invalid = "Invalid voice download";
  // The address must be plain https with a host; user information, a query or a fragment makes it
  // invalid.
  if (url->scheme() != "https" || !url->has_authority() || url->host().empty() ||
      url->has_userinfo() || url->has_query() || url->has_fragment())
    return std::unexpected(invalid);
  if (!positive_int(entry, "size") || !positive_int(entry, "unpacked_size"))
    return std::unexpected(invalid);
  auto protocol = json::get_int(manifest, "protocol");
  if (protocol == 2) {
    // Ties the archive's name to its content: a digest starting with 0123456789abcdef requires
    // "quillstep-voice-windows-x64-0123456789abcdef.zip". The slash in the path test makes the
    // whole last segment match, not just its ending.
    std::string expected = "quillstep-voice-windows-x64-" + sha->substr(0, 16) + ".zip";
    auto filename = json::get_string(entry, "filename");
    std::string path = url->path();
    if (!filename || *filename != expected || !path.ends_with("/" + expected))
      return std::unexpected(std::string("Invalid component filename"));
  }
  return {};
}

std::expected<std::unique_ptr<VoiceState>, std::string>
voice_manifest_validate(std::filesystem::path voices_folder, json::value manifest) {
  const std::string unsupported = "Unsupported voice manifest";
  auto protocol = json::get_int(manifest, "protocol");
  if (protocol == 1) {
    // In protocol 1 the manifest is itself the single download entry, hence the same value twice.
    if (auto ok = voice_component_check(manifest, manifest); !ok)
      return std::unexpected(ok.error());
    return std::make_unique<VoiceState>(std::move(voices_folder), std::move(manifest));
  }
  // A missing protocol also ends here, since an empty optional differs from 2.
  if (protocol != 2) return std::unexpected(unsupported);
  const json::object* languages = json::get_object(manifest, "languages");
  if (!languages || !same_members(*languages, fixed_languages().as_object()))
    return std::unexpected(unsupported);
  const json::object* components = json::get_object(manifest, "components");
  if (!components) return std::unexpected(std::string("Missing components"));
  if (components->empty() || components->size() > 7)
    return std::unexpected(std::string("Invalid component count"));
  for (const auto& c : *components) {
    std::string_view name = c.key();
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != name.npos)
      return std::unexpected(std::string("Invalid component name"));
    if (auto ok = voice_component_check(manifest, c.value()); !ok)
      return std::unexpected(ok.error());
  }
  const json::object* engines = json::get_object(manifest, "engines");
  if (!engines) return std::unexpected(std::string("Missing engines"));
  // Size three together with the three names means exactly these engines and no others.
  if (engines->size() != 3 || !engines->contains("silero") || !engines->contains("kokoro") ||
      !engines->contains("piper"))
    return std::unexpected(std::string("Invalid engines"));
  std::set<std::string> referenced;
  for (const auto& e : *engines) {
    if (!e.value().is_array()) return std::unexpected(std::string("Invalid dependencies"));
    const json::array& deps = e.value().as_array();
    if (deps.empty()) return std::unexpected(std::string("Empty dependencies"));
    // This set is per engine: it refuses a component listed twice by one engine, while two engines
    // may still share one.
    std::set<std::string> mine;
    for (const auto& d : deps) {
      if (!d.is_string() || !components->contains(d.as_string()) ||
          !mine.insert(std::string(d.as_string())).second)
        return std::unexpected(std::string("Invalid dependency"));
      referenced.insert(std::string(d.as_string()));
    }
  }
  // Each referenced name was found in components above, so a smaller count means that some
  // component serves no engine: 5 components with 4 referenced fail.
  if (referenced.size() < components->size())
    return std::unexpected(std::string("Unreferenced components"));
  // The move has to come last, because languages, components and engines point into the manifest.
  return std::make_unique<VoiceState>(std::move(voices_folder), std::move(manifest));
}

void voice_worker_stop(VoiceState& state) {
  std::shared_ptr<platform::ChildProcess> child;
  {
    // The child is taken out of the slot under the lock, and the lock ends with this block, so
    // waiting for the process does not hold up other users of the slot. A second call finds the
    // slot empty and returns.
    auto slot = state.worker_slot.lock();
    child = std::move(*slot);
    slot->reset();
  }
  if (!child) return;
  (void)child->kill();
  (void)child->wait();
}

// Returns a copy of the language's list. It is empty when the manifest sets native_models or the
// catalogue has no list for the language.
json::array voice_language_assets(const VoiceState& state, std::string_view language) {
  if (json::get_bool(state.manifest, "native_models") == true) return {};
  const json::object* assets = json::get_object(voice_catalogue(), "assets");
  if (!assets) return {};
  auto it = assets->find(language);
  if (it == assets->end() || !it->value().is_array()) return {};
  return it->value().as_array();
}

// Compares type and size first, then the cache, and hashes the file only when those do not settle
// it.
bool voice_asset_verified(VoiceState& state, const std::filesystem::path& path,
                          const json::value& entry) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused even if its target is the right
  // file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto size = json::get_int(entry, "size");
  // A missing or negative size counts as 0, which only an empty file can match.
  std::uint64_t want = size && *size >= 0 ? static_cast<std::uint64_t>(*size) : 0;
  if (static_cast<std::uint64_t>(st.st_size) != want) return false;
  // Seconds and nanoseconds are joined into one number: 1 s and 5 ns give 1000000005.
  std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::string key = path.string();
  {
    auto cache = state.verified_assets.lock();
    auto it = cache->find(key);
    // An earlier check counts only while size and modification time are unchanged; a rewritten
    // file with a new time is hashed again.
    if (it != cache->end() && it->second.size == want && it->second.modified_ns == mtime)
      return true;
  }
  // The lock is already released here, so two threads may hash the same file at once; both then
  // store the same kind of record.
  auto hex = core::sha256_file_hex(path);
  if (!hex) return false;
  if (json::get_string(entry, "sha256") != std::string_view(*hex)) return false;
  // Stores the time read before hashing. If the file is modified meanwhile and its time changes,
  // the next call sees a different time and hashes again.
  state.verified_assets.lock()->insert_or_assign(key, VerifiedFile{want, mtime});
  return true;
}

bool voice_find_worker_processes() { return platform::process_running_named(kWorkerName); }

} // namespace quill::voice
