/*
 * Encrypts and decrypts small secrets for the current user with libsodium's secretbox and a key
 * kept in a file. dpapi_transform does both directions: it gets the key from user_key, which reads
 * the file or creates it on first use, then builds or opens a versioned blob. The helpers for the
 * key file report errno values, which os_failure turns into the text callers receive.
 */
#include "platform/data_protection.hpp"

#include "platform/data_dir.hpp"
#include "platform/random.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace quill::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kBlobVersion = 1;
// A blob is one version byte, the 24-byte nonce, then the 16-byte authentication tag with the
// ciphertext. A 10-byte secret therefore becomes 1 + 24 + 16 + 10 = 51 bytes.
constexpr std::size_t kHeader = 1 + crypto_secretbox_NONCEBYTES;
using Key = std::array<std::uint8_t, crypto_secretbox_KEYBYTES>;

std::string os_failure(int err) {
  return "DPAPI failed: " + std::generic_category().message(err) + " (os error " +
         std::to_string(err) + ")";
}

// Closes the descriptor at the end of its scope; a negative value stands for a failed open and is
// left alone.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// Reads exactly the key's size; a file of another size is not a key.
std::expected<Key, int> read_key(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(errno);
  Key key{};
  std::size_t got = 0;
  // Reads on until one byte more than a key has been seen, so that a longer file is noticed. With
  // 32 bytes the next read returns 0 and the size fits; with 40 bytes `got` becomes 40 and the
  // file is refused with EINVAL.
  while (got < key.size() + 1) {
    std::array<std::uint8_t, 64> chunk{};
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    for (ssize_t i = 0; i < n && got + static_cast<std::size_t>(i) < key.size(); ++i)
      key[got + static_cast<std::size_t>(i)] = chunk[static_cast<std::size_t>(i)];
    got += static_cast<std::size_t>(n);
  }
  if (got != key.size()) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected(EINVAL);
  }
  return key;
}

// The key is written whole under a temporary name and then moved into place without replacing:
// of two first users at the same moment exactly one key wins and both use it.
std::expected<Key, int> create_key(const fs::path& path) {
  auto suffix = random_alphanumeric(6);
  if (!suffix) return std::unexpected(EIO);
  // In the same folder as the key, so the later rename stays within one file system.
  fs::path temp = path.parent_path() / (".key-" + *suffix);
  Key key{};
  if (!random_bytes(key)) return std::unexpected(EIO);
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(errno);
    const std::uint8_t* p = key.data();
    std::size_t left = key.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because unlink may overwrite errno.
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(err);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the file gets its final name, or a crash could leave
    // an incomplete key there.
    if (::fsync(fd.get()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(err);
    }
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    sodium_memzero(key.data(), key.size());
    // Another process was first: this key is dropped and the one in place is used.
    if (err == EEXIST) return read_key(path);
    return std::unexpected(err);
  }
  return key;
}

std::expected<Key, std::string> user_key() {
  auto path = data_protection_key_path();
  if (!path) return std::unexpected(path.error());
  auto key = read_key(*path);
  // Only a missing file leads to a new key. One that is unreadable or of the wrong size is
  // reported, because replacing it would make everything protected earlier unreadable.
  if (!key && key.error() == ENOENT) {
    // create_private_dirs reports text only, so the number for the message is taken from errno,
    // with EACCES when it was left at 0.
    errno = 0;
    if (auto made = create_private_dirs(path->parent_path()); !made)
      return std::unexpected(os_failure(errno != 0 ? errno : EACCES));
    key = create_key(*path);
  }
  if (!key) return std::unexpected(os_failure(key.error()));
  return *key;
}

} // namespace

std::expected<fs::path, std::string> data_protection_key_path() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected(os_failure(ENOENT));
    base = fs::path(home) / ".config";
  }
  return base / "QuillStep" / "data-protection.key";
}

std::expected<std::vector<std::uint8_t>, std::string>
dpapi_transform(std::span<const std::uint8_t> bytes, DataProtection mode) {
  if (bytes.size() >= (std::uint64_t{1} << 32))
    return std::unexpected(std::string("Credential is too large"));
  // Has to come before the other libsodium calls. Repeated calls are fine: they return 1, and only
  // a negative value is a failure.
  if (sodium_init() < 0) return std::unexpected(os_failure(EIO));
  auto key = user_key();
  if (!key) return std::unexpected(key.error());

  std::vector<std::uint8_t> out;
  if (mode == DataProtection::Protect) {
    out.resize(kHeader + crypto_secretbox_MACBYTES + bytes.size());
    out[0] = kBlobVersion;
    // A new nonce for each blob, since using one twice with the same key would reveal relations
    // between the secrets. The same input therefore gives a different blob each time.
    randombytes_buf(out.data() + 1, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + kHeader, bytes.data(), bytes.size(), out.data() + 1,
                          key->data());
  } else {
    // The length check comes first: it covers the read of the version byte and keeps the
    // subtraction below from wrapping around. The shortest blob accepted is 41 bytes, which holds
    // an empty secret.
    if (bytes.size() < kHeader + crypto_secretbox_MACBYTES || bytes[0] != kBlobVersion) {
      sodium_memzero(key->data(), key->size());
      return std::unexpected(os_failure(EBADMSG));
    }
    out.resize(bytes.size() - kHeader - crypto_secretbox_MACBYTES);
    // The tag is checked as part of opening, so a changed blob or another user's key ends as
    // EBADMSG instead of giving wrong bytes.
    if (crypto_secretbox_open_easy(out.data(), bytes.data() + kHeader, bytes.size() - kHeader,
                                   bytes.data() + 1, key->data()) != 0) {
      sodium_memzero(key->data(), key->size());
      return std::unexpected(os_failure(EBADMSG));
    }
  }
  sodium_memzero(key->data(), key->size());
  return out;
}

} // namespace quill::platform
