// Runtime identity, hash folders and the installation of one language's voice package.
#include "voice/install.hpp"

#include "core/compat.hpp"
#include "core/digest.hpp"
#include "platform/https.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

#include <zip.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::voice {

namespace fs = std::filesystem;

namespace {

// Turns a language into an installed voice package on disk. The language resolves to a runtime
// hash and a list of components, and each component not yet installed is fetched as an archive,
// checked, unpacked into a temporary folder and published by a rename. Protocol 2 then merges the
// component folders into one view folder, and last come the language's asset files. A folder
// counts as installed when its marker holds the full hash and that hash is not in the shared
// invalidated set, so the marker must be written before the rename. Long loops poll the stop flag
// and post progress under the package key.
constexpr std::size_t kBlock = 256 * 1024;
// Holds the full hash as its whole text. It is written into the temporary folder just before
// publication and left out of file listings.
constexpr std::string_view kMarker = "installed.json";

std::string errno_text(int e) { return std::generic_category().message(e); }

// Tests point downloads at a stand-in on 127.0.0.1 whose certificate their own CA signed.
std::optional<std::string> voice_ca_file() {
  const char* f = std::getenv("QUILLSTEP_VOICE_CA_FILE");
  // An empty variable counts as unset.
  if (!f || !*f) return std::nullopt;
  return std::string(f);
}

bool is_protocol2(const VoiceState& state) {
  return json::get_int(state.manifest, "protocol") == 2;
}

// A missing or negative size counts as 0, so progress sums stay usable. Downloads don't rely on
// this: fetch_file reads the size itself and refuses a bad one.
std::uint64_t entry_size(const json::value& entry, std::string_view key = "size") {
  auto v = json::get_int(entry, key);
  return v && *v >= 0 ? static_cast<std::uint64_t>(*v) : 0;
}

std::expected<std::string, std::string> random_suffix() { return platform::random_alphanumeric(6); }

std::expected<std::string, std::string> uuid_v4() {
  std::uint8_t b[16];
  if (auto ok = platform::random_bytes(b); !ok) return std::unexpected(ok.error());
  // The high nibble becomes 4, the UUID version, and the next line sets the top bits of byte 8 to
  // binary 10, the variant. A byte of 0xFF turns into 0x4F here and 0xBF there.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::expected<void, std::string> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Deletes its path when the step that made it did not finish.
struct TempGuard {
  fs::path path;
  bool folder = false;
  ~TempGuard() {
    // An empty path means release() was called, so there is nothing to delete. Errors below are
    // dropped, because a destructor has no way to report them.
    if (path.empty()) return;
    std::error_code ec;
    if (folder)
      fs::remove_all(path, ec);
    else
      fs::remove(path, ec);
  }
  void release() { path.clear(); }
};

// Whole-number rounding, ties to even, negative values as 0.
std::int64_t round_progress(double v) {
  // Written as a negated comparison so that NaN, which fails every comparison, also gives 0 and
  // never reaches the integer cast.
  if (!(v > 0)) return 0;
  // The default rounding mode sends ties to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return static_cast<std::int64_t>(std::nearbyint(v));
}

struct FetchProgress {
  std::function<void(std::uint64_t bytes_so_far)> report;
};

// Fills a temporary file next to the target and renames it over the target only when complete, so
// a failed or cancelled fetch leaves an existing target as it was. A bundled file beside the
// executable is preferred to the download.
std::expected<void, std::string> fetch_file(VoiceState& state, const fs::path& target,
                                            const json::value& entry,
                                            const FetchProgress& progress) {
  if (auto s = voice_check_stop(state); !s) return s;
  if (!target.has_parent_path() || target.parent_path().empty())
    return std::unexpected(std::string("Missing voice folder"));
  fs::path folder = target.parent_path();
  if (auto ok = make_dirs(folder); !ok) return ok;
  auto suffix = random_suffix();
  if (!suffix) return std::unexpected(suffix.error());
  // In the target's own folder, because a rename can't cross file systems.
  fs::path temp = folder / (".tmp" + *suffix);
  // O_EXCL makes a name that is already taken an error instead of writing into another fetch's
  // file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Declared before the descriptor's owner, so on an early return the file is closed first and
  // deleted second.
  TempGuard guard{temp};
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } owner{fd};
  auto write_all = [&](const char* data, std::size_t n) {
    return platform::write_all(fd, std::string_view(data, n));
  };

  bool copied = false;
  if (auto filename = json::get_string(entry, "filename")) {
    auto exe = platform::current_executable();
    if (!exe) return std::unexpected(exe.error());
    if (!exe->has_parent_path() || exe->parent_path().empty())
      return std::unexpected(std::string("No application folder"));
    fs::path candidate = exe->parent_path() / "VoiceComponents" / std::string(*filename);
    std::error_code ec;
    // Only an absent bundled file leads to the download. One that is present but fails its check
    // ends the fetch with an error.
    if (fs::exists(candidate, ec)) {
      if (!voice_asset_verified(state, candidate, entry))
        return std::unexpected(std::string("Bundled voice package checksum mismatch"));
      std::ifstream in(candidate, std::ios::binary);
      if (!in) return std::unexpected(errno_text(errno));
      std::vector<char> buf(kBlock);
      std::uint64_t so_far = 0;
      while (true) {
        if (auto s = voice_check_stop(state); !s) return s;
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last block is usually short and sets the stream's fail bit, so the byte count
        // decides, not the stream state. The next read then yields 0 and ends the loop.
        auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        if (auto ok = write_all(buf.data(), n); !ok) return ok;
        so_far += n;
        progress.report(so_far);
      }
      // Reaching the end sets only the eof and fail bits; bad() singles out a real read error.
      if (in.bad()) return std::unexpected(std::string("Voice component read failed"));
      copied = true;
    }
  }
  if (!copied) {
    auto url = json::get_string(entry, "url");
    if (!url) return std::unexpected(std::string("Missing voice URL"));
    auto size = json::get_int(entry, "size");
    core::Sha256Stream sha;
    std::uint64_t received = 0;
    // Set by the callback when it stops the transfer by returning false. It is looked at before
    // the transfer's own result, so the caller sees the actual reason.
    std::string failure;
    auto result = platform::https_get(
        std::string(*url), "QuillStep-Voice/2", 10,
        [&](std::string_view block) -> bool {
          if (auto s = voice_check_stop(state); !s) {
            failure = s.error();
            return false;
          }
          if (!size || *size < 0) {
            failure = "Missing asset size";
            return false;
          }
          received += block.size();
          // Checked before the block is written, so the file never grows past the declared size.
          // With a size of 1000 and 900 bytes received, a block of 200 makes 1100 and is refused.
          if (received > static_cast<std::uint64_t>(*size)) {
            failure = "Voice package exceeds expected size";
            return false;
          }
          sha.update(block);
          if (auto ok = write_all(block.data(), block.size()); !ok) {
            failure = ok.error();
            return false;
          }
          progress.report(received);
          return true;
        },
        voice_ca_file());
    if (!failure.empty()) return std::unexpected(failure);
    if (!result) {
      // Client errors keep their own text; every other kind is reported as one general message.
      if (result.error().kind == platform::HttpsError::Client)
        return std::unexpected(result.error().text);
      return std::unexpected(std::string("Voice download unavailable"));
    }
    // Repeats the callback's check, since a response without a body may never have run the
    // callback.
    if (!size || *size < 0) return std::unexpected(std::string("Missing asset size"));
    // A short transfer fails on the length. An entry without a sha256 fails too, because an empty
    // optional never equals the digest.
    if (received != static_cast<std::uint64_t>(*size) ||
        json::get_string(entry, "sha256") != std::string_view(core::digest_hex(sha.finish())))
      return std::unexpected(std::string("Voice package checksum mismatch"));
  }
  // Flushed before the rename, so that the final name does not appear ahead of the data it stands
  // for.
  if (auto ok = fsync_fd(fd); !ok) return ok;
  if (auto s = voice_check_stop(state); !s) return s;
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
  guard.release();
  return {};
}

// The refusal rules for one entry name of a component archive.
bool unsafe_name(std::string_view name, std::string_view trimmed) {
  // The trimmed name is empty for "" and for names made only of slashes. A leading slash would
  // make the path join drop the temporary folder and use the entry name alone.
  if (trimmed.empty() || name.starts_with('/')) return true;
  if (name.find('\0') != name.npos || name.find(':') != name.npos || name.find('\\') != name.npos)
    return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = trimmed.find('/', start);
    std::string_view part = trimmed.substr(start, end == trimmed.npos ? trimmed.npos : end - start);
    // Applied to each part between slashes: "a//b" has an empty part, "a/../b" climbs out of its
    // folder, and "dir./x" has a part ending in a dot.
    if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.')
      return true;
    if (end == trimmed.npos) break;
    start = end + 1;
  }
  return false;
}

// Extracts an archive into a temporary folder beside the final one and commits it under the
// component's sha256. Any failure before the commit succeeds lets the guard remove the partial
// folder.
std::expected<void, std::string> unpack_component(VoiceState& state, const json::value& component,
                                                  const fs::path& archive,
                                                  const std::function<void(double)>& report) {
  auto hash = voice_entry_sha256(component);
  if (!hash) return std::unexpected(hash.error());
  auto folder = voice_runtime_folder(state, *hash);
  if (!folder) return std::unexpected(folder.error());
  fs::path root = folder->parent_path();
  if (auto ok = make_dirs(root); !ok) return ok;
  auto suffix = random_suffix();
  if (!suffix) return std::unexpected(suffix.error());
  fs::path temp = root / (".install-" + *suffix);
  std::error_code ec;
  // create_directory also returns false, with no error set, when the folder already exists, hence
  // the two messages.
  if (!fs::create_directory(temp, ec)) return std::unexpected(ec ? ec.message() : "folder exists");
  TempGuard guard{temp, true};

  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za) {
    // With no archive handle to ask, the message has to be built from the bare error code.
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(text);
  }
  struct Closer {
    zip_t* za;
    // Discards the handle without writing anything back to the archive.
    ~Closer() { zip_discard(za); }
  } closer{za};
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::uint64_t unpacked = 0;
  // The sum of entry sizes must match this exactly. It is 0 when the field is missing, which then
  // refuses an archive with any content.
  const std::uint64_t declared = entry_size(component, "unpacked_size");
  std::set<std::string> seen;
  std::vector<char> buf(kBlock);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto s = voice_check_stop(state); !s) return s;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
      return std::unexpected(std::string(zip_strerror(za)));
    std::string name = st.name ? st.name : "";
    std::string_view trimmed = name;
    while (trimmed.ends_with('/'))
      trimmed.remove_suffix(1);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    bool unix_attr = opsys == ZIP_OPSYS_UNIX;
    // Unix archives keep the file mode in the upper 16 bits of the attributes: 0x81ED0000 gives
    // 0100755, a regular file with permissions 0755.
    mode_t mode = unix_attr ? static_cast<mode_t>(attr >> 16) : 0;
    const std::string unsafe = "Unsafe voice archive path";
    // Symbolic links are refused because a later entry could be written through one to a place
    // outside the temporary folder.
    if (unsafe_name(name, trimmed) || (unix_attr && S_ISLNK(mode))) return std::unexpected(unsafe);
    // Compared after case folding and without trailing slashes, so "Lib/a" and "lib/A" clash, as
    // do "lib" and "lib/". On a file system that ignores case, one would overwrite the other.
    if (!seen.insert(core::casefold_text(trimmed)).second) return std::unexpected(unsafe);
    fs::path target = temp / std::string(trimmed);
    // Tested by subtraction before the addition, since an unsigned sum would wrap round and slip
    // under the declared limit.
    if (st.size > UINT64_MAX - unpacked)
      return std::unexpected(std::string("Voice archive size overflow"));
    unpacked += st.size;
    if (unpacked > declared) return std::unexpected(std::string("Unexpected voice contents"));
    if (name.ends_with('/')) {
      if (auto ok = make_dirs(target); !ok) return ok;
    } else {
      // An archive may list a file without listing its folder first.
      if (auto ok = make_dirs(target.parent_path()); !ok) return ok;
      zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      if (!zf) return std::unexpected(std::string(zip_strerror(za)));
      struct ZfCloser {
        zip_file_t* zf;
        ~ZfCloser() { zip_fclose(zf); }
      } zclose{zf};
      // Only the nine permission bits are kept, so set-user-ID bits are dropped, and an entry
      // without any permissions gets 0644. The fchmod below is needed because open() applies the
      // umask to the mode.
      mode_t file_mode = unix_attr && (mode & 0777) ? (mode & 0777) : 0644;
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode);
      if (fd < 0) return std::unexpected(errno_text(errno));
      struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
      } owner{fd};
      ::fchmod(fd, file_mode);
      // Never more than the declared size and one byte: a lying directory entry cannot make
      // the copy grow without bound.
      std::uint64_t copied = 0;
      // For a declared size of 10 the first read asks for 11 bytes. If 10 arrive, the next read
      // asks for 1 and should get 0; if 11 arrive, the loop stops before writing them and the size
      // test below fails.
      while (copied <= st.size) {
        std::uint64_t want = std::min<std::uint64_t>(buf.size(), st.size + 1 - copied);
        zip_int64_t n = zip_fread(zf, buf.data(), want);
        if (n < 0) return std::unexpected(std::string(zip_file_strerror(zf)));
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        if (copied > st.size) break;
        if (auto ok =
                platform::write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
            !ok)
          return ok;
      }
      if (copied != st.size) return std::unexpected(std::string("Truncated voice entry"));
      if (auto ok = fsync_fd(fd); !ok) return ok;
    }
    // Counts entries, not bytes: three entries report 33, 66 and 100.
    report(std::floor(static_cast<double>(i + 1) * 100.0 / static_cast<double>(count)));
  }
  if (unpacked != declared)
    return std::unexpected(std::string("Voice runtime contents incomplete"));
  // In protocol 2 a single component may lack the worker, so build_engine_view looks for it in the
  // merged folder instead.
  if (!is_protocol2(state) && !fs::exists(temp / std::string(kWorkerName), ec))
    return std::unexpected(std::string("Voice runtime contents incomplete"));
  if (auto ok = voice_commit_folder(state, temp, *hash); !ok) return ok;
  guard.release();
  return {};
}

// Merges the files of all components into one folder published under the runtime hash. The
// component folders must be installed already, as their files are listed and linked from there.
std::expected<void, std::string> build_engine_view(VoiceState& state, const RuntimeIdentity& id,
                                                   const std::string& key) {
  // The commit below moves an existing view aside, so a worker running from it is stopped first.
  voice_worker_stop(state);
  auto view = voice_runtime_folder(state, id.hash);
  if (!view) return std::unexpected(view.error());
  fs::path root = view->parent_path();
  if (auto ok = make_dirs(root); !ok) return ok;
  auto suffix = random_suffix();
  if (!suffix) return std::unexpected(suffix.error());
  fs::path temp = root / (".view-" + *suffix);
  std::error_code ec;
  if (!fs::create_directory(temp, ec)) return std::unexpected(ec ? ec.message() : "folder exists");
  TempGuard guard{temp, true};
  // All folders are listed before any linking, so that the total for the progress figure is known.
  std::vector<std::pair<fs::path, std::vector<fs::path>>> sources;
  std::size_t total = 0;
  for (const auto& c : id.components) {
    auto sha = voice_entry_sha256(c);
    if (!sha) return std::unexpected(sha.error());
    auto folder = voice_runtime_folder(state, *sha);
    if (!folder) return std::unexpected(folder.error());
    auto files = voice_list_files(*folder);
    if (!files) return std::unexpected(files.error());
    total += files->size();
    sources.emplace_back(*folder, std::move(*files));
  }
  std::size_t count = std::max<std::size_t>(total, 1), k = 0;
  std::set<std::string> keys;
  for (const auto& [folder, files] : sources)
    for (const auto& rel : files) {
      if (auto s = voice_check_stop(state); !s) return s;
      // Two components carrying the same path, ignoring case, are an error; neither silently wins.
      if (!keys.insert(core::casefold_text(rel.generic_string())).second)
        return std::unexpected(std::string("Conflicting voice components"));
      fs::path dest = temp / rel;
      if (auto ok = make_dirs(dest.parent_path()); !ok) return ok;
      fs::path src = folder / rel;
      // A hard link costs no extra space but shares its content with the component folder, so
      // files in the view must not be edited in place. Where linking fails, for instance across
      // file systems, the file is copied.
      if (::link(src.c_str(), dest.c_str()) != 0) {
        fs::copy_file(src, dest, ec);
        if (ec) return std::unexpected(ec.message());
      }
      ++k;
      // Whole-number division moves the figure from 71 to 75: with 8 files, the first gives 71,
      // the second 72 and the eighth 75, where the asset phase takes over.
      voice_package_progress(state, key, "extracting", static_cast<double>((4 * k) / count + 71));
    }
  if (!fs::exists(temp / std::string(kWorkerName), ec))
    return std::unexpected(std::string("Voice worker missing"));
  if (auto ok = voice_commit_folder(state, temp, id.hash); !ok) return ok;
  guard.release();
  return {};
}

} // namespace

// Used here only to file progress records; the runtime hash is still worked out from the language
// itself.
std::string voice_package_key(std::string_view language) {
  return language == "ru" || language == "uk" ? std::string("cis") : std::string(language);
}

std::expected<RuntimeIdentity, std::string> voice_runtime_hash(const VoiceState& state,
                                                               std::string_view language) {
  const json::object* assets = json::get_object(voice_catalogue(), "assets");
  auto it = assets ? assets->find(language) : nullptr;
  if (!assets || it == assets->end() || !it->value().is_array())
    return std::unexpected(std::string("Unsupported voice language"));
  const json::value& m = state.manifest;
  // In protocol 1 the manifest is itself the single component, and its sha256 serves as the
  // runtime hash.
  if (json::get_int(m, "protocol") == 1) {
    auto sha = voice_entry_sha256(m);
    if (!sha) return std::unexpected(sha.error());
    return RuntimeIdentity{*sha, json::array{m}};
  }
  auto engine = json::get_string(json::member_or_null(m, "languages"), language);
  const json::array* names =
      engine ? json::get_array(json::member_or_null(m, "engines"), *engine) : nullptr;
  const json::value& components = json::member_or_null(m, "components");
  if (!engine || !names) return std::unexpected(std::string("Unsupported voice language"));
  RuntimeIdentity id;
  json::array shas;
  for (const auto& n : *names) {
    const json::value* c = n.is_string() ? json::get(components, n.as_string()) : nullptr;
    if (!c) return std::unexpected(std::string("Invalid dependency"));
    id.components.push_back(*c);
    shas.push_back(json::copy_member(*c, "sha256"));
  }
  // The hash covers the engine name and the component digests in listed order, so languages with
  // the same engine share one runtime, and changing a digest or the order gives a new one.
  json::array basis{2, json::value(*engine), std::move(shas)};
  id.hash = core::sha256_hex(core::canonical_json_text(basis, false));
  return id;
}

std::expected<fs::path, std::string> voice_runtime_root(const VoiceState& state) {
  fs::path parent = state.voices_folder.parent_path();
  if (parent.empty()) return std::unexpected(std::string("Missing data directory"));
  // A missing flag counts as false. Separate roots keep the two kinds of runtime apart.
  bool native = json::get_bool(state.manifest, "native_models") == true;
  return parent / (native ? "voice-runtime-native" : "voice-runtime");
}

std::expected<fs::path, std::string> voice_runtime_folder(const VoiceState& state,
                                                          std::string_view hash) {
  // Being limited to hex digits, the text can't bring a separator or ".." into the path built from
  // it.
  if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdefABCDEF") != hash.npos)
    return std::unexpected(std::string("Invalid runtime hash"));
  auto root = voice_runtime_root(state);
  if (!root) return root;
  // The folder name takes just 16 of the 64 digits. The marker holds all of them, so a different
  // hash with the same prefix reads as not installed.
  return platform::path_absolute_without_links(*root / std::string(hash.substr(0, 16)));
}

bool voice_hash_installed(VoiceState& state, std::string_view hash, bool skip_worker_check) {
  // An invalidated hash counts as missing whatever is on disk, until voice_commit_folder publishes
  // it again.
  if (state.invalidated.lock()->contains(std::string(hash))) return false;
  auto folder = voice_runtime_folder(state, hash);
  if (!folder) return false;
  std::error_code ec;
  if (!skip_worker_check && !fs::exists(*folder / std::string(kWorkerName), ec)) return false;
  std::ifstream in(*folder / std::string(kMarker), std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text must match exactly; even a trailing newline in the marker makes the folder count as
  // not installed.
  return !in.bad() && text == hash;
}

// Needs the runtime folder and every component folder. In protocol 2 only the runtime folder has
// to contain the worker.
bool voice_runtime_installed(VoiceState& state, std::string_view language) {
  auto id = voice_runtime_hash(state, language);
  if (!id) return false;
  if (!voice_hash_installed(state, id->hash, false)) return false;
  bool skip = is_protocol2(state);
  for (const auto& c : id->components) {
    auto sha = json::get_string(c, "sha256");
    if (!sha || !voice_hash_installed(state, *sha, skip)) return false;
  }
  return true;
}

std::expected<void, std::string> voice_check_stop(const VoiceState& state) {
  // Relaxed order is enough, as the flag is only polled and no other data is read on the strength
  // of it.
  if (state.stop.load(std::memory_order_relaxed))
    return std::unexpected(std::string("Voice preparation cancelled"));
  return {};
}

void voice_package_progress(VoiceState& state, const std::string& key, std::string_view phase,
                            double value) {
  json::object record;
  record["status"] = "downloading";
  record["phase"] = phase;
  // Capped at 99, so rounding 99.6 up can't show 100 while the record still says downloading.
  record["progress"] = std::min<std::int64_t>(round_progress(value), 99);
  state.packages.lock()->insert_or_assign(key, std::move(record));
}

std::expected<std::vector<fs::path>, std::string> voice_list_files(const fs::path& folder) {
  auto top = platform::path_absolute_without_links(folder);
  if (!top) return std::unexpected(top.error());
  std::vector<fs::path> out;
  // An explicit stack replaces recursion; subfolders are pushed and read later, so the result is
  // in no particular order.
  std::vector<fs::path> stack{*top};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::unexpected(ec.message());
    // A failed increment turns the iterator into the end iterator, so the error is picked up after
    // the loop.
    for (; it != end; it.increment(ec)) {
      auto abs = platform::path_absolute_without_links(it->path());
      if (!abs) return std::unexpected(abs.error());
      if (it->is_directory(ec)) {
        stack.push_back(*abs);
      } else if (abs->filename() != kMarker) {
        // Markers are skipped because each component has one: in a merged view they would clash,
        // and a linked marker would be overwritten inside its component when the view's own is
        // written.
        out.push_back(abs->lexically_relative(*top));
      }
    }
    if (ec) return std::unexpected(ec.message());
  }
  return out;
}

// Writes the marker into the finished temporary folder and renames it into place. The caller keeps
// ownership of the temporary folder until this succeeds.
std::expected<void, std::string> voice_commit_folder(VoiceState& state, const fs::path& temporary,
                                                     std::string_view hash) {
  if (auto s = voice_check_stop(state); !s) return s;
  auto target = voice_runtime_folder(state, hash);
  if (!target) return std::unexpected(target.error());
  {
    fs::path marker = temporary / std::string(kMarker);
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text(errno));
    ssize_t w = ::write(fd, hash.data(), hash.size());
    // Saved at once, since fsync and close may change errno.
    int err = errno;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (w != static_cast<ssize_t>(hash.size())) return std::unexpected(errno_text(err));
    if (!synced) return std::unexpected(errno_text(errno));
  }
  auto uuid = uuid_v4();
  if (!uuid) return std::unexpected(uuid.error());
  fs::path aside =
      target->parent_path() / (".repair-" + std::string(hash.substr(0, 16)) + "-" + *uuid);
  std::error_code ec;
  bool moved = false;
  if (fs::exists(*target, ec)) {
    // A rename can't replace a folder that has content, so the old one steps aside under a unique
    // name and can be brought back.
    if (::rename(target->c_str(), aside.c_str()) != 0) return std::unexpected(errno_text(errno));
    moved = true;
  }
  if (::rename(temporary.c_str(), target->c_str()) != 0) {
    int err = errno;
    // Puts the previous folder back; err was saved first so the report names the original failure.
    if (moved) ::rename(aside.c_str(), target->c_str());
    return std::unexpected(errno_text(err));
  }
  // Done only after the rename, so the hash is not accepted again while the old folder is still in
  // place.
  state.invalidated.lock()->erase(std::string(hash));
  return {};
}

std::expected<void, std::string> voice_install_package(VoiceState& state,
                                                       std::string_view language) {
  const std::string key = voice_package_key(language);
  auto id = voice_runtime_hash(state, language);
  if (!id) return std::unexpected(id.error());
  // Decides both whether the runtime part runs and how the progress range is split.
  const bool r = !voice_runtime_installed(state, language);
  const bool p2 = is_protocol2(state);
  double done = 0;
  if (r) {
    if (state.invalidated.lock()->contains(id->hash)) {
      voice_worker_stop(state);
      for (const auto& c : id->components) {
        auto sha = voice_entry_sha256(c);
        if (!sha) return std::unexpected(sha.error());
        // Invalidating the runtime invalidates its components too; otherwise their old folders
        // would pass as installed and be reused.
        state.invalidated.lock()->insert(*sha);
      }
    }
    double total = 0;
    for (const auto& c : id->components) {
      auto sha = json::get_string(c, "sha256");
      if (!sha || !voice_hash_installed(state, *sha, p2))
        total += static_cast<double>(entry_size(c));
    }
    // Happens when only the view is missing, and keeps the divisions below from dividing by zero.
    if (total == 0) total = 1;
    for (const auto& c : id->components) {
      auto sha = voice_entry_sha256(c);
      if (!sha) return std::unexpected(sha.error());
      if (voice_hash_installed(state, *sha, p2)) continue;
      auto folder = voice_runtime_folder(state, *sha);
      if (!folder) return std::unexpected(folder.error());
      fs::path root = folder->parent_path();
      if (auto ok = make_dirs(root); !ok) return ok;
      fs::path archive = root / (sha->substr(0, 16) + ".zip");
      // An archive left by an interrupted run is used again if it still verifies.
      if (!voice_asset_verified(state, archive, c)) {
        FetchProgress progress{[&](std::uint64_t bytes) {
          // Fetching is 85% of a component's share and unpacking the other 15%, over a range of
          // 71.25. For a single component, the finished download shows 61 (60.56 rounded) and the
          // finished unpacking 71.
          voice_package_progress(state, key, "runtime",
                                 (0.85 * static_cast<double>(bytes) + done) * 71.25 / total);
        }};
        if (auto ok = fetch_file(state, archive, c, progress); !ok) return ok;
      }
      const double size = static_cast<double>(entry_size(c));
      auto unpacked = unpack_component(state, c, archive, [&](double percent) {
        voice_package_progress(state, key, "extracting",
                               ((percent * 0.0015 + 0.85) * size + done) * 71.25 / total);
      });
      if (!unpacked) return unpacked;
      done += size;
      std::error_code ec;
      // Removed only after the component is committed, so an earlier failure leaves the archive
      // for the next attempt.
      fs::remove(archive, ec);
      if (ec) return std::unexpected(ec.message());
    }
    if (p2)
      if (auto ok = build_engine_view(state, *id, key); !ok) return ok;
  }
  json::array assets = voice_language_assets(state, language);
  double total = 0, asset_done = 0;
  for (const auto& a : assets)
    total += static_cast<double>(entry_size(a));
  // After a runtime install the assets fill 75 to 100, otherwise 0 to 100. With assets of 100 and
  // 300 bytes, finishing the first shows 81 in one case and 25 in the other.
  const double weight = r ? 25 : 100, offset = r ? 75 : 0;
  for (const auto& a : assets) {
    if (auto s = voice_check_stop(state); !s) return s;
    auto path = platform::path_absolute_without_links(
        state.voices_folder / std::string(json::get_string(a, "name").value_or("")));
    if (!path) return std::unexpected(path.error());
    if (!voice_asset_verified(state, *path, a)) {
      FetchProgress progress{[&](std::uint64_t bytes) {
        voice_package_progress(state, key, "models",
                               (static_cast<double>(bytes) + asset_done) * weight / total + offset);
      }};
      if (auto ok = fetch_file(state, *path, a, progress); !ok) return ok;
    }
    // Files already present count as well, because the total includes them.
    asset_done += static_cast<double>(entry_size(a));
  }
  return {};
}

} // namespace quill::voice
