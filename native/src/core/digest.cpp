#include "core/digest.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace quill::core {

Sha256 sha256_digest(std::span<const std::uint8_t> bytes) {
  // The hash itself has no failure path; the library is initialised once before first use.
  [[maybe_unused]] static const int sodium_state = sodium_init();
  Sha256 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256 sha256_digest(std::string_view bytes) {
  return sha256_digest(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
std::string hex_of(const Sha256& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}
}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_of(sha256_digest(bytes)); }

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

static_assert(sizeof(crypto_hash_sha256_state) <= 208);

Sha256Stream::Sha256Stream() {
  [[maybe_unused]] static const int sodium_state = sodium_init();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256Stream::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            static_cast<const unsigned char*>(data), size);
}

std::string Sha256Stream::hex() {
  Sha256 d{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), d.data());
  return hex_of(d);
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(std::generic_category().message(errno));
  Sha256Stream sha;
  std::vector<char> buf(256 * 1024);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sha.update(buf.data(), n);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::generic_category().message(err));
  return sha.hex();
}

} // namespace quill::core
