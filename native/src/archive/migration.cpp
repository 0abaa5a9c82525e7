/*
 * Builds a verified copy of a data folder under a temporary name and gives it its final name as
 * the last step. migration_run settles both paths and looks for a marker, inventories the source
 * and checks the free space, then hands the inventory to StagedCopy. Its prepare, copy and verify
 * must run in that order: copy reads the descriptors prepare left open, and verify has to see the
 * tree after the last read. The first inventory is the reference that later scans are compared
 * with. One MigrationReporter goes through the scans and the copying, and its reports are also
 * where a cancel request is noticed.
 */
#include "archive/migration.hpp"

#include "archive/migration_checks.hpp"
#include "core/compat.hpp"
#include "core/digest.hpp"
#include "core/temp_file.hpp"
#include "core/time_text.hpp"
#include "platform/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace quill::archive {

namespace fs = std::filesystem;
using core::os_error_text;
using platform::UniqueFd;

namespace {

constexpr const char* kCancelled = "Data migration cancelled; original data is unchanged";
// Bounds only the retries after a name collision in make_staging; any other error there ends the
// run at once.
constexpr int kStagingAttempts = 100;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> os_fail(int err) { return std::unexpected(os_error_text(err)); }

// Opens (and with `create` first makes, 0700) the folders rel[0..count) below `base`, one
// component at a time and never through a link, so nothing planted can redirect the copy.
std::expected<UniqueFd, std::string> open_dir_below(int base, const MigrationRelPath& rel,
                                                    std::size_t count, bool create) {
  // Works on a duplicate, so the caller can own the result while `base` stays open. With count 0,
  // as for a file directly below the root, the duplicate itself is returned.
  UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current) return os_fail(errno);
  for (std::size_t i = 0; i < count; ++i) {
    // EEXIST is accepted because an earlier entry may have made the folder. If the name is really
    // a file or a link, the openat below refuses it.
    if (create && ::mkdirat(current.get(), rel[i].c_str(), 0700) != 0 && errno != EEXIST)
      return os_fail(errno);
    UniqueFd next(
        ::openat(current.get(), rel[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return os_fail(errno);
    current = std::move(next);
  }
  return current;
}

// Needs tv_sec >= 0, since a negative value would wrap in the unsigned result; migration_scan
// refuses such files first. For example, 2 s and 5 ns give 2'000'000'005.
MigrationTime modified_ns(const struct stat& st) {
  return static_cast<MigrationTime>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<MigrationTime>(st.st_mtim.tv_nsec);
}

std::size_t file_count(const MigrationInventory& inventory) {
  std::size_t n = 0;
  for (const auto& [rel, entry] : inventory)
    if (!entry.is_dir) ++n;
  return n;
}

fs::path join(const fs::path& root, const MigrationRelPath& rel) {
  fs::path p = root;
  for (const auto& part : rel)
    p /= part;
  return p;
}

// Uses lstat, so a dangling symbolic link counts as existing. A marker that is a link is therefore
// found, and then refused by the O_NOFOLLOW open in read_whole.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The separation rule on case-folded path texts: neither folder may be the other or lie inside it.
bool separate(const std::string& source, const std::string& destination) {
  // Folding makes /Data and /data count as the same folder even where the file system keeps them
  // apart.
  std::string a = core::casefold_text(source), b = core::casefold_text(destination);
  // Adding the slash compares whole components: /a/bc is not inside /a/b, because it does not
  // start with "/a/b/". Trailing slashes are stripped first, so "/" becomes "" and then matches
  // every absolute path.
  auto inside = [](const std::string& inner, std::string outer) {
    while (!outer.empty() && outer.back() == '/')
      outer.pop_back();
    return inner.starts_with(outer + "/");
  };
  return a != b && !inside(a, b) && !inside(b, a);
}

std::expected<std::string, std::string> read_whole(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return os_fail(errno);
  return platform::read_all(fd.get());
}

// Step 4: a marker naming this destination ends the run as "already_ready"; any other marker
// is refused. Nothing when no marker exists.
std::expected<bool, std::string> accepted_marker(const fs::path& destination,
                                                 const std::string& destination_text) {
  fs::path marker = destination / kMigrationMarkerName;
  if (!path_exists(marker)) return false;
  auto text = read_whole(marker);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  auto version = json::get(*value, "version");
  auto dest = json::get_string(*value, "destination");
  bool ok = value->is_object() && version && (version->is_int64() || version->is_uint64()) &&
            json::as_int(*version) == 1 && dest && *dest == destination_text;
  if (!ok) return fail("Unrecognized data migration marker");
  return true;
}

// A fresh staging folder in `parent`, 0700, never one that already existed.
std::expected<std::pair<fs::path, UniqueFd>, std::string> make_staging(const fs::path& parent) {
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    auto suffix = platform::random_alphanumeric(6);
    if (!suffix) return fail(suffix.error());
    fs::path dir = parent / (std::string(kMigrationStagingPrefix) + *suffix);
    // mkdir fails on a name already taken, even by a link, so success proves that this run made
    // the folder.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return os_fail(errno);
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    return std::pair{dir, std::move(fd)};
  }
  return os_fail(EEXIST);
}

// Where the first name of a multiply linked file was staged, and its verified digest. Later names
// of the same file are linked to it instead of being copied from the source.
struct FirstCopy {
  MigrationRelPath rel;
  std::string digest;
};

// The work between the staging folder's creation and the final move. Everything it creates lies
// in the staging folder; the caller removes that folder when this fails.
class StagedCopy {
public:
  // Keeps references to the source path, the inventory and the reporter, and borrows the staging
  // descriptor, so all four must outlive this object.
  StagedCopy(const fs::path& source, const MigrationInventory& inventory, MigrationReporter& rep,
             int staging_fd)
      : source_(source), inventory_(inventory), rep_(rep), staging_fd_(staging_fd),
        files_(file_count(inventory)) {}

  // Opens every file before the first byte is copied, so a file in use stops the run before any
  // copying starts.
  std::expected<void, std::string> prepare() {
    for (const auto& [rel, entry] : inventory_) {
      if (entry.is_dir) continue;
      auto identity = migration_open_source(join(source_, rel));
      if (!identity) return fail(identity.error());
      std::pair key{identity->volume_serial, identity->file_index};
      // Only the first name of a multiply linked file keeps its descriptor. If a.db and b.db share
      // an inode, both are opened, a.db goes into held_, and b.db is closed at the end of its
      // turn. The set is consulted only for multiply linked files.
      bool keep = !identity->multiply_linked || linked_seen_.insert(key).second;
      identities_[rel] = {identity->multiply_linked, identity->volume_serial, identity->file_index};
      if (keep) held_[rel] = std::move(identity->fd);
      if (auto r = migration_report(rep_, "preparing", identities_.size(), files_, false); !r)
        return r;
    }
    // Scans again once the files are held, to catch anything added, removed or modified between
    // the first scan and the opening.
    auto again = migration_scan(source_, rep_, "preparing", files_);
    if (!again) return fail(again.error());
    if (*again != inventory_) return fail("Legacy data changed; close QuillStep and retry");
    return {};
  }

  // Relies on the map order: {"runs"} sorts before {"runs", "a.db"}, so a folder is made before
  // its contents, and empty folders are kept too. It is also the order prepare used, so the first
  // name met of a linked file is the one whose descriptor is held.
  std::expected<void, std::string> copy() {
    for (const auto& [rel, entry] : inventory_) {
      if (entry.is_dir) {
        auto made = open_dir_below(staging_fd_, rel, rel.size(), true);
        if (!made) return fail(made.error());
        continue;
      }
      auto digest = copy_file(rel);
      if (!digest) return fail(digest.error());
      digests_[migration_rel_text(rel)] = *digest;
      // A cancel request is noticed here between files, so a file already being copied is finished
      // first.
      if (auto r = migration_report(rep_, "copying", digests_.size(), files_, false); !r) return r;
    }
    return {};
  }

  // Compares names, kinds, sizes and write times with the first inventory. It must follow the last
  // copy, or a change made while later files were being copied would go unnoticed.
  std::expected<void, std::string> verify() {
    auto again = migration_scan(source_, rep_, "verifying", 0);
    if (!again) return fail(again.error());
    if (*again != inventory_)
      return fail("Legacy data changed during copy; close QuillStep and retry");
    return {};
  }

  // Moves the digests out, so it is meant to be called once, after copy. files() still answers
  // afterwards because the count is kept separately.
  json::object take_digests() { return std::move(digests_); }
  void release_sources() { held_.clear(); }
  std::size_t files() const { return files_; }

private:
  struct Identity {
    bool multiply_linked;
    std::uint64_t volume_serial;
    std::uint64_t file_index;
  };

  std::expected<std::string, std::string> copy_file(const MigrationRelPath& rel) {
    auto parent = open_dir_below(staging_fd_, rel, rel.size() - 1, true);
    if (!parent) return fail(parent.error());
    const std::string& leaf = rel.back();
    const Identity& id = identities_.at(rel);
    std::pair key{id.volume_serial, id.file_index};
    std::string failed = "Copied file verification failed: " + migration_rel_text(rel);

    if (id.multiply_linked) {
      // Not found means this is the first name of the linked file, which falls through to the
      // ordinary copy below.
      if (auto first = first_copies_.find(key); first != first_copies_.end()) {
        auto first_parent =
            open_dir_below(staging_fd_, first->second.rel, first->second.rel.size() - 1, false);
        if (!first_parent) return fail(first_parent.error());
        const std::string& first_leaf = first->second.rel.back();
        // A hard link shares the content already verified, so the stored digest is returned
        // without reading the file again.
        if (::linkat(first_parent->get(), first_leaf.c_str(), parent->get(), leaf.c_str(), 0) == 0)
          return first->second.digest;
        // No link possible here: a second full copy of the first copy, checked against it.
        UniqueFd from(
            ::openat(first_parent->get(), first_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!from) return os_fail(errno);
        auto target = create_target(parent->get(), leaf);
        if (!target) return fail(target.error());
        if (auto c = platform::copy_file_with_attributes(from.get(), target->get()); !c)
          return fail(c.error());
        auto copied = migration_fd_sha256(target->get());
        if (!copied) return fail(copied.error());
        if (*copied != first->second.digest) return fail(failed);
        return first->second.digest;
      }
    }

    // Reached only by a file with a single link or by the first name of a linked one, which are
    // exactly the entries prepare put in held_; at() would throw for any other.
    int from = held_.at(rel).get();
    auto target = create_target(parent->get(), leaf);
    if (!target) return fail(target.error());
    if (auto c = platform::copy_file_with_attributes(from, target->get()); !c)
      return fail(c.error());
    // The source is read a second time, after the copy, so content that changed in between shows
    // up as a mismatch. Hashing starts at offset 0 wherever the copying left the file positions.
    auto source_digest = migration_fd_sha256(from);
    if (!source_digest) return fail(source_digest.error());
    auto copy_digest = migration_fd_sha256(target->get());
    if (!copy_digest) return fail(copy_digest.error());
    if (*copy_digest != *source_digest) return fail(failed);
    // Recorded only after the digests matched, so later names never link to an unverified copy.
    if (id.multiply_linked) first_copies_[key] = {rel, *source_digest};
    return *source_digest;
  }

  // Opened for reading as well as writing because the copy is hashed through this same descriptor.
  // O_EXCL makes an existing name an error instead of overwriting it.
  static std::expected<UniqueFd, std::string> create_target(int parent, const std::string& leaf) {
    UniqueFd fd(
        ::openat(parent, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return os_fail(errno);
    return fd;
  }

  const fs::path& source_;
  const MigrationInventory& inventory_;
  MigrationReporter& rep_;
  int staging_fd_;
  std::size_t files_;
  // One entry for each regular file, filled by prepare; its size doubles as the progress count.
  std::map<MigrationRelPath, Identity> identities_;
  // Source descriptors, kept open until release_sources or destruction. Later names of a linked
  // file have no entry here.
  std::map<MigrationRelPath, UniqueFd> held_;
  // Device and inode pairs of the multiply linked files met by prepare. Both numbers are needed,
  // as inode numbers are unique only within one file system.
  std::set<std::pair<std::uint64_t, std::uint64_t>> linked_seen_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, FirstCopy> first_copies_;
  json::object digests_;
};

// Writes the marker into the staging folder as a new file, whole and flushed.
std::expected<void, std::string> write_marker(int staging_fd, const json::value& marker) {
  std::string text = json::write_pretty(marker);
  // O_EXCL means a file of this name already in the staging folder fails the run instead of being
  // replaced.
  UniqueFd fd(::openat(staging_fd, std::string(kMigrationMarkerName).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_fail(errno);
  if (auto w = platform::write_all(fd.get(), text); !w) return w;
  // Flushes the marker's content; its name in the folder is made durable by the later fsync of the
  // staging folder in migration_run.
  if (core::fsync_retrying(fd.get()) != 0) return os_fail(errno);
  return {};
}

// One syncfs flushes the whole file system that holds `fd`, which covers the copied files and
// folders without a sync for each.
std::expected<void, std::string> sync_volume(int fd) {
  if (::syncfs(fd) != 0) return os_fail(errno);
  return {};
}

} // namespace

// For example, {"runs", "a.db"} becomes runs\a.db.
std::string migration_rel_text(const MigrationRelPath& rel) {
  std::string text;
  for (std::size_t i = 0; i < rel.size(); ++i) {
    if (i) text.push_back('\\');
    text += platform::utf8_with_replacement(rel[i]);
  }
  return text;
}

std::expected<void, std::string> migration_report(MigrationReporter& reporter,
                                                  std::string_view phase, std::uint64_t done,
                                                  std::uint64_t total, bool force) {
  if (reporter.cancel && reporter.cancel->load(std::memory_order_acquire)) return fail(kCancelled);
  auto now = std::chrono::steady_clock::now();
  bool due = now - reporter.last_emit >= std::chrono::milliseconds(200);
  // Within one phase, a report 150 ms after the last one sent is dropped and one after 200 ms goes
  // out. A new phase is sent at once, so the first report of a run always passes because
  // last_phase starts empty.
  if (!force && phase == reporter.last_phase && !due) return {};
  json::object record;
  record["phase"] = phase;
  record["done"] = done;
  record["total"] = total;
  if (reporter.sink) reporter.sink(json::value(std::move(record)));
  // The clock is read again after the sink returns, so time spent in a slow sink does not count
  // towards the next interval.
  reporter.last_emit = std::chrono::steady_clock::now();
  reporter.last_phase = std::string(phase);
  return {};
}

std::expected<MigrationInventory, std::string> migration_scan(const fs::path& root,
                                                              MigrationReporter& reporter,
                                                              std::string_view phase,
                                                              std::uint64_t count) {
  auto absolute = platform::path_absolute_without_links(root);
  if (!absolute) return fail(absolute.error());
  MigrationInventory inventory;
  struct stat root_st {};
  // An absent source is no error: the run goes on with nothing to copy and ends as "created".
  if (::stat(absolute->c_str(), &root_st) != 0) return inventory;

  std::vector<std::pair<fs::path, MigrationRelPath>> stack{{*absolute, {}}};
  while (!stack.empty()) {
    auto [folder, rel] = std::move(stack.back());
    stack.pop_back();
    if (auto r = migration_report(reporter, phase, count, count, false); !r) return fail(r.error());
    struct stat st {};
    // Checked again when the folder is taken from the stack, since it may have been replaced after
    // its parent was listed.
    if (::lstat(folder.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(platform::linked_path_error(folder));
    int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return os_fail(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(raw), ::closedir);
    if (!dir) {
      // fdopendir takes over the descriptor only on success, so it is closed by hand here; errno
      // is saved first because close may change it.
      int err = errno;
      ::close(raw);
      return os_fail(err);
    }
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) return os_fail(errno);
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat est {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0)
        return os_fail(errno);
      fs::path path = folder / name;
      MigrationRelPath child = rel;
      child.push_back(name);
      if (S_ISDIR(est.st_mode)) {
        inventory[child] = {0, 0, true};
        stack.emplace_back(path, std::move(child));
      } else if (S_ISREG(est.st_mode)) {
        if (est.st_mtim.tv_sec < 0) return fail("second time provided was later than self");
        inventory[child] = {modified_ns(est), static_cast<std::uint64_t>(est.st_size), false};
      } else {
        // Links, and FIFOs, sockets and devices, which would hang or feed a copy endlessly.
        return fail(platform::linked_path_error(path));
      }
    }
  }
  return inventory;
}

std::expected<void, std::string>
migration_check_free_space(const MigrationInventory& inventory, const fs::path& folder,
                           const MigrationFreeSpaceReader& free_space) {
  std::uint64_t sum = 0;
  for (const auto& [rel, entry] : inventory) {
    if (entry.is_dir) continue;
    // Compares with the room left below the maximum, because adding first could wrap and make a
    // huge tree look small.
    if (entry.size > std::numeric_limits<std::uint64_t>::max() - sum)
      return fail("Migration size overflow");
    sum += entry.size;
  }
  // Files of 10'000'000 and 5'000'000 bytes need 82'108'864 bytes. Each name of a linked file
  // counts in full, which covers the case where linking fails and a second copy is made. A sum too
  // near the maximum is clamped instead of wrapping.
  std::uint64_t required = sum > std::numeric_limits<std::uint64_t>::max() - kMigrationSpaceMargin
                               ? std::numeric_limits<std::uint64_t>::max()
                               : sum + kMigrationSpaceMargin;
  auto available = free_space(folder);
  if (!available) return fail(available.error());
  if (*available < required)
    return fail("Not enough free disk space for a verified copy; legacy data is unchanged");
  return {};
}

std::expected<std::uint64_t, std::string> migration_free_space(const fs::path& folder) {
  return platform::free_bytes_for_user(folder);
}

std::expected<MigrationSourceIdentity, std::string> migration_open_source(const fs::path& path) {
  std::string busy =
      "Close QuillStep and its telemetry service before migrating: " + platform::path_text(path);
  // O_NOATIME keeps even the access time of the legacy files as it was, where we own them.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags | O_NOATIME));
  // Linux refuses O_NOATIME with EPERM when the caller does not own the file, so the open is
  // repeated without it.
  if (!fd && errno == EPERM) fd = UniqueFd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP) return fail(platform::linked_path_error(path));
    // Out of descriptors is no other program's doing; say what it is.
    if (errno == EMFILE || errno == ENFILE) return os_fail(errno);
    return fail(busy);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail("Cannot inspect migration source: " + platform::path_text(path));
  if (!S_ISREG(st.st_mode)) return fail(platform::linked_path_error(path));
  if (auto lease = platform::take_read_lease(fd.get()); !lease) return fail(busy);
  MigrationSourceIdentity identity;
  identity.fd = std::move(fd);
  // An inode number of 0 is not taken as an identity; such a file is copied under each name
  // separately.
  identity.multiply_linked = st.st_nlink >= 2 && st.st_ino != 0;
  identity.volume_serial = static_cast<std::uint64_t>(st.st_dev);
  identity.file_index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

std::expected<std::string, std::string> migration_fd_sha256(int fd) {
  core::Sha256Stream hash;
  std::vector<std::uint8_t> buf(65536);
  off_t offset = 0;
  for (;;) {
    // pread may return less than a full buffer. The offset advances by what was read, and only 0
    // ends the loop.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return core::digest_hex(hash.finish());
    hash.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

std::expected<json::value, std::string>
migration_run(const fs::path& source, const fs::path& destination, const std::atomic<bool>& cancel,
              const MigrationSink& sink, const MigrationFreeSpaceReader& free_space) {
  MigrationReporter rep;
  rep.cancel = &cancel;
  rep.sink = sink;
  // Notices a cancel request before anything is looked at or created.
  if (auto r = migration_report(rep, "scanning", 0, 0, false); !r) return fail(r.error());

  auto src = platform::path_absolute_without_links(source);
  if (!src) return fail(src.error());
  auto dst = platform::path_absolute_without_links(destination);
  if (!dst) return fail(dst.error());
  const std::string src_text = platform::path_text(*src), dst_text = platform::path_text(*dst);
  auto result = [&](std::string_view status) {
    json::object r;
    r["status"] = status;
    r["destination"] = dst_text;
    return json::value(std::move(r));
  };

  // Must precede every creation: a destination inside the source would put the staging folder into
  // the tree being scanned.
  if (!separate(src_text, dst_text)) return fail("Migration directories must be separate");
  auto marked = accepted_marker(*dst, dst_text);
  if (!marked) return fail(marked.error());
  if (*marked) return result("already_ready");
  // Even an empty folder is refused here, so the marker has to be examined first for a finished
  // migration to be recognised.
  if (path_exists(*dst))
    return fail("Destination already exists without a migration marker: " + dst_text);
  struct stat src_st {};
  if (::lstat(src->c_str(), &src_st) == 0 && !S_ISDIR(src_st.st_mode))
    return fail("Legacy data path is not a directory");

  if (*dst == dst->root_path()) return fail("Missing destination parent");
  fs::path parent = dst->parent_path();
  if (auto made = platform::create_private_dirs(parent); !made) return fail(made.error());
  // Checked again because the parent may not have existed when the destination path was resolved
  // above.
  if (auto checked = platform::path_absolute_without_links(parent); !checked)
    return fail(checked.error());

  auto inventory = migration_scan(*src, rep, "scanning", 0);
  if (!inventory) return fail(inventory.error());
  if (auto space = migration_check_free_space(*inventory, parent, free_space); !space)
    return fail(space.error());

  // Made beside the destination so that the final rename stays within one file system, which
  // rename requires.
  auto staging = make_staging(parent);
  if (!staging) return fail(staging.error());
  auto& [staging_path, staging_fd] = *staging;

  // Every legacy file stays open until the end; large trees need more than the default limit.
  platform::raise_open_file_limit();
  StagedCopy copy(*src, *inventory, rep, staging_fd.get());
  auto staged = [&]() -> std::expected<void, std::string> {
    if (auto r = copy.prepare(); !r) return r;
    if (auto r = copy.copy(); !r) return r;
    if (auto r = copy.verify(); !r) return r;
    if (auto r = migration_check_staged(staging_fd.get(), staging_path); !r) return r;
    if (auto r = migration_rebind_recovery(staging_fd.get(), staging_path, *src, *dst); !r)
      return r;
    // The order makes the marker trustworthy after a power loss: the data is flushed first, then
    // the marker is written and flushed, then the folder that names it, and only then comes the
    // rename. Syncing after the check and rebind steps also covers whatever they write in the
    // staging folder.
    if (auto r = sync_volume(staging_fd.get()); !r) return r;
    json::object marker;
    marker["version"] = 1;
    marker["source"] = src_text;
    marker["destination"] = dst_text;
    marker["completed_at"] = core::rfc3339_micros_text(std::chrono::system_clock::now());
    marker["legacy_retained"] = path_exists(*src);
    marker["source_sha256"] = copy.take_digests();
    if (auto r = write_marker(staging_fd.get(), marker); !r) return r;
    if (core::fsync_retrying(staging_fd.get()) != 0) return os_fail(errno);
    // The last point where a cancel request takes effect; after it only the rename remains.
    if (auto r = migration_report(rep, "finishing", 0, 0, true); !r) return r;
    // Fails if something has appeared at the destination since the earlier check, instead of
    // replacing it.
    return platform::rename_no_replace(staging_path, *dst);
  }();
  if (!staged) {
    // Only this run's own folder goes; the legacy data was never touched.
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing, so the caller still gets the
    // error that ended the run.
    fs::remove_all(staging_path, ignored);
    return fail(staged.error());
  }
  // The data is on disk already (synced before the marker); a lost rename only means the next
  // start migrates again, so a failing folder sync is no failure of the run.
  (void)core::fsync_folder(parent);
  // The source files stay held until the destination is in place.
  copy.release_sources();
  // Sent straight to the sink, because migration_report would turn a late cancel request into an
  // error although the migration is done.
  if (sink) {
    json::object complete;
    complete["phase"] = "complete";
    complete["done"] = copy.files();
    complete["total"] = copy.files();
    sink(json::value(std::move(complete)));
  }
  return result(path_exists(*src) ? "migrated" : "created");
}

} // namespace quill::archive
